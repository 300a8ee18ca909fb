#include "store/record_io.h"

#include "dosenv/heap.h"
#include "dosenv/runtime.h"
#include "dosenv/timed_waits.h"

namespace qb {

uint8_t FileMode = 2;

namespace {

constexpr uint8_t kDefaultFileMode = 2;
// The piece in which ResyncFileSize copies a gap: a gap of any size goes through
// this one buffer, taken from the heap only when there is a gap to copy.
constexpr uint16_t kResyncPiece = 4096;

bool IsSharingConflict(IoStatus status) {
  return status == dos_error::kAccessDenied || status == dos_error::kLockViolation;
}

// Where one step's bytes come from or go to: a read into the data segment or into
// a far block, or a write.
struct StepBytes {
  uint8_t* readTo = nullptr;
  const uint8_t* writeFrom = nullptr;
  FarRef readToFar = kNoFarBlock;
  bool writing = false;
  bool Reading() const { return !writing; }
};

// One positioned read or write, as the status of the whole step: a step that moves
// fewer bytes than asked is 100 (read) or 101 (write).
IoStatus TransferOnce(DosFile& file, const StepBytes& bytes, int32_t position, uint16_t count) {
  const bool reading = bytes.Reading();
  const IoStatus shortStatus = reading ? dos_error::kShortRead : dos_error::kShortWrite;
  if (!file.open) return dos_error::kNotOpen;
  if (position < 0) return shortStatus;
  uint16_t moved = 0;
  Dos& dos = CurrentDos();
  IoStatus status;
  if (!reading) {
    status = dos.WriteAt(file.handle, position, bytes.writeFrom, count, &moved);
  } else if (bytes.readToFar != kNoFarBlock) {
    status = dos.ReadAtFar(file.handle, position, bytes.readToFar, count, &moved);
  } else {
    status = dos.ReadAt(file.handle, position, bytes.readTo, count, &moved);
  }
  if (status == 0 && moved < count) status = shortStatus;
  return status;
}

// The retry loop shared by reads and writes: one resynchronisation after a first
// short read, and a 9-tick pause after every sharing conflict (the last included)
// until 121 of them have failed.  Answers the last attempt's status.
IoStatus TransferWithRetries(DosFile& file, const StepBytes& bytes, int32_t position,
                             uint16_t count) {
  IoStatus status = 0;
  int failures = 0;
  bool first = true;
  bool again = false;
  do {
    again = false;
    status = TransferOnce(file, bytes, position, count);
    if (status == dos_error::kShortRead && first) {
      ResyncFileSize(file);
      again = true;
    }
    if (IsSharingConflict(status)) {
      Pause(kRetryPauseTicks);
      ++failures;
    }
    first = false;
  } while (again || (IsSharingConflict(status) && failures < kMaxSharingFailures));
  return status;
}

void Transfer(DosFile& file, const StepBytes& bytes, int32_t position, uint16_t count) {
  const IoStatus status = TransferWithRetries(file, bytes, position, count);
  if (status != 0) {
    ReportFileError(file, bytes.Reading() ? FileErrorKind::kRead : FileErrorKind::kWrite, status);
  }
  if (!bytes.Reading()) file.unsaved = true;
}

StepBytes ReadInto(uint8_t* buffer) {
  StepBytes bytes;
  bytes.readTo = buffer;
  return bytes;
}

int32_t SizeOrStop(DosHandle handle, const char* where) {
  int32_t size = 0;
  IoStatus status = CurrentDos().FileSize(handle, &size);
  if (status != 0) RunError(status, where);
  return size;
}

const char* KindText(FileErrorKind kind) {
  switch (kind) {
    case FileErrorKind::kLock:
      return "LOCK";
    case FileErrorKind::kUnlock:
      return "UNLOCK";
    case FileErrorKind::kRead:
      return "READ";
    case FileErrorKind::kWrite:
      break;
  }
  return "WRITE";
}

}  // namespace

void InitRecordIo() {
  FileMode = kDefaultFileMode;
}

bool AssignPath(DosFile& file, const Text& path) {
  // The whole path is kept, so that a line about the file names it as given.
  file.pathTooLong = path.Length() > kMaxPathLength;
  file.path = path;
  return !file.pathTooLong;
}

IoStatus OpenDosFile(DosFile& file) {
  file.open = false;
  file.unsaved = false;
  if (file.pathTooLong) return dos_error::kPathNotFound;
  IoStatus status = CurrentDos().Open(file.path, FileMode, &file.handle);
  file.open = status == 0;
  return status;
}

IoStatus CreateDosFile(DosFile& file) {
  file.open = false;
  file.unsaved = false;
  if (file.pathTooLong) return dos_error::kPathNotFound;
  IoStatus status = CurrentDos().Create(file.path, &file.handle);
  file.open = status == 0;
  return status;
}

IoStatus CloseDosFile(DosFile& file) {
  file.headerLocked = false;
  file.regionLocked = false;
  IoStatus status = 0;
  if (file.open) {
    status = CurrentDos().Close(file.handle);
    file.open = false;
  }
  file.unsaved = false;
  CloseSecondHandle(file);  // after the file's own handle, which takes its locks along
  return status;
}

void ReadBytes(DosFile& file, uint8_t* buffer, int32_t position, uint16_t count) {
  Transfer(file, ReadInto(buffer), position, count);
}

void ReadFarBytes(DosFile& file, FarRef block, int32_t position, uint16_t count) {
  StepBytes bytes;
  bytes.readToFar = block;
  Transfer(file, bytes, position, count);
}

void WriteBytes(DosFile& file, const uint8_t* buffer, int32_t position, uint16_t count) {
  StepBytes bytes;
  bytes.writeFrom = buffer;
  bytes.writing = true;
  Transfer(file, bytes, position, count);
}

bool ReadBytesIfThere(DosFile& file, uint8_t* buffer, int32_t position, uint16_t count) {
  const IoStatus status = TransferWithRetries(file, ReadInto(buffer), position, count);
  if (status == dos_error::kShortRead) return false;
  if (status != 0) ReportFileError(file, FileErrorKind::kRead, status);
  return true;
}

namespace {

// The handle through which ResyncFileSize sees the file's true size: a fresh one,
// or the one it opened earlier under the region lock still held (nobody else
// changes the file's size while this program holds the lock).  Kept in the file
// while the lock is held.  False when the open fails.
bool TakeSecondHandle(DosFile& file, DosHandle* second) {
  if (file.secondOpen) {
    *second = file.second;
    return true;
  }
  DosFile fresh;
  fresh.path = file.path;
  if (OpenDosFile(fresh) != 0) return false;
  *second = fresh.handle;
  if (file.regionLocked) {
    file.second = fresh.handle;
    file.secondOpen = true;
  }
  return true;
}

// Closes a second handle that no lock needs kept; a failed close is the fatal stop.
void PutBackSecondHandle(const DosFile& file, DosHandle second) {
  if (file.secondOpen) return;
  const IoStatus status = CurrentDos().Close(second);
  if (status != 0) RunError(status, "ResyncFileSize");
}

// Without the header lock: a fresh handle on the path sees the true size, and
// takes the old one's place.  Nothing is written.
void ReopenForTrueSize(DosFile& file) {
  DosFile fresh;
  fresh.path = file.path;
  if (OpenDosFile(fresh) != 0) return;  // the size stays as it was; the read says 100
  const DosHandle old = file.handle;
  file.handle = fresh.handle;
  const IoStatus status = CurrentDos().Close(old);
  if (status != 0) RunError(status, "ResyncFileSize");
}

// Under the header lock: the bytes behind this handle's end, copied through a
// second handle and written back through this one, the same bytes at the same
// place, make DOS extend this handle's idea of the size.
void CopyTailBack(DosFile& file) {
  const int32_t sizeHere = SizeOrStop(file.handle, "ResyncFileSize");
  DosHandle second = 0;
  if (!TakeSecondHandle(file, &second)) return;
  int32_t sizeThere = 0;
  IoStatus status = CurrentDos().FileSize(second, &sizeThere);
  if (status != 0) {
    PutBackSecondHandle(file, second);
    RunError(status, "ResyncFileSize");
  }
  DosFile there;
  there.path = file.path;
  there.handle = second;
  there.open = true;
  // A short read there (the file cut behind this program's back) closes nothing
  // under the lock either: the handle it opens stays open to the end of the run.
  there.headerLocked = file.headerLocked;
  there.regionLocked = file.regionLocked;
  const HeapBuffer buffer(sizeThere > sizeHere ? kResyncPiece : 0, "ResyncFileSize");
  uint8_t* piece = buffer.Bytes();
  // Where locks are mandatory, the second handle is refused the bytes this
  // program's own lock holds, for as long as it holds it: they are left as they
  // are (already on the disk); the write behind them brings the size up all the same.
  const int32_t from =
      file.regionLocked && sizeHere < kHeaderLockLength ? kHeaderLockLength : sizeHere;
  for (int32_t at = from; at < sizeThere;) {
    const int32_t left = sizeThere - at;
    const uint16_t n = left < kResyncPiece ? static_cast<uint16_t>(left) : kResyncPiece;
    ReadBytes(there, piece, at, n);
    WriteBytes(file, piece, at, n);
    at += n;
  }
  PutBackSecondHandle(file, second);
}

}  // namespace

void ResyncFileSize(DosFile& file) {
  if (!file.open) return;  // nothing to bring up to date; the step reports 103 itself
  if (file.headerLocked) {
    CopyTailBack(file);
  } else {
    ReopenForTrueSize(file);
  }
}

void CloseSecondHandle(DosFile& file) {
  if (!file.secondOpen) return;
  file.secondOpen = false;
  CurrentDos().Close(file.second);  // the lock is given back: nothing hangs on it
}

Text FileNameOf(const DosFile& file) {
  return file.path;
}

void ReportFileError(const DosFile& file, FileErrorKind kind, IoStatus status) {
  Text line(KindText(kind));
  line.Append(" Error ");
  line.AppendNumber(status);
  line.Append(" on file ");
  line.Append(FileNameOf(file));
  WriteLine(line);
  if (kind == FileErrorKind::kRead || kind == FileErrorKind::kWrite) Halt(2);
}

void ReportDamage(const DosFile& file, const char* part) {
  Text line("Damaged ");
  line.Append(part);
  line.Append(" on file ");
  line.Append(FileNameOf(file));
  WriteLine(line);
}

}  // namespace qb
