#include "store/disk_rules.h"

#include "dosenv/bytes.h"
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

LinksTo ScanLinksTo(const RecordSource& file, RecordNumber target, uint8_t* piece) {
  LinksTo to;
  to.fromRoot = file.root(file.context) == target;
  const int32_t records = file.records(file.context);
  for (int32_t first = 1; first <= records; first += kScanRecords) {
    const int32_t count = records - first + 1 < kScanRecords ? records - first + 1 : kScanRecords;
    if (!file.read(file.context, first, count * file.recordSize, piece)) {
      to.unread = true;
      return to;
    }
    for (int32_t i = 0; i < count; ++i) {
      const uint8_t* record = piece + i * file.recordSize;
      // A free record holds no links: its stub's link and the old bytes behind it
      // read as numbers that may name any record.
      if (record[0] == kFreeStatus) continue;
      const RecordNumber links[2] = {NodeLeft(record), NodeRight(record)};
      for (const RecordNumber link : links) {
        if (link != target) continue;
        if (to.links < LinksTo::kKept) to.from[to.links] = first + i;
        ++to.links;
      }
    }
  }
  return to;
}

bool ProvedUnlinked(const RecordSource& file, RecordNumber n, uint8_t* piece, int levels) {
  const LinksTo to = ScanLinksTo(file, n, piece);
  if (to.unread || to.fromRoot || to.links > LinksTo::kKept) return false;
  for (int32_t i = 0; i < to.links; ++i) {
    const RecordNumber from = to.from[i];
    if (from == n) continue;  // a link to itself reaches it from nowhere else
    if (levels == 0 || !ProvedUnlinked(file, from, piece, levels - 1)) return false;
  }
  return true;
}

HeadVerdict ClassifyFreeHead(const RecordSource& file, RecordNumber head, const uint8_t* stub) {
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
  if (next != head && file.inFile(file.context, next)) {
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
