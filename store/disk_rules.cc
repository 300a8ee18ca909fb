#include "store/disk_rules.h"

#include "dosenv/bytes.h"
#include "dosenv/heap.h"
#include "store/free_list.h"
#include "store/tree_index.h"

namespace qb {

RecordSizeVerdict CheckRecordSize(uint16_t recordSize, const RecordBounds& bounds) {
  if (recordSize < bounds.minRecordSize || recordSize > kMaxRecordSize) {
    return RecordSizeVerdict::kUnusable;
  }
  if (recordSize > bounds.maxRecordSize) return RecordSizeVerdict::kBeyondReader;
  return RecordSizeVerdict::kWithin;
}

bool DataOffsetWithin(int32_t dataOffset, const RecordBounds& bounds) {
  return dataOffset >= bounds.minDataOffset;
}

bool HeaderIsSound(const uint8_t* header, const RecordBounds& bounds) {
  const uint16_t recordSize = HeaderRecordSize(header);
  const int32_t dataOffset = HeaderDataOffset(header);
  if (CheckRecordSize(recordSize, bounds) != RecordSizeVerdict::kWithin) return false;
  if (!DataOffsetWithin(dataOffset, bounds)) return false;
  return static_cast<int64_t>(dataOffset) + recordSize <= INT32_MAX;
}

int32_t RecordPositionIn(int32_t dataOffset, uint16_t recordSize, RecordNumber n) {
  if (n < 1) return -1;
  const int64_t position = dataOffset + static_cast<int64_t>(n - 1) * recordSize;
  if (position + recordSize > INT32_MAX) return -1;
  return static_cast<int32_t>(position);
}

namespace {

// The links of one record that is not free, counted for the targets they name.
void CountLinksOf(const uint8_t* record, RecordNumber n, const RecordNumber* targets, int count,
                  LinksTo* to) {
  const RecordNumber links[2] = {NodeLeft(record), NodeRight(record)};
  for (const RecordNumber link : links) {
    if (link == 0) continue;
    for (int t = 0; t < count; ++t) {
      if (link != targets[t]) continue;
      LinksTo& into = to[t];
      if (into.links < LinksTo::kKept) into.from[into.links] = n;
      ++into.links;
    }
  }
}

// The lowest bytes of the targets, as a set of 256 bits: a link whose lowest byte
// is not in it names none of them.  One byte looked at tells almost every link
// apart, where a whole link would be assembled and compared with every target:
// the scan looks at every record of the file, and on DOS each instruction counts.
struct LowBytes {
  uint8_t bits[32] = {};
  void Add(RecordNumber n) {
    const uint8_t low = static_cast<uint8_t>(n);
    bits[low >> 3] = static_cast<uint8_t>(bits[low >> 3] | (1 << (low & 7)));
  }
  bool Has(uint8_t low) const { return (bits[low >> 3] & (1 << (low & 7))) != 0; }
};

// The links of the records of one piece, the first being record `first`.  A
// record is looked at no further when the lowest bytes of its links name no target
// (almost every record), and then only when it is not free: a free record holds no
// links, its stub's link and the old bytes behind it reading as numbers that may
// name any record.
void CountLinksInPiece(const RecordSource& file, const uint8_t* piece, int32_t inPiece,
                       RecordNumber first, const LowBytes& lows, const RecordNumber* targets,
                       int count, LinksTo* to) {
  const uint16_t size = file.recordSize;
  const uint8_t* const end = piece + static_cast<size_t>(inPiece) * size;
  for (const uint8_t* record = piece; record != end; record += size) {
    if (!lows.Has(record[kNodeLeftOffset]) && !lows.Has(record[kNodeRightOffset])) continue;
    if (record[0] == kFreeStatus) continue;
    const RecordNumber n = first + static_cast<RecordNumber>((record - piece) / size);
    CountLinksOf(record, n, targets, count, to);
  }
}

// The same for one target, the common proof, in a loop of its own: two compares a
// record.
void CountLinksToOneInPiece(const RecordSource& file, const uint8_t* piece, int32_t inPiece,
                            RecordNumber first, RecordNumber target, LinksTo& to) {
  const uint16_t size = file.recordSize;
  const uint8_t* const end = piece + static_cast<size_t>(inPiece) * size;
  const uint8_t low = static_cast<uint8_t>(target);
  for (const uint8_t* record = piece; record != end; record += size) {
    if (record[kNodeLeftOffset] != low && record[kNodeRightOffset] != low) continue;
    if (record[0] == kFreeStatus) continue;
    const RecordNumber n = first + static_cast<RecordNumber>((record - piece) / size);
    CountLinksOf(record, n, &target, 1, &to);
  }
}

// The same for a piece in a far block: one search of the block for each target,
// which compares whole links; only a record that links it is copied out.
void CountLinksInFarPiece(const RecordSource& file, FarRef block, int32_t inPiece,
                          RecordNumber first, const RecordNumber* targets, int count, LinksTo* to) {
  const uint16_t size = file.recordSize;
  static_assert(kNodeRightOffset == kNodeLeftOffset + 4, "the links lie side by side");
  for (int t = 0; t < count; ++t) {
    const uint32_t target = static_cast<uint32_t>(targets[t]);
    for (int32_t i = 0; i < inPiece; ++i) {
      const FarRef from = block + static_cast<FarRef>(i) * size;
      i += static_cast<int32_t>(
          FindInFarSlots(from, size, static_cast<size_t>(inPiece - i), kNodeLeftOffset, target));
      if (i >= inPiece) break;
      uint8_t head[kNodeRightOffset + 4];
      GetFarBytes(block, static_cast<size_t>(i) * size, head, sizeof head);
      if (head[0] == kFreeStatus) continue;
      CountLinksOf(head, first + i, &targets[t], 1, &to[t]);
    }
  }
}

// ScanLinksToEach with the root read already.
void ScanFromRoot(const RecordSource& file, RecordNumber root, const RecordNumber* targets,
                  int count, LinksTo* to, const ScanPiece& piece) {
  LowBytes lows;
  for (int t = 0; t < count; ++t) {
    to[t] = LinksTo();
    to[t].fromRoot = root == targets[t];
    lows.Add(targets[t]);
  }
  const bool far = piece.far != kNoFarBlock && file.readFar != nullptr;
  const int32_t step = far ? piece.farRecords : piece.records;
  const int32_t records = file.records(file.context);
  // A source that shows no view of the first piece shows none of the others.
  bool viewed = file.view != nullptr;
  for (int32_t first = 1; first <= records; first += step) {
    const int32_t left = records - first + 1;
    const int32_t inPiece = left < step ? left : step;
    const int32_t bytes = inPiece * file.recordSize;
    const uint8_t* seen = viewed ? file.view(file.context, first, bytes) : nullptr;
    viewed = seen != nullptr;
    if (seen == nullptr && far) {
      if (!file.readFar(file.context, first, bytes, piece.far)) {
        for (int t = 0; t < count; ++t) to[t].unread = true;
        return;
      }
      CountLinksInFarPiece(file, piece.far, inPiece, first, targets, count, to);
      continue;
    }
    if (seen == nullptr && !file.read(file.context, first, bytes, piece.bytes)) {
      for (int t = 0; t < count; ++t) to[t].unread = true;
      return;
    }
    const uint8_t* inView = seen != nullptr ? seen : piece.bytes;
    if (count == 1) {
      CountLinksToOneInPiece(file, inView, inPiece, first, targets[0], to[0]);
    } else {
      CountLinksInPiece(file, inView, inPiece, first, lows, targets, count, to);
    }
  }
}

}  // namespace

void ScanLinksToEach(const RecordSource& file, const RecordNumber* targets, int count, LinksTo* to,
                     const ScanPiece& piece) {
  ScanFromRoot(file, file.root(file.context), targets, count, to, piece);
}

LinksTo ScanLinksTo(const RecordSource& file, RecordNumber target, const ScanPiece& piece) {
  LinksTo to;
  ScanLinksToEach(file, &target, 1, &to, piece);
  return to;
}

namespace {

// The records one level of a proof asks after, each once.
struct ProofLevel {
  RecordNumber records[kScanTargets] = {};
  int count = 0;
  // False when the level would ask after more records than one pass looks for.
  bool Add(RecordNumber n) {
    for (int i = 0; i < count; ++i) {
      if (records[i] == n) return true;
    }
    if (count == kScanTargets) return false;
    records[count++] = n;
    return true;
  }
};

// The records that link this level's records, for the next level to prove; false
// when one of them is linked from the root, by too many records, or by any record
// once no level is left.
bool NextLevel(const ProofLevel& level, const LinksTo* to, bool lastLevel, ProofLevel& next) {
  for (int i = 0; i < level.count; ++i) {
    if (to[i].unread || to[i].fromRoot || to[i].links > LinksTo::kKept) return false;
    for (int32_t k = 0; k < to[i].links; ++k) {
      const RecordNumber from = to[i].from[k];
      if (from == level.records[i]) continue;  // a link to itself reaches it from nowhere else
      if (lastLevel || !next.Add(from)) return false;
    }
  }
  return true;
}

}  // namespace

bool ProvedAllUnlinked(const RecordSource& file, const RecordNumber* records, int count,
                       const ScanPiece& piece, int levels) {
  // With no root, no record is a node of the tree: whatever links the records is a
  // record that no walk of the tree reaches.
  const RecordNumber root = file.root(file.context);
  if (root == 0) return true;
  ProofLevel level;
  for (int i = 0; i < count; ++i) {
    if (!level.Add(records[i])) return false;
  }
  for (int left = levels; level.count > 0; --left) {
    LinksTo to[kScanTargets];
    ScanFromRoot(file, root, level.records, level.count, to, piece);
    ProofLevel next;
    if (!NextLevel(level, to, left == 0, next)) return false;
    level = next;
  }
  return true;
}

bool ProvedUnlinked(const RecordSource& file, RecordNumber n, const ScanPiece& piece, int levels) {
  return ProvedAllUnlinked(file, &n, 1, piece, levels);
}

HeadVerdict ClassifyFreeHead(const RecordSource& file, RecordNumber head, const uint8_t* stub) {
  return ClassifyListedRecord(file, head, stub, false);
}

HeadVerdict ClassifyListedRecord(const RecordSource& file, RecordNumber head, const uint8_t* stub,
                                 bool nextInFront) {
  if (stub[0] == kFreeStatus) {
    // A record marked free that the tree still links (a node whose deletion could
    // not unlink the record it went on to free leaves one) would be written over
    // while the tree leads to it.
    const bool mayBeLinked =
        file.linkedNowhere != nullptr && !file.linkedNowhere(file.context, head);
    return mayBeLinked ? HeadVerdict::kDamaged : HeadVerdict::kFree;
  }
  if (file.linkedNowhere == nullptr || stub[0] != 0) return HeadVerdict::kDamaged;
  if (!file.linkedNowhere(file.context, head)) return HeadVerdict::kDamaged;
  const RecordNumber next = GetI32(stub, kFreeStubLinkOffset);
  if (next == 0) return HeadVerdict::kStoppedAllocation;
  if (next != head && !nextInFront && file.inFile(file.context, next)) {
    uint8_t nextStub[kFreeStubSize];
    if (file.read(file.context, next, kFreeStubSize, nextStub) && nextStub[0] == kFreeStatus) {
      return HeadVerdict::kStoppedAllocation;
    }
  }
  return HeadVerdict::kStoppedRelease;
}

bool TakenByStoppedAllocation(const uint8_t* record, bool linkOnFreeList) {
  return record[0] == 0 && linkOnFreeList;
}

WalkVerdict WalkStep(const RecordSource& file, RecordNumber link, int32_t steps,
                     const WalkMarks* marks) {
  if (link == 0) return WalkVerdict::kEnd;
  if (marks != nullptr) {
    if (!file.inFile(file.context, link)) return WalkVerdict::kOutsideFile;
    if (marks->testAndMark(marks->context, link)) return WalkVerdict::kCycle;
    return WalkVerdict::kFollow;
  }
  if (steps > kTrustedWalkSteps && !file.inFile(file.context, steps)) return WalkVerdict::kCycle;
  return WalkVerdict::kFollow;
}

}  // namespace qb
