#include "app/account_commands.h"

#include <cstring>

#include "bbsfiles/config.h"
#include "bbsfiles/user_file.h"
#include "dosenv/runtime.h"

namespace qb {

namespace {

// The result lines carry the names whole, however long the line becomes.
void WriteUserLine(const Text& userName, const char* middle, const Text& tail, const char* end) {
  ConsoleLine line("User ");
  line.Append(userName);
  line.Append(middle);
  line.Append(tail);
  line.Append(end);
  WriteLine(line);
}

}  // namespace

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
  WriteUserLine(userName, " Validated to Access Level ", levelName, ".");
}

void DeleteCommand(const Text& userName) {
  if (DeleteUser(userName)) {
    WriteUserLine(userName, " Deleted.", Text(), "");
    return;
  }
  ConsoleLine line("Can't Delete User ");
  line.Append(userName);
  line.Append(".");
  WriteLine(line);
}

}  // namespace qb
