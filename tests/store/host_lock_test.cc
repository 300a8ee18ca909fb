// The store on the Linux host: real files, and a real second process standing in
// for another node (classic fcntl locks never conflict inside one process); and
// the utility itself as a real process waiting for a header lock that this test
// holds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "dosenv/host/host_dos.h"
#include "dosenv/runtime.h"
#include "dosenv/timed_waits.h"
#include "store/free_list.h"
#include "store/record_file.h"
#include "store/tree_index.h"
#include "tests/store/store_fixture.h"
#include "tests/support/test_support.h"

namespace qb::testing {
namespace {

std::function<void()> host_body;

int RunOnHost(const std::function<void()>& body, HostDos* through = nullptr) {
  static HostDos host;
  host_body = body;
  return RunProgram(through != nullptr ? *through : host, [] {
    InitTimedWaits();
    TimingMethod = 2;
    InitRecordFiles();
    Multinode = true;
    FileMode = kOpenReadWriteDenyNone;
    TestFile = ClosedRecordFile;
    host_body();
  });
}

// Bytes 0 to 11, the header lock's range.
struct flock HeaderRange(short type) {
  struct flock region = {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_start = 0;
  region.l_len = 12;
  return region;
}

// What another process sees of bytes 0 to 11: F_UNLCK when it could lock them.
short HeaderLockSeenFromOutside(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    short type = -1;
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock probe = HeaderRange(F_WRLCK);
    if (fd >= 0 && fcntl(fd, F_OFD_GETLK, &probe) == 0) type = probe.l_type;
    ssize_t written = write(fds[1], &type, sizeof type);
    _exit(written == sizeof type ? 0 : 1);
  }
  close(fds[1]);
  short type = -1;
  if (read(fds[0], &type, sizeof type) != sizeof type) type = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return type;
}

// A second process that takes the header lock (an OFD lock, as a node on a DOS
// emulator would) and keeps it for `hold`, then lets go and ends.
pid_t ForeignNodeHoldingTheHeader(const std::string& path, std::chrono::milliseconds hold) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock = HeaderRange(F_WRLCK);
    char ok = fd >= 0 && fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 'L' : 'E';
    if (write(fds[1], &ok, 1) != 1) _exit(1);
    usleep(static_cast<useconds_t>(hold.count() * 1000));
    _exit(0);
  }
  close(fds[1]);
  char ok = 0;
  if (read(fds[0], &ok, 1) != 1 || ok != 'L') ADD_FAILURE() << "the foreign node got no lock";
  close(fds[0]);
  return pid;
}

void Reap(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
}

// The host reads of more than one record: a scan's pieces.
class PieceCountingHost : public HostDos {
 public:
  IoStatus ReadAt(DosHandle handle, int32_t position, uint8_t* buffer, uint16_t count,
                  uint16_t* moved) override {
    if (count > kKeyedRecordSize) ++pieces;
    return HostDos::ReadAt(handle, position, buffer, count, moved);
  }
  int pieces = 0;
};

// Under the header lock the proof that nothing else links the record a deletion
// frees sees the records through a mapping of the file: it reads no piece.
TEST(HostStore, TheProofSeesTheRecordsThroughAMapping) {
  TempDir dir;
  const std::string path = dir / "TREE.SL2";
  const std::vector<uint8_t> file = KeyedFileWith("JEOBGLTACDFHIKMNPQRS");
  WriteHostFile(path, file);
  PieceCountingHost host;
  RecordNumber freed = 0;
  const int code = RunOnHost(
      [&] {
        if (!OpenTestFile(path.c_str())) return;
        uint8_t key[kKeyedRecordSize] = {};
        key[kKeyOffset] = 'L';
        freed = TreeDeleteAndFree(TestFile, key, LetterComparator);
        CloseRecordFile(TestFile);
      },
      &host);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(freed, RecordOf(file, 'L'));
  EXPECT_EQ(host.pieces, 0);
  EXPECT_EQ(RecordOf(ReadHostFile(path), 'L'), 0);
}

TEST(HostStore, WaitsForAForeignHeaderLockThatLetsGo) {
  TempDir dir;
  const std::string path = dir / "USER.SL2";
  WriteHostFile(path, RecordFileBytes(32, 24, 0, 2));
  pid_t node = ForeignNodeHoldingTheHeader(path, std::chrono::milliseconds(1200));
  bool locked = false;
  auto started = std::chrono::steady_clock::now();
  int code = RunOnHost([&] {
    if (!OpenTestFile(path.c_str())) return;  // waits at the open's own header read
    locked = LockHeader(TestFile);
    UnlockHeader(TestFile);
    CloseRecordFile(TestFile);
  });
  double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  Reap(node);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(locked);
  EXPECT_GT(waited, 0.7) << "it waited for the other node";
  EXPECT_LT(waited, 10.0) << "and took the lock soon after it was let go";
  EXPECT_EQ(HeaderLockSeenFromOutside(path), F_UNLCK);
}

