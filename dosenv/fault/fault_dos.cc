#include "dosenv/fault/fault_dos.h"

#include "dosenv/runtime.h"

namespace qb {
namespace {

// A path as DOS compares it: case-blind, / and \ alike.
std::string KeyOf(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return path;
}

std::string KeyOf(const Text& path) {
  return KeyOf(
      std::string(reinterpret_cast<const char*>(path.Bytes()), static_cast<size_t>(path.Length())));
}

}  // namespace

void FaultDos::FailNth(int n, IoStatus status, bool persistent, unsigned steps) {
  failAt_ = n;
  status_ = status;
  persistent_ = persistent;
  steps_ = steps;
  counted_ = 0;
  injected_ = 0;
}

void FaultDos::FailSteps(const std::string& path, unsigned steps, IoStatus status, int times) {
  const std::string key = KeyOf(path);
  std::erase_if(fileRules_, [&](const FileRule& r) { return r.key == key && r.steps == steps; });
  if (times != 0) fileRules_.push_back({key, steps, status, times});
}

void FaultDos::CrashAfterWrite(int k) {
  crashAfter_ = k;
  writes_ = 0;
  crashed_ = false;
}

bool FaultDos::Faulted(unsigned step, const std::string& key) {
  if ((steps_ & step) != 0) {
    ++counted_;
    if (failAt_ > 0 && (counted_ == failAt_ || (persistent_ && counted_ > failAt_))) {
      fault_ = status_;
      return true;
    }
  }
  for (auto it = fileRules_.begin(); it != fileRules_.end(); ++it) {
    if ((it->steps & step) == 0 || (!it->key.empty() && it->key != key)) continue;
    fault_ = it->status;
    if (it->times > 0 && --it->times == 0) fileRules_.erase(it);
    return true;
  }
  return false;
}

bool FaultDos::Faulted(unsigned step, DosHandle handle) {
  auto it = keys_.find(handle);
  return Faulted(step, it == keys_.end() ? std::string() : it->second);
}

IoStatus FaultDos::Inject() {
  ++injected_;
  return fault_;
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
  if (Faulted(kOpenStep, KeyOf(path))) return Inject();
  const IoStatus status = inner_.Open(path, mode, handle);
  if (status == 0) keys_[*handle] = KeyOf(path);
  return status;
}

IoStatus FaultDos::Create(const Text& path, DosHandle* handle) {
  if (crashed_) return dos_error::kGeneralFailure;
  if (Faulted(kCreateStep, KeyOf(path))) return Inject();
  const IoStatus status = inner_.Create(path, handle);
  if (status == 0) keys_[*handle] = KeyOf(path);
  return status;
}

IoStatus FaultDos::Close(DosHandle handle) {
  const bool faulted = Faulted(kCloseStep, handle);
  IoStatus status = inner_.Close(handle);
  keys_.erase(handle);
  return faulted ? Inject() : status;
}

IoStatus FaultDos::ReadAt(DosHandle handle, int32_t position, uint8_t* buffer, uint16_t count,
                          uint16_t* moved) {
  *moved = 0;
  if (crashed_) return dos_error::kGeneralFailure;
  if (Faulted(kReadStep, handle)) {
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
  if (Faulted(kWriteStep, handle)) {
    if (fault_ != dos_error::kShortWrite) return Inject();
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
  if (Faulted(kSizeStep, handle)) return Inject();
  return inner_.FileSize(handle, size);
}

IoStatus FaultDos::LockRegion(uint8_t action, DosHandle handle, uint32_t offset, uint32_t length) {
  if (crashed_) return dos_error::kGeneralFailure;
  if (Faulted(action == 0 ? kLockStep : kUnlockStep, handle)) return Inject();
  return inner_.LockRegion(action, handle, offset, length);
}

IoStatus FaultDos::Commit(DosHandle handle) {
  if (crashed_) return dos_error::kGeneralFailure;
  if (Faulted(kCommitStep, handle)) return Inject();
  return inner_.Commit(handle);
}

IoStatus FaultDos::Duplicate(DosHandle handle, DosHandle* duplicate) {
  if (crashed_) return dos_error::kGeneralFailure;
  if (Faulted(kDuplicateStep, handle)) return Inject();
  const IoStatus status = inner_.Duplicate(handle, duplicate);
  if (status == 0) {
    auto it = keys_.find(handle);
    if (it != keys_.end()) keys_[*duplicate] = it->second;
  }
  return status;
}

IoStatus FaultDos::ConsoleWrite(const uint8_t* bytes, size_t count) {
  if (Faulted(kConsoleStep, std::string())) return Inject();
  return inner_.ConsoleWrite(bytes, count);
}

bool FaultDos::FindFile(const Text& path, int32_t* size) {
  if (Faulted(kFindStep, KeyOf(path))) {
    ++injected_;
    return false;
  }
  return inner_.FindFile(path, size);
}

}  // namespace qb
