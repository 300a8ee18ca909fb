#include "dosenv/win/win_dos.h"

#include "dosenv/host/host_interrupts.h"
#include "dosenv/host/unwind.h"
#include "dosenv/win/win_path.h"
#include "dosenv/win/win_text.h"

namespace qb {

namespace {

volatile LONG break_requested = 0;
HANDLE break_event = nullptr;  // set with break_requested, ends waits and sleeps

constexpr DosHandle kFirstHandle = 5;  // 0 to 4 are DOS's own devices

// ---- Win32 errors as DOS numbers: the one place where an error becomes a status.

// What the failing call was doing: naming a file, moving its data, or locking.
enum class CallKind { kPath, kData, kLock };

IoStatus DosStatus(DWORD err, CallKind call) {
  using namespace dos_error;
  switch (err) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_FILE_NOT_FOUND:
      return kFileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return kPathNotFound;
    case ERROR_TOO_MANY_OPEN_FILES:
      return kTooManyFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:  // another node's open refuses this one: retried
      return kAccessDenied;
    case ERROR_LOCK_VIOLATION:  // another handle locks the bytes: retried
    case ERROR_NOT_LOCKED:
    case ERROR_LOCK_FAILED:
      return kLockViolation;
    case ERROR_INVALID_HANDLE:
      return kInvalidHandle;
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED:
      // A file system without byte-range locks: the region-lock service is
      // missing, as without SHARE.
      return call == CallKind::kLock ? kInvalidFunction : kGeneralFailure;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      // Data that does not fit is a short write; a directory without room for a
      // new name refuses the create.
      return call == CallKind::kData ? kShortWrite : kAccessDenied;
    case ERROR_WRITE_PROTECT:
      return kCriticalBase;  // the critical error "write-protected disk"
    case ERROR_NOT_READY:
      return kCriticalBase + 2;  // "drive not ready"
    default:
      return kGeneralFailure;
  }
}

// The last step of an overlapped call: waits for it where it went on in the
// background.  Answers the Win32 error (0 when done) and the bytes it moved.
DWORD Finish(HANDLE h, OVERLAPPED& ov, BOOL started, DWORD* moved) {
  *moved = 0;
  if (!started && GetLastError() != ERROR_IO_PENDING) return GetLastError();
  return GetOverlappedResult(h, &ov, moved, TRUE) ? 0 : GetLastError();
}

OVERLAPPED At(uint32_t position, HANDLE event) {
  OVERLAPPED ov{};
  ov.Offset = position;
  ov.hEvent = event;
  return ov;
}

// ---- Clocks: the local wall clock, and sleeps that a break ends.

host::LocalClockReading ReadLocalClock() {
  SYSTEMTIME now;
  GetLocalTime(&now);
  host::LocalClockReading r;
  r.day = host::DayNumber(now.wYear, now.wMonth, now.wDay);
  const int64_t ms =
      ((now.wHour * 60 + now.wMinute) * 60 + now.wSecond) * int64_t{1000} + now.wMilliseconds;
  r.nsOfDay = ms * 1000000;
  return r;
}

DWORD MillisecondsOf(int64_t ns) {
  return ns <= 0 ? 0 : static_cast<DWORD>((ns + 999999) / 1000000);
}

bool SleepUnlessBreak(int64_t ns) {
  if (break_requested != 0) return false;
  WaitForSingleObject(break_event, MillisecondsOf(ns));
  return break_requested == 0;
}

constexpr host::ClockSource kRealClock{ReadLocalClock, SleepUnlessBreak};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  InterlockedExchange(&break_requested, 1);
  SetEvent(break_event);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // A close, logoff or shutdown ends the process when this returns: it never
  // does, and the run ends at its next safe point through its exit hooks.
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

WinDos::WinDos() : clock_(kRealClock), ioEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (break_event == nullptr) break_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

WinDos::~WinDos() {
  for (HANDLE h : handles_) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  CloseHandle(ioEvent_);
}

void WinDos::InstallBreakHandlers() {
  if (break_event == nullptr) break_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

std::vector<std::string> WinDos::CommandLineArguments(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(win::BytesOf437(argv[i]));
  return args;
}

HANDLE WinDos::HandleOf(DosHandle handle) const {
  const size_t i = static_cast<size_t>(handle) - kFirstHandle;
  return handle >= kFirstHandle && i < handles_.size() ? handles_[i] : INVALID_HANDLE_VALUE;
}

IoStatus WinDos::Adopt(HANDLE h, DosHandle* handle) {
  size_t i = 0;
  while (i < handles_.size() && handles_[i] != INVALID_HANDLE_VALUE) ++i;
  if (i + kFirstHandle > 0xFFFF) {  // a DOS handle is 16 bits
    CloseHandle(h);
    return dos_error::kTooManyFiles;
  }
  if (i == handles_.size()) handles_.push_back(h);
  handles_[i] = h;
  *handle = static_cast<DosHandle>(i + kFirstHandle);
  return 0;
}

IoStatus WinDos::OpenMapped(const Text& path, DWORD access, DWORD share, DWORD disposition,
                            DosHandle* handle) {
  std::wstring name;
  const win::LastName last =
      disposition == OPEN_EXISTING ? win::LastName::kMustExist : win::LastName::kMayBeNew;
  if (DWORD err = win::MapDosPath(path, &name, last)) return DosStatus(err, CallKind::kPath);
  // Overlapped: every step names its position, and a lock can be waited for.
  HANDLE h = CreateFileW(name.c_str(), access, share, nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) return DosStatus(GetLastError(), CallKind::kPath);
  // Only files on a disk: a name such as CON or COM1 would open a device, whose
  // read waits for a keyboard or a line that never answers.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return dos_error::kFileNotFound;
  }
  return Adopt(h, handle);
}

IoStatus WinDos::Open(const Text& path, uint8_t mode, DosHandle* handle) {
  static const DWORD kAccess[] = {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
  // Compatibility mode, deny all, deny write, deny read, deny none.
  static const DWORD kShare[] = {FILE_SHARE_READ | FILE_SHARE_WRITE, 0, FILE_SHARE_READ,
                                 FILE_SHARE_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE};
  const unsigned access = mode & 7, sharing = (mode >> 4) & 7;
  // Bit 7 (not inherited by child programs) means nothing here; bit 3 is reserved.
  if (access > 2 || sharing > 4 || (mode & 0x08) != 0) return 12;  // DOS: invalid access code
  return OpenMapped(path, kAccess[access], kShare[sharing], OPEN_EXISTING, handle);
}

IoStatus WinDos::Create(const Text& path, DosHandle* handle) {
  return OpenMapped(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    CREATE_ALWAYS, handle);
}

IoStatus WinDos::Close(DosHandle handle) {
  HANDLE h = HandleOf(handle);
  if (h == INVALID_HANDLE_VALUE) return dos_error::kInvalidHandle;
  handles_[handle - kFirstHandle] = INVALID_HANDLE_VALUE;
  return CloseHandle(h) ? 0 : DosStatus(GetLastError(), CallKind::kData);
}

IoStatus WinDos::ReadAt(DosHandle handle, int32_t position, uint8_t* buffer, uint16_t count,
                        uint16_t* moved) {
  clock_.ForgetReadings();  // a retried read comes between two waits
  *moved = 0;
  HANDLE h = HandleOf(handle);
  if (h == INVALID_HANDLE_VALUE) return dos_error::kInvalidHandle;
  if (position < 0) return 0;
  OVERLAPPED ov = At(static_cast<uint32_t>(position), ioEvent_);
  DWORD n = 0;
  const DWORD err = Finish(h, ov, ReadFile(h, buffer, count, nullptr, &ov), &n);
  if (err == ERROR_HANDLE_EOF) return 0;  // nothing there: a short read
  *moved = static_cast<uint16_t>(n);
  return DosStatus(err, CallKind::kData);
}

IoStatus WinDos::WriteAt(DosHandle handle, int32_t position, const uint8_t* buffer, uint16_t count,
                         uint16_t* moved) {
  clock_.ForgetReadings();
  *moved = 0;
  HANDLE h = HandleOf(handle);
  if (h == INVALID_HANDLE_VALUE) return dos_error::kInvalidHandle;
  if (position < 0) return 0;
  DWORD done = 0;
  while (done < count) {
    OVERLAPPED ov = At(static_cast<uint32_t>(position) + done, ioEvent_);
    DWORD n = 0;
    const DWORD err = Finish(h, ov, WriteFile(h, buffer + done, count - done, nullptr, &ov), &n);
    done += n;
    const IoStatus status = DosStatus(err, CallKind::kData);
    // A full disk, reported as DOS reports it: no error, fewer bytes moved.
    if (status == dos_error::kShortWrite || (status == 0 && n == 0)) break;
    if (status != 0) return status;
  }
  *moved = static_cast<uint16_t>(done);
  return 0;
}

IoStatus WinDos::FileSize(DosHandle handle, int32_t* size) {
  LARGE_INTEGER n;
  if (!GetFileSizeEx(HandleOf(handle), &n)) return DosStatus(GetLastError(), CallKind::kData);
  // No DOS file is this large; a size that does not fit must not wrap.
  if (n.QuadPart > INT32_MAX) return dos_error::kGeneralFailure;
  *size = static_cast<int32_t>(n.QuadPart);
  return 0;
}

IoStatus WinDos::LockRegion(uint8_t action, DosHandle handle, uint32_t offset, uint32_t length) {
  // Between two waits of a lock retry: the next clock read starts a new wait.
  clock_.ForgetReadings();
  if (action > 1) return dos_error::kInvalidFunction;
  if (length == 0) return 0;  // no bytes is nothing to lock
  HANDLE h = HandleOf(handle);
  if (h == INVALID_HANDLE_VALUE) return dos_error::kInvalidHandle;
  OVERLAPPED ov = At(offset, ioEvent_);
  const BOOL started =
      action == 0
          ? LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0, &ov)
          : UnlockFileEx(h, 0, length, 0, &ov);
  DWORD n = 0;
  return DosStatus(Finish(h, ov, started, &n), CallKind::kLock);
}

bool WinDos::WaitForRegion(DosHandle handle, uint32_t offset, uint32_t length, int16_t ticks,
                           IoStatus* status) {
  clock_.ForgetReadings();
  *status = 0;
  if (length == 0) return true;  // nothing to lock, as LockRegion
  HANDLE h = HandleOf(handle);
  if (h == INVALID_HANDLE_VALUE) return false;  // the next attempt reports it
  const DWORD ms = MillisecondsOf(clock_.NsUntilWaitEnds(ticks));
  // A break that came before is waiting for a sequence of writes to end; only a
  // new one ends the wait.
  const bool breakPending = break_requested != 0;
  HANDLE lockDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (lockDone == nullptr) return false;
  OVERLAPPED ov = At(offset, lockDone);
  DWORD n = 0;
  DWORD err = 0;
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, length, 0, &ov)) {
    err = GetOverlappedResult(h, &ov, &n, TRUE) ? 0 : GetLastError();
  } else if ((err = GetLastError()) == ERROR_IO_PENDING) {
    const HANDLE ends[] = {lockDone, break_event};
    WaitForMultipleObjects(breakPending ? 1 : 2, ends, FALSE, ms);
    // Given up at the deadline.  A wait that completed has set its event; one
    // still under way is cancelled and ends with the lock or without it (the
    // cancel is waited for); one that cannot be cancelled without having set its
    // event was never under way, where a system cannot wait for a lock.
    const bool completed = WaitForSingleObject(lockDone, 0) == WAIT_OBJECT_0;
    const bool cancelled = !completed && CancelIoEx(h, &ov) != 0;
    err = ERROR_LOCK_VIOLATION;
    if (completed || cancelled) err = GetOverlappedResult(h, &ov, &n, TRUE) ? 0 : GetLastError();
    // As a pause is followed by an attempt, one more, unless a new break came.
    if (err != 0 && (breakPending || break_requested == 0)) {
      err = LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, length, 0, &ov)
                ? 0
                : GetLastError();
    }
  } else {
    // Refused for another reason: the attempt failed, and the pause still lasts.
    WaitForSingleObject(breakPending ? lockDone : break_event, ms);
  }
  CloseHandle(lockDone);
  *status = err == 0 ? 0 : DosStatus(err, CallKind::kLock);
  if (err == ERROR_OPERATION_ABORTED || err == ERROR_IO_INCOMPLETE) {
    *status = dos_error::kLockViolation;
  }
  clock_.ForgetReadings();
  return true;
}