// The second handle that the size resynchronisation opens and closes must not
// drop the header lock of the first, and records that another process appended go
// before the ones this node adds.
TEST(HostStore, SecondHandleKeepsTheHeaderLock) {
  TempDir dir;
  const std::string path = dir / "USER.SL2";
  WriteHostFile(path, RecordFileBytes(32, 24, 0, 2));
  short duringLock = -1, afterUnlock = -1;
  RecordNumber allocated = 0;
  int code = RunOnHost([&] {
    if (!OpenTestFile(path.c_str())) return;
    LockHeader(TestFile);
    // Another process appends two records behind this node's back.
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      std::vector<uint8_t> two(64, 0xCC);
      _exit(fd >= 0 && write(fd, two.data(), two.size()) == 64 ? 0 : 1);
    }
    Reap(pid);
    ResyncFileSize(TestFile.dosFile);
    allocated = AllocateRecord(TestFile);  // grows the file: another resync inside
    duringLock = HeaderLockSeenFromOutside(path);
    UnlockHeader(TestFile);
    afterUnlock = HeaderLockSeenFromOutside(path);
    CloseRecordFile(TestFile);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(duringLock, F_WRLCK);
  EXPECT_EQ(afterUnlock, F_UNLCK);
  EXPECT_EQ(allocated, 5);
  std::vector<uint8_t> b = ReadHostFile(path);
  ASSERT_EQ(b.size(), 24u + 20 * 32);
  EXPECT_EQ(b[24 + 2 * 32], 0xCC) << "the other process's records stay";
  EXPECT_EQ(b[24 + 3 * 32], 0xCC);
  EXPECT_EQ(GetI32At(b, 8), 6);
}

// ---- The utility waiting for a header lock held by another node.

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Another node holding the header lock of a file: this process, through its own
// open file description (an OFD lock, as a node on a DOS emulator takes one), or
// with a classic process-owned fcntl lock, as other programs take.
class HeldHeader {
 public:
  HeldHeader(const std::string& path, bool classic)
      : fd_(open(path.c_str(), O_RDWR | O_CLOEXEC)), classic_(classic) {
    struct flock lock = HeaderRange(F_WRLCK);
    held_ = fd_ >= 0 && fcntl(fd_, classic ? F_SETLK : F_OFD_SETLK, &lock) == 0;
  }
  ~HeldHeader() {
    Release();
    if (fd_ >= 0) close(fd_);
  }
  bool held() const { return held_; }
  void Release() {
    struct flock unlock = HeaderRange(F_UNLCK);
    if (held_) fcntl(fd_, classic_ ? F_SETLK : F_OFD_SETLK, &unlock);
    held_ = false;
  }

 private:
  int fd_;
  bool classic_;
  bool held_ = false;
};

// Whether a process waits in the kernel for bytes 0 to 11 of the file: the
// kernel's lock table lists a blocked request with "->".
bool SomeoneWaitsForTheHeader(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    if (line.find("->") == std::string::npos) continue;
    std::istringstream words(line);
    std::string word, device;
    while (words >> word) {
      if (std::count(word.begin(), word.end(), ':') == 2) device = word;
    }
    const std::string inode = device.substr(device.rfind(':') + 1);
    if (!inode.empty() && inode == std::to_string(st.st_ino) &&
        line.find(" 0 11") != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool AwaitWaiter(const std::string& path) {
  const Clock::time_point started = Clock::now();
  while (!SomeoneWaitsForTheHeader(path)) {
    if (MsSince(started) > 10000) return false;
    usleep(1000);
  }
  return true;
}

class HostLockWait : public ::testing::Test {
 protected:
  void SetUp() override { CopyTree(SampleBbsDir(), bbs_); }
  StartedProcess Start(const std::vector<std::string>& args) {
    return StartProcess(BinaryDir() + "/quillbar", args, bbs_, {{"ZOZUD", ""}});
  }
  std::string Path(const std::string& name) const { return bbs_ + "/" + name; }

  TempDir temp_;
  std::string bbs_ = temp_ / "bbs";
};

// The run waits in the kernel for the header lock and has it the moment the other
// node lets go, rather than at the end of a 9-tick pause (about 500 ms).
TEST_F(HostLockWait, TakesTheLockTheMomentTheOtherNodeLetsGo) {
  struct Case {
    const char* file;
    bool classic;
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {"DATA/USER.SL2",
       false,
       {"VALIDATE", "ALICE_COOPER", "3"},
       "User ALICE COOPER Validated to Access Level REGULAR.\r\n"},
      {"MSG/GENERAL.MBR",
       true,
       {"CATCHUP", "JOHN_SMITH", "GENERAL"},
       "User JOHN SMITH Updated On Subboard GENERAL.\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    HeldHeader other(Path(c.file), c.classic);
    ASSERT_TRUE(other.held());
    StartedProcess run = Start(c.args);
    const bool waited = AwaitWaiter(Path(c.file));
    usleep(50000);  // well into the first wait
    const Clock::time_point letGo = Clock::now();
    other.Release();
    ProcessResult r = FinishProcess(run, 30);
    const double ms = MsSince(letGo);
    std::printf("  %s: the run ended %.1f ms after the lock was let go\n", c.file, ms);
    EXPECT_TRUE(waited) << "the run waits in the kernel for the lock";
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.line);
    EXPECT_LT(ms, 300) << "well before the pause would end";
    EXPECT_EQ(HeaderLockSeenFromOutside(Path(c.file)), F_UNLCK);
  }
}

// Ctrl-Break while the run waits for the lock: the caret-C line and exit code 255
// at once, nothing changed, and no lock left behind.
TEST_F(HostLockWait, CtrlBreakEndsTheWait) {
  const std::string user = Path("DATA/USER.SL2");
  const std::vector<uint8_t> before = ReadHostFile(user);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    HeldHeader other(user, false);
    ASSERT_TRUE(other.held());
    StartedProcess run = Start({"VALIDATE", "ALICE_COOPER", "3"});
    const bool waited = AwaitWaiter(user);
    const Clock::time_point broken = Clock::now();
    kill(run.pid, signal);
    ProcessResult r = FinishProcess(run, 30);
    const double ms = MsSince(broken);
    std::printf("  signal %d: the run ended %.1f ms after it\n", signal, ms);
    other.Release();
    EXPECT_TRUE(waited);
    EXPECT_EQ(r.exitCode, 255);
    EXPECT_EQ(r.out, "^C\r\n");
    EXPECT_LT(ms, 300);
    EXPECT_EQ(HeaderLockSeenFromOutside(user), F_UNLCK);
    EXPECT_EQ(ReadHostFile(user), before);
  }
}

// An alarm that another process sends while the run waits for the lock does what
// it does to a run that is not waiting: it ends the run at once, before anything
// was written, and leaves no lock behind.
TEST_F(HostLockWait, AnAlarmFromOutsideDuringTheWaitEndsTheRun) {
  const std::string user = Path("DATA/USER.SL2");
  const std::vector<uint8_t> before = ReadHostFile(user);
  HeldHeader other(user, false);
  ASSERT_TRUE(other.held());
  StartedProcess run = Start({"VALIDATE", "ALICE_COOPER", "3"});
  const bool waited = AwaitWaiter(user);
  const Clock::time_point sent = Clock::now();
  kill(run.pid, SIGALRM);
  usleep(300000);  // a run that took the alarm for its own would still be waiting
  other.Release();
  ProcessResult r = FinishProcess(run, 30);
  const double ms = MsSince(sent);
  EXPECT_TRUE(waited);
  EXPECT_EQ(r.exitCode, 128 + SIGALRM) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_LT(ms, 1000);
  EXPECT_EQ(HeaderLockSeenFromOutside(user), F_UNLCK);
  EXPECT_EQ(ReadHostFile(user), before);
}

// A lock that is never let go: 46 attempts with their pauses, about 25 seconds
// (46 x 9 ticks is 22.7 s at the least), then the LOCK line, and nothing changed;
// also where the run was started with the alarm signal blocked, as a starter may
// leave it.
TEST_F(HostLockWait, ALockNeverLetGoEndsWithTheLockLine) {
  const std::string user = Path("DATA/USER.SL2");
  const std::vector<uint8_t> before = ReadHostFile(user);
  HeldHeader other(user, false);
  ASSERT_TRUE(other.held());
  sigset_t alarm, mask;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &alarm, &mask), 0);  // the child inherits it
  const Clock::time_point started = Clock::now();
  StartedProcess run = Start({"VALIDATE", "ALICE_COOPER", "3"});
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ProcessResult r = FinishProcess(run, 120);
  const double seconds = MsSince(started) / 1000;
  std::printf("  the run gave up after %.2f s\n", seconds);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "LOCK Error 33 on file DATA\\USER.SL2\r\nERROR: Can't Open Config File!\r\n");
  EXPECT_GT(seconds, 46 * 9 / 18.2);
  EXPECT_LT(seconds, 60);
  EXPECT_EQ(ReadHostFile(user), before);
}

