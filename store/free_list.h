// Record numbering and the free list shared with the BBS nodes: where record N
// lies, how many records a file holds, whole-record reads and writes, and the free
// list through which records are reused and the file grows 16 records at a time.
#pragma once

#include <cstdint>

#include "dosenv/bytes.h"
#include "store/disk_rules.h"
#include "store/record_file.h"

namespace qb {

// FileHeader fields: a reserved word, recordSize, dataOffset and the head of the
// free list.
constexpr int kHeaderReservedSize = 2;
constexpr int kHeaderRecordSizeOffset = 2;
constexpr int kHeaderDataOffsetOffset = 4;
constexpr int kHeaderFreeHeadOffset = 8;

inline uint16_t HeaderRecordSize(const uint8_t* h) {
  return GetU16(h, kHeaderRecordSizeOffset);
}
int32_t HeaderDataOffset(const uint8_t* header);
RecordNumber HeaderFreeHead(const uint8_t* header);
void SetHeaderFreeHead(uint8_t* header, RecordNumber head);

// A free record starts with the stub: status kFreeStatus, a byte left as it was,
// and the link to the next free record.
constexpr int kFreeStubSize = 6;
constexpr int kFreeStubLinkOffset = 2;
constexpr uint8_t kFreeStatus = 255;
constexpr int kGrowRecords = 16;

// RecordPositionIn for the file (-1, which reads and writes treat as a position
// beyond the file, for no record).
int32_t RecordPosition(const RecordFile& file, RecordNumber n);
// Whole records in the file as this handle sees it (a partial record at the end is
// not counted; 0 when the file ends before dataOffset).  A failed size query ends
// the run through the general fatal stop.
int32_t RecordCount(RecordFile& file);
// 1 <= n <= RecordCount, asking for the file's size (and resynchronising it) only
// when n lies beyond the most records this handle has seen.
bool RecordInFile(RecordFile& file, RecordNumber n);
void ReadFileHeader(RecordFile& file, uint8_t* destination);
void WriteFileHeader(RecordFile& file, const uint8_t* header);
void ReadFreeStub(RecordFile& file, uint8_t* destination, RecordNumber n);
void WriteFreeStub(RecordFile& file, const uint8_t* stub, RecordNumber n);
// REQUIRES: buffer holds recordSize bytes.
void ReadRecord(RecordFile& file, RecordNumber n, uint8_t* buffer);
void WriteRecord(RecordFile& file, RecordNumber n, const uint8_t* buffer);
// The file's tree, as the allocation asks after it: answers false only when it
// has proved that no link of the tree can name record n (see
// RecordLinkedNowhere), true when it may be linked.
using TreeLinkCheck = bool (*)(RecordFile& file, RecordNumber n);
// The on-disk rules' view of the file (ClassifyFreeHead, ProvedUnlinked):
// reads through the retrying byte I/O, which ends the run on a failed read;
// linked (may be null: no tree to consult) answers for the tree.  Under the
// header lock, where the platform maps files, a scan sees the records through one
// mapping of them all, taken at its first piece and given back with the source.
struct RecordFileSource {
  RecordFileSource(RecordFile& of, TreeLinkCheck tree = nullptr);
  ~RecordFileSource();
  RecordFileSource(const RecordFileSource&) = delete;
  RecordFileSource& operator=(const RecordFileSource&) = delete;
  RecordFile& file;
  TreeLinkCheck linked;
  RecordSource rules;
  bool mapTried = false;
  const uint8_t* mapped = nullptr;  // the file's first mappedBytes bytes
  int32_t mappedBytes = 0;
};
// REQUIRES: the header lock is held by the caller.  Ends the run with the file
// unchanged ("Damaged free list on file ...", exit code 2) when the head names a
// record that is not free or links outside the file.  One taken head is no damage:
// a record with status 0 that is no node of the tree, which a node leaves when it
// stops inside an allocation or a release.  Stopped between marking the head's
// record taken and moving the head on, it leaves a link that is 0 or names a free
// record: the list goes on there.  Stopped between naming a released record in the
// header and writing its free stub, it leaves the record's old tree links where
// the link belongs: the record is taken, the list ends with it, and the records of
// the old list leak.  Such a head is taken as a free one only when `linked` proves
// that nothing links it; a head that may still hang in the tree (or no check at
// all) is damage (ClassifyFreeHead decides).
RecordNumber AllocateRecord(RecordFile& file, TreeLinkCheck linked = nullptr);
// Takes the header lock itself (nesting in the caller's).  Frees nothing for n 0
// or a record that is already free; nothing when the lock cannot be had.  A head
// that a stopped node left half-taken (status 0) is first marked free again when
// `linked` proves nothing links it (ClassifyFreeHead); otherwise, and always
// without a check, the run ends with the file unchanged ("Damaged free list").
void FreeRecord(RecordFile& file, RecordNumber n, TreeLinkCheck linked = nullptr);
// FreeRecord in two halves, for a change that must know before its own first
// write that the record can be freed.  REQUIRES: the header lock is held by the
// caller across both.  PrepareFree reads the file header, record n's stub and the
// head's, and ends the run, nothing written, on a damaged list; it answers false
// when n is free already and nothing is to be written.
struct PreparedFree {
  uint8_t stub[kFreeStubSize] = {};      // record n's
  uint8_t headStub[kFreeStubSize] = {};  // the half-taken head's, settled
  bool settlesHead = false;
};
bool PrepareFree(RecordFile& file, RecordNumber n, PreparedFree& prepared,
                 TreeLinkCheck linked = nullptr);
void CompleteFree(RecordFile& file, RecordNumber n, PreparedFree& prepared);
// REQUIRES: the header lock is held by the caller.  A growth that would carry the
// file past the largest 32-bit position is refused with the WRITE error line
// (status 101, as a full disk) before anything is written.
void GrowFile(RecordFile& file, int count);

}  // namespace qb
