// The store on the Linux host: real files, and a real second process standing in
// for another node (classic fcntl locks never conflict inside one process).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "dosenv/host_dos.h"
#include "dosenv/runtime.h"
#include "dosenv/timed_waits.h"
#include "store/free_list.h"
#include "store/record_file.h"
#include "tests/store/store_fixture.h"
#include "tests/support/test_support.h"

namespace qb::testing {
namespace {

std::function<void()> host_body;

int RunOnHost(const std::function<void()>& body) {
  static HostDos host;
  host_body = body;
  return RunProgram(host, [] {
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

}  // namespace
}  // namespace qb::testing
