#include "store/free_list.h"

#include <cstring>

#include "dosenv/bytes.h"
#include "dosenv/heap.h"
#include "dosenv/runtime.h"
#include "store/tree_index.h"

namespace qb {

namespace {

// Ends the run before anything is written when the free list cannot be trusted.
[[noreturn]] void StopOnDamagedFreeList(RecordFile& file) {
  ReportDamage(file.dosFile, "free list");
  Halt(2);
}

// A record too small to hold the free-list stub has no free list.
void RequireStubRoom(RecordFile& file) {
  if (file.recordSize < kFreeStubSize) StopOnDamagedFreeList(file);
}

size_t GrowthBytes(const RecordFile& file, int count) {
  return static_cast<size_t>(count) * file.recordSize;
}

// The first half of a growth by count records, made before anything is written:
// brings this handle up to the file's true end (another node may have grown it:
// the new records go behind its records) and answers the records the file holds.
// A growth that would carry the file past the largest 32-bit position would leave
// a file that no node can size again: it is refused as a write that finds no room.
int32_t PrepareGrowth(RecordFile& file, int count) {
  ResyncFileSize(file.dosFile);
  const int32_t n = RecordCount(file);
  const int64_t end =
      file.dataOffset + (static_cast<int64_t>(n) + count) * static_cast<int64_t>(file.recordSize);
  if (end > INT32_MAX) {
    ReportFileError(file.dosFile, FileErrorKind::kWrite, dos_error::kShortWrite);
  }
  return n;
}

// The second half: the count new free records behind the n there are, out of the
// caller's block, in one write, then the header naming the first of them.
// REQUIRES: file.header holds the header as it stands in the file.
void WriteGrowth(RecordFile& file, int count, int32_t n, uint8_t* records) {
  const size_t bytes = GrowthBytes(file, count);
  std::memset(records, 0, bytes);
  for (int i = 1; i <= count; ++i) {
    uint8_t* record = records + (i - 1) * file.recordSize;
    record[0] = kFreeStatus;
    PutI32(record, kFreeStubLinkOffset, i < count ? n + i + 1 : HeaderFreeHead(file.header));
  }
  WriteBytes(file.dosFile, records, RecordPosition(file, n + 1), static_cast<uint16_t>(bytes));
  // The new records are on the disk before the header points at them.
  CommitFile(file);
  SetHeaderFreeHead(file.header, n + 1);
  WriteFileHeader(file, file.header);
}

}  // namespace

int32_t HeaderDataOffset(const uint8_t* header) {
  return GetI32(header, kHeaderDataOffsetOffset);
}
RecordNumber HeaderFreeHead(const uint8_t* header) {
  return GetI32(header, kHeaderFreeHeadOffset);
}
void SetHeaderFreeHead(uint8_t* header, RecordNumber head) {
  PutI32(header, kHeaderFreeHeadOffset, head);
}

int32_t RecordPosition(const RecordFile& file, RecordNumber n) {
  return RecordPositionIn(file.dataOffset, file.recordSize, n);
}

int32_t RecordCount(RecordFile& file) {
  int32_t size = 0;
  IoStatus status = CurrentDos().FileSize(file.dosFile.handle, &size);
  if (status != 0) RunError(status, "RecordCount");
  if (file.recordSize == 0 || size <= file.dataOffset) return 0;
  const int32_t count = (size - file.dataOffset) / file.recordSize;
  if (count > file.walkBound) file.walkBound = count;
  return count;
}

bool RecordInFile(RecordFile& file, RecordNumber n) {
  if (n < 1) return false;
  if (n <= file.walkBound || n <= RecordCount(file)) return true;
  // Another node may have added records that this handle does not see yet.
  ResyncFileSize(file.dosFile);
  return n <= RecordCount(file);
}

void ReadFileHeader(RecordFile& file, uint8_t* destination) {
  if (!LockHeader(file)) return;
  ReadBytes(file.dosFile, destination, 0, kFileHeaderSize);
  UnlockHeader(file);
}

void WriteFileHeader(RecordFile& file, const uint8_t* header) {
  uint8_t value[kFileHeaderSize];
  std::memcpy(value, header, kFileHeaderSize);
  if (!LockHeader(file)) return;
  WriteBytes(file.dosFile, value, 0, kFileHeaderSize);
  UnlockHeader(file);
}

void ReadFreeStub(RecordFile& file, uint8_t* destination, RecordNumber n) {
  ReadBytes(file.dosFile, destination, RecordPosition(file, n), kFreeStubSize);
}

void WriteFreeStub(RecordFile& file, const uint8_t* stub, RecordNumber n) {
  WriteBytes(file.dosFile, stub, RecordPosition(file, n), kFreeStubSize);
}

void ReadRecord(RecordFile& file, RecordNumber n, uint8_t* buffer) {
  ReadBytes(file.dosFile, buffer, RecordPosition(file, n), file.recordSize);
}

void WriteRecord(RecordFile& file, RecordNumber n, const uint8_t* buffer) {
  WriteBytes(file.dosFile, buffer, RecordPosition(file, n), file.recordSize);
}

namespace {

RecordFile& FileOf(void* context) {
  return static_cast<RecordFileSource*>(context)->file;
}
bool SourceInFile(void* context, RecordNumber n) {
  return RecordInFile(FileOf(context), n);
}
int32_t SourceRecords(void* context) {
  return RecordCount(FileOf(context));
}
RecordNumber SourceRoot(void* context) {
  return TreeRoot(FileOf(context));
}
bool SourceRead(void* context, RecordNumber n, int32_t count, uint8_t* bytes) {
  RecordFile& file = FileOf(context);
  ReadBytes(file.dosFile, bytes, RecordPosition(file, n), static_cast<uint16_t>(count));
  return true;
}
bool SourceReadFar(void* context, RecordNumber n, int32_t count, FarRef block) {
  RecordFile& file = FileOf(context);
  ReadFarBytes(file.dosFile, block, RecordPosition(file, n), static_cast<uint16_t>(count));
  return true;
}
bool SourceLinkedNowhere(void* context, RecordNumber n) {
  const RecordFileSource& source = *static_cast<RecordFileSource*>(context);
  return !source.linked(source.file, n);
}

// Maps the file's whole records, once, and only while the header lock is held: no
// node changes the file's size then.
void MapRecords(RecordFileSource& source) {
  source.mapTried = true;
  RecordFile& file = source.file;
  if (file.lockCount == 0 || !file.dosFile.open) return;
  const int64_t end = file.dataOffset + static_cast<int64_t>(RecordCount(file)) * file.recordSize;
  if (end > INT32_MAX) return;
  source.mappedBytes = static_cast<int32_t>(end);
  source.mapped = CurrentDos().ViewForReading(file.dosFile.handle, source.mappedBytes);
}

const uint8_t* SourceView(void* context, RecordNumber n, int32_t count) {
  RecordFileSource& source = *static_cast<RecordFileSource*>(context);
  if (!source.mapTried) MapRecords(source);
  const int32_t position = RecordPosition(source.file, n);
  if (source.mapped == nullptr || position < 0 || count > source.mappedBytes - position) {
    return nullptr;
  }
  return source.mapped + position;
}

}  // namespace

RecordFileSource::RecordFileSource(RecordFile& of, TreeLinkCheck tree)
    : file(of),
      linked(tree),
      rules{this,
            of.recordSize,
            SourceInFile,
            SourceRecords,
            SourceRoot,
            SourceRead,
            tree != nullptr ? SourceLinkedNowhere : nullptr,
            SourceView,
            SourceReadFar} {}

RecordFileSource::~RecordFileSource() {
  CurrentDos().ReleaseView(mapped, mappedBytes);
}

namespace {

// Reads the stub of the list's head n and answers the record that follows it on
// the list, 0 for none; ends the run, before anything is written, on a head that
// cannot be taken.
RecordNumber NextOfHead(RecordFile& file, RecordNumber n, uint8_t* stub, TreeLinkCheck linked) {
  // A head beyond the last whole record is a read past the end, even where a file
  // cut short still holds the first bytes of it: handed out, it would lie where
  // the growth that follows writes its new free records.
  if (!RecordInFile(file, n)) {
    ReportFileError(file.dosFile, FileErrorKind::kRead, dos_error::kShortRead);
  }
  ReadFreeStub(file, stub, n);
  // Taking a record that is not free would hand a live record out a second time;
  // a link back to itself or outside the file would break the list for every node.
  RecordNumber next = GetI32(stub, kFreeStubLinkOffset);
  const HeadVerdict left = ClassifyFreeHead(RecordFileSource(file, linked).rules, n, stub);
  if (left == HeadVerdict::kDamaged) StopOnDamagedFreeList(file);
  // The released record's stub, which would have linked the old list behind it,
  // was never written: its link is not followed, the records of the old list are
  // leaks, and the list is grown afresh.
  if (left == HeadVerdict::kStoppedRelease) next = 0;
  if (next == n || (next != 0 && !RecordInFile(file, next))) StopOnDamagedFreeList(file);
  return next;
}

// The record leaves the list before it is marked taken: a crash in between leaks
// one free record, where the other order (the BBS nodes') leaves a taken record at
// the head of the list, which every later allocation must first prove to be no
// node of the tree.
void TakeHead(RecordFile& file, RecordNumber n, RecordNumber next, uint8_t* stub) {
  SetHeaderFreeHead(file.header, next);
  WriteFileHeader(file, file.header);
  stub[0] = 0;
  WriteFreeStub(file, stub, n);
}

// Takes the first record of a list that a growth has just made, from the header
// as the growth wrote it.
RecordNumber TakeFirstGrown(RecordFile& file) {
  const RecordNumber n = HeaderFreeHead(file.header);
  SetHeaderFreeHead(file.header, n + 1);
  WriteFileHeader(file, file.header);
  return n;
}

}  // namespace

RecordNumber AllocateRecord(RecordFile& file, TreeLinkCheck linked) {
  RequireStubRoom(file);
  BeginWriteSequence();
  ReadFileHeader(file, file.header);
  const RecordNumber head = HeaderFreeHead(file.header);
  uint8_t stub[kFreeStubSize];
  const RecordNumber next = head != 0 ? NextOfHead(file, head, stub, linked) : 0;
  // The list is never left empty: taking its last record, or finding none, grows
  // the file at once.  The growth's block is taken, and the growth made ready,
  // before the first write, so that exhausted memory or a file at its largest ends
  // the run with the file as it was.
  const bool grows = next == 0;
  HeapBuffer block(grows ? GrowthBytes(file, kGrowRecords) : 0, "GrowFile");
  const int32_t records = grows ? PrepareGrowth(file, kGrowRecords) : 0;
  if (head != 0) TakeHead(file, head, next, stub);
  // No other node changes the header while the lock is held: the growth and the
  // step after it go on from the copy written last, so that nothing is read once
  // the first write is done.
  if (grows) WriteGrowth(file, kGrowRecords, records, block.Bytes());
  const RecordNumber n = head != 0 ? head : TakeFirstGrown(file);
  EndWriteSequence();
  return n;
}

namespace {

// A head left half-taken at status 0 by a stopped node is settled before a
// release links behind it: marked free again, with the link the on-disk rules
// read for it (the list goes on there after a stopped allocation, ends with it
// after a stopped release).  Linked behind the released record as it stands, it
// would lie inside the list with status 0, where no rule can tell it from a record
// in use.  A head that may be in use is damage; so is any other status.
bool SettleHead(RecordFile& file, RecordNumber head, uint8_t* headStub, TreeLinkCheck linked) {
  if (head == 0 || !RecordInFile(file, head)) return false;
  ReadFreeStub(file, headStub, head);
  if (headStub[0] == kFreeStatus) return false;
  const HeadVerdict left = ClassifyFreeHead(RecordFileSource(file, linked).rules, head, headStub);
  if (left == HeadVerdict::kDamaged) StopOnDamagedFreeList(file);
  headStub[0] = kFreeStatus;
  if (left == HeadVerdict::kStoppedRelease) PutI32(headStub, kFreeStubLinkOffset, 0);
  return true;
}

}  // namespace

bool PrepareFree(RecordFile& file, RecordNumber n, PreparedFree& prepared, TreeLinkCheck linked) {
  RequireStubRoom(file);
  ReadFileHeader(file, file.header);
  // The stub is read before anything is written, so that a record outside the
  // file ends the run with the file unchanged.
  uint8_t* stub = prepared.stub;
  ReadFreeStub(file, stub, n);
  const RecordNumber head = HeaderFreeHead(file.header);
  // A taken record that the head already names would make the list run in a
  // circle; the file is left as it is.
  if (head == n && stub[0] != kFreeStatus) StopOnDamagedFreeList(file);
  // Freeing a free record again would make the list run in a circle.
  if (stub[0] == kFreeStatus) return false;
  prepared.settlesHead = SettleHead(file, head, prepared.headStub, linked);
  return true;
}

void CompleteFree(RecordFile& file, RecordNumber n, PreparedFree& prepared) {
  const RecordNumber head = HeaderFreeHead(file.header);
  // The settled head first: stopped right after it, the list is whole again.
  if (prepared.settlesHead) WriteFreeStub(file, prepared.headStub, head);
  // The stub becomes a free one before the head names it: a crash in between
  // leaks the record, where the other order would leave the head on a record whose
  // link is still part of its old content.
  uint8_t* stub = prepared.stub;
  stub[0] = kFreeStatus;
  PutI32(stub, kFreeStubLinkOffset, head);
  WriteFreeStub(file, stub, n);
  SetHeaderFreeHead(file.header, n);
  WriteFileHeader(file, file.header);
}

void FreeRecord(RecordFile& file, RecordNumber n, TreeLinkCheck linked) {
  if (n == 0) return;  // no record
  RequireStubRoom(file);
  if (!LockHeader(file)) return;  // the record stays taken: lost for reuse, nothing damaged
  BeginWriteSequence();
  PreparedFree prepared;
  if (PrepareFree(file, n, prepared, linked)) CompleteFree(file, n, prepared);
  EndWriteSequence();
  UnlockHeader(file);
}

void GrowFile(RecordFile& file, int count) {
  RequireStubRoom(file);
  if (count < 1 || count > kGrowRecords) return;
  HeapBuffer block(GrowthBytes(file, count), "GrowFile");
  BeginWriteSequence();
  const int32_t n = PrepareGrowth(file, count);
  ReadFileHeader(file, file.header);
  WriteGrowth(file, count, n, block.Bytes());
  EndWriteSequence();
}

}  // namespace qb
