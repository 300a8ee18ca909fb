#include "dosenv/host/host_dos.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dosenv/host/host_path.h"
#include "dosenv/host/unwind.h"

namespace qb {

namespace {

volatile sig_atomic_t break_requested = 0;

void OnBreakSignal(int) {
  break_requested = 1;
}

// ---- Host errors as DOS numbers: the one place where errno becomes a status.

// What the failing call was doing: naming a file, moving its data, or locking.
// A refused lock is a lock violation; the same errno from a data step is not.
enum class CallKind { kPath, kData, kLock };

IoStatus DosStatus(int err, CallKind call) {
  using namespace dos_error;
  switch (err) {
    case 0:
      return 0;
    case ENOENT:
      return kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP:
      return kPathNotFound;
    case EAGAIN:  // from a data step only where another process locks the bytes
      return kLockViolation;
    case EACCES:
      return call == CallKind::kLock ? kLockViolation : kAccessDenied;
    case EPERM:
    case EROFS:
    case EISDIR:
    case ETXTBSY:
      return kAccessDenied;
    case EBADF:
      return kInvalidHandle;
    case EMFILE:
    case ENFILE:
      return kTooManyFiles;
    case EINVAL:
      // Open file description locks unknown to the kernel or the file system: the
      // region-lock service is missing, as without SHARE.
      if (call == CallKind::kLock) return kInvalidFunction;
      return call == CallKind::kPath ? kPathNotFound : kGeneralFailure;
    case ENOLCK:
      return call == CallKind::kLock ? kSharingBufferFull : kGeneralFailure;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      // Data that does not fit is a short write; a directory without room for a new
      // name refuses the create.
      return call == CallKind::kData ? kShortWrite : kAccessDenied;
    default:  // EIO and everything else: what DOS raises as a general failure
      return kGeneralFailure;
  }
}

// ---- Files.

int OpenRetrying(const char* path, int flags) {
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

IoStatus AdoptDescriptor(int fd, DosHandle* handle) {
  if (fd > 0xFFFF) {  // a DOS handle is 16 bits
    close(fd);
    return dos_error::kTooManyFiles;
  }
  *handle = static_cast<DosHandle>(fd);
  return 0;
}

// Opens the file a DOS path names: the exact host path first, one system call;
// only when a name on the way is not found, the case-blind lookup and a second
// open of what it found.  `createFlags` are added to that second open only.
IoStatus OpenDosPath(const Text& dosPath, int flags, int createFlags, host::LastComponent last,
                     int* fd) {
  std::string hostPath;
  if (int err = host::MapDosPath(dosPath, &hostPath)) return DosStatus(err, CallKind::kPath);
  *fd = OpenRetrying(hostPath.c_str(), flags);
  if (*fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    std::string found;
    if (int err = host::ResolveCaseBlind(hostPath, last, &found)) {
      return DosStatus(err, CallKind::kPath);
    }
    *fd = OpenRetrying(found.c_str(), flags | createFlags);
  }
  return *fd < 0 ? DosStatus(errno, CallKind::kPath) : 0;
}

// One positioned read or write: one system call; another only after a partial
// transfer (an interrupted one, or the end of the file, which the next call
// confirms with 0).  A count of 0 still makes the call, so that a bad handle is
// reported.  A negative position moves nothing.
template <typename Byte, typename Call>
IoStatus TransferAt(Call call, DosHandle handle, int32_t position, Byte* buffer, uint16_t count,
                    uint16_t* moved) {
  *moved = 0;
  if (position < 0) return 0;
  size_t done = 0;
  do {
    ssize_t n = call(handle, buffer + done, count - done, static_cast<off_t>(position) + done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      IoStatus status = DosStatus(errno, CallKind::kData);
      if (status != dos_error::kShortWrite) return status;
      break;  // a full disk, reported as DOS reports it: no error, fewer bytes moved
    }
  } while (done < count);
  *moved = static_cast<uint16_t>(done);
  return 0;
}

// ---- Region locks: open-file-description write locks on exactly the bytes named.

struct flock Region(short type, uint32_t offset, uint32_t length) {
  struct flock region;
  std::memset(&region, 0, sizeof region);
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_start = static_cast<off_t>(offset);
  region.l_len = static_cast<off_t>(length);
  region.l_pid = 0;  // required for open file description locks
  return region;
}

IoStatus LockFailure(DosHandle handle, int err) {
  // A handle open without write access cannot take a write lock; the handle
  // itself is good, so this is a refusal, not a bad handle.
  if (err == EBADF && fcntl(handle, F_GETFD) != -1) return dos_error::kAccessDenied;
  return DosStatus(err, CallKind::kLock);
}

timespec MonotonicAfter(int64_t ns) {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  const int64_t sum = t.tv_nsec + ns % host::kNsPerSecond;
  t.tv_sec += static_cast<time_t>(ns / host::kNsPerSecond + sum / host::kNsPerSecond);
  t.tv_nsec = static_cast<long>(sum % host::kNsPerSecond);
  return t;
}

bool Reached(const timespec& deadline) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec != deadline.tv_sec ? now.tv_sec > deadline.tv_sec
                                       : now.tv_nsec >= deadline.tv_nsec;
}

// Sleeps until the deadline; a new break request ends the sleep (one that was
// already pending does not).
void SleepUntil(const timespec& deadline, bool breakPending) {
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    if (!breakPending && break_requested) return;
  }
}

void OnWaitTimer(int) {}

// A timer that interrupts a waiting lock call with SIGALRM at the deadline, and
// every millisecond after it, so that an alarm that came just before the call
// began to wait is followed by one that ends it.  The alarm is let through for
// the wait even where the starter left it blocked, so that the wait still ends.
class WaitTimer {
 public:
  WaitTimer() = default;
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;
  ~WaitTimer() {
    if (armed_) timer_delete(id_);
    if (unblocked_) sigprocmask(SIG_SETMASK, &mask_, nullptr);
  }

