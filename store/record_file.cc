#include "store/record_file.h"

#include "dosenv/bytes.h"
#include "dosenv/runtime.h"
#include "dosenv/timed_waits.h"
#include "store/disk_rules.h"
#include "store/free_list.h"

namespace qb {

VersionNumber DosVersion;
bool Multinode = false;
RecordFile ClosedRecordFile;

namespace {

constexpr uint8_t kLockAction = 0;
constexpr uint8_t kUnlockAction = 1;
constexpr int kMaxLockAttempts = 46;  // about 25 s: each 9-tick pause starts on a fresh tick
// DOS 3.30, the first version that the nodes' region locks and commit call run on.
constexpr uint8_t kMultinodeDosMajor = 3;
constexpr uint8_t kMultinodeDosMinor = 30;

bool MultinodeDos() {
  return VersionAtLeast(DosVersion, kMultinodeDosMajor, kMultinodeDosMinor);
}

// The lock and unlock failures after which no retry can help: the line (after an
// empty one) and exit code 2.
void StopOnLockFailure(IoStatus status) {
  const char* line = nullptr;
  if (status == dos_error::kInvalidFunction) {
    line = "Share not detected.  Load SHARE.EXE or equivalent.";
  } else if (status == dos_error::kInvalidHandle) {
    line = "Invalid file handle";
  } else if (status == dos_error::kSharingBufferFull) {
    line = "SHARE buffer overflow";
  } else {
    return;
  }
  WriteLine("");
  WriteLine(line);
  Halt(2);
}

// The pause after a refused attempt, and the next attempt.  A lock refused because
// another node holds the bytes is waited for by the platform where it can: the
// wait ends the moment the other node lets go, and is itself the next attempt.
IoStatus PauseThenTryAgain(uint8_t action, DosHandle handle, uint32_t offset, uint32_t length,
                           IoStatus refused) {
  if (action == kLockAction && refused == dos_error::kLockViolation) {
    IoStatus status = 0;
    if (PauseForRegion(kRetryPauseTicks, handle, offset, length, &status)) return status;
  } else {
    Pause(kRetryPauseTicks);
  }
  return CurrentDos().LockRegion(action, handle, offset, length);
}

}  // namespace

void InitRecordFiles() {
  InitRecordIo();
  DosVersion = CurrentDos().GetVersion();
  Multinode = false;
  ClosedRecordFile = RecordFile();
}

bool OpenRecordFile(RecordFile& file, FileUse use) {
  file.isOpen = 0;
  if (OpenDosFile(file.dosFile) != 0) return false;
  file.isOpen = 1;
  file.lockCount = 0;
  file.walkBound = 0;
  // The header is read under its lock, as every node reads it.  Without the lock
  // the sizes would stay unknown, and no later step could work with the file.
  if (!LockHeader(file)) {
    CloseRecordFile(file);
    return false;
  }
  ReadBytes(file.dosFile, file.header, 0, kFileHeaderSize);
  UnlockHeader(file);
  // A header that names a record size or data offset no record can have: records
  // would not fit the buffers, overlap the header, or lie beyond any 32-bit
  // position.
  const bool sound = HeaderIsSound(file.header, kAnyRecordFile);
  if (!sound && use == FileUse::kRecords) {
    ReportDamage(file.dosFile, "header");
    CloseRecordFile(file);
    return false;
  }
  file.recordSize = sound ? HeaderRecordSize(file.header) : 0;
  file.dataOffset = sound ? HeaderDataOffset(file.header) : 0;
  return true;
}

void CloseRecordFile(RecordFile& file) {
  if (file.isOpen == 0) return;
  if (file.lockCount > 0) {
    // However deep the nesting, one DOS call releases the lock.
    file.lockCount = 1;
    UnlockHeader(file);
  }
  const bool checked = file.dosFile.unsaved && !RunEnding();
  if (checked) CommitFile(file);
  const IoStatus status = CloseDosFile(file.dosFile);
  file.isOpen = 0;
  if (checked && status != 0) ReportFileError(file.dosFile, FileErrorKind::kWrite, status);
}

bool LockHeader(RecordFile& file) {
  if (file.lockCount > 0) {
    ++file.lockCount;
    return true;
  }
  IoStatus status = LockRegionWithRetries(kLockAction, file.dosFile.handle, 0, kFileHeaderSize);
  if (status != 0) {
    ReportFileError(file.dosFile, FileErrorKind::kLock, status);
    return false;
  }
  file.lockCount = 1;
  file.dosFile.headerLocked = true;
  file.dosFile.regionLocked = Multinode;  // only then did DOS lock anything
  return true;
}

void UnlockHeader(RecordFile& file) {
  if (file.lockCount <= 0) return;
  --file.lockCount;
  if (file.lockCount > 0) return;
  IoStatus status = LockRegionWithRetries(kUnlockAction, file.dosFile.handle, 0, kFileHeaderSize);
  file.dosFile.headerLocked = false;
  file.dosFile.regionLocked = false;
  if (status != 0) {
    // DOS may still hold the lock: the second handle stays open until the file is
    // closed, so that nothing but that close lets go of it.
    ReportFileError(file.dosFile, FileErrorKind::kUnlock, status);
    return;
  }
  CloseSecondHandle(file.dosFile);  // kept open while the lock was held
}

IoStatus LockRegionWithRetries(uint8_t action, DosHandle handle, uint32_t offset, uint32_t length) {
  if (!Multinode) return 0;
  if (!MultinodeDos()) {
    WriteLine("DOS 3.3 or higher is required for running multinode systems.");
    Halt(2);
  }
  IoStatus status = CurrentDos().LockRegion(action, handle, offset, length);
  for (int attempts = 1; status != 0; ++attempts) {
    StopOnLockFailure(status);
    if (attempts == kMaxLockAttempts) {
      Pause(kRetryPauseTicks);  // the last refusal has its pause too
      break;
    }
    status = PauseThenTryAgain(action, handle, offset, length, status);
  }
  return status;
}

namespace {

// Before 3.30: closing a duplicate makes DOS write the buffers and the directory
// entry, while the file's own handle stays open.
IoStatus CommitThroughDuplicate(DosHandle handle) {
  DosHandle duplicate = 0;
  const IoStatus status = CurrentDos().Duplicate(handle, &duplicate);
  return status != 0 ? status : CurrentDos().Close(duplicate);
}

}  // namespace

void CommitFile(RecordFile& file) {
  // Cleared first: a refusal ends the run, and the exit hook's close must not
  // try the same commit again.
  file.dosFile.unsaved = false;
  const DosHandle handle = file.dosFile.handle;
  const IoStatus status =
      MultinodeDos() ? CurrentDos().Commit(handle) : CommitThroughDuplicate(handle);
  if (status != 0) ReportFileError(file.dosFile, FileErrorKind::kWrite, status);
}

void CommitWrites(RecordFile& file) {
  if (file.isOpen != 0 && file.dosFile.unsaved) CommitFile(file);
}

}  // namespace qb
