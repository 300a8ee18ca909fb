// quillbar-tool backup as a real process: a copy taken beside a node that changes
// a file under its header lock holds no half change; DEST is refused where the copy
// would write into the BBS or over a file; a file that cannot be copied whole
// within --wait and --hold is left out and said to be; a file outside the BBS
// directory is kept at its host path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dosenv/host/host_dos.h"
#include "tests/proof/foreign_node.h"
#include "tests/support/test_support.h"
#include "tools/builder/bbs_builder.h"

namespace qb::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

ProcessResult Tool(const std::vector<std::string>& args, const std::string& cwd,
                   const std::map<std::string, std::string>& env = {}) {
  return RunProcess(BinaryDir() + "/quillbar-tool", args, cwd, env);
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The sample BBS (two nodes: USER.SL2 has 16 records of 256 bytes after a 24-byte
// header; subboard NEWS has no .MSG file, a warning), with its subboards where
// `path` puts them.
void MakeSample(const std::string& home, const std::string& subboardPath = "MSG\\") {
  fs::create_directories(home + "/DATA");
  fs::create_directories(home + "/MSG");
  builder::Bbs bbs = builder::SampleBbs();
  for (auto& subboard : bbs.subboards) subboard.path = subboardPath;
  HostDos host;
  std::string error;
  ASSERT_TRUE(builder::WriteBbs(host, home + "/", bbs, &error)) << error;
}

// Every file below dir with its bytes: what a run must leave as it was.
std::map<std::string, Bytes> Tree(const std::string& dir) {
  std::map<std::string, Bytes> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(entry.path(), dir).string();
    tree[rel] = entry.is_regular_file() ? ReadHostFile(entry.path()) : Bytes();
  }
  return tree;
}

bool LockHeader(int fd, short type, bool wait) {
  struct flock region {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  region.l_len = 12;
  return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &region) == 0;
}

// A child process, in a process group of its own, that runs `body` until it is
// killed when the object goes (with whatever it started).
class Child {
 public:
  template <typename Body>
  explicit Child(Body body) {
    pid_ = fork();
    if (pid_ != 0) return;
    setpgid(0, 0);
    body();
    _exit(1);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Changes a file as a node does: under the header lock, one stamp near the start,
// a pause, the same stamp near the end.
void KeepStamping(const std::string& path, size_t first, size_t last) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  for (uint32_t stamp = 1; fd >= 0; ++stamp) {
    if (!LockHeader(fd, F_WRLCK, true)) return;
    if (pwrite(fd, &stamp, 4, static_cast<off_t>(first)) != 4) return;
    usleep(20000);
    if (pwrite(fd, &stamp, 4, static_cast<off_t>(last)) != 4) return;
    LockHeader(fd, F_UNLCK, false);
    usleep(1000);
  }
}

uint32_t U32(const Bytes& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

TEST(QuillbarToolBackup, ACopyBesideNodesHoldsNoHalfChange) {
  TempDir dir;
  const std::string home = dir / "bbs";
  MakeSample(home);
  // Bytes of the first and the last user record that no check reads.
  const size_t first = 24 + 250, last = 24 + 15 * 256 + 250;
  Child stamper([&] { KeepStamping(home + "/DATA/USER.SL2", first, last); });
  // And the utility itself, joining and unjoining a member of TECH.
  const std::string quillbar = BinaryDir() + "/quillbar";
  Child node([&] {
    for (;;) {
      RunProcess(quillbar, {"JOIN", "ALICE_COOPER", "TECH"}, home);
      RunProcess(quillbar, {"UNJOIN", "ALICE_COOPER", "TECH"}, home);
    }
  });
  usleep(50000);
  for (int run = 0; run < 6; ++run) {
    const std::string copy = dir / ("copy" + std::to_string(run));
    ProcessResult r = Tool({"backup", home, copy}, dir.path());
    ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "DATA/USER.SL2: 4120 bytes, copied under the header lock")) << r.out;
    Bytes users = ReadHostFile(copy + "/DATA/USER.SL2");
    EXPECT_EQ(U32(users, first), U32(users, last)) << "run " << run << ": a change half copied";
    // Only the sample's own warning: no count, link or free list of TECH.MBR half
    // changed.  A JOIN inserts its member (lastRead 0) under the header lock and sets
    // its lastRead in a second locked step, so a copy made between the two may also
    // hold that member's lastRead 0, a state of the nodes' own between two changes.
    EXPECT_TRUE(Has(r.out, "17 file(s) checked: warnings only (0 unreadable, 0 damage, ")) << r.out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      if (!Has(line, ": warning: ")) continue;
      EXPECT_TRUE(Has(line, "subboard NEWS has no .MSG file") ||
                  (Has(line, "TECH.MBR: warning: member ALICE COOPER (record ") &&
                   Has(line, ") has lastRead 0, outside the subboard's messages")))
          << "run " << run << ": " << line;
    }
  }
  ASSERT_TRUE(stamper.running());
  ASSERT_TRUE(node.running());
  EXPECT_NE(U32(ReadHostFile(home + "/DATA/USER.SL2"), first), 0u);
}

