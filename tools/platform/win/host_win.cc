// The toolkit's host on Windows: names turned from the BBS's code page 437 to
// UTF-16 as the utility turns them; a reparse point (a symbolic link, a junction)
// refused where Linux refuses a symbolic link; FlushFileBuffers for a sync;
// MoveFileExW with MOVEFILE_WRITE_THROUGH for a rename, without replacing where
// the rename must not replace; the header lock with LockFileEx on the same bytes
// as the utility's; a closing console, a logoff or a shutdown as SIGTERM.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "dosenv/win/win_dos.h"
#include "dosenv/win/win_text.h"
#include "store/record_file.h"
#include "tools/platform/host.h"

namespace qb::tool::platform {

namespace {

std::wstring Wide(const std::string& path) {
  return win::WideOf437(path);
}

// The C library's number for a Win32 error, so that the commands word it and
// tell it apart as they do on Linux.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_OPERATION_ABORTED:
      return EINTR;
    default:
      return EIO;
  }
}

// False, with errno the last Win32 error's.
bool Failed() {
  errno = ErrnoOf(GetLastError());
  return false;
}

bool Done(BOOL ok) {
  return ok ? true : Failed();
}

HANDLE Handle(intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

intptr_t Kept(HANDLE h) {
  if (h == INVALID_HANDLE_VALUE) {
    Failed();
    return -1;
  }
  return reinterpret_cast<intptr_t>(h);
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A FILETIME counts 100 ns steps from 1601; the toolkit's times count
// nanoseconds from 1970, as Linux's do (and fit 64 bits).
constexpr int64_t kNsPerTick = 100;
constexpr int64_t kTicksBefore1970 = 116444736000000000;

int64_t NsOf(FILETIME t) {
  const int64_t ticks = static_cast<int64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
  return (ticks - kTicksBefore1970) * kNsPerTick;
}

FILETIME FileTimeOf(int64_t ns) {
  const uint64_t ticks = static_cast<uint64_t>(ns / kNsPerTick + kTicksBefore1970);
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(ticks);
  t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return t;
}

void Describe(const BY_HANDLE_FILE_INFORMATION& i, FileInfo* info) {
  info->directory = (i.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info->link = (i.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  info->regular =
      !info->directory && !info->link && (i.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) == 0;
  info->size = static_cast<int64_t>(i.nFileSizeHigh) << 32 | i.nFileSizeLow;
  info->device = i.dwVolumeSerialNumber;
  info->identity = static_cast<uint64_t>(i.nFileIndexHigh) << 32 | i.nFileIndexLow;
  info->permissions = (i.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
  info->accessedNs = NsOf(i.ftLastAccessTime);
  info->modifiedNs = NsOf(i.ftLastWriteTime);
}

bool DescribeHandle(HANDLE h, FileInfo* info) {
  BY_HANDLE_FILE_INFORMATION i;
  if (!GetFileInformationByHandle(h, &i)) return Failed();
  Describe(i, info);
  return true;
}

// A name opened only to be looked at (no access to its bytes, any sharing), with
// or without following a reparse point; directories too.
HANDLE OpenToLookAt(const std::string& path, bool followLinks) {
  return CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT),
                     nullptr);
}

OVERLAPPED At(int64_t at) {
  OVERLAPPED ov{};
  ov.Offset = static_cast<DWORD>(at);
  ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(at) >> 32);
  return ov;
}

constexpr DWORD kMostAtOnce = 1 << 30;

// All of count bytes at `at` through ReadFile or WriteFile, whatever a call moves.
template <typename Byte, typename Call>
bool TransferAll(Call call, HANDLE h, Byte* bytes, size_t count, int64_t at) {
  while (count > 0) {
    OVERLAPPED ov = At(at);
    DWORD moved = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(count, kMostAtOnce));
    if (!call(h, bytes, want, &moved, &ov)) return Failed();
    if (moved == 0) return false;
    bytes += moved;
    at += moved;
    count -= moved;
  }
  return true;
}

}  // namespace