  bool Arm(const timespec& deadline) {
    static bool handled = false;
    if (!handled) {
      // No SA_RESTART: the alarm must end the lock call.  The handler stays, so
      // that an alarm still on its way after the timer is gone ends nothing.
      struct sigaction sa;
      std::memset(&sa, 0, sizeof sa);
      sa.sa_handler = OnWaitTimer;
      sigemptyset(&sa.sa_mask);
      if (sigaction(SIGALRM, &sa, nullptr) != 0) return false;
      handled = true;
    }
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    if (sigprocmask(SIG_UNBLOCK, &alarm, &mask_) != 0) return false;
    unblocked_ = true;
    sigevent event;
    std::memset(&event, 0, sizeof event);
    // To this thread alone: a process-wide alarm may be taken by another thread
    // (a sanitizer's runtime starts some), which would leave the lock call waiting.
    event.sigev_notify = SIGEV_THREAD_ID;
    event._sigev_un._tid = gettid();
    event.sigev_signo = SIGALRM;
    if (timer_create(CLOCK_MONOTONIC, &event, &id_) != 0) return false;
    armed_ = true;
    itimerspec when;
    std::memset(&when, 0, sizeof when);
    when.it_value = deadline;
    when.it_interval.tv_nsec = 1000000;
    return timer_settime(id_, TIMER_ABSTIME, &when, nullptr) == 0;
  }

 private:
  timer_t id_{};
  bool armed_ = false;
  sigset_t mask_{};  // as the wait found it
  bool unblocked_ = false;
};

// ---- Clocks.

host::LocalClockReading ReadLocalClock() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm local;
  localtime_r(&now.tv_sec, &local);
  host::LocalClockReading r;
  r.day = host::DayNumber(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  // A leap second counts as the last moment of the day.
  const int seconds =
      local.tm_hour * 3600 + local.tm_min * 60 + (local.tm_sec > 59 ? 59 : local.tm_sec);
  r.nsOfDay = static_cast<int64_t>(seconds) * host::kNsPerSecond + now.tv_nsec;
  return r;
}

bool SleepUnlessBreak(int64_t ns) {
  if (break_requested) return false;
  timespec want{static_cast<time_t>(ns / host::kNsPerSecond),
                static_cast<long>(ns % host::kNsPerSecond)};
  timespec left;
  while (nanosleep(&want, &left) != 0) {
    if (errno != EINTR || break_requested) break;
    want = left;
  }
  return !break_requested;
}

constexpr host::ClockSource kRealClock{ReadLocalClock, SleepUnlessBreak};

// The break signals; one that was ignored when the program started (a job started
// in the background, or under nohup) stays ignored, as the starter asked.
void CatchUnlessIgnored(int signal) {
  struct sigaction old;
  if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnBreakSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a sleep must end when a break comes
  sigaction(signal, &sa, nullptr);
}

}  // namespace

