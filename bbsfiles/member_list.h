// A subboard's .MBR file: one member record per user who joined the subboard, in
// a tree ordered by name, with the number of the last message the member read.
// Always works on ActiveBase's mbrFile; keeps one member in memory.
#pragma once

#include <cstdint>

#include "dosenv/text.h"
#include "store/disk_rules.h"
#include "store/record_file.h"
#include "store/tree_index.h"

namespace qb {

constexpr int kMemberNameOffset = 17;
constexpr int kMemberNameMax = 25;
constexpr int kMemberDate1Offset = 43;
constexpr int kMemberDate2Offset = 46;
constexpr int kMemberDateSize = 3;  // year mod 100, month, day
constexpr int kMemberLastReadOffset = 49;

// Every member buffer holds this much; a .MBR file with larger records, or with
// records too small to reach the end of lastRead, is refused when it is opened.
constexpr int kMemberRecordSize = 128;
constexpr int kMemberRecordMin = kMemberLastReadOffset + 4;
constexpr RecordBounds kMemberListBounds{kMemberRecordMin, kMemberRecordSize, kKeyedDataOffsetMin};

extern uint8_t CurrentMember[kMemberRecordSize];
extern RecordNumber CurrentMemberNumber;

// Start-up: CurrentMember all zero, CurrentMemberNumber 0.
void InitMemberList();
// Nothing happens for n below 1.  WriteMember of the record CurrentMemberNumber
// names also copies it into CurrentMember.
void ReadMember(RecordNumber n, uint8_t* buffer);
void WriteMember(RecordNumber n, const uint8_t* record);
uint8_t MemberComparator(const uint8_t* key, const uint8_t* node);
Text MemberName(const uint8_t* record);
// The name is cut to 25 characters and upper-cased; no lock.  Found: n is the
// member's record number and buffer (128 bytes) holds its record.  Not found, or
// the .MBR file not open: n is 0 and buffer is unchanged.
void FindMember(const Text& name, uint8_t* buffer, RecordNumber& n);
// FindMember, and when it finds nothing, FindMember again under the .MBR header
// lock.  A search without the lock can miss a member that is there: another
// node's deletion of a member with two children moves the in-order predecessor in
// three writes, and between the first and the third the predecessor is linked
// nowhere; a walk that meets a record another node has just freed stops there
// (its links are the free list's).  No node changes the tree while the lock is held, so a miss
// under it is a name that is no member.  False, with n 0, when that lock was refused (after the
// LOCK line): whether the name is a member is then not known.
bool FindMemberSurely(const Text& name, uint8_t* buffer, RecordNumber& n);
// Inserts the member record of the user record (its name as stored, today's
// dates, lastRead 0) into buffer (128 bytes) and the tree.  n is the new record's
// number, or 0 when the name is a member already (buffer then holds that member),
// the .MBR file is not open, or its header lock was refused.
void AddMember(const uint8_t* userRecord, uint8_t* buffer, RecordNumber& n);
// True when a member of that name was unlinked and its record freed.  The member
// is looked up as FindMember does, and removed only when its stored name is the
// name exactly (cut to 25 characters): never a member whose name differs only in
// case.  Only the record that the locked unlink took out of the tree is freed.
bool RemoveMember(const Text& name);
// Stores v as lastRead of the member CurrentMemberNumber under the .MBR header
// lock, writing only when the value differs.  Answers whether v is now stored.
// False when there is no current member, when the lock was refused (after the LOCK
// line), or when, under the lock, the record no longer holds the member found
// (another node removed it); CurrentMemberNumber is then 0.
bool SetLastRead(int32_t v);
// Today's date as year mod 100, month, day.
void GetShortDate(uint8_t* field);

}  // namespace qb
