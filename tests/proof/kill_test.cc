// Real crashes on the host: the utility is killed with SIGKILL at random moments,
// a few hundred times.  After each kill no lock is left on any file (the kernel
// drops a dead process's open-file-description locks, so the next command does
// not wait), and every file stays sound; records may leak, and are counted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "dosenv/fault/fault_dos.h"
#include "dosenv/host/host_dos.h"
#include "tests/proof/proof_support.h"
#include "tests/proof/sweep.h"
#include "tests/support/test_support.h"

namespace qb::proof {
namespace {

std::string HostPath(const std::string& home, std::string dosPath) {
  for (char& c : dosPath) {
    if (c == '\\') c = '/';
  }
  return home + "/" + dosPath;
}

// Starts the utility in `cwd` and kills it after `micros` (it may be done by then).
bool RunAndKill(const std::vector<std::string>& args, const std::string& cwd, int micros) {
  const std::string program = qb::testing::BinaryDir() + "/quillbar";
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  usleep(static_cast<useconds_t>(micros));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status);
}

// Whether any process holds a lock on the file's header bytes.
bool HeaderLocked(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 12;
  const bool locked = fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  close(fd);
  return locked;
}

// The sweep's BBS on the host, in dir.
void WriteSweepBbs(const qb::testing::TempDir& dir) {
  std::filesystem::create_directories(dir / "DATA");
  std::filesystem::create_directories(dir / "MSG");
  HostDos host;
  std::string error;
  ASSERT_TRUE(builder::WriteBbs(host, dir.path() + "/", SweepBbs(), &error)) << error;
}

TEST(Kill, RandomMomentsLeaveNoLockAndNoDamage) {
  qb::testing::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(WriteSweepBbs(dir));

  // Changes that undo each other, so that every kill finds work under way.
  const std::vector<std::string> commands = {
      "JOIN DAVE FULL",    "UNJOIN DAVE FULL",    "JOIN DAVE EMPTY",
      "UNJOIN DAVE EMPTY", "UNJOIN DAVE GENERAL", "JOIN DAVE GENERAL",
      "CATCHUP DAVE _ALL", "VALIDATE DAVE 3",     "VALIDATE DAVE 4",
  };
  std::mt19937 rng(42);
  int kills = 0, finished = 0;
  for (int i = 0; i < 400; ++i) {
    const std::string& command = commands[rng() % commands.size()];
    if (RunAndKill(Words(command), dir.path(), static_cast<int>(rng() % 1000))) {
      ++kills;
    } else {
      ++finished;
    }
    Files now;
    for (auto& [path, bytes] : SweepFiles()) {
      const std::string host_path = HostPath(dir.path(), path);
      EXPECT_FALSE(HeaderLocked(host_path)) << path << " after " << command;
      now[path] = qb::testing::ReadHostFile(host_path);
    }
    Verdict v = Judge(now, {});
    ASSERT_TRUE(v.Sound()) << "after " << i << " runs, the last " << command << Join(v.damage);
  }
  // The next commands run at once and as on an untouched BBS.
  for (const std::string& command : commands) {
    qb::testing::ProcessResult r = qb::testing::RunQuillbar(Words(command), dir.path());
    EXPECT_EQ(r.exitCode, 0) << command << r.out;
  }
  Files now;
  for (auto& [path, bytes] : SweepFiles())
    now[path] = qb::testing::ReadHostFile(HostPath(dir.path(), path));
  Verdict v = Judge(now, {});
  EXPECT_TRUE(v.Sound()) << Join(v.damage);
  RecordFigure("kills " + std::to_string(kills) + " finished " + std::to_string(finished) +
               " leaked " + std::to_string(v.leaked));
}

// The host, with a signal sent by another process (the test) right after the k-th
// write: the program tells the test on one pipe and goes on only once the test has
// sent the signal, on the other.  A signal that is not held has then ended it; one
// that is held is pending.
class SignalAtWrite : public FaultDos {
 public:
  SignalAtWrite(Dos& inner, int k, int toTest, int fromTest)
      : FaultDos(inner), k_(k), toTest_(toTest), fromTest_(fromTest) {}
  IoStatus WriteAt(DosHandle handle, int32_t position, const uint8_t* buffer, uint16_t count,
                   uint16_t* moved) override {
    const IoStatus status = FaultDos::WriteAt(handle, position, buffer, count, moved);
    if (++writes_ == k_) {
      char byte = 1;
      if (write(toTest_, &byte, 1) != 1) _exit(125);
      // A caught signal (Ctrl-Break's) cuts the wait short: wait on.
      ssize_t n;
      do {
        n = read(fromTest_, &byte, 1);
      } while (n < 0 && errno == EINTR);
    }
    return status;
  }