HostDos::HostDos() : clock_(kRealClock) {}
HostDos::~HostDos() = default;

void HostDos::InstallBreakHandlers() {
  CatchUnlessIgnored(SIGINT);
  CatchUnlessIgnored(SIGTERM);
  CatchUnlessIgnored(SIGHUP);
  // A reader that went away must not end the run in the middle of a change.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

IoStatus HostDos::Open(const Text& path, uint8_t mode, DosHandle* handle) {
  // The sharing bits cannot be enforced on Linux; other nodes' access is governed
  // by the region locks alone.
  int flags;
  switch (mode & 7) {
    case 0:
      flags = O_RDONLY;
      break;
    case 1:
      flags = O_WRONLY;
      break;
    case 2:
      flags = O_RDWR;
      break;
    default:
      return 12;  // DOS: invalid access code
  }
  int fd;
  IoStatus status = OpenDosPath(path, flags | O_CLOEXEC, 0, host::LastComponent::kMustExist, &fd);
  if (status != 0) return status;
  if (flags == O_RDONLY) {  // a directory opens for reading on Linux, never on DOS
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      close(fd);
      return dos_error::kAccessDenied;
    }
  }
  return AdoptDescriptor(fd, handle);
}

IoStatus HostDos::Create(const Text& path, DosHandle* handle) {
  // A file that exists under the name in another case is the same DOS file and is
  // truncated; only a name that matches nothing is created, as given.
  int fd;
  IoStatus status =
      OpenDosPath(path, O_RDWR | O_TRUNC | O_CLOEXEC, O_CREAT, host::LastComponent::kMayBeNew, &fd);
  return status != 0 ? status : AdoptDescriptor(fd, handle);
}

IoStatus HostDos::Close(DosHandle handle) {
  // Linux has closed the descriptor even when close is interrupted: never retry.
  if (close(handle) != 0 && errno != EINTR) return DosStatus(errno, CallKind::kData);
  return 0;
}

IoStatus HostDos::ReadAt(DosHandle handle, int32_t position, uint8_t* buffer, uint16_t count,
                         uint16_t* moved) {
  clock_.ForgetReadings();  // a retried read comes between two waits
  return TransferAt(pread, handle, position, buffer, count, moved);
}

IoStatus HostDos::WriteAt(DosHandle handle, int32_t position, const uint8_t* buffer, uint16_t count,
                          uint16_t* moved) {
  // A count of 0 writes nothing (DOS would cut the file at the position; nothing
  // here asks for that).
  clock_.ForgetReadings();
  return TransferAt(pwrite, handle, position, buffer, count, moved);
}

IoStatus HostDos::FileSize(DosHandle handle, int32_t* size) {
  struct stat st;
  if (fstat(handle, &st) != 0) return DosStatus(errno, CallKind::kData);
  // No DOS file is this large; a size that does not fit must not wrap.
  if (st.st_size > INT32_MAX) return dos_error::kGeneralFailure;
  *size = static_cast<int32_t>(st.st_size);
  return 0;
}

IoStatus HostDos::LockRegion(uint8_t action, DosHandle handle, uint32_t offset, uint32_t length) {
  // Between two waits of a lock retry: the next clock read starts a new wait.
  clock_.ForgetReadings();
  if (action > 1) return dos_error::kInvalidFunction;
  // Length 0 would mean "to the end of the file" to the kernel; no bytes is
  // nothing to lock.
  if (length == 0) return 0;
  struct flock region = Region(action == 0 ? F_WRLCK : F_UNLCK, offset, length);
  while (fcntl(handle, F_OFD_SETLK, &region) != 0) {
    if (errno != EINTR) return LockFailure(handle, errno);
  }
  return 0;
}

