// What quillbar-tool says and where: errors on standard error (and with --json
// an error object as the only standard output), the JSON of dump and check against
// the schema in the repository, findings kept to a few per kind, backups read by
// the name before ".bak", the version.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace qb::testing {
namespace {

namespace fs = std::filesystem;

ProcessResult Tool(const std::vector<std::string>& args, const std::string& cwd,
                   const std::map<std::string, std::string>& env = {}) {
  return RunProcess(BinaryDir() + "/quillbar-tool", args, cwd, env);
}

void PutI32(const std::string& path, size_t at, int32_t v) {
  std::vector<uint8_t> b = ReadHostFile(path);
  for (int i = 0; i < 4; ++i) {
    b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  }
  WriteHostFile(path, b);
}

// Offsets in the demo's files: 24-byte headers, 256-byte users, 128-byte members.
constexpr size_t kRoot = 12, kCount = 20, kLastRead = 49;
size_t UserAt(int n) {
  return 24 + 256 * static_cast<size_t>(n - 1);
}
size_t MemberAt(int n) {
  return 24 + 128 * static_cast<size_t>(n - 1);
}

// A BBS of two nodes (so that check locks) with `users` users named U01, U02, ...
std::string ManyUsers(const TempDir& dir, int users) {
  std::string text = "[bbs]\nnode_count = 2\ndata_dir = 'DATA\\'\n";
  for (int i = 1; i <= users; ++i) {
    text += "[[user]]\nname = \"U" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "\"\n";
  }
  std::ofstream(dir / "many.toml") << text;
  EXPECT_EQ(Tool({"make", "many.toml", "many"}, dir.path()).exitCode, 0);
  return dir / "many";
}

// A record file of `count` records of `size` bytes whose tree is one chain of
// right links from record 1, each record named by name(i).
std::vector<uint8_t> RightChain(int count, size_t size, std::string (*name)(int)) {
  std::vector<uint8_t> b(24 + size * static_cast<size_t>(count), 0);
  auto put = [&](size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i)
      b[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  };
  b[2] = static_cast<uint8_t>(size);
  b[3] = static_cast<uint8_t>(size >> 8);
  put(4, 24);
  put(kRoot, 1);
  put(kCount, count);
  for (int i = 1; i <= count; ++i) {
    size_t at = 24 + size * static_cast<size_t>(i - 1);
    put(at + 5, i < count ? i + 1 : 0);
    std::string n = name(i);
    b[at + 17] = static_cast<uint8_t>(n.size());
    std::memcpy(b.data() + at + 18, n.data(), n.size());
  }
  return b;
}

TEST(QuillbarToolErrors, GoToStandardErrorAndLeaveJsonOrNothingOnStandardOutput) {
  TempDir dir;
  ASSERT_EQ(Tool({"demo", "bbs"}, dir.path()).exitCode, 0);
  fs::create_directory(dir / "empty");
  std::ofstream(dir / "notes.txt") << "not a BBS file\n";
  WriteHostFile(dir / "bbs/MSG/SHORT.MBR", {1, 2, 3});
  struct Case {
    std::vector<std::string> args;  // the command first; --json goes after it
    int exitCode;
    const char* kind;
    const char* message;
  };
  const Case cases[] = {
      {{"check", "/nonexistent/bbs"}, 3, "missing", "/nonexistent/bbs: no such file or directory"},
      {{"dump", "bbs/MSG/NONE.MBR"}, 3, "missing", "bbs/MSG/NONE.MBR: no such file or directory"},
      {{"check", "empty"}, 3, "no-bbs", "empty: no BBS here"},
      {{"check", "--bbs", "empty", "bbs/DATA/USER.SL2"}, 3, "no-bbs", "empty: no BBS there"},
      {{"dump", "--bbs", "nowhere", "bbs/DATA/USER.SL2"}, 3, "missing", "nowhere: no such file"},
      {{"dump", "notes.txt"}, 64, "not-bbs-file", "notes.txt: not a BBS file"},
      {{"check", "notes.txt"}, 64, "not-bbs-file", "notes.txt: not a BBS file"},
      {{"dump", "bbs"}, 64, "not-bbs-file", "bbs: is a directory"},
      {{"dump", "bbs/MSG/SHORT.MBR"}, 2, "truncated", "shorter than its 12-byte header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    ProcessResult text = Tool(c.args, dir.path());
    EXPECT_EQ(text.exitCode, c.exitCode);
    EXPECT_EQ(text.out, "");
    EXPECT_NE(text.err.find(c.message), std::string::npos) << text.err;

    std::vector<std::string> args = c.args;
    args.insert(args.begin() + 1, "--json");
    ProcessResult json = Tool(args, dir.path());
    EXPECT_EQ(json.exitCode, c.exitCode);
    EXPECT_EQ(json.err, text.err);
    nlohmann::json j = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << json.out;
    EXPECT_EQ(j["format"], 1);
    EXPECT_EQ(j["command"], c.args[0]);
    EXPECT_EQ(j["error"]["kind"], c.kind);
    EXPECT_EQ(j["exitCode"], c.exitCode);
  }
  // repair's error lines too.
  ProcessResult restore = Tool({"repair", "--restore", "bbs/DATA/USER.SL2"}, dir.path());
  EXPECT_EQ(restore.exitCode, 2);
  EXPECT_EQ(restore.out, "");
  EXPECT_NE(restore.err.find("no interrupted repair to undo"), std::string::npos) << restore.err;
  // A usage error writes nothing on standard output, JSON or not.
  ProcessResult usage = Tool({"check", "--json", "--yes", "bbs"}, dir.path());
  EXPECT_EQ(usage.exitCode, 64);
  EXPECT_EQ(usage.out, "");
}

TEST(QuillbarToolErrors, AnUnmappedDriveNamesTheVariableToSet) {
  TempDir dir;
  fs::create_directories(dir / "q/BBS/DATA");
  std::ofstream(dir / "q.toml") << "[bbs]\ndata_dir = 'Q:\\BBS\\DATA\\'\n[[user]]\nname = \"A\"\n";
  ASSERT_EQ(Tool({"make", "q.toml", "bbs"}, dir.path(), {{"QUILLBAR_DRIVE_Q", dir / "q"}}).exitCode,
            0);
  ProcessResult made = Tool({"make", "q.toml", "other"}, dir.path(), {{"QUILLBAR_DRIVE_Q", ""}});
  EXPECT_EQ(made.exitCode, 1);
  EXPECT_NE(made.err.find("Q:\\BBS\\DATA\\: drive Q: is not mapped (set QUILLBAR_DRIVE_Q)"),
            std::string::npos)
      << made.err;
  EXPECT_FALSE(fs::exists(dir / "other"));
  ProcessResult unmapped = Tool({"check", "bbs"}, dir.path(), {{"QUILLBAR_DRIVE_Q", ""}});
  EXPECT_EQ(unmapped.exitCode, 3);
  EXPECT_NE(
      unmapped.out.find(
          "Q:\\BBS\\DATA\\USER.SL2: unreadable: drive Q: is not mapped (set QUILLBAR_DRIVE_Q)"),
      std::string::npos)
      << unmapped.out;
  EXPECT_EQ(Tool({"check", "bbs"}, dir.path(), {{"QUILLBAR_DRIVE_Q", dir / "q"}}).exitCode, 0);
}

TEST(QuillbarToolErrors, SmbConfAndNoSmbConfTogetherAreAUsageError) {
  TempDir dir;
  ASSERT_EQ(Tool({"demo", "bbs"}, dir.path()).exitCode, 0);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "--smb-conf", "smb.conf", "--no-smb-conf", "bbs"},
        {"check", "--no-smb-conf", "--smb-conf", "", "bbs"}}) {
    ProcessResult r = Tool(args, dir.path());
    EXPECT_EQ(r.exitCode, 64);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("--smb-conf does not go with --no-smb-conf"), std::string::npos) << r.err;
  }
}