HostFile::~HostFile() {
  if (open()) CloseHandle(Handle(handle_));
}

HostFile::HostFile(HostFile&& other) noexcept : handle_(other.handle_) {
  other.handle_ = kNone;
}

HostFile& HostFile::operator=(HostFile&& other) noexcept {
  std::swap(handle_, other.handle_);
  return *this;
}

// Windows gives a new file the folder's permissions: there are no mode bits to
// narrow, and a backup is as private as the folder it lies in.
HostFile HostFile::CreateNew(const std::string& path, Audience) {
  return HostFile(
      Kept(CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                       CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)));
}

HostFile HostFile::OpenForReading(const std::string& path, bool refuseLink) {
  HostFile file(
      Kept(CreateFileW(Wide(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                       refuseLink ? FILE_FLAG_OPEN_REPARSE_POINT : 0, nullptr)));
  FileInfo info;
  if (refuseLink && file.open() && file.Info(&info) && info.link) {
    file.Close();
    errno = ELOOP;  // as Linux answers an open that may not follow a link
  }
  return file;
}

HostFile HostFile::OpenForWriting(const std::string& path) {
  return HostFile(
      Kept(CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)));
}

// The console's stops do not break a call on Windows: a write sequence looks at
// them between its steps.
bool HostFile::Write(const uint8_t* bytes, size_t count, bool) {
  while (count > 0) {
    DWORD moved = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(count, kMostAtOnce));
    if (!WriteFile(Handle(handle_), bytes, want, &moved, nullptr)) return Failed();
    if (moved == 0) {
      errno = ENOSPC;
      return false;
    }
    bytes += moved;
    count -= moved;
  }
  return true;
}

bool HostFile::ReadAt(uint8_t* bytes, size_t count, int64_t at) {
  return TransferAll(ReadFile, Handle(handle_), bytes, count, at);
}

bool HostFile::WriteAt(const uint8_t* bytes, size_t count, int64_t at) {
  return TransferAll(WriteFile, Handle(handle_), bytes, count, at);
}

int64_t HostFile::ReadSome(uint8_t* bytes, size_t count) {
  DWORD moved = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(count, kMostAtOnce));
  if (!ReadFile(Handle(handle_), bytes, want, &moved, nullptr)) {
    Failed();
    return -1;
  }
  return moved;
}

bool HostFile::Truncate(int64_t size) {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = size;
  return Done(SetFileInformationByHandle(Handle(handle_), FileEndOfFileInfo, &end, sizeof end));
}

bool HostFile::Sync() {
  return Done(FlushFileBuffers(Handle(handle_)));
}

bool HostFile::SyncData() {
  return Done(FlushFileBuffers(Handle(handle_)));
}

bool HostFile::Info(FileInfo* info) {
  return DescribeHandle(Handle(handle_), info);
}

// Only the times: a copy gets the permissions of the folder it lies in.
bool HostFile::KeepFrom(const FileInfo& original, bool times) {
  if (!times) return true;
  const FILETIME accessed = FileTimeOf(original.accessedNs);
  const FILETIME modified = FileTimeOf(original.modifiedNs);
  return Done(SetFileTime(Handle(handle_), nullptr, &accessed, &modified));
}

