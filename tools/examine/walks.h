// Walks of a record file's tree and free list that a damaged, truncated or
// hostile file cannot crash or hang: memory stays at a few bits per record (which
// records the tree and the free list reach, which way each level of a walk's path
// went) and a few thousand record numbers, however deep the tree.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/examine/file_kinds.h"

namespace qb::tool {

class Bitmap {
 public:
  explicit Bitmap(int32_t n = 0) : bits_(static_cast<size_t>(n) / 64 + 1, 0) {}
  bool Get(int32_t n) const { return (bits_[Word(n)] >> (n & 63)) & 1; }
  void Set(int32_t n) { bits_[Word(n)] |= uint64_t{1} << (n & 63); }

 private:
  static size_t Word(int32_t n) { return static_cast<size_t>(n) >> 6; }
  std::vector<uint64_t> bits_;
};

struct TreeShape {
  int32_t nodes = 0;
  int32_t height = 0;  // nodes on the longest path from the root
  int64_t depthSum = 0;
  int32_t deepest = 0;  // the last node of a longest path
  bool damaged = false;
};

// Walks the tree in order from the root in the tree header.  A link outside the
// file, back to a record the walk has reached, or to a free record is a finding
// and is not followed.  visit gets each node's number, record and depth (root 1).
// Also checks the order of the keys and the header's count.  The walk keeps no
// stack as deep as the tree: one bit a level tells which way the path went, and
// the records on it are found again from every 4096th level when needed.
using NodeVisitor = std::function<void(int32_t n, const uint8_t* record, int depth)>;
TreeShape WalkTree(RecordFileView& file, Bitmap& inTree, Findings& findings,
                   const NodeVisitor& visit);
// The nodes that a WalkTree marked in `inTree`, again in tree order, through the
// links between them only (a second pass that needs no list of what the first
// found).  Stops early when the file no longer links them as it did.
void WalkMarked(RecordFileView& file, const Bitmap& inTree, const NodeVisitor& visit);

struct FreeListShape {
  int32_t length = 0;
  bool damaged = false;
};
// Follows the free list from the header's freeHead; stops at a link outside the
// file or at a record met before.  inTree, when given, marks records that are
// also linked in the tree.
using FreeVisitor = std::function<void(int32_t n)>;
FreeListShape WalkFreeList(RecordFileView& file, Bitmap& onFree, const Bitmap* inTree,
                           Findings& findings, const FreeVisitor& visit);

// Whether a record that neither the tree nor the free list reaches is one that a
// node's allocation took from the free list and stopped before writing: its status
// byte 0 (the allocation's first write) and its free-list link naming a record on
// the free list (the head the allocation's second write made of it, or one that a
// release put in front of it since).  Its other bytes are then those of a freed
// record, not a member, user or subboard the tree lost.  REQUIRES: onFree holds
// the free list's records; record holds recordSize bytes.
bool TakenByStoppedAllocation(const RecordFileView& file, const uint8_t* record,
                              const Bitmap& onFree);

// The longest path of the tree, root first, found again by searching the deepest
// node's key (as many reads as the path is long).  A path longer than 4 × ends
// comes as its first and last `ends` records only (a chain of ten million records
// is not worth ten million numbers), and *cut says so.
std::vector<int32_t> LongestPath(RecordFileView& file, const TreeShape& shape, size_t ends,
                                 bool* cut);

// Bounds-checked search of a keyed file by key text; 0 when absent or when the
// walk meets a bad link.
int32_t SearchByName(RecordFileView& file, const std::string& name);

}  // namespace qb::tool
