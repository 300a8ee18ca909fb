#include "bbsfiles/subboards.h"

#include <cstddef>

#include "bbsfiles/config.h"
#include "bbsfiles/message_base.h"
#include "dosenv/bytes.h"
#include "dosenv/heap.h"
#include "dosenv/runtime.h"
#include "store/free_list.h"
#include "store/record_io.h"
#include "store/tree_index.h"

namespace qb {

FarRef SubboardList = kNoFarBlock;
uint16_t SubboardCount = 0;
RecordFile DirectoryFile;

namespace {

constexpr size_t kNextOffset = offsetof(SubboardEntry, next);
static_assert(kNextOffset == 0 && offsetof(SubboardEntry, name) == sizeof(FarRef));

// The kind of the entries in the list, and so how many bytes of each are kept.
DirectoryKind list_kind = DirectoryKind::kSubboards;

size_t EntryBytes() {
  return list_kind == DirectoryKind::kSubboards ? offsetof(SubboardEntry, filePath)
                                                : sizeof(SubboardEntry);
}

FarRef list_tail = kNoFarBlock;
ShortText<kDirectoryNameMax> tail_name;
// Every name greater than the one before it: then a name of the list is found
// exactly once, at its own entry.
bool list_in_name_order = true;
// Entries read but not yet appended, the innermost first, linked through next:
// the walk's stack.  Module state, so that a run ended in the middle of a walk
// leaves nothing unowned; the next load frees it.
FarRef pending = kNoFarBlock;
// What a search reads of an entry: the link and the name alone.
struct Key {
  FarRef next;
  ShortText<kDirectoryNameMax> name;
};

Key GetKey(FarRef at) {
  Key k;
  GetFarBytes(at, kNextOffset, &k.next, sizeof k.next);
  GetFarBytes(at, offsetof(SubboardEntry, name), &k.name, sizeof k.name);
  return k;
}

void SetNext(FarRef at, FarRef next) {
  PutFarBytes(at, kNextOffset, &next, sizeof next);
}

void FreeChain(FarRef& head) {
  while (head != kNoFarBlock) {
    const FarRef next = GetKey(head).next;
    GiveBackFarBytes(head);
    head = next;
  }
}

void FreeWalkState() {
  FreeChain(pending);
}

[[noreturn]] void StopOnHeapOverflow() {
  FreeWalkState();
  CloseRecordFile(DirectoryFile);
  RunError(kHeapOverflow, "LoadSubboards");
}

[[noreturn]] void StopOnDamagedTree() {
  FreeWalkState();
  ReportDamage(DirectoryFile.dosFile, "tree");
  CloseRecordFile(DirectoryFile);
  Halt(2);
}

void FillCommon(SubboardEntry& e, const uint8_t* r, RecordNumber n) {
  e.next = kNoFarBlock;
  e.name.Set(GetText(r, kDirectoryNameOffset, kDirectoryNameMax));
  e.path.Set(GetText(r, kDirectoryPathOffset, kDirectoryPathMax));
  e.text40.Set(GetText(r, kDirectoryText40Offset, kDirectoryText40Max));
  e.value16 = GetU16(r, kDirectoryValue16Offset);
  std::memcpy(e.set1, r + kDirectorySet1Offset, sizeof e.set1);
  e.recordNumber = n;
}

void FillSubboard(SubboardEntry& e, const uint8_t* r, RecordNumber n) {
  e.byte1 = GetU8(r, kDirectoryByte1Offset);
  FillCommon(e, r, n);
  std::memcpy(e.set2, r + kDirectorySet2Offset, sizeof e.set2);
  e.text25.Set(GetText(r, kDirectoryText25Offset, kDirectoryText25Max));
  e.byte2 = GetU8(r, kDirectoryByte2Offset);
}

void FillFileDirectory(SubboardEntry& e, const uint8_t* r, RecordNumber n) {
  FillCommon(e, r, n);
  Text filePath = GetText(r, kDirectoryFilePathOffset, kDirectoryFilePathMax);
  EnsureTrailingBackslash(filePath);
  e.filePath.Set(filePath);
  e.fileByte1 = GetU8(r, kDirectoryFileByte1Offset);
  e.fileByte2 = GetU8(r, kDirectoryFileByte2Offset);
  e.fileWord1 = GetU16(r, kDirectoryFileWord1Offset);
  e.fileWord2 = GetU16(r, kDirectoryFileWord2Offset);
  e.pathsDiffer = filePath != e.path.Get() ? 1 : 0;
  ResolveDrive(e);
}

int CompareNames(const ShortText<kDirectoryNameMax>& a, const ShortText<kDirectoryNameMax>& b) {
  const int n = a.Length() < b.Length() ? a.Length() : b.Length();
  const int c = std::memcmp(a.Chars(), b.Chars(), static_cast<size_t>(n));
  if (c != 0) return c;
  return a.Length() - b.Length();
}

// Links the entry at, whose name is given, behind the last one.
void Append(FarRef at, const ShortText<kDirectoryNameMax>& name) {
  SetNext(at, kNoFarBlock);
  if (list_tail == kNoFarBlock) {
    SubboardList = at;
  } else {
    if (CompareNames(tail_name, name) >= 0) list_in_name_order = false;
    SetNext(list_tail, at);
  }
  list_tail = at;
  tail_name = name;
  ++SubboardCount;
}

FarRef TakeEntry(const SubboardEntry& e) {
  const FarRef at = TakeFarBytes(EntryBytes());
  if (at == kNoFarBlock) StopOnHeapOverflow();
  PutSubboard(at, e);
  return at;
}

// A path from the root that is longer than the file has records has gone round a
// circle of links.
void CheckPathLength(int32_t depth) {
  if (!RecordInFile(DirectoryFile, depth)) StopOnDamagedTree();
}

// A record that two links name is listed twice, which harms no lookup; but links
// that share records can make a list exponentially longer than the file: one
// longer than both the file's records and the entries SubboardCount can count
// ends the walk.
constexpr int32_t kLongestSharedList = UINT16_MAX;

void CheckListLength(int32_t listed) {
  if (listed > kLongestSharedList && !RecordInFile(DirectoryFile, listed)) StopOnDamagedTree();
}

// In order (left subtree, node, right subtree) without recursion: each record is
// read once for each way to it, its entry filled at once and kept pending, with
// its depth, until its left subtree is in the list.
void WalkTree(DirectoryKind kind, RecordNumber root) {
  uint8_t record[kDirectoryRecordMax];
  SubboardEntry e;
  RecordNumber n = root;
  int32_t depth = 1;  // of record n, the root's being 1
  int32_t listed = 0;
  for (;;) {
    while (n != 0) {
      CheckPathLength(depth);
      ReadRecord(DirectoryFile, n, record);
      e = SubboardEntry{};
      if (kind == DirectoryKind::kSubboards) {
        FillSubboard(e, record, n);
      } else {
        FillFileDirectory(e, record, n);
      }
      e.rightLink = NodeRight(record);
      e.walkDepth = depth++;
      e.next = pending;
      pending = TakeEntry(e);
      n = NodeLeft(record);
    }
    if (pending == kNoFarBlock) break;
    CheckListLength(++listed);
    const FarRef at = pending;
    GetSubboard(at, e);
    pending = e.next;
    n = e.rightLink;
    depth = e.walkDepth + 1;
    Append(at, e.name);
  }
  FreeWalkState();
}

bool NameContains(const ShortText<kDirectoryNameMax>& name, const Text& text) {
  const int n = name.Length();
  const int l = text.Length();
  for (int at = 0; at + l <= n; ++at) {
    if (std::memcmp(name.Chars() + at, text.Bytes(), static_cast<size_t>(l)) == 0) return true;
  }
  return false;
}

}  // namespace

void InitSubboards() {
  FreeWalkState();
  FreeSubboards();
  DirectoryFile = ClosedRecordFile;
}

void FreeSubboards() {
  FreeChain(SubboardList);
  list_tail = kNoFarBlock;
  list_in_name_order = true;
  list_kind = DirectoryKind::kSubboards;
  SubboardCount = 0;
}

FarRef AppendSubboard(const SubboardEntry& entry) {
  const FarRef at = TakeEntry(entry);
  Append(at, entry.name);
  return at;
}

void GetSubboard(FarRef at, SubboardEntry& entry) {
  GetFarBytes(at, 0, &entry, EntryBytes());
}

void PutSubboard(FarRef at, const SubboardEntry& entry) {
  PutFarBytes(at, 0, &entry, EntryBytes());
}

void LoadSubboards(DirectoryKind kind) {
  FreeWalkState();
  FreeSubboards();
  list_kind = kind;
  Text path = ConfigDataDir();
  path.Append(kind == DirectoryKind::kSubboards ? "SUBBOARD.SL2" : "FILEDIR.SL2");
  DirectoryFile = ClosedRecordFile;
  AssignPath(DirectoryFile.dosFile, path);  // a path too long for DOS fails the open
  if (!OpenRecordFile(DirectoryFile)) return;
  if (RecordSizeFits(DirectoryFile,
                     kind == DirectoryKind::kSubboards ? kSubboardDirBounds : kFileDirBounds)) {
    // Records that overlap the tree header cannot carry a tree.
    if (DirectoryFile.dataOffset < kKeyedDataOffsetMin) StopOnDamagedTree();
    const RecordNumber root = TreeRoot(DirectoryFile);
    if (root != 0) WalkTree(kind, root);
  }
  CloseRecordFile(DirectoryFile);
}

FarRef FindSubboard(const Text& name) {
  const int l = name.Length();
  FarRef chosen = kNoFarBlock;
  for (FarRef at = SubboardList; at != kNoFarBlock;) {
    const Key k = GetKey(at);
    // The first abbreviation holds until an exact name comes.
    if (k.name.Length() >= l &&
        std::memcmp(k.name.Chars(), name.Bytes(), static_cast<size_t>(l)) == 0 &&
        (chosen == kNoFarBlock || k.name.Length() == l)) {
      chosen = at;
    }
    at = k.next;
  }
  if (chosen != kNoFarBlock || l == 0) return chosen;
  for (FarRef at = SubboardList; at != kNoFarBlock;) {
    const Key k = GetKey(at);
    if (NameContains(k.name, name)) return at;
    at = k.next;
  }
  return kNoFarBlock;
}

FarRef FindSubboardOf(FarRef at, const SubboardEntry& entry) {
  if (list_in_name_order) return at;
  return FindSubboard(entry.name.Get());
}

void MergeSubboardHeaderInto(SubboardEntry& e, const uint8_t* h, const Text& path) {
  namespace f = subboard_header;
  e.text40.Set(GetText(h, f::kText40, kDirectoryText40Max));
  e.value16 = GetU16(h, f::kValue16);
  std::memcpy(e.set1, h + f::kSet1, sizeof e.set1);
  std::memcpy(e.set2, h + f::kSet2, sizeof e.set2);
  e.byte1 = GetU8(h, f::kByte1);
  e.text25.Set(GetText(h, f::kText25, kDirectoryText25Max));
  e.byte2 = GetU8(h, f::kByte2);
  if (!path.Empty()) e.path.Set(path);
}

void MergeSubboardHeader(const Text& name, const uint8_t* header, const Text& path) {
  const FarRef at = FindSubboard(name);
  if (at == kNoFarBlock) return;
  SubboardEntry e;
  GetSubboard(at, e);
  MergeSubboardHeaderInto(e, header, path);
  PutSubboard(at, e);
}

int16_t CurrentDrive() {
  return static_cast<int16_t>(CurrentDos().GetCurrentDrive() + 1);
}

void ResolveDrive(SubboardEntry& e) {
  Text filePath = e.filePath.Get();
  const int colon = filePath.PositionOf(':');
  if (colon > 1) {
    uint8_t letter = filePath[colon - 2];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<uint8_t>(letter - 32);
    e.fileDrive = static_cast<int16_t>(letter - 64);
    return;
  }
  e.fileDrive = CurrentDrive();
  Text withDrive;
  withDrive.AppendChar(static_cast<uint8_t>(e.fileDrive + 64));
  withDrive.AppendChar(':');
  withDrive.Append(filePath);
  e.filePath.Set(withDrive);
}

bool RecordSizeFits(const RecordFile& file, const RecordBounds& bounds) {
  if (CheckRecordSize(file.recordSize, bounds) == RecordSizeVerdict::kWithin) return true;
  Text line("Unsupported record size ");
  line.AppendNumber(file.recordSize);
  line.Append(" on file ");
  line.Append(FileNameOf(file.dosFile));
  WriteLine(line);
  return false;
}

}  // namespace qb