IoStatus WinDos::Commit(DosHandle handle) {
  HANDLE h = HandleOf(handle);
  if (h == INVALID_HANDLE_VALUE) return dos_error::kInvalidHandle;
  return FlushFileBuffers(h) ? 0 : DosStatus(GetLastError(), CallKind::kData);
}

IoStatus WinDos::Duplicate(DosHandle handle, DosHandle* duplicate) {
  // The duplicate shares the open file and so its locks: closing it keeps them.
  HANDLE h = HandleOf(handle);
  HANDLE d = INVALID_HANDLE_VALUE;
  if (h == INVALID_HANDLE_VALUE) return dos_error::kInvalidHandle;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &d, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return DosStatus(GetLastError(), CallKind::kData);
  }
  return Adopt(d, duplicate);
}

bool WinDos::FindFile(const Text& path, int32_t* size) {
  std::wstring name;
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (win::MapDosPath(path, &name) != 0 ||
      !GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
    return false;
  }
  // A DOS directory search cannot name a file of 2 GiB or more: such a file is
  // not found, rather than reported with a size cut to 32 bits.
  const DWORD notFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE;
  if ((data.dwFileAttributes & notFile) != 0 || data.nFileSizeHigh != 0 ||
      data.nFileSizeLow > INT32_MAX) {
    return false;
  }
  *size = static_cast<int32_t>(data.nFileSizeLow);
  return true;
}

