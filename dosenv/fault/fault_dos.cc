#include "dosenv/fault/fault_dos.h"

#include "dosenv/runtime.h"

namespace qb {

void FaultDos::FailNth(int n, IoStatus status, bool persistent, unsigned steps) {
  failAt_ = n;
  status_ = status;
  persistent_ = persistent;
  steps_ = steps;
  counted_ = 0;
  injected_ = 0;
}

void FaultDos::CrashAfterWrite(int k) {
  crashAfter_ = k;
  writes_ = 0;
  crashed_ = false;
}

bool FaultDos::Faulted(unsigned step) {
  if ((steps_ & step) == 0) return false;
  ++counted_;
  if (failAt_ <= 0) return false;
  return counted_ == failAt_ || (persistent_ && counted_ > failAt_);
}

IoStatus FaultDos::Inject() {
  ++injected_;
  return status_;
}

void FaultDos::Crash() {
  crashed_ = true;
  // The process is gone: nothing of it runs any more, its exit hooks included.
  ExitProcedure = nullptr;
  inner_.EndRun();
  __builtin_unreachable();  // the platform's EndRun does not come back
}

void FaultDos::EndRun() {
  inner_.EndRun();
  __builtin_unreachable();
}

IoStatus FaultDos::Open(const Text& path, uint8_t mode, DosHandle* handle) {
  if (crashed_) return dos_error::kGeneralFailure;
  if (Faulted(kOpenStep)) return Inject();
  return inner_.Open(path, mode, handle);
}

IoStatus FaultDos::Create(const Text& path, DosHandle* handle) {
  if (crashed_) return dos_error::kGeneralFailure;
  if (Faulted(kCreateStep)) return Inject();
  return inner_.Create(path, handle);
}

IoStatus FaultDos::Close(DosHandle handle) {
  const bool faulted = Faulted(kCloseStep);
  IoStatus status = inner_.Close(handle);
  return faulted ? Inject() : status;
}

IoStatus FaultDos::ReadAt(DosHandle handle, int32_t position, uint8_t* buffer, uint16_t count,
                          uint16_t* moved) {
  *moved = 0;
  if (crashed_) return dos_error::kGeneralFailure;
  if (Faulted(kReadStep)) {
    const IoStatus status = Inject();
    return status == dos_error::kShortRead ? 0 : status;
  }
  return inner_.ReadAt(handle, position, buffer, count, moved);
}

IoStatus FaultDos::WriteAt(DosHandle handle, int32_t position, const uint8_t* buffer,
                           uint16_t count, uint16_t* moved) {
  *moved = 0;
  if (crashed_) return dos_error::kGeneralFailure;
  uint16_t allowed = count;
  if (Faulted(kWriteStep)) {
    if (status_ != dos_error::kShortWrite) return Inject();
    // A full disk still takes bytes that overwrite the file; only growth fails.
    int32_t size = 0;
    if (inner_.FileSize(handle, &size) != 0) size = 0;
    const int64_t inside = static_cast<int64_t>(size) - position;
    if (inside < count) {
      ++injected_;
      allowed = static_cast<uint16_t>(inside < 0 ? 0 : inside);
    }
  }
  IoStatus status = 0;
  if (allowed > 0) status = inner_.WriteAt(handle, position, buffer, allowed, moved);
  if (status == 0 && *moved > 0 && ++writes_ == crashAfter_) Crash();
  return status;
}

IoStatus FaultDos::FileSize(DosHandle handle, int32_t* size) {
  if (Faulted(kSizeStep)) return Inject();
  return inner_.FileSize(handle, size);
}

IoStatus FaultDos::LockRegion(uint8_t action, DosHandle handle, uint32_t offset, uint32_t length) {
  if (crashed_) return dos_error::kGeneralFailure;
  if (Faulted(kLockStep)) return Inject();
  return inner_.LockRegion(action, handle, offset, length);
}

IoStatus FaultDos::Commit(DosHandle handle) {
  if (crashed_) return dos_error::kGeneralFailure;
  if (Faulted(kCommitStep)) return Inject();
  return inner_.Commit(handle);
}

IoStatus FaultDos::Duplicate(DosHandle handle, DosHandle* duplicate) {
  if (crashed_) return dos_error::kGeneralFailure;
  if (Faulted(kDuplicateStep)) return Inject();
  return inner_.Duplicate(handle, duplicate);
}

bool FaultDos::FindFile(const Text& path, int32_t* size) {
  if (Faulted(kFindStep)) {
    ++injected_;
    return false;
  }
  return inner_.FindFile(path, size);
}

}  // namespace qb