// The bytes the utility and the DOS nodes in the emulator lock, exclusively and
// refused at once when another holds them; tried again until the wait is over.
bool HostFile::LockHeader(double waitSeconds) {
  auto until =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, waitSeconds));
  for (;;) {
    OVERLAPPED ov{};
    if (LockFileEx(Handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                   kFileHeaderSize, 0, &ov)) {
      return true;
    }
    const DWORD e = GetLastError();
    if ((e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) ||
        std::chrono::steady_clock::now() >= until) {
      return Failed();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

bool HostFile::Close() {
  HANDLE h = Handle(handle_);
  handle_ = kNone;
  return Done(CloseHandle(h));
}

bool Stat(const std::string& path, FileInfo* info, bool followLinks) {
  HANDLE h = OpenToLookAt(path, followLinks);
  if (h == INVALID_HANDLE_VALUE) return Failed();
  const bool ok = DescribeHandle(h, info);
  CloseHandle(h);
  return ok;
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES || Failed();
}

bool MayWrite(const std::string& path) {
  HANDLE h =
      CreateFileW(Wide(path).c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Failed();
  CloseHandle(h);
  return true;
}

bool MakeDirectory(const std::string& path) {
  return Done(CreateDirectoryW(Wide(path).c_str(), nullptr));
}

bool RemoveEmptyDirectory(const std::string& path) {
  return Done(RemoveDirectoryW(Wide(path).c_str()));
}

bool RemoveFile(const std::string& path) {
  return Done(DeleteFileW(Wide(path).c_str()));
}

// Windows' file systems keep a folder's names themselves; the renames that give
// the names write through.
bool SyncDirectory(const std::string&) {
  return true;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  return Done(MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH));
}

bool RenameReplace(const std::string& from, const std::string& to) {
  return Done(MoveFileExW(Wide(from).c_str(), Wide(to).c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
}

std::string PathForDos(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path relative = std::filesystem::relative(path, ec);
  return ec || relative.empty() ? path : relative.string();
}

bool ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((Wide(dir) + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return Failed();
  do {
    names->push_back(win::BytesOf437(found.cFileName));
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return true;
}

std::string RealPath(const std::string& path) {
  HANDLE h = OpenToLookAt(path, true);
  if (h == INVALID_HANDLE_VALUE) return "";
  wchar_t buffer[MAX_PATH * 4];
  const DWORD n = GetFinalPathNameByHandleW(h, buffer, MAX_PATH * 4, FILE_NAME_NORMALIZED);
  CloseHandle(h);
  if (n == 0 || n >= MAX_PATH * 4) return "";
  std::wstring real(buffer, n);
  if (real.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    real = L"\\\\" + real.substr(8);
  } else if (real.rfind(L"\\\\?\\", 0) == 0) {
    real = real.substr(4);
  }
  return win::BytesOf437(real);
}

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_s(&local, &when);
  return local;
}

long ProcessId() {
  return static_cast<long>(GetCurrentProcessId());
}

void SayNow(const char* text) {
  DWORD ignored = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(std::strlen(text)), &ignored,
            nullptr);
}

// ---- Stops: Ctrl-C and Ctrl-Break as SIGINT; a closing console, a logoff and a
// shutdown as SIGTERM.

namespace {

volatile LONG caught_stop = 0;
volatile LONG rewriting = 0;
volatile LONG told = 0;

void TellHeld() {
  if (caught_stop == 0 || InterlockedExchange(&told, 1) != 0) return;
  SayNow("quillbar-tool: ");
  SayNow(StopName(caught_stop));
  SayNow(" held: the file is being rewritten; it stops when the rewrite is done\n");
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  const bool interrupt = event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
  InterlockedCompareExchange(&caught_stop, interrupt ? kStopInterrupt : kStopTerminate, 0);
  if (rewriting != 0) TellHeld();
  if (interrupt) return TRUE;
  // Windows ends the process when this returns: it never does, and the run ends
  // at its next safe point, as a SIGTERM ends it on Linux (Windows gives it a few
  // seconds before it ends the process itself).
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

struct StopHold::Saved {};

StopHold::StopHold(bool) : saved_(std::make_unique<Saved>()) {
  InterlockedExchange(&caught_stop, 0);
  InterlockedExchange(&rewriting, 0);
  InterlockedExchange(&told, 0);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

StopHold::~StopHold() {
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
}

int StopHold::caught() const {
  return static_cast<int>(caught_stop);
}

int StopHold::Last() {
  return static_cast<int>(caught_stop);
}

void StopHold::SetRewriting(bool on) {
  InterlockedExchange(&rewriting, on ? 1 : 0);
  if (on) TellHeld();
}

int EndAsStopped(int stop) {
  return 128 + stop;
}

const char* const kSambaConfiguration = "";

std::unique_ptr<Dos> MakeHostDos() {
  return std::make_unique<WinDos>();
}

}  // namespace qb::tool::platform