TEST(QuillbarToolBackup, CopiesEveryFileAndTheCopyChecksAsTheBbs) {
  TempDir dir;
  const std::string home = dir / "bbs", drive = dir / "drive-d", copy = dir / "copy";
  fs::create_directories(drive + "/MSG");
  // The message bases on a drive that maps outside the BBS directory.
  setenv("QUILLBAR_DRIVE_D", drive.c_str(), 1);
  MakeSample(home, "D:\\MSG\\");
  unsetenv("QUILLBAR_DRIVE_D");
  WriteHostFile(home + "/DATA/NODES.SL2", Bytes(3 * 128, 7));
  WriteHostFile(home + "/DATA/CHAT.SL2", Bytes(3 * 512, 9));
  chmod((home + "/DATA/USER.SL2").c_str(), 0640);
  const std::map<std::string, Bytes> before = Tree(home), beforeDrive = Tree(drive);

  ProcessResult r = Tool({"backup", home, copy}, dir.path(), {{"QUILLBAR_DRIVE_D", drive}});
  ASSERT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "NEWS.MSG: warning: subboard NEWS has no .MSG file")) << r.out;
  EXPECT_TRUE(Has(r.out, "17 file(s) checked: warnings only (0 unreadable, 0 damage, 1 warnings)"))
      << r.out;
  EXPECT_TRUE(Has(r.out, "copied and synced")) << r.out;
  EXPECT_EQ(Tree(home), before);
  EXPECT_EQ(Tree(drive), beforeDrive);
  // Below the BBS directory at the same places, byte for byte, with the same
  // permissions; the drive's files below OUTSIDE at their host paths.
  EXPECT_EQ(Tree(copy + "/DATA"), Tree(home + "/DATA"));
  EXPECT_EQ(ReadHostFile(copy + "/CONFIG.SL2"), ReadHostFile(home + "/CONFIG.SL2"));
  EXPECT_EQ(fs::status(copy + "/DATA/USER.SL2").permissions(),
            fs::status(home + "/DATA/USER.SL2").permissions());
  const std::string outside = copy + "/OUTSIDE" + fs::absolute(drive).string();
  EXPECT_EQ(Tree(outside), beforeDrive);
  EXPECT_FALSE(fs::exists(copy + "/MSG"));
  // With the drive mapped into the copy, check sees the whole BBS, as sound as
  // the original.
  ProcessResult c =
      Tool({"check", "--no-smb-conf", copy}, dir.path(), {{"QUILLBAR_DRIVE_D", outside}});
  EXPECT_EQ(c.exitCode, 1) << c.out;
  EXPECT_TRUE(Has(c.out, "17 file(s) checked: warnings only (0 unreadable, 0 damage, 1 warnings)"))
      << c.out;
}

