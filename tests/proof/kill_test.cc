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

// The host, with a signal sent to the process itself right after its k-th write.
class SignalAtWrite : public FaultDos {
 public:
  SignalAtWrite(Dos& inner, int k, int signal) : FaultDos(inner), k_(k), signal_(signal) {}
  IoStatus WriteAt(DosHandle handle, int32_t position, const uint8_t* buffer, uint16_t count,
                   uint16_t* moved) override {
    const IoStatus status = FaultDos::WriteAt(handle, position, buffer, count, moved);
    if (++writes_ == k_) kill(getpid(), signal_);
    return status;
  }

 private:
  int k_;
  int signal_;
  int writes_ = 0;
};

// A signal that comes at a write of a deletion with two children, which moves the
// predecessor in three writes and then frees the record: one whose default action
// ends the process ends it only once the change is whole (the account is gone,
// and nothing else), as Ctrl-Break does; an ignored one changes nothing; a fault of
// the program itself is never held and ends it at once.  Real processes on real
// files.
TEST(Kill, SignalsThatEndTheRunWaitUntilTheChangeIsWhole) {
  enum Ends { kHeld, kBreak, kIgnored, kAtOnce };
  const struct {
    int signal;
    Ends ends;
  } cases[] = {
      {SIGQUIT, kHeld},  {SIGABRT, kHeld},    {SIGUSR1, kHeld},   {SIGUSR2, kHeld},
      {SIGALRM, kHeld},  {SIGXCPU, kHeld},    {SIGXFSZ, kHeld},   {SIGVTALRM, kHeld},
      {SIGPROF, kHeld},  {SIGIO, kHeld},      {SIGPWR, kHeld},    {SIGRTMIN + 2, kHeld},
      {SIGTERM, kBreak}, {SIGPIPE, kIgnored}, {SIGSEGV, kAtOnce},
  };
  const std::string command = "DELETE DAVE";
  const CleanRun clean = Clean(command, SweepFiles());
  ASSERT_FALSE(DeepPredecessor(SweepFiles().at("DATA\\USER.SL2"), 25, "DAVE").empty());
  for (const auto& c : cases) {
    for (int k : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << strsignal(c.signal) << " at write " << k);
      qb::testing::TempDir dir;
      ASSERT_NO_FATAL_FAILURE(WriteSweepBbs(dir));
      const pid_t pid = fork();
      if (pid == 0) {
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        signal(SIGSEGV, SIG_DFL);  // a sanitizer's report would take the fault's place
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        if (chdir(dir.path().c_str()) != 0) _exit(126);
        HostDos::InstallBreakHandlers();
        HostDos child;
        SignalAtWrite dos(child, k, c.signal);
        _exit(RunUtility(dos, Words(command)));
      }
      int status = 0;
      waitpid(pid, &status, 0);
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

}  // namespace
}  // namespace qb::proof
