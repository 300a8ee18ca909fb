#include "tools/examine/unlinked.h"

#include "dosenv/bytes.h"
#include "dosenv/text.h"
#include "store/free_list.h"
#include "store/tree_index.h"

namespace qb::tool {

bool LinkedBack(UnlinkedKind kind) {
  return kind == UnlinkedKind::kMoving || kind == UnlinkedKind::kMaybeMoving ||
         kind == UnlinkedKind::kLost;
}

// The search of the tree for the record's key: how many nodes it passes, the last
// one where it turned left (the key's successor in the tree) and the last one where
// it turned right (its predecessor), with their links, and where on the way it met
// the nodes that the record's own links name.
struct UnlinkedJudge::Place {
  int32_t steps = 0;
  bool match = false;
  bool endsRight = false;  // the key would hang on a right link
  int32_t successor = 0, successorLeft = 0, successorRight = 0;
  int32_t successorAt = -1;  // its step, from 0
  int32_t predecessor = 0, predecessorLeft = 0, predecessorRight = 0;
  int32_t leftAt = -1, rightAt = -1;  // the steps that met the record's left and right links
};

UnlinkedJudge::UnlinkedJudge(RecordFileView& file, const Bitmap& inTree, const Bitmap& onFree,
                             int32_t nodes, bool treeDamaged)
    : file_(file),
      inTree_(inTree),
      onFree_(onFree),
      linkedByUnlinked_(file.records() + 1),
      countAbove_(GetI32(file.treeHeader(), kTreeCountOffset) > nodes),
      treeDamaged_(treeDamaged),
      searchReads_(4 * static_cast<int64_t>(file.records()) + 4096),
      node_(file.recordSize()) {}

// A record whose bytes are a node's: a name its file holds, and not the freed
// bytes an allocation took (whose link fields are free-list bytes).
bool UnlinkedJudge::Named(const uint8_t* record) const {
  return PlausibleKey(file_, record) && !TakenByStoppedAllocation(file_, record, onFree_);
}

void UnlinkedJudge::Note(const uint8_t* record) {
  if (record[0] == kFreeStatus || !Named(record)) return;
  for (const int32_t link : {NodeLeft(record), NodeRight(record)}) {
    if (file_.InRange(link)) linkedByUnlinked_.Set(link);
  }
}

bool UnlinkedJudge::FindPlace(const uint8_t* record, Place* place) {
  const Text key = GetText(record, KeyOffset(file_.kind()), NameMax(file_.kind()));
  int32_t n = GetI32(file_.treeHeader(), kTreeRootOffset);
  for (; InTree(n); ++place->steps) {
    // Every search is as long as the tree is deep: in a file of many such records
    // the reads stop at a few times the file's records, and the rest are lost.
    if (searchReads_ == 0 || !file_.ReadRecord(n, node_.data())) return false;
    --searchReads_;
    if (n == NodeLeft(record)) place->leftAt = place->steps;
    if (n == NodeRight(record)) place->rightAt = place->steps;
    const int c =
        CompareTexts(key, GetText(node_.data(), KeyOffset(file_.kind()), NameMax(file_.kind())));
    if (c == 0) return place->match = true;
    place->endsRight = c > 0;
    if (c < 0) {
      place->successor = n;
      place->successorAt = place->steps;
      place->successorLeft = NodeLeft(node_.data());
      place->successorRight = NodeRight(node_.data());
    } else {
      place->predecessor = n;
      place->predecessorLeft = NodeLeft(node_.data());
      place->predecessorRight = NodeRight(node_.data());
    }
    n = c < 0 ? NodeLeft(node_.data()) : NodeRight(node_.data());
  }
  return n == 0;
}

// Both links name nodes of the tree.  The predecessor that a deletion with two
// children moves takes the deleted record's links while that record is still in
// the tree: the record beside it in key order, on its right, holds the same links.
// Once the predecessor hangs in its place, the deleted record holds the links of
// the record on its left (or links that record, its own left child, and shares
// its right link).
UnlinkedKind UnlinkedJudge::TwoLinks(const uint8_t* record, const Place& place) {
  const int32_t left = NodeLeft(record), right = NodeRight(record);
  if (place.successor != 0 && place.successorLeft == left && place.successorRight == right) {
    return UnlinkedKind::kMoving;
  }
  if (place.predecessor != 0 && place.predecessorRight == right &&
      (place.predecessorLeft == left || place.predecessor == left)) {
    return UnlinkedKind::kDeleted;
  }
  return UnlinkedKind::kLost;
}

// No link, or one that names what now hangs where the record hung.  Unlinked by
// its parent as the first write of a deletion with two children, the predecessor
// leaves the same: it would hang on a right link below the left child of the
// record it was to replace, which has two children, and the count is one above.
UnlinkedKind UnlinkedJudge::AtMostOneLink(const uint8_t* record, const Place& place) const {
  const int32_t left = NodeLeft(record), right = NodeRight(record);
  if ((left != 0 && place.leftAt < 0) || (right != 0 && place.rightAt < 0)) {
    return UnlinkedKind::kLost;
  }
  const bool belowSuccessorsLeft = place.successor != 0 && place.successorAt + 1 < place.steps;
  if (countAbove_ && right == 0 && place.endsRight && belowSuccessorsLeft &&
      place.successorRight != 0 && (left == 0 || place.leftAt > place.successorAt)) {
    return UnlinkedKind::kMaybeMoving;
  }
  if (left == 0 && right == 0 && !countAbove_) return UnlinkedKind::kNeverLinked;
  return UnlinkedKind::kDeleted;
}

UnlinkedKind UnlinkedJudge::Judge(int32_t n, const uint8_t* record, int32_t* beside) {
  *beside = 0;
  if (!PlausibleKey(file_, record)) return UnlinkedKind::kStray;
  if (TakenByStoppedAllocation(file_, record, onFree_)) return UnlinkedKind::kAllocated;
  if (treeDamaged_ || linkedByUnlinked_.Get(n)) return UnlinkedKind::kLost;
  Place place;
  if (!FindPlace(record, &place)) return UnlinkedKind::kLost;
  if (place.match) return UnlinkedKind::kNameInTree;
  const int32_t left = NodeLeft(record), right = NodeRight(record);
  for (const int32_t link : {left, right}) {
    if (link != 0 && !InTree(link)) return UnlinkedKind::kLost;
  }
  const UnlinkedKind kind =
      left != 0 && right != 0 ? TwoLinks(record, place) : AtMostOneLink(record, place);
  if (kind == UnlinkedKind::kMoving || kind == UnlinkedKind::kMaybeMoving)
    *beside = place.successor;
  return kind;
}

}  // namespace qb::tool
