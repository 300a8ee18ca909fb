// SUBBOARD.SL2 and FILEDIR.SL2: the directory records of the message subboards
// and of the file directories, loaded in the tree's order into the SubboardList,
// and the lookup of a subboard by its name, its abbreviation or a part of it.
#pragma once

#include <cstdint>
#include <cstring>

#include "dosenv/heap.h"
#include "dosenv/text.h"
#include "store/disk_rules.h"
#include "store/record_file.h"
#include "store/tree_index.h"

namespace qb {

enum class DirectoryKind : uint8_t { kSubboards = 0, kFileDirectories = 1 };

// Directory record fields, behind the node fields: those of both kinds, then
// those of a subboard (kind 0) or of a file directory (kind 1), which share bytes.
constexpr int kDirectoryNameOffset = 17;
constexpr int kDirectoryNameMax = 8;
constexpr int kDirectoryPathOffset = 26;
constexpr int kDirectoryPathMax = 40;
constexpr int kDirectoryText40Offset = 67;
constexpr int kDirectoryText40Max = 40;
constexpr int kDirectoryValue16Offset = 108;
constexpr int kDirectorySet1Offset = 110;
constexpr int kDirectorySetSize = 4;  // set1 and set2
constexpr int kDirectoryText25Offset = 114;
constexpr int kDirectoryText25Max = 25;
constexpr int kDirectoryByte2Offset = 140;
constexpr int kDirectorySet2Offset = 141;
constexpr int kDirectoryByte1Offset = 145;
constexpr int kDirectoryFilePathOffset = 114;
constexpr int kDirectoryFilePathMax = 38;
constexpr int kDirectoryFileByte1Offset = 153;
constexpr int kDirectoryFileByte2Offset = 154;
constexpr int kDirectoryFileWord1Offset = 155;
constexpr int kDirectoryFileWord2Offset = 157;

// The loader's record buffer.  A directory file whose records are larger, or too
// small to hold the last field read for its kind (byte1 at 145, fileWord2 at
// 157..158), is refused with a line naming it.
constexpr int kDirectoryRecordMax = 312;
constexpr int kSubboardRecordMin = kDirectoryByte1Offset + 1;
constexpr int kFileDirRecordMin = kDirectoryFileWord2Offset + 2;
constexpr RecordBounds kSubboardDirBounds{kSubboardRecordMin, kDirectoryRecordMax,
                                          kKeyedDataOffsetMin};
constexpr RecordBounds kFileDirBounds{kFileDirRecordMin, kDirectoryRecordMax, kKeyedDataOffsetMin};

// A text of at most N characters kept in N + 1 bytes, as the entries hold their
// texts: 5,000 entries of full 256-byte texts would not fit the memory a DOS
// program has.
template <int N>
class ShortText {
 public:
  static constexpr int kMax = N;
  Text Get() const { return Text(bytes_ + 1, bytes_[0]); }
  // Cuts t to N characters.
  void Set(const Text& t) {
    const int n = t.Length() < N ? t.Length() : N;
    bytes_[0] = static_cast<uint8_t>(n);
    std::memcpy(bytes_ + 1, t.Bytes(), static_cast<size_t>(n));
  }
  int Length() const { return bytes_[0]; }
  const uint8_t* Chars() const { return bytes_ + 1; }

 private:
  uint8_t bytes_[N + 1];
};

// An entry lives in a far block of its own (heap.h), so that the list can fill the
// memory of the system; it is read into a copy and written back (GetSubboard,
// PutSubboard).  The link and the name come first: a search copies only them.
// No member has an initialiser, so that a copy on the stack costs no constant
// image of an empty entry in the data segment: `SubboardEntry{}` is all zeroes.
struct SubboardEntry {
  FarRef next;
  ShortText<kDirectoryNameMax> name;  // the subboard's name and the base name of its files
  ShortText<60> path;                 // prefix of its message-base file names ("" or ending in \)
  ShortText<kDirectoryText40Max> text40;
  uint16_t value16;
  uint8_t set1[kDirectorySetSize];
  uint8_t byte1;  // kind 0 only
  RecordNumber recordNumber;
  // Kind 0 (subboards).
  uint8_t set2[kDirectorySetSize];
  ShortText<kDirectoryText25Max> text25;
  uint8_t byte2;
  // The record's right link and its depth in the tree, kept while the load's
  // walk has the entry pending.
  RecordNumber rightLink;
  int32_t walkDepth;
  // Kind 1 (file directories), last: an entry of a list of subboards is kept
  // without them.  filePath holds the 38 characters of the record
  // and room for the backslash and the drive that the load adds, so that the
  // directory it names is never cut into another one.
  ShortText<41> filePath;
  uint8_t fileByte1;
  uint8_t fileByte2;
  uint16_t fileWord1;
  uint16_t fileWord2;
  uint8_t pathsDiffer;
  int16_t fileDrive;  // 1 = A
};

// The list in the tree's order; empty (kNoFarBlock) at start-up.  It owns its
// entries.
extern FarRef SubboardList;
extern uint16_t SubboardCount;
// Open only inside LoadSubboards.
extern RecordFile DirectoryFile;

// Start-up (the message-base module's InitMessageBase runs it): frees whatever a
// former run left and empties the list.
void InitSubboards();
// Frees the list and builds it anew from the directory file of the kind, found in
// the configuration's dataDir.  A file that cannot be opened, or whose record size
// is not one this loader can read, leaves the list empty.  A record that two
// links name is listed twice.  A tree whose links run in a circle ends the run
// ("Damaged tree on file ...", exit code 2), as do links shared so often that the
// list would outgrow both the file and SubboardCount; a link outside the file
// ends it with the READ error; memory that runs out ends it with the general
// fatal stop 203.
void LoadSubboards(DirectoryKind kind);
void FreeSubboards();
// Takes an entry holding a copy of `entry` and appends it to the list; memory
// that runs out ends the run with the general fatal stop 203 at LoadSubboards.
FarRef AppendSubboard(const SubboardEntry& entry);
// The entry `at` names, copied out; and a changed copy written back.  Of an entry
// of a list of subboards (kind 0, the kind of a list that no load has filled) the
// file-directory fields are not kept: the copy's are left as they were.
// REQUIRES: at names an entry of the list.
void GetSubboard(FarRef at, SubboardEntry& entry);
void PutSubboard(FarRef at, const SubboardEntry& entry);
// Exact name, else the first (in list order) whose name begins with the text,
// else the first whose name contains it; letter case counts.  kNoFarBlock for
// none.
FarRef FindSubboard(const Text& name);
// What FindSubboard answers for the name of the entry `at` (of the list, its
// copy `entry`), without a walk of the list when the list is in strict name
// order (then every name is unique).
FarRef FindSubboardOf(FarRef at, const SubboardEntry& entry);
// Copies the subboard data of a 128-byte subboard header into the entry that
// FindSubboard chooses for the name; the path only when it is not empty.
void MergeSubboardHeader(const Text& name, const uint8_t* header, const Text& path);
void MergeSubboardHeaderInto(SubboardEntry& entry, const uint8_t* header, const Text& path);
// The current DOS drive, 1 = A.
int16_t CurrentDrive();
// Kind-1 entries: fileDrive from the drive letter of filePath, or the current
// drive, which then is put in front of filePath.
void ResolveDrive(SubboardEntry& entry);

// Whether the open file's record size lies within the bounds (CheckRecordSize);
// if not, a line naming the file and the size is printed.  The caller closes the
// file.
bool RecordSizeFits(const RecordFile& file, const RecordBounds& bounds);

}  // namespace qb
