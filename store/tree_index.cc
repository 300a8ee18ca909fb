#include "store/tree_index.h"

#include <cstring>

#include "dosenv/bytes.h"
#include "dosenv/heap.h"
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

// A walk reads distinct records unless the links run in a circle (WalkStep).
void CheckWalkStep(RecordFile& file, RecordNumber link, int32_t steps) {
  const RecordFileSource source(file);
  if (WalkStep(source.rules, link, steps, nullptr) == WalkVerdict::kCycle) {
    StopOnDamagedTree(file);
  }
}

void AddToCount(uint8_t* treeHeader, int32_t delta) {
  PutU32(treeHeader, kTreeCountOffset,
         GetU32(treeHeader, kTreeCountOffset) + static_cast<uint32_t>(delta));
}

// The link of parentRecord that names `found` comes to name `child`.
void Relink(uint8_t* parentRecord, RecordNumber found, RecordNumber child) {
  if (NodeLeft(parentRecord) == found) {
    SetNodeLeft(parentRecord, child);
  } else {
    SetNodeRight(parentRecord, child);
  }
}

// Every node on the way down to S sorts before the record being deleted; one that
// does not (a link back up the tree, or to the record itself) would be moved into
// the record's place and break the order or close a circle.
void CheckPredecessorStep(RecordFile& file, const uint8_t* foundRecord, const uint8_t* node,
                          Comparator compare) {
  if (compare(foundRecord, node) != 2) StopOnDamagedTree(file);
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

namespace {

// TreeSearch with the caller's node buffer of recordSize bytes; depth receives
// the number of records read, the depth of the last node compared (the root's
// is 1).
TreeSearchResult SearchWith(RecordFile& file, uint8_t* key, Comparator compare, uint8_t* node,
                            int32_t& depth) {
  TreeSearchResult result;
  RecordNumber current = TreeRoot(file);
  RecordNumber last = 0;
  depth = 0;
  while (current != 0) {
    CheckWalkStep(file, current, ++depth);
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

}  // namespace

TreeSearchResult TreeSearch(RecordFile& file, uint8_t* key, Comparator compare) {
  RequireTreeRoom(file);
  HeapBuffer node(file.recordSize, "TreeSearch");
  int32_t depth = 0;
  return SearchWith(file, key, compare, node.Bytes(), depth);
}

namespace {

size_t ScanBytes(const RecordFile& file) {
  return static_cast<size_t>(kScanRecords) * file.recordSize;
}

}  // namespace

bool RecordLinkedNowhere(RecordFile& file, RecordNumber n) {
  HeapBuffer piece(ScanBytes(file), "RecordLinkedNowhere");
  const RecordFileSource source(file);
  return ProvedUnlinked(source.rules, n, piece.Bytes());
}

namespace {

bool MayBeLinked(RecordFile& file, RecordNumber n) {
  return !RecordLinkedNowhere(file, n);
}

// One change of the tree, as TreeInsert or TreeDelete makes it: what it was asked,
// what its search found, and its node buffers.  Every change reads all it needs
// and checks it before its first write, so that a failed read, exhausted memory or
// damage found on the way ends the run with the file as it was.
struct TreeChange {
  RecordFile& file;
  uint8_t* record;  // the key; after a match the stored record
  Comparator compare;
  RecordNumber n;     // insertion: the record to link in, 0 to allocate one
  bool freeUnlinked;  // deletion: the unlinked record goes on the free list
  TreeSearchResult at;
  int32_t depth = 0;  // of at.found, the root's being 1
  uint8_t treeHeader[kTreeHeaderSize] = {};
  uint8_t* a = nullptr;
  uint8_t* b = nullptr;
  uint8_t* c = nullptr;
};

using ChangeStep = RecordNumber (*)(TreeChange& change);

// Takes the node buffers before the header lock; holds the lock from before the
// search to after the last write, so that to the other nodes the change is one
// step, and lets no Ctrl-Break cut it.  Answers what the step answers: the record
// linked in or unlinked, 0 for none.
RecordNumber ChangeTree(TreeChange& change, ChangeStep step, int buffers, const char* location) {
  RecordFile& file = change.file;
  RequireTreeRoom(file);
  const HeapBuffer a(file.recordSize, location);
  const HeapBuffer b(buffers >= 2 ? file.recordSize : 0, location);
  const HeapBuffer c(buffers >= 3 ? file.recordSize : 0, location);
  change.a = a.Bytes();
  change.b = b.Bytes();
  change.c = c.Bytes();
  if (!LockHeader(file)) return 0;
  BeginWriteSequence();
  ReadTreeHeader(file, change.treeHeader);
  change.at = SearchWith(file, change.record, change.compare, change.a, change.depth);
  const RecordNumber changed = step(change);
  EndWriteSequence();
  UnlockHeader(file);
  return changed;
}

// Writes: the allocation's, the new record, its parent's link, the tree header.
RecordNumber LinkIn(TreeChange& t) {
  if (t.at.answer == 1) return 0;  // the key is present; the record holds the stored one
  RecordFile& file = t.file;
  SetNodeLeft(t.record, 0);
  SetNodeRight(t.record, 0);
  // The parent is read before the allocation writes anything.
  if (t.at.found != 0) ReadRecord(file, t.at.found, t.a);
  RecordNumber n = t.n;
  if (n == 0) {
    n = AllocateRecord(file, MayBeLinked);
  }
  WriteRecord(file, n, t.record);
  if (t.at.found != 0) {
    if (t.at.answer == 0) {
      SetNodeLeft(t.a, n);
    } else {
      SetNodeRight(t.a, n);
    }
    WriteRecord(file, t.at.found, t.a);
  } else {
    PutI32(t.treeHeader, kTreeRootOffset, n);
  }
  AddToCount(t.treeHeader, 1);
  WriteTreeHeader(file, t.treeHeader);
  return n;
}

// A link that a deletion keeps must not lead back up to the node whose place
// changes, `target` (at `depth`, its record in targetRecord): kept, it would close
// a circle, or leave the deleted record linked.  From the link, a search for the
// target's key that goes no deeper than the target lies meets the target exactly
// when the link names it or one of its ancestors (or the links below run back up
// to it); a sound subtree ends the search at one of its leaves.
void RefuseLinkBackUp(TreeChange& t, RecordNumber link, RecordNumber target,
                      const uint8_t* targetRecord, int32_t depth, uint8_t* scratch) {
  RecordNumber current = link;
  for (int32_t steps = 0; current != 0 && steps < depth; ++steps) {
    if (current == target) StopOnDamagedTree(t.file);
    ReadRecord(t.file, current, scratch);
    const uint8_t answer = t.compare(targetRecord, scratch);
    if (answer == 1) return;  // another record of the same key: not the way back up
    current = answer == 0 ? NodeLeft(scratch) : NodeRight(scratch);
  }
}

// The record that a deletion frees must be linked from its parent's one link (or
// the root) alone: freed while another link of the tree still names it (both
// links of the parent, a node elsewhere), it would be handed out again while the
// tree leads to it.  Links of records proved to be linked nowhere (a stopped
// node's leaks keep their old links) do not count.
void RefuseSecondLink(TreeChange& t, RecordNumber found, RecordNumber parent) {
  HeapBuffer piece(ScanBytes(t.file), "TreeDeleteAndFree");
  const RecordFileSource source(t.file);
  const LinksTo to = ScanLinksTo(source.rules, found, piece.Bytes());
  bool placeSeen = parent == 0;
  if (to.fromRoot != placeSeen || to.links > LinksTo::kKept) StopOnDamagedTree(t.file);
  for (int32_t i = 0; i < to.links; ++i) {
    const RecordNumber from = to.from[i];
    if (from == parent && !placeSeen) {
      placeSeen = true;
      continue;
    }
    if (from == parent || from == found || !ProvedUnlinked(source.rules, from, piece.Bytes())) {
      StopOnDamagedTree(t.file);
    }
  }
}

// The in-order predecessor S of the found record (the rightmost node of its left
// subtree), read into t.a, with its parent P (the found record when S is its left
// child) and its depth.
struct Predecessor {
  RecordNumber s;
  RecordNumber p;
  int32_t depth;
};

Predecessor FindPredecessor(TreeChange& t) {
  Predecessor pred{NodeLeft(t.record), t.at.found, t.depth + 1};
  int32_t steps = 1;
  CheckWalkStep(t.file, pred.s, steps);
  ReadRecord(t.file, pred.s, t.a);
  CheckPredecessorStep(t.file, t.record, t.a, t.compare);
  while (NodeRight(t.a) != 0) {
    pred.p = pred.s;
    pred.s = NodeRight(t.a);
    ++pred.depth;
    CheckWalkStep(t.file, pred.s, ++steps);
    ReadRecord(t.file, pred.s, t.a);
    CheckPredecessorStep(t.file, t.record, t.a, t.compare);
  }
  return pred;
}

// Writes, with no child or one: the parent's link (or the root in the tree
// header), the tree header.  With two children the predecessor S takes the found
// record's place: the parent of S when it is not the found record, S, the found
// record's parent, the tree header.  Then, when the record is to be freed, the
// free list's writes.  The unlinked record is not cleared.
RecordNumber Unlink(TreeChange& t) {
  if (t.at.answer != 1) return 0;
  RecordFile& file = t.file;
  const RecordNumber found = t.at.found;
  const RecordNumber parent = t.at.parent;
  const RecordNumber left = NodeLeft(t.record);
  const RecordNumber right = NodeRight(t.record);
  const bool twoChildren = left != 0 && right != 0;
  const RecordNumber child = left != 0 ? left : right;  // with fewer than two
  uint8_t* parentRecord = t.b;
  Predecessor pred{};
  if (!twoChildren) {
    RefuseLinkBackUp(t, child, found, t.record, t.depth, t.a);
  } else {
    pred = FindPredecessor(t);
    // S takes the right subtree of the found record and keeps its own left one.
    RefuseLinkBackUp(t, right, pred.s, t.a, pred.depth, t.b);
    RefuseLinkBackUp(t, NodeLeft(t.a), pred.s, t.a, pred.depth, t.b);
    if (pred.p != found) ReadRecord(file, pred.p, t.b);
    parentRecord = t.c;
  }
  if (parent != 0) ReadRecord(file, parent, parentRecord);
  if (t.freeUnlinked) RefuseSecondLink(t, found, parent);
  uint8_t stub[kFreeStubSize];
  const bool frees = t.freeUnlinked && PrepareFree(file, found, stub);

  RecordNumber replacement = child;
  if (twoChildren) {
    if (pred.p != found) {
      // The left subtree of S takes the place of S.
      SetNodeRight(t.b, NodeLeft(t.a));
      WriteRecord(file, pred.p, t.b);
    }
    SetNodeRight(t.a, right);
    if (pred.s != left) SetNodeLeft(t.a, left);
    WriteRecord(file, pred.s, t.a);
    replacement = pred.s;
  }
  if (parent != 0) {
    Relink(parentRecord, found, replacement);
    WriteRecord(file, parent, parentRecord);
  } else {
    PutI32(t.treeHeader, kTreeRootOffset, replacement);
  }
  AddToCount(t.treeHeader, -1);
  WriteTreeHeader(file, t.treeHeader);
  if (frees) CompleteFree(file, found, stub);
  return found;
}

RecordNumber Delete(RecordFile& file, uint8_t* key, Comparator compare, bool freeUnlinked,
                    const char* location) {
  TreeChange change{file, key, compare, 0, freeUnlinked, {}};
  return ChangeTree(change, Unlink, 3, location);
}

}  // namespace

RecordNumber TreeInsert(RecordFile& file, uint8_t* record, Comparator compare, RecordNumber n) {
  TreeChange change{file, record, compare, n, false, {}};
  return ChangeTree(change, LinkIn, 1, "TreeInsert");
}

RecordNumber TreeDelete(RecordFile& file, uint8_t* key, Comparator compare) {
  return Delete(file, key, compare, false, "TreeDelete");
}

RecordNumber TreeDeleteAndFree(RecordFile& file, uint8_t* key, Comparator compare) {
  return Delete(file, key, compare, true, "TreeDeleteAndFree");
}

}  // namespace qb
