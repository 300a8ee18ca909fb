// The keyed tree index kept inside a record file: an unbalanced binary search
// tree whose links live in the first 9 bytes of each record, with its root and
// node count in the 12-byte tree header at file offset 12.
#pragma once

#include <cstdint>

#include "dosenv/bytes.h"
#include "store/disk_rules.h"
#include "store/record_file.h"

namespace qb {

// The tree header: root, a reserved word, the node count.
constexpr int kTreeHeaderOffset = 12;
constexpr int kTreeHeaderSize = 12;
constexpr int kTreeRootOffset = 0;
constexpr int kTreeReservedOffset = 4;
constexpr int kTreeCountOffset = 8;
// The records of a keyed file start behind the tree header.
constexpr int kKeyedDataOffsetMin = kTreeHeaderOffset + kTreeHeaderSize;

// The node fields at the start of each record.
constexpr int kNodeFieldsSize = 9;  // status, left, right
constexpr int kNodeLeftOffset = 1;
constexpr int kNodeRightOffset = 5;

inline RecordNumber NodeLeft(const uint8_t* r) {
  return GetI32(r, kNodeLeftOffset);
}
inline RecordNumber NodeRight(const uint8_t* r) {
  return GetI32(r, kNodeRightOffset);
}
void SetNodeLeft(uint8_t* record, RecordNumber n);
void SetNodeRight(uint8_t* record, RecordNumber n);

// The owner's key order, the byte a Comparator answers: the key sorts before the
// node (go left), matches it, or sorts after it (go right).
enum KeyOrder : uint8_t { kGoLeft = 0, kKeyMatch = 1, kGoRight = 2 };
// The KeyOrder of a three-way comparison's result (negative, zero, positive).
inline uint8_t KeyOrderOf(int comparison) {
  if (comparison < 0) return kGoLeft;
  return comparison == 0 ? kKeyMatch : kGoRight;
}
// The owner's key order as a KeyOrder byte.  The node buffer holds recordSize
// bytes and no more: an owner refuses files whose records are too small for its
// key.
using Comparator = uint8_t (*)(const uint8_t* key, const uint8_t* node);

struct TreeSearchResult {
  RecordNumber found = 0;
  RecordNumber parent = 0;
  uint8_t answer = kGoLeft;  // a KeyOrder
};

void ReadTreeHeader(RecordFile& file, uint8_t* destination);
void WriteTreeHeader(RecordFile& file, const uint8_t* header);
RecordNumber TreeRoot(RecordFile& file);
// No lock.  On a match the key buffer (recordSize bytes) receives the stored record.
// A walk without the lock that reaches a free record (one that another node has
// just freed), or a link past the end of the file (from a record freed and being
// taken again), follows it no further: it answers a miss with found and parent 0,
// and a caller that must know searches again under the lock.  Under the lock the
// free record is damage, and the link the READ error.
// Tree operations end the run ("Damaged tree on file ...", exit code 2, nothing
// written) on records too small for the node fields, on a data offset that would
// overlap the tree header, and on links that run in a circle.
TreeSearchResult TreeSearch(RecordFile& file, uint8_t* key, Comparator compare);
// REQUIRES: the header lock is held.  Whether it is proved that no node of the
// tree links record n, whatever the keys say: neither the root nor the link
// fields of any record name it, or only those of n itself and of records that are
// proved, the same way and a few levels deep, to be linked nowhere themselves (the
// leaks a stopped node leaves keep their old links, a free record its stub).
// Reads every record of the file, one pass a level of the proof (ProvedUnlinked),
// through a mapping of the file where the platform gives one, else in pieces as
// large as one read moves where the heap holds them.
bool RecordLinkedNowhere(RecordFile& file, RecordNumber n);
// The changes take the header lock for their whole run and their node buffers
// before it.  Each reads every record it needs, and checks the links it keeps,
// before its first write: exhausted memory, a failed read or damage found ends the
// run with the file as it was.  A deletion refuses ("Damaged tree") links of the
// record, or of the predecessor that takes its place, that lead back to it or to
// its ancestors.
//
// Answers the new node's number, 0 when the key is present (the buffer then holds
// the stored record) or the lock failed.
RecordNumber TreeInsert(RecordFile& file, uint8_t* record, Comparator compare, RecordNumber n);
// Answers the number of the record it unlinked (neither freed nor cleared), 0 when
// it unlinked nothing.
RecordNumber TreeDelete(RecordFile& file, uint8_t* key, Comparator compare);
// TreeDelete and FreeRecord of the record it unlinks as one change: the free list
// is read and checked with the tree, before the first write, so that a damaged
// list ends the run with the record still in the tree.  A record that a second
// link of the tree names (both links of its parent, or a node elsewhere) would be
// freed while still linked: the deletion ends the run ("Damaged tree") before it
// writes, found by a scan of every record's links (RecordLinkedNowhere's).  The writes are those of
// TreeDelete, then those of FreeRecord.
RecordNumber TreeDeleteAndFree(RecordFile& file, uint8_t* key, Comparator compare);

}  // namespace qb