TEST(QuillbarToolErrors, ALoopOfSymbolicLinksIsSaidAlikeByCheckAndDump) {
  TempDir dir;
  ASSERT_EQ(Tool({"demo", "bbs"}, dir.path()).exitCode, 0);
  fs::remove(dir / "bbs/DATA/USER.SL2");
  fs::create_symlink("USER.SL2", dir / "bbs/DATA/USER.SL2");
  ProcessResult check = Tool({"check", "--no-smb-conf", "bbs"}, dir.path());
  ProcessResult dump = Tool({"dump", "bbs/DATA/USER.SL2"}, dir.path());
  EXPECT_EQ(check.exitCode, 3);
  EXPECT_EQ(dump.exitCode, 3);
  EXPECT_NE(check.out.find("bbs/DATA/USER.SL2: unreadable: Too many levels of symbolic links\n"),
            std::string::npos)
      << check.out;
  EXPECT_NE(dump.err.find("bbs/DATA/USER.SL2: Too many levels of symbolic links\n"),
            std::string::npos)
      << dump.err;
}

// The version line, then who it comes from and its licence.
TEST(QuillbarToolVersion, ComesFromTheBuild) {
  for (const char* option : {"--version", "-V"}) {
    ProcessResult r = Tool({option}, ".");
    EXPECT_EQ(r.exitCode, 0);
    const size_t firstEnd = r.out.find('\n');
    EXPECT_NE(r.out.find("\nCopyright (c) 2026 QUILLBAR maintainers\nMIT licence"),
              std::string::npos)
        << r.out;
    r.out = r.out.substr(0, firstEnd == std::string::npos ? r.out.size() : firstEnd + 1);
    std::string version = r.out.substr(std::min(r.out.size(), sizeof "quillbar-tool " - 1));
    EXPECT_TRUE(r.out.starts_with("quillbar-tool ") && r.out.ends_with("\n") &&
                version.size() >= 6 &&
                version.find_first_not_of("0123456789.\n") == std::string::npos &&
                std::count(version.begin(), version.end(), '.') == 2)
        << r.out;
  }
}

