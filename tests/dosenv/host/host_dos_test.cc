#include "dosenv/host/host_dos.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "dosenv/runtime.h"
#include "tests/support/test_support.h"

namespace qb {
namespace {

using namespace std::string_literals;
using qb::testing::HeaderLockHolder;
using qb::testing::HostFileExists;
using qb::testing::ReadHostFile;
using qb::testing::TempDir;
using qb::testing::WriteHostFile;

Text T(const std::string& s) {
  return Text(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// An environment variable set (or, with nullptr, removed) for one test.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value) : name_(name) {
    const char* old = std::getenv(name.c_str());
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    if (value != nullptr) {
      setenv(name.c_str(), value, 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    if (hadOld_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool hadOld_ = false;
};

class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    old_ = getcwd(buf, sizeof buf) != nullptr ? buf : "/";
    EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
  }
  ~ScopedCwd() { EXPECT_EQ(chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

std::string ReadWhole(HostDos& dos, DosHandle h) {
  uint8_t buf[4096];
  uint16_t moved = 0;
  EXPECT_EQ(dos.ReadAt(h, 0, buf, sizeof buf, &moved), 0);
  return std::string(reinterpret_cast<char*>(buf), moved);
}

bool CloseOnExec(DosHandle h) {
  return (fcntl(h, F_GETFD) & FD_CLOEXEC) != 0;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs fn in a child process; answers its exit code (128 + signal when killed).
template <typename Fn>
int InChild(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// ---- Paths

class HostPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir_ / "BBS").c_str(), 0755);
    mkdir((dir_ / "BBS/Data").c_str(), 0755);
    mkdir((dir_ / "case").c_str(), 0755);
    WriteHostFile(dir_ / "BBS/User.sl2", Bytes("user"));
    WriteHostFile(dir_ / "BBS/Data/Msg.HDR", Bytes("hdr"));
    WriteHostFile(dir_ / "case/DATA.TXT", Bytes("upper"));
    WriteHostFile(dir_ / "case/Data.txt", Bytes("mixed"));
    WriteHostFile(dir_ / "case/data.txt", Bytes("lower"));
    WriteHostFile(dir_ / "plain.txt", Bytes("plain"));
  }

  TempDir dir_;
  ScopedEnv driveQ_{"QUILLBAR_DRIVE_Q", dir_.path().c_str()};
  ScopedEnv driveZ_{"QUILLBAR_DRIVE_Z", nullptr};
  HostDos dos_;
};

TEST_F(HostPathTest, OpenMapsDrivesAndFindsNamesCaseBlind) {
  ScopedCwd cwd(dir_.path());
  std::string abs = dir_.path();
  struct {
    std::string path;
    IoStatus status;
    const char* content;
  } cases[] = {
      {"Q:\\BBS\\USER.SL2", 0, "user"},          // every component in another case
      {"q:bbs\\user.sl2", 0, "user"},            // lower-case drive, path relative to it
      {"Q:/bbs/data/msg.hdr", 0, "hdr"},         // slashes as well as backslashes
      {"Q:\\case\\data.txt", 0, "lower"},        // an exact match comes first
      {"Q:\\case\\DATA.TXT", 0, "upper"},        //
      {"Q:\\case\\Data.Txt", 0, "upper"},        // no exact one: the first in byte order
      {abs + "\\BBS\\User.sl2", 0, "user"},      // host path, absolute
      {abs + "/bbs/USER.SL2", 0, "user"},        //
      {"BBS\\USER.SL2", 0, "user"},              // host path, relative to the current directory
      {"Z:\\BBS\\USER.SL2", 3, nullptr},         // a drive with no mapping
      {"Q:\\BBS\\NOPE.SL2", 2, nullptr},         // missing file
      {"Q:\\NODIR\\USER.SL2", 3, nullptr},       // missing directory
      {"Q:\\PLAIN.TXT\\X", 3, nullptr},          // a file where a directory should be
      {"Q:\\BBS\\USER.SL2\0.BAK"s, 3, nullptr},  // a NUL would cut the name short
      {"Q:\\BBS", 5, nullptr},                   // a directory is not a file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    DosHandle h = 0;
    ASSERT_EQ(dos_.Open(T(c.path), kOpenReadWriteDenyNone, &h), c.status);
    if (c.status != 0) continue;
    EXPECT_TRUE(CloseOnExec(h));
    EXPECT_EQ(ReadWhole(dos_, h), c.content);
    EXPECT_EQ(dos_.Close(h), 0);
  }
  DosHandle h = 0;
  EXPECT_EQ(dos_.Open(T("Q:\\BBS"), 0x40, &h), 5);             // not even for reading
  EXPECT_EQ(dos_.Open(T("Q:\\BBS\\USER.SL2"), 0x43, &h), 12);  // no such access code
}

// DOS cuts each name of a path to 8 characters and its extension to 3: the host
// finds what DOS would open, below a drive at once, in a host path where the
// long name is not there; a long host directory that is there is kept.
TEST_F(HostPathTest, NamesAreCutAsDosCutsThem) {
  mkdir((dir_ / "USERDATA").c_str(), 0755);
  WriteHostFile(dir_ / "USERDATA/MEMBERS.LIS", Bytes("members"));
  WriteHostFile(dir_ / "USERDATA/A.B.C", Bytes("dots"));
  mkdir((dir_ / "long-host-directory").c_str(), 0755);
  WriteHostFile(dir_ / "long-host-directory/LONGNAME.TXT", Bytes("host"));
  ScopedCwd cwd(dir_.path());
  std::string abs = dir_.path();
  struct {
    std::string path;
    IoStatus status;
    const char* content;
  } cases[] = {
      {"Q:\\USERDATA1\\MEMBERS.LIST", 0, "members"},      // both parts cut
      {"q:\\userdata99\\members.lis", 0, "members"},      // cut, then case-blind
      {"Q:USERDATAXYZ\\MEMBERS.LISTING", 0, "members"},   // relative to the drive
      {"USERDATA1\\MEMBERS.LIST", 0, "members"},          // host path: the long name is not there
      {abs + "/USERDATA1/members.list", 0, "members"},    //
      {"long-host-directory\\LONGNAME.TXT", 0, "host"},   // a long name that is there
      {"long-host-directory\\LONGNAMES.TXT", 0, "host"},  //
      {"Q:\\long-host-directory\\LONGNAME.TXT", 3, nullptr},  // DOS looks for LONG-HOS
      {"Q:\\USERDATA\\A.B.C", 0, "dots"},                     // no name and extension: as it is
      {"Q:\\USERDATA\\A.B.CDEF", 2, nullptr},                 //
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    DosHandle h = 0;
    ASSERT_EQ(dos_.Open(T(c.path), kOpenReadWriteDenyNone, &h), c.status);
    int32_t size = -1;
    EXPECT_EQ(dos_.FindFile(T(c.path), &size), c.status == 0);
    if (c.status != 0) continue;
    EXPECT_EQ(ReadWhole(dos_, h), c.content);
    EXPECT_EQ(size, static_cast<int32_t>(std::strlen(c.content)));
    EXPECT_EQ(dos_.Close(h), 0);
  }
  // A file made below a drive gets the name DOS gives it.
  DosHandle h = 0;
  ASSERT_EQ(dos_.Create(T("Q:\\USERDATA1\\NEWFILE12.TXTX"), &h), 0);
  EXPECT_EQ(dos_.Close(h), 0);
  EXPECT_TRUE(HostFileExists(dir_ / "USERDATA/NEWFILE1.TXT"));
}

TEST_F(HostPathTest, CreateKeepsTheGivenNameAndTruncatesTheFileDosWouldFind) {
  DosHandle h = 0;
  ASSERT_EQ(dos_.Create(T("Q:\\bbs\\data\\New.Dat"), &h), 0);
  EXPECT_TRUE(CloseOnExec(h));
  EXPECT_EQ(dos_.Close(h), 0);
  EXPECT_TRUE(HostFileExists(dir_ / "BBS/Data/New.Dat"));

  // USER.SL2 is the same DOS file as User.sl2: no second file appears beside it.
  ASSERT_EQ(dos_.Create(T("Q:\\BBS\\USER.SL2"), &h), 0);
  EXPECT_EQ(dos_.Close(h), 0);
  EXPECT_TRUE(ReadHostFile(dir_ / "BBS/User.sl2").empty());
  EXPECT_FALSE(HostFileExists(dir_ / "BBS/USER.SL2"));

  EXPECT_EQ(dos_.Create(T("Q:\\NODIR\\NEW.DAT"), &h), 3);
  EXPECT_EQ(dos_.Create(T("Y:\\NEW.DAT"), &h), 3);
}

TEST_F(HostPathTest, FindFileTellsTheSizeOfOrdinaryFilesOnly) {
  int32_t size = -1;
  EXPECT_TRUE(dos_.FindFile(T("Q:\\bbs\\DATA\\msg.hdr"), &size));
  EXPECT_EQ(size, 3);
  EXPECT_FALSE(dos_.FindFile(T("Q:\\BBS\\DATA"), &size));
  EXPECT_FALSE(dos_.FindFile(T("Q:\\BBS\\NOPE.HDR"), &size));
  EXPECT_FALSE(dos_.FindFile(T("Z:\\BBS\\USER.SL2"), &size));
}

TEST_F(HostPathTest, CurrentDriveIsTheNearestMappedDriveHoldingTheDirectory) {
  std::vector<ScopedEnv> cleared;
  cleared.reserve(26);
  for (char c = 'A'; c <= 'Z'; ++c) cleared.emplace_back("QUILLBAR_DRIVE_"s + c, nullptr);
  mkdir((dir_ / "BBS/Data/deep").c_str(), 0755);
  ASSERT_EQ(symlink((dir_ / "BBS").c_str(), (dir_ / "link").c_str()), 0);
  ScopedEnv d("QUILLBAR_DRIVE_D", dir_.path().c_str());
  ScopedEnv e("QUILLBAR_DRIVE_E", (dir_ / "link").c_str());  // compared by real path
  struct {
    std::string cwd;
    uint8_t drive;
  } cases[] = {
      {dir_ / "BBS/Data/deep", 4},
      {dir_ / "BBS", 4},
      {dir_ / "case", 3},
      {"/", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    ScopedCwd cwd(c.cwd);
    EXPECT_EQ(dos_.GetCurrentDrive(), c.drive);
  }
}

// ---- File steps

TEST(HostDosTest, ReadsAndWritesArePositionedAndShortAtTheEnd) {
  TempDir dir;
  HostDos dos;
  DosHandle h = 0;
  ASSERT_EQ(dos.Create(T(dir / "F.DAT"), &h), 0);
  uint16_t moved = 99;
  const std::string digits = "0123456789";
  EXPECT_EQ(dos.WriteAt(h, 0, reinterpret_cast<const uint8_t*>(digits.data()), 10, &moved), 0);
  EXPECT_EQ(moved, 10);
  EXPECT_EQ(dos.WriteAt(h, 4, reinterpret_cast<const uint8_t*>("ab"), 0, &moved), 0);
  uint8_t buf[16] = {};
  struct {
    int32_t position;
    uint16_t count;
    uint16_t moved;
    const char* bytes;
  } reads[] = {
      {2, 3, 3, "234"},     //
      {5, 10, 5, "56789"},  // runs past the end: short, not an error
      {10, 4, 0, ""},       // at the end
      {100, 4, 0, ""},      // beyond it
      {-1, 4, 0, ""},       // no such position: nothing moves
      {3, 0, 0, ""},        // nothing asked
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.position);
    moved = 99;
    EXPECT_EQ(dos.ReadAt(h, r.position, buf, r.count, &moved), 0);
    EXPECT_EQ(moved, r.moved);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), moved), r.bytes);
  }
  EXPECT_EQ(dos.WriteAt(h, -1, buf, 4, &moved), 0);
  EXPECT_EQ(moved, 0);
  int32_t size = 0;
  EXPECT_EQ(dos.FileSize(h, &size), 0);
  EXPECT_EQ(size, 10);  // the empty write cut nothing off
  EXPECT_EQ(dos.Commit(h), 0);

  DosHandle dup = 0;
  ASSERT_EQ(dos.Duplicate(h, &dup), 0);
  EXPECT_NE(dup, h);
  EXPECT_TRUE(CloseOnExec(dup));
  EXPECT_EQ(dos.WriteAt(dup, 10, reinterpret_cast<const uint8_t*>("X"), 1, &moved), 0);
  EXPECT_EQ(dos.Close(dup), 0);
  EXPECT_EQ(ReadWhole(dos, h), "0123456789X");
  EXPECT_EQ(dos.Close(h), 0);
}

TEST(HostDosTest, AHandleThatIsNotOpenIsInvalid) {
  HostDos dos;
  const DosHandle bad = 65000;
  uint8_t buf[4];
  uint16_t moved = 0;
  int32_t size = 0;
  DosHandle dup = 0;
  EXPECT_EQ(dos.ReadAt(bad, 0, buf, 4, &moved), 6);
  EXPECT_EQ(dos.ReadAt(bad, 0, buf, 0, &moved), 6);
  EXPECT_EQ(dos.WriteAt(bad, 0, buf, 4, &moved), 6);
  EXPECT_EQ(dos.FileSize(bad, &size), 6);
  EXPECT_EQ(dos.LockRegion(0, bad, 0, 12), 6);
  EXPECT_EQ(dos.Commit(bad), 6);
  EXPECT_EQ(dos.Duplicate(bad, &dup), 6);
  EXPECT_EQ(dos.Close(bad), 6);
}

// A real full disk: a small tmpfs, when the test may mount one.
TEST(HostDosTest, AFullDiskGivesAShortWriteAndNoError) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  TempDir dir;
  const std::string disk = dir / "disk";
  ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
  } unmount{disk};