bool HostDos::WaitForRegion(DosHandle handle, uint32_t offset, uint32_t length, int16_t ticks,
                            IoStatus* status) {
  if (sleepingPause_) return false;
  clock_.ForgetReadings();
  *status = 0;
  if (length == 0) return true;  // nothing to lock, as LockRegion
  // The kernel's own wait: it hands the bytes over the moment the other node lets
  // go, and costs no processor time until then.  It ends where the pause would.
  const timespec deadline = MonotonicAfter(clock_.NsUntilWaitEnds(ticks));
  WaitTimer timer;
  if (!timer.Arm(deadline)) return false;  // nothing could end the wait: pause instead
  // A break that came before is waiting for a sequence of writes to end; only a
  // new one ends the wait.
  const bool breakPending = break_requested != 0;
  struct flock region = Region(F_WRLCK, offset, length);
  *status = dos_error::kLockViolation;
  while (breakPending || break_requested == 0) {
    if (fcntl(handle, F_OFD_SETLKW, &region) == 0) {
      *status = 0;
      break;
    }
    if (errno != EINTR) {
      // Refused for another reason: the attempt failed, and the pause still lasts.
      *status = LockFailure(handle, errno);
      SleepUntil(deadline, breakPending);
      break;
    }
    if (Reached(deadline)) break;
  }
  clock_.ForgetReadings();
  return true;
}

IoStatus HostDos::Commit(DosHandle handle) {
  // fdatasync also writes the size of a file that grew, so records appended
  // before the commit survive a crash after it.
  int rc;
  do {
    rc = fdatasync(handle);
  } while (rc != 0 && errno == EINTR);
  return rc != 0 ? DosStatus(errno, CallKind::kData) : 0;
}

IoStatus HostDos::Duplicate(DosHandle handle, DosHandle* duplicate) {
  // The duplicate shares the open file description and so its region locks:
  // closing the duplicate keeps them.
  int fd = fcntl(handle, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return DosStatus(errno, CallKind::kData);
  return AdoptDescriptor(fd, duplicate);
}

bool HostDos::FindFile(const Text& path, int32_t* size) {
  std::string hostPath;
  if (host::MapDosPath(path, &hostPath) != 0) return false;
  struct stat st;
  if (stat(hostPath.c_str(), &st) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return false;
    std::string found;
    if (host::ResolveCaseBlind(hostPath, host::LastComponent::kMustExist, &found) != 0 ||
        stat(found.c_str(), &st) != 0) {
      return false;
    }
  }
  // A DOS directory search cannot name a file of 2 GiB or more: such a file is
  // not found, rather than reported with a size cut to 32 bits.
  if (!S_ISREG(st.st_mode) || st.st_size > INT32_MAX) return false;
  *size = static_cast<int32_t>(st.st_size);
  return true;
}

VersionNumber HostDos::GetVersion() {
  // 5.00: region locks and commit are there (3.30 or later), and it is not OS/2.
  VersionNumber v;
  v.major = 5;
  v.minor = 0;
  return v;
}

DosDate HostDos::GetDate() {
  return clock_.GetDate();
}
void HostDos::SetDate(const DosDate& date) {
  clock_.SetDate(date);
}
DosTime HostDos::GetTime() {
  return clock_.GetTime();
}

uint8_t HostDos::GetCurrentDrive() {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return 2;
  uint8_t drive = 2;  // C when no mapped drive holds the current directory
  size_t bestLength = 0;
  bool found = false;
  char name[] = "QUILLBAR_DRIVE_X";
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    name[sizeof name - 2] = letter;
    const char* root = std::getenv(name);
    char real[PATH_MAX];
    if (root == nullptr || *root == '\0' || realpath(root, real) == nullptr) continue;
    const size_t n = std::strlen(real);
    const bool holds = std::strcmp(real, "/") == 0 ||
                       (std::strncmp(cwd, real, n) == 0 && (cwd[n] == '\0' || cwd[n] == '/'));
    // Of two drives that both hold it, the one nearer to it.
    if (holds && (!found || n > bestLength)) {
      drive = static_cast<uint8_t>(letter - 'A');
      bestLength = n;
      found = true;
    }
  }
  return drive;
}