TEST(QuillbarToolCheck, ReadsItsOwnBackupsByTheNameBeforeBak) {
  TempDir dir;
  ASSERT_EQ(Tool({"demo", "bbs"}, dir.path()).exitCode, 0);
  // A member backup is checked against its subboard's .HDR (messages 1 to 120).
  std::string members = dir / "bbs/MSG/GENERAL.MBR.bak-20261222-101010";
  fs::copy_file(dir / "bbs/MSG/GENERAL.MBR", members);
  PutI32(members, MemberAt(1) + kLastRead, 500);
  ProcessResult r = Tool({"check", members}, dir.path());
  EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("lastRead 500, outside the subboard's messages 1 to 120"), std::string::npos)
      << r.out;
  std::string users = dir / "bbs/DATA/USER.SL2.bak-20261222-101010-2";
  fs::copy_file(dir / "bbs/DATA/USER.SL2", users);
  PutI32(users, UserAt(1) + 5, 99);  // SYSOP's right link outside the file
  EXPECT_EQ(Tool({"check", users}, dir.path()).exitCode, 2);
  EXPECT_EQ(Tool({"dump", users}, dir.path()).exitCode, 2);
}

TEST(QuillbarToolCheck, KeepsTheFirstFindingsOfAKindAndCountsTheRest) {
  TempDir dir;
  std::string bbs = ManyUsers(dir, 30);
  PutI32(bbs + "/DATA/USER.SL2", kRoot, 0);  // every account lost
  PutI32(bbs + "/DATA/USER.SL2", kCount, 0);
  ProcessResult text = Tool({"check", bbs + "/DATA/USER.SL2"}, dir.path());
  EXPECT_EQ(text.exitCode, 2) << text.out;
  EXPECT_NE(text.out.find("record 20 holds the account U20,"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("account U21,"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("USER.SL2: ... and 10 more lost-record findings"), std::string::npos);

  nlohmann::json j = nlohmann::json::parse(Tool({"check", "--json", bbs}, dir.path()).out);
  int lost = 0;
  for (const auto& f : j["findings"]) {
    if (f["kind"] == "lost-record") {
      ++lost;
      EXPECT_EQ(f["record"], lost);
    }
  }
  EXPECT_EQ(lost, 20);
  ASSERT_EQ(j["omitted"].size(), 1u) << j.dump();
  EXPECT_EQ(j["omitted"][0]["kind"], "lost-record");
  EXPECT_EQ(j["omitted"][0]["count"], 10);
  EXPECT_EQ(j["summary"]["damage"], 30);
}

// Past 200 files named with findings of one severity, further files' findings of
// that severity are counted by kind: a directory of a million subboards whose
// files are missing costs a few lines, and the damage in one of them still shows.
TEST(QuillbarToolCheck, CountsTheFindingsOfManyFilesByKindAndStillNamesTheDamage) {
  TempDir dir;
  ASSERT_EQ(Tool({"demo", "bbs"}, dir.path()).exitCode, 0);
  WriteHostFile(dir / "bbs/DATA/SUBBOARD.SL2", RightChain(250, 146, [](int i) {
                  char n[16];
                  std::snprintf(n, sizeof n, "S%07d", i);  // path empty: files in the home
                  return std::string(n);
                }));
  fs::copy_file(dir / "bbs/MSG/GENERAL.MBR", dir / "bbs/S0000250.MBR");
  PutI32(dir / "bbs/S0000250.MBR", MemberAt(2) + 1, 1);  // a left link back to the root
  ProcessResult r = Tool({"check", "--no-smb-conf", "bbs"}, dir.path());
  EXPECT_EQ(r.exitCode, 2) << r.out;
  EXPECT_NE(r.out.find("bbs/S0000250.MBR: damage: record 2's left link leads back to record 1"),
            std::string::npos)
      << r.out;
  // 749 files missing: 200 named, the rest counted.
  EXPECT_NE(r.out.find("\nthe message-base files of further subboards: ... and 549 more missing "
                       "findings\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("bbs/S0000068.HDR:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n4 file(s) checked: damage found (0 unreadable, 1 damage, 749 warnings"),
            std::string::npos)
      << r.out;
}

TEST(QuillbarToolCheck, GivesTheHeaderLockBackAfterItsHoldAndSaysSo) {
  TempDir dir;
  std::string bbs = ManyUsers(dir, 3);
  nlohmann::json held = nlohmann::json::parse(Tool({"check", "--json", bbs}, dir.path()).out);
  EXPECT_EQ(held["exitCode"], 0);
  EXPECT_EQ(held["findings"].size(), 0u);
  ProcessResult r = Tool({"check", "--json", "--hold", "0", bbs}, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.out;  // a note, not a fault
  nlohmann::json j = nlohmann::json::parse(r.out);
  ASSERT_FALSE(j["findings"].empty()) << r.out;
  EXPECT_EQ(j["findings"][0]["kind"], "gave-way");
  EXPECT_NE(j["findings"][0]["message"].get<std::string>().find("check again"), std::string::npos);
}

// A member's stored date bytes that are no date, as ?yy-mm-dd.
TEST(QuillbarToolDump, ShowsBytesThatAreNoDateAsTheManualSays) {
  TempDir dir;
  ASSERT_EQ(Tool({"demo", "bbs"}, dir.path()).exitCode, 0);
  std::string games = dir / "bbs/MSG/GAMES.MBR";
  std::vector<uint8_t> b = ReadHostFile(games);
  b[MemberAt(1) + 44] = 13;  // date1: month 13, day 0
  b[MemberAt(1) + 45] = 0;
  b[MemberAt(1) + 46] = 5;  // date2: the year 5 of month 0
  b[MemberAt(1) + 47] = 0;
  WriteHostFile(games, b);
  ProcessResult r = Tool({"dump", games}, dir.path());
  EXPECT_NE(r.out.find("  ?94-13-00   ?05-00-"), std::string::npos) << r.out;
}

// Whether a process holds a lock on the header of the file.
bool HeaderLocked(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 12;
  bool held = fd >= 0 && fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  if (fd >= 0) close(fd);
  return held;
}

// Each step of a walk can be slow: here each member's account is searched for
// through a chain of 50,000 users.  The check still gives GENERAL.MBR's lock back
// after --hold seconds, and a node's JOIN that waits for it gets it then, long
// before its own patience (about 25 s) would end in the LOCK line.
TEST(QuillbarToolCheck, GivesTheLockBackInTimeHoweverSlowEachStepIs) {
  TempDir dir;
  ASSERT_EQ(Tool({"demo", "bbs"}, dir.path()).exitCode, 0);  // two nodes: check locks
  WriteHostFile(dir / "bbs/DATA/USER.SL2", RightChain(50000, 256, [](int i) {
                  char n[16];
                  std::snprintf(n, sizeof n, "U%07d", i);
                  return std::string(n);
                }));
  std::string general = dir / "bbs/MSG/GENERAL.MBR";
  WriteHostFile(general, RightChain(1000, 128, [](int i) {
                  char n[16];
                  std::snprintf(n, sizeof n, "Z%07d", i);  // after every user: each an orphan
                  return std::string(n);
                }));
  StartedProcess check = StartProcess(BinaryDir() + "/quillbar-tool",
                                      {"check", "--no-smb-conf", "--hold", "1", "bbs"}, dir.path());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!HeaderLocked(general) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(HeaderLocked(general)) << "the check never took GENERAL.MBR's lock";
  auto start = std::chrono::steady_clock::now();
  ProcessResult join = RunQuillbar({"JOIN", "SOMEONE", "GENERAL"}, dir / "bbs");
  std::chrono::duration<double> waited = std::chrono::steady_clock::now() - start;
  kill(check.pid, SIGKILL);
  ProcessResult checked = FinishProcess(check);
  EXPECT_NE(join.out.find("Joined To Subboard GENERAL"), std::string::npos) << join.out;
  EXPECT_EQ(join.out.find("LOCK"), std::string::npos) << join.out;
  // The hold (1 s) and a margin for a loaded machine, well below the node's patience.
  EXPECT_LT(waited.count(), 12.0) << checked.out;
}

// The peak resident memory of a run of quillbar-tool, in kilobytes (its output
// thrown away).
long PeakKilobytes(const std::vector<std::string>& args, const std::string& cwd) {
  std::string program = BinaryDir() + "/quillbar-tool";
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (chdir(cwd.c_str()) != 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(127);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 127) {
    return -1;
  }
  return usage.ru_maxrss;
}

// A hostile file costs check a few bits a record, not a stack as deep as the tree
// nor a line per subboard: a directory of 50,000 subboards whose message-base
// files are all missing, and a member list that is one chain of a million left
// links.  Measured against the check of a small BBS, with a wide margin.
TEST(QuillbarToolCheck, KeepsItsMemoryWhateverTheFileHolds) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "under the address sanitizer a process's size is the sanitizer's bookkeeping";
#endif
  TempDir dir;
  ASSERT_EQ(Tool({"demo", "bbs"}, dir.path()).exitCode, 0);
  long base = PeakKilobytes({"check", "--no-smb-conf", "bbs"}, dir.path());
  ASSERT_GT(base, 0);

  std::string subboards = dir / "bbs/DATA/SUBBOARD.SL2";
  constexpr int kSubboards = 50000;
  WriteHostFile(subboards, RightChain(kSubboards, 146, [](int i) {
                  char n[16];
                  std::snprintf(n, sizeof n, "S%07d", i);
                  return std::string(n);
                }));
  // (A child's peak counts what it shared of this process before its exec: the
  // files' bytes are gone from here before each run.)
  long many = PeakKilobytes({"check", "--no-smb-conf", "bbs"}, dir.path());

  // Record i's left link is i + 1, its name sorts before record i's.
  constexpr int kChain = 1000000;
  constexpr size_t kSize = 53;
  auto chain = std::make_unique<std::vector<uint8_t>>(24 + kSize * kChain, 0);
  uint8_t* c = chain->data();
  c[2] = kSize;
  c[4] = 24;
  c[kRoot] = 1;
  for (int i = 1; i <= kChain; ++i) {
    uint8_t* r = c + 24 + kSize * static_cast<size_t>(i - 1);
    uint32_t left = i < kChain ? static_cast<uint32_t>(i + 1) : 0;
    for (int k = 0; k < 4; ++k) r[1 + k] = static_cast<uint8_t>(left >> (8 * k));
    std::snprintf(reinterpret_cast<char*>(r + 18), 8, "%07d", kChain - i);
    r[17] = 7;
  }
  WriteHostFile(dir / "CHAIN.MBR", *chain);
  chain.reset();
  long deep = PeakKilobytes({"check", "--no-smb-conf", "CHAIN.MBR"}, dir.path());
  // Before, the subboards took 70 MB and the chain's stack at least 8 MB.
  EXPECT_LT(many - base, 16 * 1024) << base << " KB for the small BBS";
  EXPECT_LT(deep - base, 5 * 1024) << base << " KB for the small BBS";
}

// A tree deeper than what the walk keeps of its path: a comb of 12,000 records
// down the left links, each with a right child of its own.  Its in-order is
// spine K, its child, spine K-1, its child, ... spine 1, its child.
TEST(QuillbarToolDump, WalksATreeOfAnyDepthInOrder) {
  TempDir dir;
  constexpr int kSpine = 12000;
  std::vector<uint8_t> b(24 + 128 * static_cast<size_t>(2 * kSpine), 0);
  auto put = [&](size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i)
      b[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  };
  b[2] = 128;
  put(4, 24);
  put(kRoot, 1);
  put(kCount, 2 * kSpine);
  auto record = [&](int n, int left, int right, int order) {
    size_t at = MemberAt(n);
    put(at + 1, left);
    put(at + 5, right);
    b[at + 17] = 7;
    std::snprintf(reinterpret_cast<char*>(b.data() + at + 18), 8, "M%06d", order);
  };
  for (int i = 1; i <= kSpine; ++i) {
    record(i, i < kSpine ? i + 1 : 0, kSpine + i, 2 * (kSpine - i));  // spine i, depth i
    record(kSpine + i, 0, 0, 2 * (kSpine - i) + 1);                   // its child, depth i + 1
  }
  WriteHostFile(dir / "COMB.MBR", b);
  ProcessResult r = Tool({"dump", "--json", "COMB.MBR"}, dir.path());
  ASSERT_EQ(r.exitCode, 0) << r.out.substr(0, 2000);
  nlohmann::json j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["members"].size(), static_cast<size_t>(2 * kSpine));
  for (int k = 0; k < 2 * kSpine; ++k) {
    const nlohmann::json& m = j["members"][static_cast<size_t>(k)];
    int spine = kSpine - k / 2;  // the spine record of this pair
    ASSERT_EQ(m["record"], k % 2 == 0 ? spine : kSpine + spine) << k;
    ASSERT_EQ(m["depth"], k % 2 == 0 ? spine : spine + 1) << k;
  }
  EXPECT_EQ(j["tree"]["height"], kSpine + 1);
  EXPECT_EQ(j["tree"]["longestPathCut"], true);
  std::vector<int> ends;
  for (int i = 1; i <= 16; ++i) ends.push_back(i);
  for (int i = kSpine - 14; i <= kSpine; ++i) ends.push_back(i);
  ends.push_back(2 * kSpine);
  EXPECT_EQ(j["tree"]["longestPath"], nlohmann::json(ends));
  ProcessResult check = Tool({"check", "--no-smb-conf", "COMB.MBR"}, dir.path());
  EXPECT_EQ(check.exitCode, 0) << check.out;
  EXPECT_NE(check.out.find("24000 in the tree (height 12001)"), std::string::npos) << check.out;
}

TEST(QuillbarToolDump, PrintsOneProblemALineAndItsOwnClosingLine) {
  TempDir dir;
  ASSERT_EQ(Tool({"demo", "bbs"}, dir.path()).exitCode, 0);
  std::string users = dir / "bbs/DATA/USER.SL2";
  PutI32(users, UserAt(1) + 5, 99);  // SYSOP's right link outside the file
  ProcessResult r = Tool({"dump", users}, dir.path());
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.out.find(
                "\nproblems:\n  damage: record 1's right link names record 99, which lies outside"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  warning: the tree header counts 6 nodes; the tree holds 5 ("),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\ndump of " + users + ": 2 problem(s) found (1 damage)\n")) << r.out;
  EXPECT_EQ(r.out.find("checked"), std::string::npos);
}

// Every JSON output the tool writes, of sound and damaged files and of errors,
// validated by an independent validator against the schema in the repository.
TEST(QuillbarToolJson, DumpAndCheckFollowTheSchema) {
  TempDir dir;
  ASSERT_EQ(Tool({"demo", "bbs"}, dir.path()).exitCode, 0);
  std::vector<std::vector<std::string>> runs = {{"check", "--json", "bbs"}};
  for (const auto& e : fs::recursive_directory_iterator(dir / "bbs")) {
    if (e.is_regular_file()) runs.push_back({"dump", "--json", e.path().string()});
  }
  std::string damaged = dir / "damaged";
  fs::copy(dir / "bbs", damaged, fs::copy_options::recursive);
  PutI32(damaged + "/DATA/USER.SL2", UserAt(1) + 5, 99);
  PutI32(damaged + "/DATA/USER.SL2", UserAt(3) + 1, 0);
  PutI32(damaged + "/MSG/GENERAL.MBR", MemberAt(1) + kLastRead, 500);
  std::vector<uint8_t> games = ReadHostFile(damaged + "/MSG/GAMES.MBR");
  games[MemberAt(1) + 43] = 13;  // date1 with month 13
  WriteHostFile(damaged + "/MSG/GAMES.MBR", games);
  fs::remove(damaged + "/MSG/NEWS.MSG");
  std::string many = ManyUsers(dir, 30);
  PutI32(many + "/DATA/USER.SL2", kRoot, 0);
  for (const std::string& target : {damaged + "/DATA/USER.SL2", damaged + "/MSG/GENERAL.MBR",
                                    damaged + "/MSG/GAMES.MBR", many + "/DATA/USER.SL2"}) {
    runs.push_back({"dump", "--json", target});
  }
  runs.push_back({"check", "--json", damaged});
  runs.push_back({"check", "--json", "--hold", "0", many});
  runs.push_back({"check", "--json", "/nonexistent"});
  runs.push_back({"dump", "--json", "bbs/MSG/NONE.MBR"});

  std::vector<std::string> args = {fs::path(QB_SOURCE_DIR) / "tests/tools/validate_json.py",
                                   fs::path(QB_SOURCE_DIR) / "doc/quillbar-tool.schema.json"};
  for (size_t i = 0; i < runs.size(); ++i) {
    ProcessResult r = Tool(runs[i], dir.path());
    EXPECT_NE(r.out, "") << runs[i].back();
    std::string file = dir / ("out-" + std::to_string(i) + ".json");
    WriteHostFile(file, std::vector<uint8_t>(r.out.begin(), r.out.end()));
    args.push_back(file);
  }
  ProcessResult valid = RunProcess("/usr/bin/python3", args, dir.path());
  EXPECT_EQ(valid.exitCode, 0) << valid.out << valid.err
                               << "(scripts/install-deps installs python3-jsonschema)";
}

}  // namespace
}  // namespace qb::testing
