// What a record is that neither the tree nor the free list reaches, decided from
// the order in which every change writes: the one record a change that stopped
// between two writes leaves so, or a record the BBS has lost.  check names it by
// this verdict, and repair acts on the same verdict: a lost record is linked back
// into the tree, a leak is left as it is (or freed, with --free-leaks).
//
// A change of the tree leaves at most one such record, and nothing that another
// such record links:
// - an insertion stopped after writing the new record and before linking it: no
//   links, and the tree header's count not yet raised;
// - a deletion stopped after unlinking the record: its links are those it had,
//   naming what now hangs where it hung (with two children: the predecessor, which
//   took its place with the same links);
// - a deletion with two children stopped after writing the predecessor and before
//   linking it where the deleted record hangs: the predecessor holds the deleted
//   record's links, which is still in the tree: lost;
// - the same stopped after its first write, which unlinks the predecessor from its
//   parent: the predecessor is linked nowhere, with the left link it had, and the
//   count is one above the nodes.  That state is, byte for byte, what a deletion
//   of the predecessor itself leaves after its first write; it is called lost, so
//   that a repair never loses a record the BBS still holds (a deletion undone by
//   it has printed no success, and the same command finishes it).
// Anything else (a record that another unlinked record links, links to records
// the tree does not hold) is a record the BBS has lost.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/examine/file_kinds.h"
#include "tools/examine/walks.h"

namespace qb::tool {

enum class UnlinkedKind {
  kStray,        // no name its file can hold (a freed or never written record)
  kAllocated,    // an allocation took it and stopped before writing it
  kNameInTree,   // the tree holds a record of its name: a copy left over
  kNeverLinked,  // no links, the count not above the nodes: an insertion not linked yet,
                 // or a deletion of a leaf stopped after its last tree write
  kDeleted,      // a deletion stopped after unlinking it
  kMoving,       // the predecessor a deletion with two children was moving: lost
  kMaybeMoving,  // the predecessor a deletion unlinked first, or itself deleted: called lost
  kLost,         // no stopped change explains it: lost
};

// Whether repair links such a record back (check calls it damage).
bool LinkedBack(UnlinkedKind kind);

class UnlinkedJudge {
 public:
  // REQUIRES: inTree and onFree hold what the walks of the tree and the free list
  // reached; nodes is how many nodes the tree walk visited; treeDamaged when that
  // walk found damage (every named record is then called lost).
  UnlinkedJudge(RecordFileView& file, const Bitmap& inTree, const Bitmap& onFree, int32_t nodes,
                bool treeDamaged);
  // First pass, over every record neither walk reached: what it links.
  void Note(const uint8_t* record);
  // Second pass.  REQUIRES: record n (recordSize bytes) is taken (status not free)
  // and reached by neither walk; every such record has been noted.  *beside
  // receives the node of the tree whose place a deletion was giving the record
  // (kMoving, kMaybeMoving), else 0.
  UnlinkedKind Judge(int32_t n, const uint8_t* record, int32_t* beside);

 private:
  struct Place;  // where the record's key would hang in the tree
  bool Named(const uint8_t* record) const;
  bool InTree(int32_t n) const { return file_.InRange(n) && inTree_.Get(n); }
  bool FindPlace(const uint8_t* record, Place* place);
  UnlinkedKind TwoLinks(const uint8_t* record, const Place& place);
  UnlinkedKind AtMostOneLink(const uint8_t* record, const Place& place) const;

  RecordFileView& file_;
  const Bitmap& inTree_;
  const Bitmap& onFree_;
  Bitmap linkedByUnlinked_;
  bool countAbove_;  // the tree header counts more nodes than the tree holds
  bool treeDamaged_;
  int64_t searchReads_;  // reads the searches may still make
  std::vector<uint8_t> node_;
};

}  // namespace qb::tool
