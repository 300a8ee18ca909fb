#include "store/tree_index.h"

#include <cstring>

#include "dosenv/bytes.h"
#include "dosenv/runtime.h"
#include "store/free_list.h"

namespace qb {

namespace {

[[noreturn]] void StopOnDamagedTree(RecordFile& file) {
  ReportDamage(file.dosFile, "tree");
  Halt(2);
}

// Records too small for the node fields, or records that would overlap the tree
// header, cannot carry a tree.
void RequireTreeRoom(RecordFile& file) {
  if (file.recordSize < kNodeFieldsSize || file.dataOffset < kKeyedDataOffsetMin) {
    StopOnDamagedTree(file);
  }
}

// A walk reads distinct records unless the links run in a circle: a walk of more
// steps than the file has records has gone round one.  The first steps of a walk
// are taken on trust, so that a search in a shallow tree asks for no file size;
// a circle is still found, a few harmless reads later.
constexpr int32_t kTrustedWalkSteps = 32;

void CheckWalkStep(RecordFile& file, int32_t steps) {
  if (steps <= kTrustedWalkSteps) return;
  if (!RecordInFile(file, steps)) StopOnDamagedTree(file);
}

void AddToCount(uint8_t* treeHeader, int32_t delta) {
  PutU32(treeHeader, kTreeCountOffset,
         GetU32(treeHeader, kTreeCountOffset) + static_cast<uint32_t>(delta));
}

// Makes `child` take the place of `found` below `parent` (or at the root).
void ReplaceChild(RecordFile& file, RecordNumber parent, RecordNumber found, RecordNumber child,
                  uint8_t* buffer, uint8_t* treeHeader) {
  if (parent == 0) {
    PutI32(treeHeader, kTreeRootOffset, child);
    return;
  }
  ReadRecord(file, parent, buffer);
  if (NodeLeft(buffer) == found) {
    SetNodeLeft(buffer, child);
  } else {
    SetNodeRight(buffer, child);
  }
  WriteRecord(file, parent, buffer);
}

// Every node on the way down to S sorts before the record being deleted; one that
// does not (a link back up the tree, or to the record itself) would be moved into
// the record's place and break the order or close a circle.
void CheckPredecessorStep(RecordFile& file, const uint8_t* foundRecord, const uint8_t* node,
                          Comparator compare) {
  if (compare(foundRecord, node) != 2) StopOnDamagedTree(file);
}

// Unlinks `found`, which has two children, by putting its in-order predecessor S
// (the rightmost node of its left subtree) in its place.  Writes: the parent of S
// when it is not `found`, then S, then found's parent.
void ReplaceByPredecessor(RecordFile& file, const uint8_t* foundRecord, RecordNumber found,
                          RecordNumber parent, uint8_t* treeHeader, Comparator compare) {
  uint8_t a[kMaxRecordSize];
  uint8_t b[kMaxRecordSize];
  const RecordNumber left = NodeLeft(foundRecord);
  const RecordNumber right = NodeRight(foundRecord);
  RecordNumber s = left;
  RecordNumber p = found;
  int32_t steps = 1;
  CheckWalkStep(file, steps);
  ReadRecord(file, s, a);
  CheckPredecessorStep(file, foundRecord, a, compare);
  while (NodeRight(a) != 0) {
    p = s;
    s = NodeRight(a);
    CheckWalkStep(file, ++steps);
    ReadRecord(file, s, a);
    CheckPredecessorStep(file, foundRecord, a, compare);
  }
  if (p != found) {
    // The left subtree of S takes the place of S.
    ReadRecord(file, p, b);
    SetNodeRight(b, NodeLeft(a));
    WriteRecord(file, p, b);
  }
  SetNodeRight(a, right);
  if (s != left) SetNodeLeft(a, left);
  WriteRecord(file, s, a);
  ReplaceChild(file, parent, found, s, b, treeHeader);
}

}  // namespace

void SetNodeLeft(uint8_t* record, RecordNumber n) {
  PutI32(record, kNodeLeftOffset, n);
}
void SetNodeRight(uint8_t* record, RecordNumber n) {
  PutI32(record, kNodeRightOffset, n);
}

void ReadTreeHeader(RecordFile& file, uint8_t* destination) {
  ReadBytes(file.dosFile, destination, kTreeHeaderOffset, kTreeHeaderSize);
}

void WriteTreeHeader(RecordFile& file, const uint8_t* header) {
  WriteBytes(file.dosFile, header, kTreeHeaderOffset, kTreeHeaderSize);
}

RecordNumber TreeRoot(RecordFile& file) {
  uint8_t header[kTreeHeaderSize];
  ReadTreeHeader(file, header);
  return GetI32(header, kTreeRootOffset);
}

TreeSearchResult TreeSearch(RecordFile& file, uint8_t* key, Comparator compare) {
  RequireTreeRoom(file);
  uint8_t node[kMaxRecordSize];
  TreeSearchResult result;
  RecordNumber current = TreeRoot(file);
  RecordNumber last = 0;
  int32_t steps = 0;
  while (current != 0) {
    CheckWalkStep(file, ++steps);
    ReadRecord(file, current, node);
    // Under the header lock no node changes the tree, so a free record reached
    // through its links is damage; an insertion would hang the new record below
    // it, or on it.  Without the lock another node may just have freed it.
    if (file.lockCount > 0 && node[0] == kFreeStatus) StopOnDamagedTree(file);
    result.answer = compare(key, node);
    last = current;
    if (result.answer == 0) {
      current = NodeLeft(node);
    } else if (result.answer == 1) {
      current = 0;
    } else {
      current = NodeRight(node);
    }
    if (result.answer != 1) result.parent = last;
  }
  result.found = last;
  if (result.answer == 1) std::memcpy(key, node, file.recordSize);
  return result;
}

bool RecordInTree(RecordFile& file, RecordNumber n, Comparator compare) {
  uint8_t key[kMaxRecordSize];
  ReadRecord(file, n, key);
  const TreeSearchResult at = TreeSearch(file, key, compare);
  return at.answer == 1 && at.found == n;
}

namespace {

bool LinkedInTree(RecordFile& file, RecordNumber n, const void* order) {
  return RecordInTree(file, n, *static_cast<const Comparator*>(order));
}

// The change that TreeInsert or TreeDelete makes once it has searched: given the
// search's answer and the tree header as read before it, it writes and answers the
// record it linked in or unlinked (0 for none).
using TreeChange = RecordNumber (*)(RecordFile& file, uint8_t* record, const TreeSearchResult& at,
                                    uint8_t* treeHeader, RecordNumber n, Comparator compare);

// Holds the header lock from before the search to after the last write, so that
// to the other nodes the change is one step, and lets no Ctrl-Break cut it.
RecordNumber ChangeTree(RecordFile& file, uint8_t* record, Comparator compare, TreeChange change,
                        RecordNumber n) {
  RequireTreeRoom(file);
  if (!LockHeader(file)) return 0;
  BeginWriteSequence();
  uint8_t treeHeader[kTreeHeaderSize];
  ReadTreeHeader(file, treeHeader);
  const TreeSearchResult at = TreeSearch(file, record, compare);
  const RecordNumber changed = change(file, record, at, treeHeader, n, compare);
  EndWriteSequence();
  UnlockHeader(file);
  return changed;
}

// Writes: the allocation's, the new record, its parent's link, the tree header.
RecordNumber LinkIn(RecordFile& file, uint8_t* record, const TreeSearchResult& at,
                    uint8_t* treeHeader, RecordNumber n, Comparator compare) {
  if (at.answer == 1) return 0;  // the key is present; the record holds the stored one
  SetNodeLeft(record, 0);
  SetNodeRight(record, 0);
  if (n == 0) {
    const TreeMembership tree{LinkedInTree, &compare};
    n = AllocateRecord(file, &tree);
  }
  WriteRecord(file, n, record);
  if (at.found != 0) {
    uint8_t node[kMaxRecordSize];
    ReadRecord(file, at.found, node);
    if (at.answer == 0) {
      SetNodeLeft(node, n);
    } else {
      SetNodeRight(node, n);
    }
    WriteRecord(file, at.found, node);
  } else {
    PutI32(treeHeader, kTreeRootOffset, n);
  }
  AddToCount(treeHeader, 1);
  WriteTreeHeader(file, treeHeader);
  return n;
}

// The unlinked record is neither freed nor cleared: the caller frees it.
RecordNumber Unlink(RecordFile& file, uint8_t* key, const TreeSearchResult& at, uint8_t* treeHeader,
                    RecordNumber, Comparator compare) {
  if (at.answer != 1) return 0;
  const RecordNumber left = NodeLeft(key);
  const RecordNumber right = NodeRight(key);
  if (left == 0 || right == 0) {
    // No child, or one that takes the node's place.
    uint8_t a[kMaxRecordSize];
    ReplaceChild(file, at.parent, at.found, left != 0 ? left : right, a, treeHeader);
  } else {
    ReplaceByPredecessor(file, key, at.found, at.parent, treeHeader, compare);
  }
  AddToCount(treeHeader, -1);
  WriteTreeHeader(file, treeHeader);
  return at.found;
}

}  // namespace

RecordNumber TreeInsert(RecordFile& file, uint8_t* record, Comparator compare, RecordNumber n) {
  return ChangeTree(file, record, compare, LinkIn, n);
}

RecordNumber TreeDelete(RecordFile& file, uint8_t* key, Comparator compare) {
  return ChangeTree(file, key, compare, Unlink, 0);
}

}  // namespace qb
