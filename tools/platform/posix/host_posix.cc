// The toolkit's host on Linux: descriptors opened with O_CLOEXEC, links refused
// with O_NOFOLLOW, the header lock an open-file-description lock (the utility's
// own kind, so that the two refuse each other), stops as signals.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "dosenv/host/host_dos.h"
#include "store/record_file.h"
#include "tools/platform/host.h"

namespace qb::tool::platform {

namespace {

int Fd(intptr_t handle) {
  return static_cast<int>(handle);
}

// These bits are only the most the file can get, since open clears those set in the process's
// umask: with a umask of 022, 0666 ends as 0644, while 0600 stays as it is.
mode_t ModeFor(Audience audience) {
  switch (audience) {
    case Audience::kOwner:
      return 0600;
    case Audience::kReadable:
      return 0644;
    case Audience::kDefault:
      break;
  }
  return 0666;
}

void Describe(const struct stat& st, FileInfo* info) {
  info->regular = S_ISREG(st.st_mode);
  info->directory = S_ISDIR(st.st_mode);
  // True only for a result of lstat; stat and fstat describe the file itself, never a link to it.
  info->link = S_ISLNK(st.st_mode);
  info->size = st.st_size;
  info->device = st.st_dev;
  info->identity = st.st_ino;
  // The set-user-ID, set-group-ID and sticky bits are dropped here, so 04755 is kept as 0755 and
  // KeepFrom cannot pass them on to a copy.
  info->permissions = st.st_mode & 0777;
  info->accessedNs = st.st_atim.tv_sec * int64_t{1000000000} + st.st_atim.tv_nsec;
  info->modifiedNs = st.st_mtim.tv_sec * int64_t{1000000000} + st.st_mtim.tv_nsec;
}

// Undoes the sum in Describe: 1500000000 ns gives 1 second and 500000000 ns.
timespec TimeOf(int64_t ns) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ns / 1000000000);
  t.tv_nsec = static_cast<long>(ns % 1000000000);
  return t;
}

// All of count bytes at `at` through pread or pwrite, whatever a call moves.
template <typename Byte, typename Call>
bool TransferAll(Call call, int fd, Byte* bytes, size_t count, int64_t at) {
  while (count > 0) {
    ssize_t n = call(fd, bytes, count, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // Zero from pread is the end of the file, so a range reaching past it fails as a whole, though
    // the bytes before the end are already in the buffer.
    if (n <= 0) return false;
    bytes += n;
    // The offset must move with the pointer: if the first call moves 1000 of 4096 bytes, the next
    // asks for 3096 at the old offset plus 1000.
    at += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

HostFile::~HostFile() {
  if (open()) close(Fd(handle_));
}

HostFile::HostFile(HostFile&& other) noexcept : handle_(other.handle_) {
  // Without this both objects would close the same descriptor.
  other.handle_ = kNone;
}

HostFile& HostFile::operator=(HostFile&& other) noexcept {
  // The descriptor held before goes to the other object, whose destructor closes it; moving an
  // object onto itself changes nothing.
  std::swap(handle_, other.handle_);
  return *this;
}

HostFile HostFile::CreateNew(const std::string& path, Audience audience) {
  int fd;
  do {
    // O_EXCL makes the check for the name and the creation one step, failing with EEXIST when the
    // name is taken, even by a link that leads nowhere.
    fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, ModeFor(audience));
  } while (fd < 0 && errno == EINTR);
  // A failed open gives -1, which equals kNone, so open() answers false and the destructor closes
  // nothing.
  return HostFile(fd);
}

HostFile HostFile::OpenForReading(const std::string& path, bool refuseLink) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. O_NOFOLLOW concerns the last
  // name only; links among the directories before it are still followed.
  return HostFile(
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (refuseLink ? O_NOFOLLOW : 0)));
}