VersionNumber WinDos::GetVersion() {
  return host::HostDosVersion();
}

DosDate WinDos::GetDate() {
  return clock_.GetDate();
}
void WinDos::SetDate(const DosDate& date) {
  clock_.SetDate(date);
}
DosTime WinDos::GetTime() {
  return clock_.GetTime();
}

uint8_t WinDos::GetCurrentDrive() {
  wchar_t cwd[MAX_PATH];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  if (n == 0 || n >= MAX_PATH) return 2;
  uint8_t drive = 2;  // C when no mapped drive holds the current directory
  size_t bestLength = 0;
  wchar_t name[] = L"QUILLBAR_DRIVE_X";
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    name[(sizeof name / sizeof name[0]) - 2] = letter;
    std::wstring root;
    size_t length = 0;
    if (!win::WideEnvironment(name, &root) || root.empty() ||
        !win::DriveHolds(root, cwd, &length)) {
      continue;
    }
    // Of two drives that both hold it, the one nearer to it.
    if (length > bestLength) {
      drive = static_cast<uint8_t>(letter - L'A');
      bestLength = length;
    }
  }
  return drive;
}

bool WinDos::GetEnvironment(const char* name, Text* value) {
  std::wstring wide;
  if (name == nullptr || !win::WideEnvironment(win::WideOf437(name).c_str(), &wide)) return false;
  const std::string bytes = win::BytesOf437(wide);
  value->Assign(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());  // cut to a text
  return true;
}