  HostDos dos;
  DosHandle h = 0;
  ASSERT_EQ(dos.Create(T(disk + "/FULL.DAT"), &h), 0);
  std::vector<uint8_t> block(4000, 0xAB);
  int32_t position = 0;
  uint16_t moved = 4000;
  for (int i = 0; i < 100 && moved == 4000; ++i) {
    ASSERT_EQ(dos.WriteAt(h, position, block.data(), 4000, &moved), 0);
    position += moved;
  }
  EXPECT_LT(moved, 4000);
  EXPECT_GT(position, 0);
  EXPECT_EQ(dos.WriteAt(h, position, block.data(), 4000, &moved), 0);
  EXPECT_EQ(moved, 0);
  int32_t size = 0;
  EXPECT_EQ(dos.FileSize(h, &size), 0);
  EXPECT_EQ(size, position);  // what was reported written is there
  EXPECT_EQ(dos.Close(h), 0);
}

// ---- Region locks, against real other processes

// Whether another process would be refused a write lock on [start, start + length).
bool LockedForOthers(const std::string& path, off_t start, off_t length) {
  int code = InChild([&] {
    int fd = open(path.c_str(), O_RDWR);
    struct flock region;
    std::memset(&region, 0, sizeof region);
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    region.l_start = start;
    region.l_len = length;
    if (fd < 0 || fcntl(fd, F_OFD_GETLK, &region) != 0) return 2;
    return region.l_type == F_UNLCK ? 0 : 1;
  });
  EXPECT_NE(code, 2);
  return code == 1;
}

class HostLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteHostFile(path_, std::vector<uint8_t>(64, 0));
    ASSERT_EQ(dos_.Open(T(path_), kOpenReadWriteDenyNone, &h_), 0);
  }
  void TearDown() override { dos_.Close(h_); }

  TempDir dir_;
  std::string path_ = dir_ / "USER.SL2";
  HostDos dos_;
  DosHandle h_ = 0;
};

TEST_F(HostLockTest, AForeignLockIsRefusedUntilReleased) {
  struct {
    int command;
    const char* kind;
  } kinds[] = {{F_OFD_SETLK, "open file description lock"}, {F_SETLK, "classic lock"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    HeaderLockHolder other(path_, k.command);
    ASSERT_TRUE(other.holding());
    EXPECT_EQ(dos_.LockRegion(0, h_, 0, 12), 33);
    EXPECT_EQ(dos_.LockRegion(0, h_, 11, 1), 33);
    EXPECT_EQ(dos_.LockRegion(0, h_, 12, 12), 0);  // the bytes beside are free
    EXPECT_EQ(dos_.LockRegion(1, h_, 12, 12), 0);
    other.Release();
    EXPECT_EQ(dos_.LockRegion(0, h_, 0, 12), 0);
    EXPECT_EQ(dos_.LockRegion(1, h_, 0, 12), 0);
  }
}

TEST_F(HostLockTest, AKilledHolderLeavesNoLock) {
  HeaderLockHolder other(path_, F_OFD_SETLK);
  ASSERT_TRUE(other.holding());
  EXPECT_EQ(dos_.LockRegion(0, h_, 0, 12), 33);
  other.Kill();
  EXPECT_EQ(dos_.LockRegion(0, h_, 0, 12), 0);
  EXPECT_EQ(dos_.LockRegion(1, h_, 0, 12), 0);
}

TEST_F(HostLockTest, OurLockCoversExactlyItsBytesAndBelongsToTheHandle) {
  ASSERT_EQ(dos_.LockRegion(0, h_, 0, 12), 0);
  EXPECT_TRUE(LockedForOthers(path_, 0, 12));
  EXPECT_TRUE(LockedForOthers(path_, 11, 1));
  EXPECT_FALSE(LockedForOthers(path_, 12, 1));  // never to the end of the file

  // Closing another handle of the same file, as a size resynchronisation does, and
  // closing a duplicate, as an old-style commit does, keep the lock.
  DosHandle second = 0;
  ASSERT_EQ(dos_.Open(T(path_), kOpenReadWriteDenyNone, &second), 0);
  EXPECT_EQ(dos_.Close(second), 0);
  EXPECT_TRUE(LockedForOthers(path_, 0, 12));
  DosHandle dup = 0;
  ASSERT_EQ(dos_.Duplicate(h_, &dup), 0);
  EXPECT_EQ(dos_.Close(dup), 0);
  EXPECT_TRUE(LockedForOthers(path_, 0, 12));

  EXPECT_EQ(dos_.LockRegion(1, h_, 0, 12), 0);
  EXPECT_FALSE(LockedForOthers(path_, 0, 12));
  EXPECT_EQ(dos_.LockRegion(2, h_, 0, 12), 1);  // no such action

  DosHandle readOnly = 0;
  ASSERT_EQ(dos_.Open(T(path_), 0x40, &readOnly), 0);
  EXPECT_EQ(dos_.LockRegion(0, readOnly, 0, 12), 5);
  EXPECT_EQ(dos_.Close(readOnly), 0);
}

// The wait for a refused lock takes it the moment the other node lets go (an open
// file description lock of exactly the bytes asked for), or ends where the 9-tick
// pause would, without the lock.
TEST_F(HostLockTest, AWaitTakesTheLockWhenLetGoOrEndsWithThePause) {
  struct {
    int command;
    bool letGo;
    const char* name;
  } cases[] = {{F_OFD_SETLK, true, "open file description lock let go"},
               {F_SETLK, true, "classic lock let go"},
               {F_OFD_SETLK, false, "kept"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderLockHolder other(path_, c.command);
    ASSERT_TRUE(other.holding());
    ASSERT_EQ(dos_.LockRegion(0, h_, 0, 12), 33);
    std::thread letGo([&] {
      if (!c.letGo) return;
      usleep(100000);
      other.Release();
    });
    IoStatus status = 99;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(dos_.WaitForRegion(h_, 0, 12, 9, &status));
    const double waited = SecondsSince(start);
    letGo.join();
    std::printf("  waited %.1f ms\n", waited * 1000);
    if (c.letGo) {
      EXPECT_EQ(status, 0);
      EXPECT_GT(waited, 0.05);  // the release comes 100 ms after the thread starts
      EXPECT_LT(waited, 0.3) << "well before the pause would end";
      EXPECT_TRUE(LockedForOthers(path_, 0, 12));
      EXPECT_FALSE(LockedForOthers(path_, 12, 1));
      EXPECT_EQ(dos_.LockRegion(1, h_, 0, 12), 0);
    } else {
      EXPECT_EQ(status, 33);
      EXPECT_GT(waited, 9 / 18.2) << "the pause's whole length";
      EXPECT_LT(waited, 3.0);
      other.Release();
      EXPECT_FALSE(LockedForOthers(path_, 0, 12)) << "the wait took nothing";
    }
  }
}

// The benchmark's switch: the host declines to wait, so the caller pauses.
TEST_F(HostLockTest, TheSleepingPauseSwitchDeclinesTheWait) {
  HostDos pausing;
  pausing.SetSleepingPause(true);
  HeaderLockHolder other(path_, F_OFD_SETLK);
  ASSERT_TRUE(other.holding());
  IoStatus status = 99;
  EXPECT_FALSE(pausing.WaitForRegion(h_, 0, 12, 9, &status));
  EXPECT_EQ(status, 99);
}

// ---- System services

TEST(HostDosTest, VersionDateAndEnvironment) {
  HostDos dos;
  const VersionNumber v = dos.GetVersion();
  EXPECT_TRUE(VersionAtLeast(v, 3, 30));
  EXPECT_LT(v.major, 20);

  const time_t now = time(nullptr);
  tm local;
  localtime_r(&now, &local);
  const DosDate d = dos.GetDate();
  const DosTime t = dos.GetTime();
  if (local.tm_hour == 23 && local.tm_min == 59) GTEST_SKIP() << "too near midnight";
  EXPECT_EQ(d.year, local.tm_year + 1900);
  EXPECT_EQ(d.month, local.tm_mon + 1);
  EXPECT_EQ(d.day, local.tm_mday);
  EXPECT_EQ(t.hour, local.tm_hour);

  Text value;
  ScopedEnv longOne("QB_HOST_TEST_VALUE", std::string(300, 'v').c_str());
  ASSERT_TRUE(dos.GetEnvironment("QB_HOST_TEST_VALUE", &value));
  EXPECT_EQ(value.Length(), 255);
  ScopedEnv unset("QB_HOST_TEST_UNSET", nullptr);
  EXPECT_FALSE(dos.GetEnvironment("QB_HOST_TEST_UNSET", &value));
}

TEST(HostDosTest, InterruptsFindNoMultitaskerAndNoConsoleDevice) {
  HostDos dos;
  struct {
    uint8_t number;
    uint16_t ax, cx, dx;
    Registers want;
  } cases[] = {
      // DESQview: the set-date call with its signature is refused
      {0x21, 0x2B01, 0x4445, 0x5351, {0x2BFF, 0x7777, 0x4445, 0x5351, 0x7777, 0x7777, 0x7777}},
      // Windows enhanced mode absent
      {0x2F, 0x1600, 0, 0, {0x1600, 0x7777, 0, 0, 0x7777, 0x7777, 0x7777}},
      // Windows real/standard mode absent: AX is not 0000h
      {0x2F, 0x4680, 0, 0, {0x4680, 0x7777, 0, 0, 0x7777, 0x7777, 0x7777}},
      // DoubleDOS absent
      {0x21, 0xE400, 0, 0, {0xE400, 0x7777, 0, 0, 0x7777, 0x7777, 0x7777}},
      // no virtual machine release
      {0x2F, 0x1680, 0, 0, {0x1680 | 0x80, 0x7777, 0, 0, 0x7777, 0x7777, 0x7777}},
      // the vector of INT 79h holds no console device marker
      {0x21, 0x3579, 0, 0, {0x3579, 0, 0, 0, 0x7777, 0x7777, 0}},
      // INT 7Eh: nothing there answers
      {0x7E, 0x00C7, 0, 0, {0x00C7, 0x7777, 0, 0, 0x7777, 0x7777, 0x7777}},
      // an unknown DOS function leaves everything
      {0x21, 0xEA00, 0, 0, {0xEA00, 0x7777, 0, 0, 0x7777, 0x7777, 0x7777}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << int{c.number} << " " << c.ax);
    Registers r{c.ax, 0x7777, c.cx, c.dx, 0x7777, 0x7777, 0x7777};
    dos.Interrupt(c.number, r);
    EXPECT_EQ(r.ax, c.want.ax);
    EXPECT_EQ(r.bx, c.want.bx);
    EXPECT_EQ(r.cx, c.want.cx);
    EXPECT_EQ(r.dx, c.want.dx);
    EXPECT_EQ(r.si, c.want.si);
    EXPECT_EQ(r.di, c.want.di);
    EXPECT_EQ(r.es, c.want.es);
  }
}

// ---- Clocks and time-slice releases, on the real clock (bounds kept generous)

TEST(HostDosTest, ClockReadsWaitForTheNextTickAndReleasesSleepToIt) {
  HostDos dos;
  auto start = std::chrono::steady_clock::now();
  const uint32_t first = dos.ReadTickCounter();
  EXPECT_NE(dos.ReadTickCounter(), first);
  const uint16_t low = dos.ReadBiosClock().ticksLow;
  EXPECT_NE(dos.ReadBiosClock().ticksLow, low);
  EXPECT_LT(SecondsSince(start), 1.0);

  // A release gives the processor away until the next tick: four releases after
  // the first span at least three whole ticks (165 ms), and far less than a second
  // each.
  for (auto call : {Registers{0x1000}, Registers{}}) {
    const uint8_t number = call.ax == 0x1000 ? 0x15 : 0x28;
    SCOPED_TRACE(int{number});
    Registers r = call;
    dos.Interrupt(number, r);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < 4; ++i) dos.Interrupt(number, r);
    EXPECT_GT(SecondsSince(start), 0.15);
    EXPECT_LT(SecondsSince(start), 2.0);
  }
}

TEST(HostDosTest, BreakSignalsAreSeenAndCutWaitsShort) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(InChild([sig] {
                HostDos::InstallBreakHandlers();
                HostDos dos;
                if (dos.BreakRequested()) return 1;
                kill(getpid(), sig);
                if (!dos.BreakRequested() || !dos.BreakRequested()) return 2;  // reading keeps it
                // With a break pending, releases no longer sleep: the wait ends soon.
                auto start = std::chrono::steady_clock::now();
                Registers r;
                for (int i = 0; i < 20; ++i) dos.Interrupt(0x28, r);
                return SecondsSince(start) < 0.5 ? 0 : 3;
              }),
              0);
  }
  // A break signal ignored by whoever started the program stays ignored.
  EXPECT_EQ(InChild([] {
              signal(SIGINT, SIG_IGN);
              HostDos::InstallBreakHandlers();
              HostDos dos;
              kill(getpid(), SIGINT);
              return dos.BreakRequested() ? 1 : 0;
            }),
            0);
}

