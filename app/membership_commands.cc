#include "app/membership_commands.h"

#include "app/result_line.h"
#include "bbsfiles/member_list.h"
#include "bbsfiles/message_base.h"
#include "bbsfiles/subboards.h"
#include "bbsfiles/user_file.h"
#include "dosenv/bytes.h"
#include "dosenv/runtime.h"

namespace qb {

namespace {

void PrintNotFound(const Text& subboard) {
  WriteResultLine("Subboard ", subboard, " Not Found");
}

// Marks every message of the open subboard as read for the member, if the user is
// one.  Answers false when the user is not a member, as a search under the lock
// found (also when another node removed the member before the lock was had); the
// updated line is printed only when the last message's number is stored, so a
// refused lock prints nothing beyond its own LOCK line.
bool CatchUpOpenBase(const Text& userName, const Text& subboard) {
  if (!FindMemberSurely(userName, CurrentMember, CurrentMemberNumber)) return true;
  if (CurrentMemberNumber == 0) return false;
  if (SetLastRead(LastMessage(ActiveBase))) {
    WriteResultLine("User ", userName, " Updated On Subboard ", subboard);
  }
  return CurrentMemberNumber != 0;
}

Text CurrentUserName() {
  return GetText(UserBuffer, kUserNameOffset, kUserNameMax);
}

}  // namespace

void CatchUpCommand(const Text& userName, const Text& subboard) {
  LoadSubboards(DirectoryKind::kSubboards);
  if (!OpenMessageBase(subboard, ActiveBase, StandardBaseFlags)) {
    PrintNotFound(subboard);
    return;
  }
  if (!CatchUpOpenBase(userName, subboard)) {
    WriteResultLine("User ", userName, " Is Not A Member Of Subboard ", subboard);
  }
  CloseMessageBase(ActiveBase);
}

void CatchUpAllCommand(const Text& userName) {
  LoadSubboards(DirectoryKind::kSubboards);
  SubboardEntry e;
  for (FarRef at = SubboardList; at != kNoFarBlock; at = e.next) {
    GetSubboard(at, e);
    const Text name = e.name.Get();
    if (!OpenMessageBaseOf(at, e, ActiveBase, StandardBaseFlags)) {
      PrintNotFound(name);
      continue;
    }
    CatchUpOpenBase(userName, name);
    CloseMessageBase(ActiveBase);
  }
}

void JoinCommand(const Text& userName, const Text& subboard) {
  LoadSubboards(DirectoryKind::kSubboards);
  if (!OpenMessageBase(subboard, ActiveBase, StandardBaseFlags)) {
    PrintNotFound(subboard);
    return;
  }
  if (!ReadCurrentUser(UserBuffer)) {
    WriteLine(kNoCurrentUserLine);
    CloseMessageBase(ActiveBase);
    return;
  }
  uint8_t member[kMemberRecordSize];
  RecordNumber added = 0;
  AddMember(UserBuffer, member, added);
  if (added == 0) return;  // a member already, or the lock refused: nothing changed
  const int64_t beforeFirst = static_cast<int64_t>(FirstMessage(ActiveBase)) - 1;
  const int32_t v = beforeFirst < 0 ? 0 : static_cast<int32_t>(beforeFirst);
  FindMemberSurely(CurrentUserName(), CurrentMember, CurrentMemberNumber);
  // The upper-cased search finds the record just added only when the stored name
  // is in upper case.  For a name with lower-case letters it finds nothing, or the
  // member of another account whose name differs only in case: that member's
  // lastRead is not this join's to move.
  if (CurrentMemberNumber != added) CurrentMemberNumber = 0;
  // The joined line stands even when lastRead could not be moved (a refused
  // lock, or a stored name in lower case): the member has been added, and its
  // lastRead of 0 lies before every message, so every message counts as unread
  // as the join promises.
  SetLastRead(v);
  CloseMessageBase(ActiveBase);
  WriteResultLine("User ", userName, " Joined To Subboard ", subboard);
}

void UnjoinCommand(const Text& userName, const Text& subboard) {
  if (!ReadCurrentUser(UserBuffer)) {
    WriteLine(kNoCurrentUserLine);
    return;
  }
  LoadSubboards(DirectoryKind::kSubboards);
  if (OpenMessageBase(subboard, ActiveBase, OpenHdr | OpenMbr) && RemoveMember(CurrentUserName())) {
    WriteResultLine("User ", userName, " Unjoined From Subboard ", subboard);
  } else {
    WriteResultLine("Can't Unjoin User ", userName, " From Subboard ", subboard);
  }
}

}  // namespace qb