TEST(QuillbarToolBackup, RefusesADestinationInsideTheBbsOrOneThatHoldsFiles) {
  struct Case {
    const char* what;
    const char* dest;                       // below the test's directory
    void (*prepare)(const std::string& t);  // t: the test's directory
    const char* message;
  };
  const Case cases[] = {
      {"inside DIR", "bbs/BACKUP", nullptr, "lies inside the BBS directory"},
      {"DIR itself", "bbs", nullptr, "lies inside the BBS directory"},
      {"inside DIR by a link", "link/BACKUP",
       [](const std::string& t) { fs::create_directory_symlink(t + "/bbs/MSG", t + "/link"); },
       "lies inside the BBS directory"},
      {"a directory with a file", "full",
       [](const std::string& t) {
         fs::create_directory(t + "/full");
         WriteHostFile(t + "/full/old", Bytes(5, 1));
       },
       "is not empty"},
      {"a file", "file", [](const std::string& t) { WriteHostFile(t + "/file", Bytes(5, 1)); },
       "exists and is not a directory"},
      {"in a directory that is not there", "none/copy", nullptr, "cannot create it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeSample(dir / "bbs");
    if (c.prepare != nullptr) c.prepare(dir.path());
    const std::map<std::string, Bytes> before = Tree(dir.path());
    ProcessResult r = Tool({"backup", dir / "bbs", dir / c.dest}, dir.path());
    EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    EXPECT_TRUE(Has(r.err, "nothing was copied")) << r.err;
    EXPECT_EQ(Tree(dir.path()), before);
  }
  TempDir dir;
  fs::create_directory(dir / "empty");
  ProcessResult r = Tool({"backup", dir / "empty", dir / "copy"}, dir.path());
  EXPECT_EQ(r.exitCode, 3) << r.err;
  EXPECT_FALSE(fs::exists(dir / "copy"));
  EXPECT_EQ(Tool({"backup", dir / "empty"}, dir.path()).exitCode, 64);
}

// A file whose lock a node holds past --wait, or whose copy would take longer
// than --hold, is left out whole: no part of it is in the copy, and the run says
// the backup is incomplete (and, for USER.SL2, that the members copied could not
// be matched to accounts because it is not there).  The lock is the nodes' again
// when the run ends.
TEST(QuillbarToolBackup, AFileThatCannotBeCopiedWholeIsLeftOutAndSaidToBe) {
  struct Case {
    const char* what;
    const char* nodeHolds;  // the file whose header lock a node holds throughout
    std::vector<std::string> options;
    const char* message;
    std::vector<std::string> leftOut, copied;
    const char* note;
  };
  const Case cases[] = {
      {"a node holds GENERAL.MBR's lock",
       "MSG/GENERAL.MBR",
       {"--wait", "0.3"},
       "MSG/GENERAL.MBR: not copied: another node holds the header lock (waited 0.3 s)",
       {"MSG/GENERAL.MBR"},
       {"CONFIG.SL2", "DATA/USER.SL2", "MSG/GENERAL.HDR", "MSG/TECH.MBR"},
       nullptr},
      {"a node holds USER.SL2's lock",
       "DATA/USER.SL2",
       {"--wait", "0.3"},
       "DATA/USER.SL2: not copied: another node holds the header lock (waited 0.3 s)",
       {"DATA/USER.SL2"},
       {"CONFIG.SL2", "MSG/GENERAL.MBR", "MSG/TECH.MBR"},
       "members are not matched to accounts: USER.SL2 was left out of the backup"},
      {"no time to hold a lock",
       nullptr,
       {"--hold", "0"},
       "DATA/USER.SL2: not copied: copying it would hold the header lock longer than --hold 0 s",
       {"DATA/USER.SL2", "MSG/GENERAL.MBR", "MSG/TECH.HDR"},
       {"CONFIG.SL2"},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string home = dir / "bbs", copy = dir / "copy";
    MakeSample(home);
    int fd = -1;
    if (c.nodeHolds != nullptr) {
      fd = open((home + "/" + c.nodeHolds).c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(LockHeader(fd, F_WRLCK, false));
    }
    std::vector<std::string> args = {"backup"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {home, copy});
    ProcessResult r = Tool(args, dir.path());
    if (fd >= 0) close(fd);
    EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
    EXPECT_TRUE(Has(r.err, c.message)) << r.err;
    EXPECT_TRUE(Has(r.out, "is INCOMPLETE")) << r.out;
    if (c.note != nullptr) {
      EXPECT_TRUE(Has(r.out, c.note)) << r.out;
    }
    EXPECT_FALSE(Has(r.out, "the copied USER.SL2 is not sound")) << r.out;
    for (const std::string& file : c.leftOut) EXPECT_FALSE(fs::exists(copy + "/" + file)) << file;
    for (const std::string& file : c.copied) {
      EXPECT_EQ(ReadHostFile(copy + "/" + file), ReadHostFile(home + "/" + file)) << file;
    }
    fd = open((home + "/DATA/USER.SL2").c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_TRUE(LockHeader(fd, F_WRLCK, false));
    close(fd);
  }
}

// A signal while the backup waits for a lock that a node holds: it stops at once
// with 128 + the signal, leaves that file out and keeps what it had copied.
TEST(QuillbarToolBackup, ASignalStopsItWithNoFileHalfCopied) {
  TempDir dir;
  const std::string home = dir / "bbs", copy = dir / "copy";
  MakeSample(home);
  int fd = open((home + "/MSG/GENERAL.MBR").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(LockHeader(fd, F_WRLCK, false));
  StartedProcess run =
      StartProcess(BinaryDir() + "/quillbar-tool", {"backup", home, copy}, dir.path());
  // GENERAL.MSG is copied just before the member list that the node holds.
  for (int i = 0; i < 500 && !fs::exists(copy + "/MSG/GENERAL.MSG"); ++i) usleep(10000);
  usleep(100000);
  kill(run.pid, SIGTERM);
  ProcessResult r = FinishProcess(run, 10);
  close(fd);
  EXPECT_EQ(r.exitCode, 128 + SIGTERM) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "MSG/GENERAL.MBR: not copied: interrupted")) << r.err;
  EXPECT_TRUE(Has(r.err, "stopped by SIGTERM")) << r.err;
  EXPECT_FALSE(fs::exists(copy + "/MSG/GENERAL.MBR"));
  EXPECT_EQ(ReadHostFile(copy + "/MSG/GENERAL.MSG"), ReadHostFile(home + "/MSG/GENERAL.MSG"));
}

// The sample BBS grown: `users` more accounts inserted in name order (so that
// USER.SL2's tree is one long chain) and GENERAL's members named after the last
// of them, so that the copy's check searches the whole chain for each member.
void MakeLarge(const std::string& home, int users, int members) {
  fs::create_directories(home + "/DATA");
  fs::create_directories(home + "/MSG");
  builder::Bbs bbs = builder::SampleBbs();
  auto name = [](int i) {
    char text[16];
    std::snprintf(text, sizeof text, "U%07d", i);
    return std::string(text);
  };
  for (int i = 0; i < users; ++i) bbs.users.push_back({name(i), {}});
  for (auto& subboard : bbs.subboards) {
    if (subboard.name != "GENERAL") continue;
    for (int i = 0; i < members; ++i) {
      subboard.members.push_back({name(users - 1 - i), subboard.firstMessage - 1});
    }
  }
  HostDos host;
  std::string error;
  ASSERT_TRUE(builder::WriteBbs(host, home + "/", bbs, &error)) << error;
}

// The files of DEST by a BBS file's name: each must be its original byte for
// byte; a copy still being written bears a temporary name.
void ExpectOnlyWholeFilesNamed(const std::string& home, const std::string& copy,
                               const std::string& when) {
  if (!fs::exists(copy)) return;
  for (const auto& entry : fs::recursive_directory_iterator(copy)) {
    if (!entry.is_regular_file()) continue;
    std::string rel = fs::relative(entry.path(), copy).string();
    if (Has(rel, ".tmp-")) continue;
    EXPECT_EQ(ReadHostFile(entry.path()), ReadHostFile(home + "/" + rel))
        << rel << " is torn in DEST " << when;
  }
}

// SIGKILL at several points of the copy of a large USER.SL2: whatever DEST holds
// under a file's own name is that file whole.  A run that ends says so.
TEST(QuillbarToolBackup, AKilledBackupLeavesNoTornFileUnderItsName) {
  TempDir dir;
  const std::string home = dir / "bbs";
  MakeLarge(home, 120000, 0);
  for (int ms : {2, 8, 20, 40, 70, 110, 160, 250}) {
    const std::string copy = dir / ("copy" + std::to_string(ms));
    StartedProcess run =
        StartProcess(BinaryDir() + "/quillbar-tool", {"backup", home, copy}, dir.path());
    usleep(static_cast<useconds_t>(ms) * 1000);
    kill(run.pid, SIGKILL);
    FinishProcess(run, 30);
    ExpectOnlyWholeFilesNamed(home, copy, "after a SIGKILL at " + std::to_string(ms) + " ms");
  }
  ProcessResult r = Tool({"backup", "--hold", "0", home, dir / "held"}, dir.path());
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "holds whole exactly the 1 file(s) listed above as copied")) << r.out;
}

// Reads a running program's output until a line begins with `line`, or until it
// ends or 30 s pass; what was read is in *seen.
bool ReadUntil(int fd, const std::string& line, std::string* seen) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (seen->rfind(line, 0) == 0 || Has(*seen, "\n" + line)) return true;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen->append(buffer, static_cast<size_t>(n));
  }
  return false;
}

