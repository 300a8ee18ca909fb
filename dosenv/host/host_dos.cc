#include "dosenv/host/host_dos.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dosenv/host/host_interrupts.h"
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

// The kernel's own mask call: the C library's drops 32 and 33 from a set it is
// given, and so would let them go where a mask that holds them is put back.
// The kernel reads the first _NSIG / 8 bytes of each set.
static_assert(_NSIG / 8 == sizeof(uint64_t), "the kernel's signal set is 64 bits");
int SetSignalMask(int how, const sigset_t* set, sigset_t* old) {
  return static_cast<int>(syscall(SYS_rt_sigprocmask, how, set, old, _NSIG / 8));
}

// An alarm that did not come from a wait's own timer (another process sent it)
// while the wait's handler stood in for the run's: it acts once the run's own
// disposition is back.
volatile sig_atomic_t outside_alarm = 0;

void OnWaitTimer(int, siginfo_t* info, void*) {
  if (info->si_code != SI_TIMER) outside_alarm = 1;
}

// A timer that interrupts a waiting lock call with SIGALRM at the deadline, and
// every millisecond after it, so that an alarm that came just before the call
// began to wait is followed by one that ends it.  The alarm is let through for
// the wait even where the starter left it blocked, so that the wait still ends.
// The wait's handler is the alarm's only while the timer lives: afterwards the
// disposition and the mask are what they were, and an alarm another process sent
// meanwhile is raised again, so that it does what it would have done without the
// wait (ends the run, or nothing where it is ignored or blocked).
class WaitTimer {
 public:
  WaitTimer() = default;
  WaitTimer(const WaitTimer&) = delete;
  WaitTimer& operator=(const WaitTimer&) = delete;
  ~WaitTimer() {
    // The timer goes first: an alarm of its own, not blocked, is taken by the
    // wait's handler before the call that deletes it returns.
    if (armed_) timer_delete(id_);
    if (handled_) sigaction(SIGALRM, &before_, nullptr);
    if (unblocked_) SetSignalMask(SIG_SETMASK, &mask_, nullptr);
    if (handled_ && outside_alarm != 0) {
      outside_alarm = 0;
      raise(SIGALRM);
    }
  }

  bool Arm(const timespec& deadline) {
    outside_alarm = 0;
    // No SA_RESTART: the alarm must end the lock call.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnWaitTimer;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGALRM, &sa, &before_) != 0) return false;
    handled_ = true;
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    if (SetSignalMask(SIG_UNBLOCK, &alarm, &mask_) != 0) return false;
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

  // Another process's alarm came, and the run would act on it: the wait ends now.
  bool OutsideAlarmActs() const {
    if (outside_alarm == 0) return false;
    return before_.sa_handler != SIG_IGN && !sigismember(&mask_, SIGALRM);
  }

 private:
  timer_t id_{};
  bool armed_ = false;
  struct sigaction before_ {};  // the disposition the wait found
  bool handled_ = false;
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
  // A reader that went away must not end the run in the middle of a change, and
  // a write past the file-size limit (ulimit -f) is a write that stored fewer
  // bytes, a WRITE error like a full disk's, not the end of the process.
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
  sigaction(SIGXFSZ, &sa, nullptr);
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

namespace {

// File systems whose files another machine may change behind this one's pages.
bool OnNetworkFileSystem(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return true;
  const unsigned long type = static_cast<unsigned long>(fs.f_type);
  constexpr unsigned long kNetwork[] = {
      0x6969,      // NFS
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x517B,      // SMB
      0x65735546,  // FUSE
      0x564C,      // NCP
      0x00C36400,  // Ceph
      0x47504653,  // GPFS
      0x5346414F,  // AFS
      0x01021997,  // 9P
  };
  for (const unsigned long network : kNetwork) {
    if (type == network) return true;
  }
  return false;
}

}  // namespace

const uint8_t* HostDos::ViewForReading(DosHandle handle, int32_t size) {
  struct stat st;
  if (size <= 0 || fstat(handle, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < size) {
    return nullptr;
  }
  if (OnNetworkFileSystem(handle)) return nullptr;
  void* view = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, handle, 0);
  return view == MAP_FAILED ? nullptr : static_cast<const uint8_t*>(view);
}

void HostDos::ReleaseView(const uint8_t* view, int32_t size) {
  if (view != nullptr) munmap(const_cast<uint8_t*>(view), static_cast<size_t>(size));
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
    if (Reached(deadline) || timer.OutsideAlarmActs()) break;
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
  return host::HostDosVersion();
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
  host::AnswerInterrupt(clock_, number, regs);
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

// The first real-time signal of the kernel, below the C library's SIGRTMIN.
constexpr int kFirstRealTimeSignal = 32;

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGQUIT, SIGTRAP, SIGABRT, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGXCPU, SIGXFSZ,
                SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGSYS}) {
    sigaddset(&set, s);
  }
  // Every real-time signal, also the two (32 and 33) that the C library keeps for
  // its threads and will neither add to a set nor let a mask hold: this program
  // runs one thread, and neither cancels threads nor changes its ids while a change
  // is being written.  The kernel's set is one bit a signal, signal n at bit n - 1
  // of the first _NSIG bits.
  uint64_t kernelSet = 0;
  std::memcpy(&kernelSet, &set, sizeof kernelSet);
  for (int s = kFirstRealTimeSignal; s <= SIGRTMAX; ++s) kernelSet |= uint64_t{1} << (s - 1);
  std::memcpy(&set, &kernelSet, sizeof kernelSet);
  return set;
}

}  // namespace

void HostDos::HoldEndingSignals(bool hold) {
  if (hold && !holding_) {
    const sigset_t set = EndingSignals();
    holding_ = SetSignalMask(SIG_BLOCK, &set, &maskBeforeHold_) == 0;
  } else if (!hold && holding_) {
    holding_ = false;
    // A signal held meanwhile is delivered here, its default action included.
    SetSignalMask(SIG_SETMASK, &maskBeforeHold_, nullptr);
  }
}

void HostDos::RunBody(void (*body)()) {
  RunUnwinding(body);
}

void HostDos::EndRun() {
  UnwindRun();
}

}  // namespace qb