 private:
  int k_;
  int toTest_;
  int fromTest_;
  int writes_ = 0;
};

// Runs DELETE DAVE in a child process on the host, in dir, and sends it the signal
// from this process right after its k-th write; answers the wait status.
int DeleteWithSignalAtWrite(const qb::testing::TempDir& dir, int k, int sig) {
  int toTest[2], fromTest[2];
  if (pipe(toTest) != 0 || pipe(fromTest) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(toTest[0]);
    close(fromTest[1]);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    signal(SIGSEGV, SIG_DFL);  // a sanitizer's report would take the fault's place
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    HostDos::InstallBreakHandlers();
    HostDos child;
    SignalAtWrite dos(child, k, toTest[1], fromTest[0]);
    _exit(RunUtility(dos, Words("DELETE DAVE")));
  }
  close(toTest[1]);
  close(fromTest[0]);
  char byte = 0;
  if (read(toTest[0], &byte, 1) == 1) {
    kill(pid, sig);
    // Written while the child is alive, or into a pipe it has closed by dying:
    // the test must not die of that.
    const sighandler_t before = signal(SIGPIPE, SIG_IGN);
    if (write(fromTest[1], &byte, 1) != 1) byte = 0;
    signal(SIGPIPE, before);
  }
  close(toTest[0]);
  close(fromTest[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

// A signal that another process sends at a write of a deletion with two children,
// which moves the predecessor in three writes and then frees the record: one whose
// default action ends the process ends it only once the change is whole (the
// account is gone, and nothing else), as Ctrl-Break does; an ignored one changes
// nothing; a fault of the program itself is never held and ends it at once.  Real
// processes on real files.
TEST(Kill, SignalsThatEndTheRunWaitUntilTheChangeIsWhole) {
  enum Ends { kHeld, kBreak, kIgnored, kAtOnce };
  const struct {
    int signal;
    Ends ends;
  } cases[] = {
      {SIGQUIT, kHeld},  {SIGABRT, kHeld},    {SIGUSR1, kHeld},      {SIGUSR2, kHeld},
      {SIGALRM, kHeld},  {SIGXCPU, kHeld},    {SIGVTALRM, kHeld},    {SIGPROF, kHeld},
      {SIGIO, kHeld},    {SIGPWR, kHeld},     {SIGTRAP, kHeld},      {SIGSYS, kHeld},
      {32, kHeld},       {33, kHeld},         {SIGRTMIN + 2, kHeld}, {SIGRTMAX, kHeld},
      {SIGTERM, kBreak}, {SIGPIPE, kIgnored}, {SIGXFSZ, kIgnored},   {SIGSEGV, kAtOnce},
  };
  const CleanRun clean = Clean("DELETE DAVE", SweepFiles());
  ASSERT_FALSE(DeepPredecessor(SweepFiles().at("DATA\\USER.SL2"), 25, "DAVE").empty());
  for (const auto& c : cases) {
    for (int k : {1, 4}) {
      SCOPED_TRACE(::testing::Message()
                   << "signal " << c.signal << " (" << strsignal(c.signal) << ") at write " << k);
      qb::testing::TempDir dir;
      ASSERT_NO_FATAL_FAILURE(WriteSweepBbs(dir));
      const int status = DeleteWithSignalAtWrite(dir, k, c.signal);
      if (c.ends == kHeld || c.ends == kAtOnce) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
      } else {
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.ends == kBreak ? 255 : 0);
      }
      Files now;
      for (auto& [path, bytes] : SweepFiles()) {
        now[path] = qb::testing::ReadHostFile(HostPath(dir.path(), path));
        EXPECT_FALSE(HeaderLocked(HostPath(dir.path(), path))) << path;
      }
      // Cut at once, the deletion leaves the predecessor linked nowhere (write 1)
      // or the record unlinked and not freed (write 4).
      const Verdict v = Judge(now, {&clean.after});
      EXPECT_EQ(v.Sound() && v.leaked == 0, c.ends != kAtOnce) << Join(v.damage) << v.leaked;
    }
  }
}

// A growth past the file-size limit (ulimit -f): JOIN takes FULL's last free
// record and must add 16, which the limit refuses.  A write that stored fewer bytes
// than asked, as on a full disk: the WRITE error line and exit code 2, never the
// end of the process by SIGXFSZ, and every file as a stopped growth leaves it.
TEST(Kill, AWritePastTheFileSizeLimitIsAWriteError) {
  qb::testing::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(WriteSweepBbs(dir));
  const std::string full = HostPath(dir.path(), "MSG\\FULL.MBR");
  const rlim_t limit = std::filesystem::file_size(full);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    dup2(out[1], 1);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    const rlimit fileSize{limit, limit};
    setrlimit(RLIMIT_FSIZE, &fileSize);
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    HostDos::InstallBreakHandlers();
    HostDos host;
    _exit(RunUtility(host, Words("JOIN DAVE FULL")));
  }
  close(out[1]);
  std::string printed;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) printed.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_EQ(printed, "WRITE Error 101 on file MSG\\FULL.MBR\r\n");
  EXPECT_EQ(std::filesystem::file_size(full), limit);
  Files now;
  for (auto& [path, bytes] : SweepFiles()) {
    now[path] = qb::testing::ReadHostFile(HostPath(dir.path(), path));
    EXPECT_FALSE(HeaderLocked(HostPath(dir.path(), path))) << path;
  }
  const Verdict v = Judge(now, {});
  EXPECT_TRUE(v.Sound()) << Join(v.damage);
}

}  // namespace
}  // namespace qb::proof