BiosClockReading WinDos::ReadBiosClock() {
  return clock_.ReadBiosClock();
}
uint32_t WinDos::ReadTickCounter() {
  return clock_.ReadTickCounter();
}

void WinDos::Interrupt(uint8_t number, Registers& regs) {
  host::AnswerInterrupt(clock_, number, regs);
}

IoStatus WinDos::ConsoleWrite(const uint8_t* bytes, size_t count) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    // A real console shows the BBS's characters as the DOS nodes' screens do.
    const std::wstring wide =
        win::WideOf437(std::string(reinterpret_cast<const char*>(bytes), count));
    DWORD written = 0;
    if (!WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
      return DosStatus(GetLastError(), CallKind::kData);
    }
    return written == wide.size() ? 0 : dos_error::kShortWrite;
  }
  while (count > 0) {  // redirected: the bytes as they are
    DWORD n = 0;
    if (!WriteFile(out, bytes, static_cast<DWORD>(count), &n, nullptr)) {
      // The reader is gone (a broken pipe), the disk is full or the output
      // broken: the caller ends the run.
      return DosStatus(GetLastError(), CallKind::kData);
    }
    if (n == 0) return dos_error::kShortWrite;
    bytes += n;
    count -= n;
  }
  return 0;
}

bool WinDos::BreakRequested() {
  return break_requested != 0;
}

void WinDos::RunBody(void (*body)()) {
  RunUnwinding(body);
}

void WinDos::EndRun() {
  UnwindRun();
}

}  // namespace qb