bool HostDos::GetEnvironment(const char* name, Text* value) {
  const char* v = name != nullptr ? std::getenv(name) : nullptr;
  if (v == nullptr) return false;
  value->Assign(v);  // cut to what a text holds
  return true;
}

BiosClockReading HostDos::ReadBiosClock() {
  return clock_.ReadBiosClock();
}
uint32_t HostDos::ReadTickCounter() {
  return clock_.ReadTickCounter();
}

void HostDos::Interrupt(uint8_t number, Registers& regs) {
  switch (number) {
    case 0x21:
      Dos21(regs);
      break;
    case 0x15:  // give up the time slice
      if (regs.ax == 0x1000) clock_.SleepToNextTick();
      break;
    case 0x28:  // DOS idle
      clock_.SleepToNextTick();
      break;
    case 0x2F:
      if (regs.ax == 0x1600) {
        regs.set_al(0x00);  // no enhanced-mode Windows
      } else if (regs.ax == 0x1680) {
        regs.set_al(0x80);  // no virtual machine release: the caller idles with INT 28h
      }
      // 4680h: AX stays as it was, not 0000h, so no real/standard-mode Windows.
      break;
    default:  // INT 7Eh and the rest: no resident console device, nothing answers
      break;
  }
}

void HostDos::Dos21(Registers& regs) {
  switch (regs.ah()) {
    case 0x2B: {  // set date; the DESQview test's date is not one, so AL = FFh
      DosDate date;
      date.year = regs.cx;
      date.month = static_cast<uint8_t>(regs.dx >> 8);
      date.day = regs.dl();
      regs.set_al(clock_.SetDate(date) ? 0x00 : 0xFF);
      break;
    }
    case 0x30: {
      const VersionNumber v = GetVersion();
      regs.ax = static_cast<uint16_t>(v.minor << 8 | v.major);
      break;
    }
    case 0x35:  // get interrupt vector: nothing is installed on the host
      regs.es = 0;
      regs.bx = 0;
      break;
    case 0xE4:  // DoubleDOS status: not present
      regs.set_al(0x00);
      break;
    default:
      break;
  }
}

IoStatus HostDos::ConsoleWrite(const uint8_t* bytes, size_t count) {
  while (count > 0) {
    ssize_t n = write(STDOUT_FILENO, bytes, count);
    if (n > 0) {
      bytes += n;
      count -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd out{STDOUT_FILENO, POLLOUT, 0};
      poll(&out, 1, -1);
    } else if (n == 0) {
      return dos_error::kShortWrite;
    } else if (errno != EINTR) {
      // The reader is gone (EPIPE, SIGPIPE being ignored), the disk is full or the
      // output broken: the caller ends the run.
      return DosStatus(errno, CallKind::kData);
    }
  }
  return 0;
}

bool HostDos::BreakRequested() {
  return break_requested != 0;
}

namespace {

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGQUIT, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGXFSZ, SIGVTALRM,
                SIGPROF, SIGIO, SIGPWR, SIGSTKFLT}) {
    sigaddset(&set, s);
  }
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
  return set;
}

}  // namespace

void HostDos::HoldEndingSignals(bool hold) {
  if (hold && !holding_) {
    const sigset_t set = EndingSignals();
    holding_ = sigprocmask(SIG_BLOCK, &set, &maskBeforeHold_) == 0;
  } else if (!hold && holding_) {
    holding_ = false;
    // A signal held meanwhile is delivered here, its default action included.
    sigprocmask(SIG_SETMASK, &maskBeforeHold_, nullptr);
  }
}

void HostDos::RunBody(void (*body)()) {
  RunUnwinding(body);
}

void HostDos::EndRun() {
  UnwindRun();
}

}  // namespace qb