HostFile HostFile::OpenForWriting(const std::string& path) {
  return HostFile(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
}

bool HostFile::Write(const uint8_t* bytes, size_t count, bool stopWhenAsked) {
  while (count > 0) {
    ssize_t n = write(Fd(handle_), bytes, count);
    // EINTR means the call moved nothing, so trying again repeats no bytes. A stop shows up here
    // only under a StopHold made with restartCalls false; otherwise the system resumes the write
    // itself.
    if (n < 0 && errno == EINTR && !stopWhenAsked) continue;
    if (n < 0) return false;
    if (n == 0) {
      // A write of zero bytes sets no errno, so a reason is supplied, and the loop ends instead of
      // spinning.
      errno = ENOSPC;
      return false;
    }
    bytes += n;
    count -= static_cast<size_t>(n);
  }
  return true;
}

bool HostFile::ReadAt(uint8_t* bytes, size_t count, int64_t at) {
  // pread and pwrite leave the file position alone, so these calls do not disturb a sequence of
  // Write or ReadSome.
  return TransferAll(pread, Fd(handle_), bytes, count, at);
}

bool HostFile::WriteAt(const uint8_t* bytes, size_t count, int64_t at) {
  return TransferAll(pwrite, Fd(handle_), bytes, count, at);
}

int64_t HostFile::ReadSome(uint8_t* bytes, size_t count) {
  // Zero is the end of the file; an interrupted read is not retried but comes back as -1.
  return read(Fd(handle_), bytes, count);
}

bool HostFile::Truncate(int64_t size) {
  return ftruncate(Fd(handle_), static_cast<off_t>(size)) == 0;
}

bool HostFile::Sync() {
  return fsync(Fd(handle_)) == 0;
}

bool HostFile::SyncData() {
  return fdatasync(Fd(handle_)) == 0;
}

bool HostFile::Info(FileInfo* info) {
  struct stat st;
  if (fstat(Fd(handle_), &st) != 0) return false;
  Describe(st, info);
  return true;
}

bool HostFile::KeepFrom(const FileInfo& original, bool times) {
  if (fchmod(Fd(handle_), original.permissions) != 0) return false;
  if (!times) return true;
  // futimens takes the access time first, then the modification time. A later write would change
  // the latter again, so this belongs after the last one.
  const timespec both[2] = {TimeOf(original.accessedNs), TimeOf(original.modifiedNs)};
  return futimens(Fd(handle_), both) == 0;
}

bool HostFile::LockHeader(double waitSeconds) {
  struct flock region;
  // F_OFD_SETLK demands l_pid 0, and the zeroed l_start places the region at the file's first
  // byte.
  std::memset(&region, 0, sizeof region);
  region.l_type = F_WRLCK;
  region.l_whence = SEEK_SET;
  region.l_len = kFileHeaderSize;
  auto until =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, waitSeconds));
  while (fcntl(Fd(handle_), F_OFD_SETLK, &region) != 0) {
    if (errno == EINTR) continue;
    // Only a lock held by another is waited for. The deadline is checked after a try, so a wait of
    // 0 still tries once.
    if ((errno != EAGAIN && errno != EACCES) || std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return true;
}

bool HostFile::Close() {
  const int fd = Fd(handle_);
  // Forgotten before the close, because Linux frees the number even when close reports an error,
  // and a second close could hit a file opened since.
  handle_ = kNone;
  return close(fd) == 0;
}

bool Stat(const std::string& path, FileInfo* info, bool followLinks) {
  struct stat st;
  if ((followLinks ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0) return false;
  Describe(st, info);
  return true;
}

bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

bool MayWrite(const std::string& path) {
  // AT_EACCESS asks with the effective user, as an open would; plain access asks with the real
  // one.
  return faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

bool MakeDirectory(const std::string& path) {
  return mkdir(path.c_str(), 0777) == 0;
}

bool RemoveEmptyDirectory(const std::string& path) {
  return rmdir(path.c_str()) == 0;
}

bool RemoveFile(const std::string& path) {
  return unlink(path.c_str()) == 0;
}

bool SyncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  // close may overwrite errno, which must still tell why fsync failed.
  const int e = errno;
  close(fd);
  errno = e;
  return ok;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL comes from a file system without this flag, ENOSYS from a kernel without the call;
  // other errors, EEXIST among them, are final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system that cannot refuse the replacement in a rename: a hard link
  // never replaces a file that has the name already.
  if (link(from.c_str(), to.c_str()) != 0) return false;
  // Linking first and unlinking second means the file has a name at each moment, and for a short
  // while both.
  unlink(from.c_str());
  return true;
}

bool RenameReplace(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0;
}

std::string PathForDos(const std::string& path) {
  return path;
}

bool ListDirectory(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  while (const dirent* e = readdir(d)) names->push_back(e->d_name);
  closedir(d);
  return true;
}

std::string RealPath(const std::string& path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? real : "";
}

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

long ProcessId() {
  return getpid();
}

void SayNow(const char* text) {
  // write may be called in a signal handler, where stdio may not.
  ssize_t ignored = write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
}

// ---- Stops: SIGINT, SIGTERM and SIGHUP.

namespace {

constexpr int kHeld[3] = {SIGINT, SIGTERM, SIGHUP};
static_assert(SIGINT == kStopInterrupt && SIGTERM == kStopTerminate && SIGHUP == kStopHangup);

volatile sig_atomic_t caught_signal = 0;
volatile sig_atomic_t rewriting = 0;
volatile sig_atomic_t told = 0;

// Once, when the first signal meets the rewrite.
void TellHeld() {
  if (told || caught_signal == 0) return;
  told = 1;
  SayNow("quillbar-tool: ");
  SayNow(StopName(caught_signal));
  SayNow(" held: the file is being rewritten; it stops when the rewrite is done\n");
}

void OnSignal(int signal) {
  // Later signals do not replace the first, which decides the exit status.
  if (caught_signal == 0) caught_signal = signal;
  if (rewriting) TellHeld();
}

}  // namespace

struct StopHold::Saved {
  struct sigaction old[3];
};

StopHold::StopHold(bool restartCalls) : saved_(std::make_unique<Saved>()) {
  // Cleared before the handlers go in, so no new signal is lost. The destructor leaves the value
  // for Last(); since these variables are shared, a second hold would wipe what the first caught.
  caught_signal = 0;
  rewriting = 0;
  told = 0;
  for (int i = 0; i < 3; ++i) {
    sigaction(kHeld[i], nullptr, &saved_->old[i]);
    // A run under nohup, for example, keeps ignoring SIGHUP.
    if (saved_->old[i].sa_handler == SIG_IGN) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = restartCalls ? SA_RESTART : 0;
    sigaction(kHeld[i], &sa, nullptr);
  }
}

StopHold::~StopHold() {
  for (int i = 0; i < 3; ++i) sigaction(kHeld[i], &saved_->old[i], nullptr);
}

int StopHold::caught() const {
  return caught_signal;
}

int StopHold::Last() {
  return caught_signal;
}

void StopHold::SetRewriting(bool on) {
  // With the signals blocked, so that a signal that came before is told once.
  sigset_t held, before;
  sigemptyset(&held);
  for (int s : kHeld) sigaddset(&held, s);
  // A signal arriving from here on waits until the mask is restored; its handler then sees the new
  // state of rewriting, and told keeps the message to one.
  sigprocmask(SIG_BLOCK, &held, &before);
  rewriting = on ? 1 : 0;
  if (on) TellHeld();
  sigprocmask(SIG_SETMASK, &before, nullptr);
}

int EndAsStopped(int stop) {
  // With the default action back, raise ends the process; the return is reached only if the signal
  // is blocked, giving 130 for SIGINT.
  signal(stop, SIG_DFL);
  raise(stop);
  return 128 + stop;
}

const char* const kSambaConfiguration = "/etc/samba/smb.conf";

std::unique_ptr<Dos> MakeHostDos() {
  return std::make_unique<HostDos>();
}

}  // namespace qb::tool::platform