// What the sysop reads about that wait is the wait measured above: each pause of 9
// ticks begins by waiting for a fresh tick, so 46 of them take about 25 seconds, not
// the 23 that 46 x 9 ticks alone would give.
TEST(LockWaitDocuments, GiveTheWaitThatIsMeasured) {
  for (const char* doc : {"README.md", "doc/quillbar.1", "doc/quillbar-tool.1",
                          "doc/dos/QUILLBAR.DOC", "doc/win/README.TXT"}) {
    std::ifstream in(std::string(QB_SOURCE_DIR) + "/" + doc);
    ASSERT_TRUE(in) << doc;
    std::stringstream whole;
    whole << in.rdbuf();
    // One blank for every run of blanks and line ends, so that a wrapped line reads on.
    std::string text;
    for (char c : whole.str()) {
      const bool blank = c == ' ' || c == '\n' || c == '\r' || c == '\t';
      if (!blank || (!text.empty() && text.back() != ' ')) text += blank ? ' ' : c;
    }
    for (const char* wrong : {"about 23 s", "about 23 seconds"}) {
      EXPECT_EQ(text.find(wrong), std::string::npos) << doc << " says " << wrong;
    }
    EXPECT_NE(text.find("about 25 s"), std::string::npos) << doc;
  }
}

}  // namespace
}  // namespace qb::testing
