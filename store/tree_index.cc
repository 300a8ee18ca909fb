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
// the record's place and break the order or close a circle.  A node marked free
// there is damage too: S would be moved into the record's place as it stands, and
// S's parent is written.
void CheckPredecessorStep(RecordFile& file, const uint8_t* foundRecord, const uint8_t* node,
                          Comparator compare) {
  if (node[0] == kFreeStatus || compare(foundRecord, node) != kGoRight) StopOnDamagedTree(file);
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

// Reads the node a link names.  Under the header lock a link past the end of the
// file ends the run with the READ error, as any such read does.  Without it the
// link may have come from a record that another node has just freed, or has
// begun to take again (its status set, its links still the free list's), and
// tells nothing: false.
bool ReadNode(RecordFile& file, RecordNumber n, uint8_t* node) {
  if (file.lockCount > 0) {
    ReadRecord(file, n, node);
    return true;
  }
  return ReadBytesIfThere(file.dosFile, node, RecordPosition(file, n), file.recordSize);
}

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
    if (!ReadNode(file, current, node)) return TreeSearchResult();
    if (node[0] == kFreeStatus) {
      // Under the header lock no node changes the tree, so a free record reached
      // through its links is damage; an insertion would hang the new record below
      // it, or on it.
      if (file.lockCount > 0) StopOnDamagedTree(file);
      // Without the lock another node may just have freed it, and its link fields
      // now hold the free list's link, which leads anywhere (often past the end
      // of the file).  Nothing is known: the walk ends as a miss, which a caller
      // that must know searches again under the lock.
      return TreeSearchResult();
    }
    result.answer = compare(key, node);
    last = current;
    if (result.answer == kGoLeft) {
      current = NodeLeft(node);
    } else if (result.answer == kKeyMatch) {
      current = 0;
    } else {
      current = NodeRight(node);
    }
    if (result.answer != kKeyMatch) result.parent = last;
  }
  result.found = last;
  if (result.answer == kKeyMatch) std::memcpy(key, node, file.recordSize);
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

// The most bytes one read moves.
constexpr int32_t kLargestRead = 0xFFFF;

// The piece a scan reads the file in: as many whole records as one read moves,
// where the heap gives that much; else a far block of as many, where far memory
// gives it (the DOS program's data segment has no room for such a piece); else half
// as many in the heap, and so on down to kScanRecords records, which every heap
// holds (the growth's block).  The fewer the reads, the cheaper the scan: each costs
// a call to the system, on DOS the dearest part of all.
class ScanPieceBuffer {
 public:
  ScanPieceBuffer(const RecordFile& file, const char* location) {
    const size_t size = file.recordSize != 0 ? file.recordSize : 1;
    const int32_t most = static_cast<int32_t>(kLargestRead / size);
    bytes_ = TakeHeapBytes(static_cast<size_t>(most) * size);
    records_ = most;
    if (bytes_ != nullptr) return;
    const int32_t farMost = static_cast<int32_t>(kFarBlockMax / size);
    if (farMost > kScanRecords) {
      far_ = TakeFarBytes(static_cast<size_t>(farMost) * size);
      if (far_ != kNoFarBlock) {
        farRecords_ = farMost;
        return;
      }
    }
    for (int32_t records = most / 2; records > kScanRecords && bytes_ == nullptr; records /= 2) {
      bytes_ = TakeHeapBytes(static_cast<size_t>(records) * size);
      records_ = records;
    }
    if (bytes_ != nullptr) return;
    records_ = kScanRecords;
    bytes_ = TakeHeapBytes(static_cast<size_t>(records_) * size);
    if (bytes_ == nullptr) RunError(kHeapOverflow, location);
  }
  ~ScanPieceBuffer() {
    GiveBackHeapBytes(bytes_);
    GiveBackFarBytes(far_);
  }
  ScanPieceBuffer(const ScanPieceBuffer&) = delete;
  ScanPieceBuffer& operator=(const ScanPieceBuffer&) = delete;
  ScanPiece piece() const { return ScanPiece{bytes_, records_, far_, farRecords_}; }

