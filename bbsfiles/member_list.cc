#include "bbsfiles/member_list.h"

#include <cstring>

#include "bbsfiles/message_base.h"
#include "bbsfiles/user_file.h"
#include "dosenv/bytes.h"
#include "dosenv/dos.h"
#include "store/free_list.h"
#include "store/tree_index.h"

namespace qb {

uint8_t CurrentMember[kMemberRecordSize];
RecordNumber CurrentMemberNumber = 0;

namespace {

RecordFile& MbrFile() {
  return ActiveBase.mbrFile;
}

}  // namespace

void InitMemberList() {
  std::memset(CurrentMember, 0, sizeof CurrentMember);
  CurrentMemberNumber = 0;
}

void ReadMember(RecordNumber n, uint8_t* buffer) {
  if (n >= 1) ReadRecord(MbrFile(), n, buffer);
}

void WriteMember(RecordNumber n, const uint8_t* record) {
  if (n >= 1) WriteRecord(MbrFile(), n, record);
  if (n == CurrentMemberNumber && record != CurrentMember) {
    std::memcpy(CurrentMember, record, kMemberRecordSize);
  }
}

Text MemberName(const uint8_t* record) {
  return GetText(record, kMemberNameOffset, kMemberNameMax);
}

uint8_t MemberComparator(const uint8_t* key, const uint8_t* node) {
  const int order = CompareTexts(MemberName(key), MemberName(node));
  return KeyOrderOf(order);
}

void FindMember(const Text& name, uint8_t* buffer, RecordNumber& n) {
  n = 0;
  if (MbrFile().isOpen == 0) return;
  uint8_t key[kMemberRecordSize] = {};
  Text keyName = name;
  keyName.Truncate(kMemberNameMax);
  UpcaseInPlace(keyName);
  PutText(key, kMemberNameOffset, kMemberNameMax, keyName);
  const TreeSearchResult result = TreeSearch(MbrFile(), key, MemberComparator);
  if (result.answer != kKeyMatch) return;
  n = result.found;
  // The search left the stored record in the key: no second read of it.
  std::memcpy(buffer, key, MbrFile().recordSize);
}

bool FindMemberSurely(const Text& name, uint8_t* buffer, RecordNumber& n) {
  FindMember(name, buffer, n);
  if (n != 0 || MbrFile().isOpen == 0) return true;
  if (!LockHeader(MbrFile())) return false;
  FindMember(name, buffer, n);
  UnlockHeader(MbrFile());
  return true;
}

void AddMember(const uint8_t* userRecord, uint8_t* buffer, RecordNumber& n) {
  n = 0;
  if (MbrFile().isOpen == 0) return;
  std::memset(buffer, 0, kMemberRecordSize);
  PutText(buffer, kMemberNameOffset, kMemberNameMax,
          GetText(userRecord, kUserNameOffset, kUserNameMax));
  GetShortDate(buffer + kMemberDate1Offset);
  GetShortDate(buffer + kMemberDate2Offset);
  n = TreeInsert(MbrFile(), buffer, MemberComparator, 0);
}

bool RemoveMember(const Text& name) {
  uint8_t record[kMemberRecordSize];
  RecordNumber n = 0;
  if (!FindMemberSurely(name, record, n) || n == 0) return false;
  // The search upper-cases the name, but stored names are exact keys: two
  // accounts may differ only in case, and the member found may be the other's.
  Text exact = name;
  exact.Truncate(kMemberNameMax);
  if (MemberName(record) != exact) return false;
  // The search took no lock: another node may have removed the member since, or
  // hold the lock for longer than we wait.  Only the record that the locked
  // unlink took out of the tree may be freed.
  const RecordNumber unlinked = TreeDeleteAndFree(MbrFile(), record, MemberComparator);
  if (unlinked == 0) return false;
  if (CurrentMemberNumber == n || CurrentMemberNumber == unlinked) CurrentMemberNumber = 0;
  return true;
}

bool SetLastRead(int32_t v) {
  if (CurrentMemberNumber == 0) return false;
  if (!LockHeader(MbrFile())) return false;
  const Text found = MemberName(CurrentMember);
  // The update starts from the record as it stands now; between the search and
  // the lock another node may have removed the member and freed or reused its
  // record, and then there is nothing of this member to write.
  ReadMember(CurrentMemberNumber, CurrentMember);
  bool stored = true;
  if (CurrentMember[0] == kFreeStatus || MemberName(CurrentMember) != found) {
    CurrentMemberNumber = 0;
    stored = false;
  } else if (GetI32(CurrentMember, kMemberLastReadOffset) != v) {
    PutI32(CurrentMember, kMemberLastReadOffset, v);
    WriteMember(CurrentMemberNumber, CurrentMember);
  }
  UnlockHeader(MbrFile());
  return stored;
}

void GetShortDate(uint8_t* field) {
  const DosDate today = CurrentDos().GetDate();
  field[0] = static_cast<uint8_t>(today.year % 100);
  field[1] = today.month;
  field[2] = today.day;
}

}  // namespace qb