// A stop ends the run at once with 128 + N and says what DEST holds, at every
// step: the copy's check (members searched in a long chain of accounts) and the
// listing of a directory of many subboards.
TEST(QuillbarToolBackup, AStopEndsTheRunAtOnceAtEveryStep) {
  TempDir dir;
  const std::string slowCheck = dir / "slow-check", manyBoards = dir / "many-boards";
  MakeLarge(slowCheck, 20000, 600);
  {
    // Subboards without message-base files: the listing is all there is to do.
    fs::create_directories(manyBoards + "/DATA");
    fs::create_directories(manyBoards + "/MSG");
    builder::Bbs bbs = builder::SampleBbs();
    for (int i = 0; i < 300000; ++i) {
      builder::Subboard board;
      char name[16];
      std::snprintf(name, sizeof name, "S%07d", i);
      board.name = name;
      board.withHdr = board.withMsg = board.withMbr = false;
      bbs.subboards.push_back(board);
    }
    HostDos host;
    std::string error;
    ASSERT_TRUE(builder::WriteBbs(host, manyBoards + "/", bbs, &error)) << error;
  }
  struct Case {
    const char* what;
    std::string home;
    std::string copied;  // in DEST once the step has begun
    int signal;
  };
  const Case cases[] = {
      {"the copy's check, SIGINT", slowCheck, "TECH.MBR", SIGINT},
      {"the copy's check, SIGTERM", slowCheck, "TECH.MBR", SIGTERM},
      {"the copy's check, SIGHUP", slowCheck, "TECH.MBR", SIGHUP},
      {"the subboard listing, SIGINT", manyBoards, "DATA/SUBBOARD.SL2", SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = dir / ("copy-" + std::to_string(&c - cases));
    StartedProcess run =
        StartProcess(BinaryDir() + "/quillbar-tool", {"backup", c.home, copy}, dir.path());
    std::string seen;
    bool begun = ReadUntil(run.out, c.copied + ": ", &seen);
    if (!begun) kill(run.pid, SIGKILL);
    ASSERT_TRUE(begun) << seen;
    usleep(c.home == slowCheck ? 300000 : 20000);
    kill(run.pid, c.signal);
    auto sent = std::chrono::steady_clock::now();
    ProcessResult r = FinishProcess(run, 60);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - sent;
    r.out = seen + r.out;
    EXPECT_EQ(r.exitCode, 128 + c.signal) << r.out << r.err;
    EXPECT_LT(took.count(), 2.0) << "the stop took effect only after " << took.count() << " s";
    EXPECT_FALSE(Has(r.out, "copied and synced")) << r.out;
    EXPECT_TRUE(Has(r.err, "holds whole exactly the")) << r.err;
    ExpectOnlyWholeFilesNamed(c.home, copy, "after the stop");
  }
}

// A node that makes accounts and joins each to GENERAL at once, as a new user's
// first logon does (the account under USER.SL2's lock; the join under USER.SL2's
// lock and then the member list's).  A consistent copy holds no member without
// its account; a copy of each file on its own may, and says it is the copy's
// timing, not damage.
TEST(QuillbarToolBackup, AConsistentCopyHoldsNoMemberWithoutItsAccount) {
  TempDir dir;
  const std::string home = dir / "bbs";
  MakeSample(home);
  const std::string users = home + "/DATA/USER.SL2", general = home + "/MSG/GENERAL.MBR";
  Child logons([&] {
    proof::ForeignNode accounts(users);
    proof::ForeignNode members(general);
    int guard = open(users.c_str(), O_RDWR | O_CLOEXEC);
    for (int i = 0;; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "N%06d", i);
      accounts.Insert(name, 0);
      LockHeader(guard, F_WRLCK, true);
      members.Insert(name, 0);
      LockHeader(guard, F_UNLCK, false);
    }
  });
  usleep(100000);
  int timing = 0;
  for (int run = 0; run < 8; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const bool consistent = run % 2 == 0;
    std::vector<std::string> args = {"backup"};
    if (consistent) args.push_back("--consistent");
    const std::string copy = dir / ("copy" + std::to_string(run));
    args.insert(args.end(), {home, copy});
    ProcessResult r = Tool(args, dir.path());
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;  // the sample's own warning only
    EXPECT_FALSE(Has(r.out, ") has no account in USER.SL2")) << r.out;
    if (consistent) {
      EXPECT_TRUE(Has(r.out, "USER.SL2 and the member lists consistent with each other")) << r.out;
      EXPECT_FALSE(Has(r.out, "orphan")) << r.out;
    }
    timing += Has(r.out, "has no account in the copied USER.SL2 but has one in the BBS's");
  }
  ASSERT_TRUE(logons.running());
  // No time to hold USER.SL2's lock over the member lists: it goes back, and the
  // run says the copy is not consistent.
  ProcessResult r =
      Tool({"backup", "--consistent", "--hold", "0", home, dir / "no-time"}, dir.path());
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_TRUE(Has(r.err, "USER.SL2: not copied: copying it would hold the header lock longer"))
      << r.err;
  EXPECT_FALSE(Has(r.out, "consistent with each other")) << r.out;
  std::printf(
      "[ note     ] %d of 4 copies of each file on its own held a member made after "
      "USER.SL2 was copied\n",
      timing);
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The README's nightly cron line, run as cron runs it (sh, `\%` for `%`) on a BBS and
// a backup directory of the test's: a backup of the day, and nothing to mail for a
// copy with warnings only; the report when the backup could not be made whole.
TEST(QuillbarToolBackup, TheReadmesCronLineMakesTheNightlyBackup) {
  std::ifstream readme(std::string(QB_SOURCE_DIR) + "/README.md");
  std::string line, job;
  while (std::getline(readme, line)) {
    if (Has(line, "quillbar-tool backup /srv/bbs")) job = line;
  }
  ASSERT_FALSE(job.empty()) << "no cron line in the README";
  std::istringstream fields(job);
  for (int i = 0; i < 5; ++i) fields >> line;  // minute hour day month weekday
  std::getline(fields, job);
  TempDir dir;
  const std::string home = dir / "bbs", backups = dir / "backups";
  MakeSample(home);
  fs::create_directory(backups);
  job = ReplaceAll(job, "\\%", "%");
  job = ReplaceAll(job, "/srv/bbs", home);
  job = ReplaceAll(job, "/var/backups/bbs", backups);
  job = ReplaceAll(job, "quillbar-tool ", BinaryDir() + "/quillbar-tool ");
  ProcessResult r = RunProcess("/bin/sh", {"-c", job}, dir.path());
  EXPECT_EQ(r.exitCode, 0) << job << "\n" << r.out << r.err;
  EXPECT_EQ(r.out, "") << job;
  std::vector<fs::path> made;
  for (const auto& entry : fs::directory_iterator(backups)) made.push_back(entry.path());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(ReadHostFile(made[0] / "DATA/USER.SL2"), ReadHostFile(home + "/DATA/USER.SL2"));
  // The same night again: the day's directory is there, nothing is copied, and
  // cron has the report to mail.
  r = RunProcess("/bin/sh", {"-c", job}, dir.path());
  EXPECT_TRUE(Has(r.out, "is not empty")) << r.out;
}

}  // namespace
}  // namespace qb::testing
