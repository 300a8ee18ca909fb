#include "bbsfiles/user_file.h"

#include <cstring>

#include "bbsfiles/config.h"
#include "dosenv/bytes.h"
#include "dosenv/runtime.h"
#include "store/free_list.h"
#include "store/record_io.h"
#include "store/tree_index.h"

namespace qb {

RecordFile UserFile;
uint8_t UserBuffer[kUserRecordMax];

namespace {

constexpr int kBlankMarkOffset = 199;
constexpr uint8_t kBlankMark = 24;

ExitHook saved_exit_procedure = nullptr;

// Closing releases a header lock still held, so a run that ends anywhere
// leaves no lock on USER.SL2 behind.
void UserFileExitHook() {
  ExitProcedure = saved_exit_procedure;
  if (UserFile.isOpen != 0) CloseUserFile();
}

Text NameOf(const uint8_t* record) {
  return GetText(record, kUserNameOffset, kUserNameMax);
}

// Record n into a buffer of kUserRecordMax bytes when it is a record in use.
bool ReadRecordInUse(RecordNumber n, uint8_t* buffer) {
  if (!RecordInFile(UserFile, n)) return false;
  ReadUser(n, buffer);
  return buffer[0] != kFreeStatus;
}

}  // namespace

void InitUserFile() {
  std::memset(UserBuffer, 0, sizeof UserBuffer);
  UserBuffer[kBlankMarkOffset] = kBlankMark;
  UserFile = ClosedRecordFile;
  saved_exit_procedure = ExitProcedure;
  ExitProcedure = UserFileExitHook;
}

bool OpenUserFile() {
  Text path = ConfigDataDir();
  path.Append("USER.SL2");
  AssignPath(UserFile.dosFile, path);  // a path too long for DOS fails the open
  if (!OpenRecordFile(UserFile)) return false;
  // Every user record buffer holds kUserRecordMax bytes, and the commands read
  // up to the end of the access attributes: any other size cannot be worked on.
  if (CheckRecordSize(UserFile.recordSize, kUserFileBounds) != RecordSizeVerdict::kWithin) {
    Text line("Unsupported record size ");
    line.AppendNumber(UserFile.recordSize);
    line.Append(" on file ");
    line.Append(FileNameOf(UserFile.dosFile));
    WriteLine(line);
    CloseRecordFile(UserFile);
    return false;
  }
  return true;
}

void CloseUserFile() {
  CloseRecordFile(UserFile);
}

void ReadUser(RecordNumber n, uint8_t* buffer) {
  ReadRecord(UserFile, n, buffer);
}

void WriteUser(RecordNumber n, const uint8_t* buffer) {
  WriteRecord(UserFile, n, buffer);
}

uint8_t UserComparator(const uint8_t* key, const uint8_t* node) {
  const int order = CompareTexts(NameOf(key), NameOf(node));
  return KeyOrderOf(order);
}

void FindUser(const Text& name, uint8_t* buffer, RecordNumber& n) {
  uint8_t key[kUserRecordMax] = {};
  PutText(key, kUserNameOffset, kUserNameMax, name);
  const TreeSearchResult result = TreeSearch(UserFile, key, UserComparator);
  if (result.answer != kKeyMatch) {
    n = 0;
    return;
  }
  n = result.found;
  // The search left the stored record in the key.
  std::memcpy(buffer, key, UserFile.recordSize);
}

bool DeleteUser(const Text& name) {
  // The locked unlink searches the tree itself, and what it unlinked is exactly
  // what is freed (nothing when it unlinked nothing: no such account, a refused
  // lock).  A separate search before it would read the whole path twice; DELETE
  // holds the USER.SL2 header lock across both anyway.  Unlink and free are one
  // change: a free list that cannot take the record stops the run before the
  // account leaves the tree.
  uint8_t key[kUserRecordMax] = {};
  PutText(key, kUserNameOffset, kUserNameMax, name);
  return TreeDeleteAndFree(UserFile, key, UserComparator) != 0;
}

bool UserRecordInUse(RecordNumber n) {
  uint8_t record[kUserRecordMax];
  return ReadRecordInUse(n, record);
}

bool ReadCurrentUser(uint8_t* buffer) {
  uint8_t record[kUserRecordMax];
  if (!ReadRecordInUse(ConfigCurrentUser(), record)) return false;
  std::memcpy(buffer, record, UserFile.recordSize);
  return true;
}

}  // namespace qb
