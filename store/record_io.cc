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

// One positioned read or write, as the status of the whole step: a step that moves
// fewer bytes than asked is 100 (read) or 101 (write).
IoStatus TransferOnce(DosFile& file, uint8_t* readTo, const uint8_t* writeFrom, int32_t position,
                      uint16_t count) {
  const bool reading = readTo != nullptr;
  const IoStatus shortStatus = reading ? dos_error::kShortRead : dos_error::kShortWrite;
  if (!file.open) return dos_error::kNotOpen;
  if (position < 0) return shortStatus;
  uint16_t moved = 0;
  IoStatus status = reading ? CurrentDos().ReadAt(file.handle, position, readTo, count, &moved)
                            : CurrentDos().WriteAt(file.handle, position, writeFrom, count, &moved);
  if (status == 0 && moved < count) status = shortStatus;
  return status;
}

// The retry loop shared by reads and writes: one resynchronisation after a first
// short read, and a 9-tick pause after every sharing conflict (the last included)
// until 121 of them have failed.
void Transfer(DosFile& file, uint8_t* readTo, const uint8_t* writeFrom, int32_t position,
              uint16_t count) {
  IoStatus status = 0;
  int failures = 0;
  bool first = true;
  bool again = false;
  do {
    again = false;
    status = TransferOnce(file, readTo, writeFrom, position, count);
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
  if (status != 0) {
    ReportFileError(file, readTo != nullptr ? FileErrorKind::kRead : FileErrorKind::kWrite, status);
  }
  if (readTo == nullptr) file.unsaved = true;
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
  Transfer(file, buffer, nullptr, position, count);
}

void WriteBytes(DosFile& file, const uint8_t* buffer, int32_t position, uint16_t count) {
  Transfer(file, nullptr, buffer, position, count);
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

}  // namespace

void ResyncFileSize(DosFile& file) {
  if (!file.open) return;  // nothing to bring up to date; the step reports 103 itself
  const int32_t sizeHere = SizeOrStop(file.handle, "ResyncFileSize");
  DosHandle second = 0;
  if (!TakeSecondHandle(file, &second)) return;
  int32_t sizeThere = 0;
  IoStatus status = CurrentDos().FileSize(second, &sizeThere);
  if (status != 0) {
    PutBackSecondHandle(file, second);
    RunError(status, "ResyncFileSize");
  }
  // Writing the tail back through the old handle, the same bytes at the same
  // place, makes DOS extend that handle's idea of the size.
  DosFile there;
  there.path = file.path;
  there.handle = second;
  there.open = true;
  // A short read there (the file cut behind this program's back) closes nothing
  // under the lock either: the handle it opens stays open to the end of the run.
  there.regionLocked = file.regionLocked;
  const HeapBuffer buffer(sizeThere > sizeHere ? kResyncPiece : 0, "ResyncFileSize");
  uint8_t* piece = buffer.Bytes();
  for (int32_t at = sizeHere; at < sizeThere;) {
    const int32_t left = sizeThere - at;
    const uint16_t n = left < kResyncPiece ? static_cast<uint16_t>(left) : kResyncPiece;
    ReadBytes(there, piece, at, n);
    WriteBytes(file, piece, at, n);
    at += n;
  }
  PutBackSecondHandle(file, second);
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
