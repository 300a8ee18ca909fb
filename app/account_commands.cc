#include "app/account_commands.h"

#include <cstring>

#include "app/result_line.h"
#include "bbsfiles/config.h"
#include "bbsfiles/user_file.h"
#include "dosenv/runtime.h"

namespace qb {

void ValidateCommand(const Text& userName, int16_t level) {
  // Only a record in use may be changed: a number beyond the file or of a freed
  // record would otherwise be written over the free list or past the records.
  if (!ReadCurrentUser(UserBuffer)) {
    WriteLine(kNoCurrentUserLine);
    return;
  }
  const Text levelName = LevelName(level);
  if (levelName.Empty()) {
    WriteLine("Access Level Is Undefined.");
    return;
  }
  std::memcpy(UserBuffer + kAccessAttributesOffset, LevelAttributes(level), kAccessAttributesSize);
  WriteUser(ConfigCurrentUser(), UserBuffer);
  WriteResultLine("User ", userName, " Validated to Access Level ", levelName);
}

void DeleteCommand(const Text& userName) {
  if (DeleteUser(userName)) {
    WriteResultLine("User ", userName, " Deleted");
    return;
  }
  WriteResultLine("Can't Delete User ", userName, "");
}

}  // namespace qb