// Writes a console line from a child process whose standard output is fd; the
// child's exit code is 0 when the write answered success, else 1.
int ConsoleWriteInChild(int fd, const char* line) {
  return InChild([&] {
    HostDos::InstallBreakHandlers();
    dup2(fd, STDOUT_FILENO);
    HostDos dos;
    return dos.ConsoleWrite(reinterpret_cast<const uint8_t*>(line), std::strlen(line)) == 0 ? 0 : 1;
  });
}

TEST(HostDosTest, ConsoleWritesReachStandardOutputAndAGoneReaderFailsThem) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  EXPECT_EQ(ConsoleWriteInChild(out[1], "^C\r\n"), 0);
  close(out[1]);
  char buf[8] = {};
  EXPECT_EQ(read(out[0], buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "^C\r\n");
  close(out[0]);

  ASSERT_EQ(pipe(out), 0);
  close(out[0]);  // nobody reads: the write fails, and does not end the process
  EXPECT_EQ(ConsoleWriteInChild(out[1], "lost\r\n"), 1);
  close(out[1]);
}

bool hook_ran = false;
bool after_halt = false;
void Hook() {
  hook_ran = true;
}
void HaltingBody() {
  ExitProcedure = Hook;
  Halt(7);
  after_halt = true;
}

TEST(HostDosTest, EndRunUnwindsToTheRunAndRunsTheExitHooks) {
  HostDos dos;
  EXPECT_EQ(RunProgram(dos, HaltingBody), 7);
  EXPECT_TRUE(hook_ran);
  EXPECT_FALSE(after_halt);
}

}  // namespace
}  // namespace qb
