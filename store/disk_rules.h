// The rules a record file's bytes must keep, decided in one place for the
// utility, which stops on a bad verdict, and for the toolkit, which turns it into
// a finding: the header's sizes, where a record lies, the head of the free list
// that a stopped node leaves, and one step of a walk along links.  Nothing here
// writes, prints, stops the run or takes memory: every function reads the file
// only through the RecordSource it is given and answers a verdict.
#pragma once

#include <cstdint>

#include "dosenv/far_memory.h"
#include "store/record_file.h"

namespace qb {

// The record sizes and data offset a reader of a file can work with.
struct RecordBounds {
  uint16_t minRecordSize;
  uint16_t maxRecordSize;
  int32_t minDataOffset;
};
// Any record file: a record of at least one byte that 16 growth records of fit one
// write, behind the file header.
constexpr RecordBounds kAnyRecordFile{1, kMaxRecordSize, kFileHeaderSize};

enum class RecordSizeVerdict : uint8_t {
  kWithin,
  // Larger than the reader holds, yet records of it can still be read one by one.
  kBeyondReader,
  kUnusable,  // too small for the fields that are read, or larger than any record
};
RecordSizeVerdict CheckRecordSize(uint16_t recordSize, const RecordBounds& bounds);
bool DataOffsetWithin(int32_t dataOffset, const RecordBounds& bounds);
// Records of the header's size would fit the reader's buffers, leave its own
// header (and the tree header) alone, and start below the largest 32-bit position.
bool HeaderIsSound(const uint8_t* header, const RecordBounds& bounds);

// dataOffset + (n - 1) * recordSize; -1 (a position beyond any file) for n below
// 1 or a record that would end beyond the largest 32-bit position.
int32_t RecordPositionIn(int32_t dataOffset, uint16_t recordSize, RecordNumber n);

// How the rules read a file.  Every function is called with context.
struct RecordSource {
  void* context;
  uint16_t recordSize;
  // Whether 1 <= n <= the whole records the file holds.
  bool (*inFile)(void* context, RecordNumber n);
  // The whole records the file holds.
  int32_t (*records)(void* context);
  // The tree's root (0: none).  Only for a keyed file.
  RecordNumber (*root)(void* context);
  // count bytes from the start of record n on (they may run over into the records
  // behind it); false when they cannot be read.
  bool (*read)(void* context, RecordNumber n, int32_t count, uint8_t* bytes);
  // Whether it is proved that no link of the tree can name record n; null for a
  // file with no tree to consult.
  bool (*linkedNowhere)(void* context, RecordNumber n);
  // count bytes from the start of record n on, where the file can be seen without
  // reading it (mapped); null (the function or its answer): read them.
  const uint8_t* (*view)(void* context, RecordNumber n, int32_t count);
  // count bytes from the start of record n on, read into the far block (heap.h);
  // false when they cannot be read.  Null: the source reads into the heap only.
  bool (*readFar)(void* context, RecordNumber n, int32_t count, FarRef block);
};

// Records per read of a scan of the whole file that every heap can give: the
// growth's block.  A scan reads larger pieces where the platform's heap holds them.
constexpr int32_t kScanRecords = 16;

// The bytes a scan reads the file into, one piece of `records` whole records at a
// time (at least 1); or, where `far` names a block (of farRecords whole records)
// and the source reads into far blocks, pieces of that size, read and searched in
// the far block: the DOS program's data segment has no room for a piece as large as
// one read moves, and each read costs a call to DOS.
struct ScanPiece {
  uint8_t* bytes;
  int32_t records;
  FarRef far;
  int32_t farRecords;
};

// The links of the file that name one record: the tree header's root, and the
// left and right links of every record that is not free.  A free record's first
// bytes are its stub, and what lies behind the stub's link is what the record held
// before: read as links, they would name records at random (in a file of more than
// 255 records, a freed record's old right link reads as a record in use), and a
// deletion on a sound file would be refused.
struct LinksTo {
  static constexpr int kKept = 3;
  bool fromRoot = false;
  bool unread = false;            // a piece of the file could not be read
  int32_t links = 0;              // record links that name it
  RecordNumber from[kKept] = {};  // the records that hold the first kKept of them
};
// The most records one pass of a scan looks for at once.
constexpr int kScanTargets = 16;
// One pass over every record of the file, for each of `count` (at most
// kScanTargets) targets at once: to[i] receives the links that name targets[i].
void ScanLinksToEach(const RecordSource& file, const RecordNumber* targets, int count, LinksTo* to,
                     const ScanPiece& piece);
LinksTo ScanLinksTo(const RecordSource& file, RecordNumber target, const ScanPiece& piece);
// How many levels of linkers a proof follows: a leak that a stopped node left may
// link the record, and a leak may link that leak.
constexpr int kUnlinkedProofLevels = 3;
// Nothing that could be a node of the tree links record n: neither the root nor
// any record but n itself and records proved (levels deep) to be linked nowhere.
// A file that cannot be read whole proves nothing; neither does a tree whose
// linkers, level by level, are more than one pass looks for.  A file whose tree is
// empty links nothing from it: proved with no pass at all.  One pass a level,
// for every record the level asks after: in a file where nothing links the
// records, one pass in all.
bool ProvedUnlinked(const RecordSource& file, RecordNumber n, const ScanPiece& piece,
                    int levels = kUnlinkedProofLevels);
// ProvedUnlinked of every one of `count` records (at most kScanTargets), the
// passes shared.
bool ProvedAllUnlinked(const RecordSource& file, const RecordNumber* records, int count,
                       const ScanPiece& piece, int levels = kUnlinkedProofLevels);

// What the head of the free list is.  In a file with a tree to consult, a head
// marked free counts only when no link of the tree can name it either: a node
// that frees a record its deletion could not unlink leaves one.  A node stops between its two
// writes of an allocation (the head's status byte already 0, the header not yet moved on) or of a
// release (the header naming the record, its free stub not yet written) and leaves a head with
// status 0.  Such a head counts only when no link of the tree can name it (linkedNowhere): in a
// file with no tree to consult, or where the tree may still lead to it, it is damage, since the
// record may be in use.
enum class HeadVerdict : uint8_t {
  kFree,
  // The link ends the list or names a free record: the list goes on there.
  kStoppedAllocation,
  // The link bytes are what the record's tree links left: the list ends with it,
  // and the records of the old list leak.
  kStoppedRelease,
  kDamaged,
};
// stub: the head's kFreeStubSize bytes.
HeadVerdict ClassifyFreeHead(const RecordSource& file, RecordNumber head, const uint8_t* stub);
// A record behind the head, judged as the head it becomes: the allocations take
// the records in front of it first, and then judge it by ClassifyFreeHead.  A node
// that releases a record onto a head it left half-taken links that head, status 0,
// behind the released record, where it waits for its turn.  By then every record
// in front of it is taken: a link that names one of them (nextInFront) ends the
// list there, as a link to a record in use does.
HeadVerdict ClassifyListedRecord(const RecordSource& file, RecordNumber n, const uint8_t* stub,
                                 bool nextInFront);

// A record that a node's allocation took from the free list and stopped before
// writing: status 0 (the allocation's first write) and a free-list link that
// names a record on the free list.  linkOnFreeList answers for its link.
bool TakenByStoppedAllocation(const uint8_t* record, bool linkOnFreeList);

// One step of a walk along links.
enum class WalkVerdict : uint8_t { kEnd, kFollow, kOutsideFile, kCycle };
// A walk that marks the records it reaches: testAndMark answers whether record n
// was reached before, and marks it.
struct WalkMarks {
  void* context;
  bool (*testAndMark)(void* context, RecordNumber n);
};
// The first steps of an unmarked walk are taken on trust, so that a search in a
// shallow tree asks for no file size; a circle is still found, a few harmless
// reads later.
constexpr int32_t kTrustedWalkSteps = 32;
// link: the link to follow as the walk's steps-th step.  With marks, a link
// outside the file or to a record reached before ends the walk.  Without, a walk
// of more steps than the file has records has gone round a circle (the links
// themselves are left to the reads, which refuse a record outside the file).
WalkVerdict WalkStep(const RecordSource& file, RecordNumber link, int32_t steps,
                     const WalkMarks* marks);

}  // namespace qb