 private:
  uint8_t* bytes_ = nullptr;
  int32_t records_ = 0;
  FarRef far_ = kNoFarBlock;
  int32_t farRecords_ = 0;
};

}  // namespace

bool RecordLinkedNowhere(RecordFile& file, RecordNumber n) {
  const ScanPieceBuffer piece(file, "RecordLinkedNowhere");
  const RecordFileSource source(file);
  return ProvedUnlinked(source.rules, n, piece.piece());
}

namespace {

bool MayBeLinked(RecordFile& file, RecordNumber n) {
  return !RecordLinkedNowhere(file, n);
}

// One change of the tree, as TreeInsert or TreeDelete makes it: what it was asked,
// what its search found, and its node buffers.  Every change reads all it needs
// and checks it before its first write, so that a failed read, exhausted memory or
// damage found on the way ends the run with the file as it was.
//
// The buffers hold recordSize bytes each.  The search reads its nodes into
// `searched`; once it is done each step gives the buffers the roles of its own
// branch, by name, where it starts.
struct TreeChange {
  RecordFile& file;
  uint8_t* record;  // the key; after a match the stored record
  Comparator compare;
  RecordNumber n;     // insertion: the record to link in, 0 to allocate one
  bool freeUnlinked;  // deletion: the unlinked record goes on the free list
  TreeSearchResult at;
  int32_t depth = 0;  // of at.found, the root's being 1
  uint8_t treeHeader[kTreeHeaderSize] = {};
  uint8_t* searched = nullptr;  // the search's node buffer
  uint8_t* second = nullptr;    // a deletion's
  uint8_t* third = nullptr;     // a deletion's with two children
};

using ChangeStep = RecordNumber (*)(TreeChange& change);

// Node buffers an insertion needs (the parent's), and a deletion (the
// predecessor's, its parent's and the deleted record's parent's).
constexpr int kInsertBuffers = 1;
constexpr int kDeleteBuffers = 3;

// Takes the node buffers before the header lock; holds the lock from before the
// search to after the last write, so that to the other nodes the change is one
// step, and lets no Ctrl-Break cut it.  Answers what the step answers: the record
// linked in or unlinked, 0 for none.
RecordNumber ChangeTree(TreeChange& change, ChangeStep step, int buffers, const char* location) {
  RecordFile& file = change.file;
  RequireTreeRoom(file);
  const HeapBuffer searched(file.recordSize, location);
  const HeapBuffer second(buffers >= 2 ? file.recordSize : 0, location);
  const HeapBuffer third(buffers >= 3 ? file.recordSize : 0, location);
  change.searched = searched.Bytes();
  change.second = second.Bytes();
  change.third = third.Bytes();
  if (!LockHeader(file)) return 0;
  BeginWriteSequence();
  ReadTreeHeader(file, change.treeHeader);
  change.at = SearchWith(file, change.record, change.compare, change.searched, change.depth);
  const RecordNumber changed = step(change);
  EndWriteSequence();
  UnlockHeader(file);
  return changed;
}

// Writes: the allocation's, the new record, its parent's link, the tree header.
RecordNumber LinkIn(TreeChange& t) {
  if (t.at.answer == kKeyMatch) return 0;  // the key is present; the record holds the stored one
  RecordFile& file = t.file;
  uint8_t* parentRecord = t.searched;
  SetNodeLeft(t.record, 0);
  SetNodeRight(t.record, 0);
  // The parent is read before the allocation writes anything.
  if (t.at.found != 0) ReadRecord(file, t.at.found, parentRecord);
  RecordNumber n = t.n;
  if (n == 0) {
    n = AllocateRecord(file, MayBeLinked);
  }
  WriteRecord(file, n, t.record);
  if (t.at.found != 0) {
    if (t.at.answer == kGoLeft) {
      SetNodeLeft(parentRecord, n);
    } else {
      SetNodeRight(parentRecord, n);
    }
    WriteRecord(file, t.at.found, parentRecord);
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
//
// The record the link names moves up into the changed place: one marked free is
// damage, as on the search path.
void RefuseLinkBackUp(TreeChange& t, RecordNumber link, RecordNumber target,
                      const uint8_t* targetRecord, int32_t depth, uint8_t* scratch) {
  RecordNumber current = link;
  for (int32_t steps = 0; current != 0 && steps < depth; ++steps) {
    if (current == target) StopOnDamagedTree(t.file);
    ReadRecord(t.file, current, scratch);
    if (steps == 0 && scratch[0] == kFreeStatus) StopOnDamagedTree(t.file);
    const uint8_t answer = t.compare(targetRecord, scratch);
    if (answer == kKeyMatch) return;  // another record of the same key: not the way back up
    current = answer == kGoLeft ? NodeLeft(scratch) : NodeRight(scratch);
  }
}

// The record that a deletion frees must be linked from its parent's one link (or
// the root) alone: freed while another link of the tree still names it (both
// links of the parent, a node elsewhere), it would be handed out again while the
// tree leads to it.  Links of records proved to be linked nowhere (a stopped
// node's leaks keep their old links) do not count.
void RefuseSecondLink(TreeChange& t, RecordNumber found, RecordNumber parent) {
  const ScanPieceBuffer piece(t.file, "TreeDeleteAndFree");
  const RecordFileSource source(t.file);
  const LinksTo to = ScanLinksTo(source.rules, found, piece.piece());
  bool placeSeen = parent == 0;
  if (to.unread || to.fromRoot != placeSeen || to.links > LinksTo::kKept) {
    StopOnDamagedTree(t.file);
  }
  RecordNumber others[LinksTo::kKept];
  int count = 0;
  for (int32_t i = 0; i < to.links; ++i) {
    const RecordNumber from = to.from[i];
    if (from == parent && !placeSeen) {
      placeSeen = true;
      continue;
    }
    if (from == parent || from == found) StopOnDamagedTree(t.file);
    others[count++] = from;
  }
  // The other linkers are proved together, their passes shared.
  if (count > 0 && !ProvedAllUnlinked(source.rules, others, count, piece.piece())) {
    StopOnDamagedTree(t.file);
  }
}

// The in-order predecessor S of the found record (the rightmost node of its left
// subtree), read into `record`, with its parent P (the found record when S is its
// left child) and its depth.
struct Predecessor {
  RecordNumber s;
  RecordNumber p;
  int32_t depth;
};

Predecessor FindPredecessor(TreeChange& t, uint8_t* record) {
  Predecessor pred{NodeLeft(t.record), t.at.found, t.depth + 1};
  int32_t steps = 1;
  CheckWalkStep(t.file, pred.s, steps);
  ReadRecord(t.file, pred.s, record);
  CheckPredecessorStep(t.file, t.record, record, t.compare);
  while (NodeRight(record) != 0) {
    pred.p = pred.s;
    pred.s = NodeRight(record);
    ++pred.depth;
    CheckWalkStep(t.file, pred.s, ++steps);
    ReadRecord(t.file, pred.s, record);
    CheckPredecessorStep(t.file, t.record, record, t.compare);
  }
  return pred;
}

// The part of a deletion that both branches share: the found record's parent
// read into parentRecord and, when the record is to be freed, the proof that
// nothing else links it and the free list's checks; then, after the branch's own
// writes, the parent's link (or the root) to the replacement, the tree header and
// the free list's writes.
struct UnlinkEnds {
  RecordNumber found;
  RecordNumber parent;
  uint8_t* parentRecord;
  bool frees = false;
  PreparedFree free;
};

void CheckUnlinkEnds(TreeChange& t, UnlinkEnds& ends) {
  if (ends.parent != 0) ReadRecord(t.file, ends.parent, ends.parentRecord);
  if (t.freeUnlinked) RefuseSecondLink(t, ends.found, ends.parent);
  ends.frees = t.freeUnlinked && PrepareFree(t.file, ends.found, ends.free, MayBeLinked);
}

RecordNumber WriteUnlinkEnds(TreeChange& t, UnlinkEnds& ends, RecordNumber replacement) {
  if (ends.parent != 0) {
    Relink(ends.parentRecord, ends.found, replacement);
    WriteRecord(t.file, ends.parent, ends.parentRecord);
  } else {
    PutI32(t.treeHeader, kTreeRootOffset, replacement);
  }
  AddToCount(t.treeHeader, -1);
  WriteTreeHeader(t.file, t.treeHeader);
  if (ends.frees) CompleteFree(t.file, ends.found, ends.free);
  return ends.found;
}

// With no child or one, the child (or none) takes the found record's place.
RecordNumber UnlinkAtMostOneChild(TreeChange& t, RecordNumber child) {
  uint8_t* scratch = t.searched;  // the search's last record is in t.record too
  UnlinkEnds ends{t.at.found, t.at.parent, t.second, false, {}};
  RefuseLinkBackUp(t, child, ends.found, t.record, t.depth, scratch);
  CheckUnlinkEnds(t, ends);
  return WriteUnlinkEnds(t, ends, child);
}

// With two children the predecessor S takes the found record's place: the left
// subtree of S takes the place of S, and S takes both subtrees of the record.
RecordNumber UnlinkTwoChildren(TreeChange& t) {
  uint8_t* predecessorRecord = t.searched;
  uint8_t* scratch = t.second;
  uint8_t* predecessorParentRecord = t.second;  // once the checks are done
  const RecordNumber left = NodeLeft(t.record);
  const RecordNumber right = NodeRight(t.record);
  UnlinkEnds ends{t.at.found, t.at.parent, t.third, false, {}};
  const Predecessor pred = FindPredecessor(t, predecessorRecord);
  // S takes the right subtree of the found record and keeps its own left one.
  RefuseLinkBackUp(t, right, pred.s, predecessorRecord, pred.depth, scratch);
  RefuseLinkBackUp(t, NodeLeft(predecessorRecord), pred.s, predecessorRecord, pred.depth, scratch);
  if (pred.p != ends.found) ReadRecord(t.file, pred.p, predecessorParentRecord);
  CheckUnlinkEnds(t, ends);

  if (pred.p != ends.found) {
    SetNodeRight(predecessorParentRecord, NodeLeft(predecessorRecord));
    WriteRecord(t.file, pred.p, predecessorParentRecord);
  }
  SetNodeRight(predecessorRecord, right);
  if (pred.s != left) SetNodeLeft(predecessorRecord, left);
  WriteRecord(t.file, pred.s, predecessorRecord);
  return WriteUnlinkEnds(t, ends, pred.s);
}

// Writes, with no child or one: the parent's link (or the root in the tree
// header), the tree header.  With two children: the parent of S when it is not
// the found record, S, the found record's parent, the tree header.  Then, when the
// record is to be freed, the free list's writes.  The unlinked record is not
// cleared.
RecordNumber Unlink(TreeChange& t) {
  if (t.at.answer != kKeyMatch) return 0;
  const RecordNumber left = NodeLeft(t.record);
  const RecordNumber right = NodeRight(t.record);
  if (left != 0 && right != 0) return UnlinkTwoChildren(t);
  return UnlinkAtMostOneChild(t, left != 0 ? left : right);
}

RecordNumber Delete(RecordFile& file, uint8_t* key, Comparator compare, bool freeUnlinked,
                    const char* location) {
  TreeChange change{file, key, compare, 0, freeUnlinked, {}};
  return ChangeTree(change, Unlink, kDeleteBuffers, location);
}

}  // namespace

RecordNumber TreeInsert(RecordFile& file, uint8_t* record, Comparator compare, RecordNumber n) {
  TreeChange change{file, record, compare, n, false, {}};
  return ChangeTree(change, LinkIn, kInsertBuffers, "TreeInsert");
}

RecordNumber TreeDelete(RecordFile& file, uint8_t* key, Comparator compare) {
  return Delete(file, key, compare, false, "TreeDelete");
}

RecordNumber TreeDeleteAndFree(RecordFile& file, uint8_t* key, Comparator compare) {
  return Delete(file, key, compare, true, "TreeDeleteAndFree");
}

}  // namespace qb
