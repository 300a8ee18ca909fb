// quillbar-tool as a real process on real files: check against a fixture for each
// kind of damage, repair of what is repairable (with its backup, and nothing
// written without --yes), dump of the independent sample, make from descriptions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "dosenv/host/host_dos.h"
#include "tests/support/test_support.h"
#include "tools/builder/bbs_builder.h"

namespace qb::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

ProcessResult Tool(const std::vector<std::string>& args, const std::string& cwd) {
  return RunProcess(BinaryDir() + "/quillbar-tool", args, cwd);
}

// The sample BBS written by the builder: users 1 SYSOP, 2 JOHN SMITH, 3 ALICE
// COOPER, 4 bob lowercase, 5 ZED ZULU, 6 ABCD...; free list 7..16; GENERAL.MBR
// members 1 JOHN SMITH, 2 SYSOP, 3 ZED ZULU, 4 ALICE COOPER.
void MakeSample(const TempDir& dir) {
  fs::create_directories(dir / "DATA");
  fs::create_directories(dir / "MSG");
  HostDos host;
  std::string error;
  ASSERT_TRUE(builder::WriteBbs(host, dir.path() + "/", builder::SampleBbs(), &error)) << error;
}

constexpr size_t kUser = 256, kMember = 128, kData = 24;
size_t UserAt(int n) {
  return kData + kUser * static_cast<size_t>(n - 1);
}
size_t MemberAt(int n) {
  return kData + kMember * static_cast<size_t>(n - 1);
}

void PutI32(const std::string& path, size_t at, int32_t v) {
  Bytes b = ReadHostFile(path);
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
  WriteHostFile(path, b);
}
void PutByte(const std::string& path, size_t at, uint8_t v) {
  Bytes b = ReadHostFile(path);
  b[at] = v;
  WriteHostFile(path, b);
}
void PutName(const std::string& path, size_t at, const std::string& name) {
  Bytes b = ReadHostFile(path);
  b[at] = static_cast<uint8_t>(name.size());
  std::memcpy(b.data() + at + 1, name.data(), name.size());
  WriteHostFile(path, b);
}
void Truncate(const std::string& path, size_t size) {
  Bytes b = ReadHostFile(path);
  b.resize(size);
  WriteHostFile(path, b);
}

const char* const kUsers = "DATA/USER.SL2";
constexpr size_t kCurrentUser = 616;  // in CONFIG.SL2
const char* const kGeneral = "MSG/GENERAL.MBR";

struct DamageCase {
  const char* what;
  const char* file;  // relative to the BBS; checked alone, or the whole BBS when empty
  void (*damage)(const std::string& path);
  int exitCode;
  const char* message;
  const char* repairFlag;  // nullptr: not repairable; "" repairable as it is
};

const DamageCase kDamage[] = {
    {"record size beyond what the utility holds", kUsers,
     [](const std::string& p) { PutByte(p, 2, 44), PutByte(p, 3, 1); }, 2, "recordSize 300",
     nullptr},
    {"record too small for the member's fields", kGeneral,
     [](const std::string& p) { PutByte(p, 2, 20); }, 2, "recordSize 20 is outside 53 to 128",
     nullptr},
    {"link out of range", kUsers, [](const std::string& p) { PutI32(p, UserAt(1) + 5, 99); }, 2,
     "right link names record 99, which lies outside the file", ""},
    {"cycle", kUsers, [](const std::string& p) { PutI32(p, UserAt(6) + 1, 1); }, 2,
     "leads back to record 1", ""},
    {"unsorted", kUsers, [](const std::string& p) { PutName(p, UserAt(5) + 17, "AAA"); }, 2,
     "(AAA) comes after SYSOP", ""},
    // A node that stops before its last write of a change leaves the count off.
    {"wrong count", kUsers, [](const std::string& p) { PutI32(p, 20, 9); }, 1,
     "counts 9 nodes; the tree holds 6", ""},
    {"free record linked", kUsers, [](const std::string& p) { PutI32(p, UserAt(6) + 1, 8); }, 2,
     "record 8 is linked in the tree", ""},
    {"free-list cycle", kUsers, [](const std::string& p) { PutI32(p, UserAt(9) + 2, 7); }, 2,
     "the free list is a cycle", ""},
    {"free record off the list", kUsers, [](const std::string& p) { PutI32(p, 8, 8); }, 1,
     "record 7 is marked free but not on the free list", "--free-leaks"},
    // A record in use that no link reaches and that no stopped change leaves so is
    // an account the BBS has lost: ALICE COOPER, cut off with her left child,
    // which she still links.  Damage, which plain repair mends.
    {"accounts the tree lost", kUsers,
     [](const std::string& p) { PutI32(p, UserAt(2) + 1, 0), PutI32(p, 20, 4); }, 2,
     "record 3 holds the account ALICE COOPER, which is neither linked", ""},
    // Its memberships look like orphans until the account is linked back.
    {"accounts the tree lost, in the whole BBS", "",
     [](const std::string& p) {
       PutI32(p + "/" + kUsers, UserAt(2) + 1, 0), PutI32(p + "/" + kUsers, 20, 4);
     },
     2, "USER.SL2 holds 2 lost account(s): their members show as orphans until", nullptr},
    // A leaf unlinked by its parent, the count taken down: a deletion of it that
    // stopped before it freed the record.  A leak: repair leaves the account deleted.
    {"an account a stopped deletion unlinked", kUsers,
     [](const std::string& p) { PutI32(p, UserAt(3) + 1, 0), PutI32(p, 20, 5); }, 1,
     "record 6 (ABCDEFGHIJKLMNOPQRSTUVWXY) is neither linked in the tree nor on the free list: an "
     "insertion that stopped",
     "--free-leaks"},
    {"members the tree lost", kGeneral,
     [](const std::string& p) { PutI32(p, MemberAt(1) + 5, 0), PutI32(p, 20, 2); }, 2,
     "record 2 holds the member SYSOP, which is neither linked", ""},
    {"a leaked record that holds no name", kUsers,
     [](const std::string& p) {
       PutI32(p, UserAt(3) + 1, 0), PutI32(p, 20, 5), PutByte(p, UserAt(6) + 17, 0);
     },
     1, "record 6 () is neither linked in the tree nor on the free list\n", "--free-leaks"},
    // An allocation that took a freed record and stopped before writing it: the
    // record's free-list link still names freeHead (5), its bytes a freed member's.
    {"a freed record an allocation took", kGeneral,
     [](const std::string& p) { PutI32(p, MemberAt(2) + 5, 0), PutI32(p, MemberAt(3) + 2, 5); }, 1,
     "record 3 (ZED ZULU) is neither linked in the tree nor on the free list: a node's allocation",
     "--free-leaks"},
    {"orphan member", kGeneral,
     [](const std::string& p) { PutName(p, MemberAt(3) + 17, "ZED ZULX"); }, 1,
     "member ZED ZULX (record 3) has no account", "--drop-orphans"},
    {"lastRead out of range", kGeneral,
     [](const std::string& p) { PutI32(p, MemberAt(1) + 49, 500); }, 1,
     "lastRead 500, outside the subboard's messages 1 to 120", nullptr},
    {"truncated inside the free list", kUsers,
     [](const std::string& p) { Truncate(p, UserAt(13)); }, 2,
     "the free-list link of record 12 names record 13, which lies outside the file (12 records)",
     ""},
    {"shorter than its header", kUsers, [](const std::string& p) { Truncate(p, 5); }, 2,
     "shorter than its 12-byte header", nullptr},
    {"CONFIG.SL2 of the wrong size", "",
     [](const std::string& p) { Truncate(p + "/CONFIG.SL2", 6857); }, 2, "6857 bytes, not 6858",
     nullptr},
    {"USER.SL2 missing", "", [](const std::string& p) { fs::remove(p + "/" + kUsers); }, 3,
     "USER.SL2: unreadable: no such file or directory", nullptr},
    // JOIN, UNJOIN and VALIDATE then answer "ERROR: Current User Record Not Found!".
    {"currentUser past the end of USER.SL2", "",
     [](const std::string& p) { PutI32(p + "/CONFIG.SL2", kCurrentUser, 17); }, 1,
     "CONFIG.SL2: warning: currentUser 17 lies past the end of USER.SL2 (16 records): JOIN, UNJOIN "
     "and VALIDATE answer \"ERROR: Current User Record Not Found!\"",
     nullptr},
    {"currentUser a free record", "",
     [](const std::string& p) { PutI32(p + "/CONFIG.SL2", kCurrentUser, 7); }, 1,
     "currentUser 7 names a free record of USER.SL2", nullptr},
    {"a loop of symbolic links", "",
     [](const std::string& p) {
       fs::remove(p + "/" + kGeneral);
       fs::create_symlink("GENERAL.MBR", p + "/" + kGeneral);
     },
     3, "MSG/GENERAL.MBR: unreadable: Too many levels of symbolic links", nullptr},
};

TEST(QuillbarToolCheck, FindsEachKindOfDamage) {
  for (const DamageCase& c : kDamage) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeSample(dir);
    std::string target = *c.file ? dir / c.file : dir.path();
    c.damage(target);
    ProcessResult r = Tool({"check", target}, dir.path());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

TEST(QuillbarToolCheck, SoundFilesAreClean) {
  TempDir dir;
  MakeSample(dir);
  for (const char* file : {kUsers, "DATA/SUBBOARD.SL2", kGeneral, "TECH.MBR", "MSG/GENIUS.MBR",
                           "MSG/GAMES.HDR", "TECH.MSG", "CONFIG.SL2"}) {
    ProcessResult r = Tool({"check", dir / file}, dir.path());
    EXPECT_EQ(r.exitCode, 0) << file << "\n" << r.out;
  }
  // The sample's NEWS has no .MSG file: a warning, as the utility cannot open it.
  ProcessResult all = Tool({"check", "--json", dir.path()}, dir.path());
  EXPECT_EQ(all.exitCode, 1) << all.out;
  nlohmann::json j = nlohmann::json::parse(all.out);
  ASSERT_EQ(j["findings"].size(), 1u) << all.out;
  EXPECT_EQ(j["findings"][0]["kind"], "missing");
  EXPECT_EQ(j["exitCode"], 1);
}

TEST(QuillbarToolRepair, TurnsRepairableDamageIntoACleanCheck) {
  for (const DamageCase& c : kDamage) {
    if (c.repairFlag == nullptr) continue;
    SCOPED_TRACE(c.what);
    TempDir dir;
    MakeSample(dir);
    std::string target = dir / c.file;
    c.damage(target);
    Bytes damaged = ReadHostFile(target);
    std::vector<std::string> args = {"repair", target};
    if (*c.repairFlag) args.push_back(c.repairFlag);

    // Without --yes: what would change, and not one byte written.
    ProcessResult dry = Tool(args, dir.path());
    EXPECT_NE(dry.exitCode, 0) << dry.out;
    EXPECT_NE(dry.out.find("nothing changed"), std::string::npos) << dry.out;
    EXPECT_EQ(ReadHostFile(target), damaged);
    int files = 0;
    for (const auto& e : fs::directory_iterator(fs::path(target).parent_path()))
      files += e.is_regular_file();

    args.push_back("--yes");
    ProcessResult fixed = Tool(args, dir.path());
    EXPECT_EQ(fixed.exitCode, 0) << fixed.out << fixed.err;
    ProcessResult after = Tool({"check", target}, dir.path());
    EXPECT_EQ(after.exitCode, 0) << after.out;

    // The backup beside the file holds the damaged bytes.
    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(fs::path(target).parent_path())) {
      if (e.path().filename().string().rfind(fs::path(target).filename().string() + ".bak-", 0) ==
          0) {
        backups.push_back(e.path());
      }
    }
    ASSERT_EQ(backups.size(), 1u) << fixed.out;
    EXPECT_EQ(ReadHostFile(backups[0].string()), damaged);
    EXPECT_EQ(files + 1, std::distance(fs::directory_iterator(fs::path(target).parent_path()),
                                       fs::directory_iterator()));
  }
}

// Damage of a file's header or size is not rebuilt: repair says so, leaves the file
// as it is and sends the sysop to a backup, also when the file is too short to
// have a header at all.
TEST(QuillbarToolRepair, AHeaderItCannotMendSendsTheSysopToABackup) {
  bool tooShort = false;
  for (const DamageCase& c : kDamage) {
    if (c.repairFlag != nullptr || c.exitCode != 2 || *c.file == 0) continue;
    SCOPED_TRACE(c.what);
    tooShort = tooShort || std::string(c.what) == "shorter than its header";
    TempDir dir;
    MakeSample(dir);
    const std::string target = dir / c.file;
    c.damage(target);
    const Bytes damaged = ReadHostFile(target);
    const ProcessResult r = Tool({"repair", target, "--yes"}, dir.path());
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.out.find("nothing changed.  Put the file back from a backup"), std::string::npos)
        << r.out;
    EXPECT_EQ(ReadHostFile(target), damaged);
  }
  EXPECT_TRUE(tooShort);
}

TEST(QuillbarToolRepair, RelinksWhatTheDamageCutOffAndKeepsEveryAccount) {
  TempDir dir;
  MakeSample(dir);
  std::string users = dir / kUsers;
  PutI32(users, UserAt(1) + 1, 99);  // SYSOP's left subtree (JOHN, ALICE, ABCD...) cut off
  ASSERT_EQ(Tool({"repair", users, "--yes"}, dir.path()).exitCode, 0);
  ProcessResult dump = Tool({"dump", "--json", users}, dir.path());
  nlohmann::json j = nlohmann::json::parse(dump.out);
  std::vector<std::string> names;
  for (const auto& u : j["users"]) names.push_back(u["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"ABCDEFGHIJKLMNOPQRSTUVWXY", "ALICE COOPER",
                                             "JOHN SMITH", "SYSOP", "ZED ZULU", "bob lowercase"}));
  EXPECT_EQ(j["treeHeader"]["count"], 6);
  EXPECT_EQ(j["treeHeader"]["reserved"], "11223344");
  EXPECT_EQ(j["tree"]["height"], 3);  // rebuilt balanced
  EXPECT_EQ(j["freeListLength"], 10);
}

TEST(QuillbarToolRepair, ASoundFileIsLeftAlone) {
  TempDir dir;
  MakeSample(dir);
  Bytes before = ReadHostFile(dir / kUsers);
  ProcessResult r = Tool({"repair", dir / kUsers, "--yes"}, dir.path());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.out.find("nothing to repair"), std::string::npos) << r.out;
  EXPECT_EQ(ReadHostFile(dir / kUsers), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "DATA"), fs::directory_iterator()), 2);
}

// The utility opens each file it uses for writing and takes a refusal for a
// missing file: a member list that it cannot write makes the subboard not found.
TEST(QuillbarToolCheck, AFileTheUtilityCannotOpenForWritingIsAWarningThatNamesTheCause) {
  TempDir dir;
  MakeSample(dir);
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    fs::permissions(e.path(), e.is_directory() ? fs::perms::all : fs::perms(0666));
  }
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir / kGeneral, fs::perms(0444));
  // As root every file is writable: run as nobody then.
  auto as = [&](const std::string& program, std::vector<std::string> args) {
    if (geteuid() != 0) return RunProcess(program, args, dir.path());
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", program});
    return RunProcess("/usr/bin/setpriv", args, dir.path());
  };
  ProcessResult join = as(BinaryDir() + "/quillbar", {"JOIN", "ALICE_COOPER", "GENERAL"});
  EXPECT_NE(join.out.find("Subboard GENERAL Not Found."), std::string::npos)
      << join.out << join.err;
  for (bool multinode : {true, false}) {
    SCOPED_TRACE(multinode ? "two nodes" : "one node");
    if (!multinode) PutByte(dir / "CONFIG.SL2", 59, 1);  // nodeCount 1: nothing is locked
    ProcessResult r = as(BinaryDir() + "/quillbar-tool", {"check", "--no-smb-conf", dir.path()});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("MSG/GENERAL.MBR: warning: the utility cannot open the file for writing "
                         "(permission denied): CATCHUP, JOIN and UNJOIN report the subboard as "
                         "not found"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("GENERAL.HDR: warning"), std::string::npos) << r.out;
  }
}

// repair says of a file what check says of it, and a dry run that would change
// the file exits 2, as the manual has it.
TEST(QuillbarToolRepair, ExitsAsCheckDoesAndTwoWhenADryRunWouldChange) {
  TempDir dir;
  MakeSample(dir);
  std::string general = dir / kGeneral;
  PutName(general, MemberAt(3) + 17, "ZED ZULX");
  Bytes before = ReadHostFile(general);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"repair", general}, {"repair", "--yes", general}}) {
    ProcessResult r = Tool(args, dir.path());
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("member ZED ZULX (record 3) has no account"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("nothing changed (--drop-orphans drops orphan members)"),
              std::string::npos)
        << r.out;
  }
  struct Dry {
    std::vector<std::string> args;
    const char* file;
  };
  std::string users = dir / kUsers;
  PutI32(users, 20, 9);  // the tree header's count off: a warning
  for (const Dry& d :
       {Dry{{"repair", "--drop-orphans", general}, kGeneral}, Dry{{"repair", users}, kUsers}}) {
    SCOPED_TRACE(d.args[1]);
    Bytes unchanged = ReadHostFile(dir / d.file);
    ProcessResult r = Tool(d.args, dir.path());
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_NE(r.out.find("would change:"), std::string::npos) << r.out;
    EXPECT_EQ(ReadHostFile(dir / d.file), unchanged);
  }
  EXPECT_EQ(ReadHostFile(general), before);
}

// After a repair, its verdict is check's: a member's lastRead outside the
// subboard's messages is a warning to both.
TEST(QuillbarToolRepair, GivesTheVerdictCheckGivesOfTheRepairedFile) {
  TempDir dir;
  MakeSample(dir);
  std::string general = dir / kGeneral;
  PutI32(general, 20, 5);                  // the count off: something to repair
  PutI32(general, MemberAt(2) + 49, 500);  // SYSOP has read past message 120
  ProcessResult r = Tool({"repair", "--yes", general}, dir.path());
  ProcessResult c = Tool({"check", "--no-smb-conf", general}, dir.path());
  EXPECT_EQ(c.exitCode, 1) << c.out;
  EXPECT_EQ(r.exitCode, c.exitCode) << r.out << c.out;
  EXPECT_NE(r.out.find("has lastRead 500, outside the subboard's messages 1 to 120"),
            std::string::npos)
      << r.out;
}

// A count one off is mended by writing the count: no other byte of the file
// changes, where a rebuild would rewrite the tree's links.
TEST(QuillbarToolRepair, MendsACountOffByWritingTheCount) {
  TempDir dir;
  MakeSample(dir);
  std::string general = dir / kGeneral;
  PutI32(general, 20, 5);
  Bytes before = ReadHostFile(general);
  ProcessResult r = Tool({"repair", "--yes", general}, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("only the tree header's count 5 is set to 4"), std::string::npos) << r.out;
  Bytes after = ReadHostFile(general);
  ASSERT_EQ(after.size(), before.size());
  PutI32(general, 20, 4);
  EXPECT_EQ(after, ReadHostFile(general)) << "bytes beside the count were written";
}

// GENERAL's 300 members searched one by one in a chain of 10,000 accounts take
// seconds: repair does that without the member list's header lock, which a node
// gets meanwhile at once; the rewrite is made under the lock taken again.
TEST(QuillbarToolRepair, MatchesMembersToAccountsWithoutTheHeaderLock) {
  TempDir dir;
  fs::create_directories(dir / "DATA");
  fs::create_directories(dir / "MSG");
  builder::Bbs bbs = builder::SampleBbs();
  auto name = [](int i) {
    char text[16];
    std::snprintf(text, sizeof text, "U%07d", i);
    return std::string(text);
  };
  for (int i = 0; i < 10000; ++i) bbs.users.push_back({name(i), {}});
  for (auto& board : bbs.subboards) {
    if (board.name != "GENERAL") continue;
    for (int i = 0; i < 300; ++i) board.members.push_back({name(9999 - i), board.firstMessage});
  }
  HostDos host;
  std::string error;
  ASSERT_TRUE(builder::WriteBbs(host, dir.path() + "/", bbs, &error)) << error;
  std::string general = dir / kGeneral;
  PutI32(general, 20, 305);  // it holds 304
  StartedProcess run =
      StartProcess(BinaryDir() + "/quillbar-tool", {"repair", "--yes", general}, dir.path());
  usleep(500000);
  int fd = open(general.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock region {};
  region.l_type = F_WRLCK;
  region.l_len = 12;
  bool had = false;
  for (int i = 0; i < 100 && !had; ++i) {
    had = fcntl(fd, F_OFD_SETLK, &region) == 0;
    if (!had) usleep(10000);
  }
  EXPECT_TRUE(had) << "the repair held GENERAL.MBR's header lock through its matching";
  if (had) {
    region.l_type = F_UNLCK;
    fcntl(fd, F_OFD_SETLK, &region);
  }
  close(fd);
  ProcessResult r = FinishProcess(run, 120);
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_NE(r.out.find("only the tree header's count 305 is set to 304"), std::string::npos)
      << r.out;
}

// A rewrite that would hold the lock longer than --hold allows is not begun: the
// lock goes back, nothing changes, and the run says why.
TEST(QuillbarToolRepair, GivesTheLockBackWhenTheRewriteWouldTakeTooLong) {
  TempDir dir;
  MakeSample(dir);
  std::string general = dir / kGeneral;
  PutI32(general, 20, 5);
  Bytes before = ReadHostFile(general);
  ProcessResult r = Tool({"repair", "--yes", "--hold", "0", general}, dir.path());
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_NE(r.err.find("longer than --hold 0 s allows"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the lock was given back"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the nodes wait about 25 s for it"), std::string::npos) << r.err;
  EXPECT_EQ(ReadHostFile(general), before);
  for (const auto& e : fs::directory_iterator(dir / "MSG")) {
    EXPECT_EQ(e.path().string().find(".bak-"), std::string::npos) << e.path();
  }
}

TEST(QuillbarToolCheck, AHeaderLockHeldByAnotherNodeMakesTheFileUnreadable) {
  TempDir dir;
  MakeSample(dir);  // two nodes: the checker reads under the header lock
  int fd = open((dir / kUsers).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 12;
  ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  ProcessResult r = Tool({"check", "--wait", "0", dir.path()}, dir.path());
  close(fd);
  EXPECT_EQ(r.exitCode, 3) << r.out;
  EXPECT_NE(r.out.find("another node holds the header lock"), std::string::npos) << r.out;
}

// The independent sample, as its README lists it.
TEST(QuillbarToolDump, ShowsTheSamplesValues) {
  TempDir dir;
  CopyTree(SampleBbsDir(), dir.path());
  auto dump = [&](const std::string& file) {
    ProcessResult r = Tool({"dump", "--json", dir / file}, dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.out;
    return nlohmann::json::parse(r.out);
  };
  nlohmann::json users = dump("DATA/USER.SL2");
  EXPECT_EQ(users["fileHeader"]["recordSize"], 256);
  EXPECT_EQ(users["fileHeader"]["freeHead"], 7);
  EXPECT_EQ(users["treeHeader"]["root"], 1);
  EXPECT_EQ(users["treeHeader"]["count"], 6);
  EXPECT_EQ(users["records"], 16);
  EXPECT_EQ(users["freeList"], nlohmann::json({7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  struct Row {
    int record, left, right;
    const char* name;
  };
  const Row userRows[] = {{6, 0, 0, "ABCDEFGHIJKLMNOPQRSTUVWXY"},
                          {3, 6, 0, "ALICE COOPER"},
                          {2, 3, 0, "JOHN SMITH"},
                          {1, 2, 4, "SYSOP"},
                          {5, 0, 0, "ZED ZULU"},
                          {4, 5, 0, "bob lowercase"}};
  ASSERT_EQ(users["users"].size(), std::size(userRows));
  for (size_t i = 0; i < std::size(userRows); ++i) {
    const nlohmann::json& u = users["users"][i];
    EXPECT_EQ(u["record"], userRows[i].record);
    EXPECT_EQ(u["name"], userRows[i].name);
    EXPECT_EQ(u["left"], userRows[i].left);
    EXPECT_EQ(u["right"], userRows[i].right);
    EXPECT_EQ(u["accessAttributes"], "101112131415161718191a1b1c1d1e1f");
  }

  nlohmann::json boards = dump("DATA/SUBBOARD.SL2");
  struct Board {
    int record;
    const char* name;
    const char* path;
    int first, last;
  };
  const Board boardRows[] = {{2, "GAMES", "MSG\\", 100, 180},
                             {1, "GENERAL", "MSG\\", 1, 120},
                             {3, "GENIUS", "MSG\\", 0, 0},
                             {5, "NEWS", "MSG\\", 10, 20},
                             {4, "TECH", "", 5000, 5321}};
  ASSERT_EQ(boards["subboards"].size(), std::size(boardRows));
  for (size_t i = 0; i < std::size(boardRows); ++i) {
    const nlohmann::json& b = boards["subboards"][i];
    EXPECT_EQ(b["record"], boardRows[i].record);
    EXPECT_EQ(b["name"], boardRows[i].name);
    EXPECT_EQ(b["path"], boardRows[i].path);
    EXPECT_EQ(b["firstMessage"], boardRows[i].first);
    EXPECT_EQ(b["lastMessage"], boardRows[i].last);
  }
  EXPECT_EQ(boards["fileHeader"]["freeHead"], 6);

  nlohmann::json general = dump("MSG/GENERAL.MBR");
  struct Member {
    int record, left, right, lastRead;
    const char* name;
  };
  const Member memberRows[] = {{4, 0, 0, 3, "ALICE COOPER"},
                               {1, 4, 2, 57, "JOHN SMITH"},
                               {2, 0, 3, 120, "SYSOP"},
                               {3, 0, 0, 0, "ZED ZULU"}};
  ASSERT_EQ(general["members"].size(), std::size(memberRows));
  for (size_t i = 0; i < std::size(memberRows); ++i) {
    const nlohmann::json& m = general["members"][i];
    EXPECT_EQ(m["record"], memberRows[i].record);
    EXPECT_EQ(m["name"], memberRows[i].name);
    EXPECT_EQ(m["left"], memberRows[i].left);
    EXPECT_EQ(m["right"], memberRows[i].right);
    EXPECT_EQ(m["lastRead"], memberRows[i].lastRead);
    EXPECT_EQ(m["date1"], "1994-03-15");
    EXPECT_EQ(m["date2"], "1994-03-15");
    EXPECT_EQ(m["date1Bytes"], nlohmann::json({94, 3, 15}));
  }
  EXPECT_EQ(general["fileHeader"]["freeHead"], 5);

  nlohmann::json genius = dump("MSG/GENIUS.MBR");
  EXPECT_EQ(genius["records"], 0);
  EXPECT_EQ(genius["freeList"], nlohmann::json::array());
  nlohmann::json tech = dump("TECH.HDR");
  EXPECT_EQ(tech["firstMessage"], 5000);
  EXPECT_EQ(tech["lastMessage"], 5321);

  nlohmann::json config = dump("CONFIG.SL2");
  EXPECT_EQ(config["nodeCount"], 2);
  EXPECT_EQ(config["dataDir"], "DATA\\");
  EXPECT_EQ(config["currentUser"], 3);
  EXPECT_EQ(config["currentSubboard"], "GENERAL");
  EXPECT_EQ(config["levels"].size(), 6u);  // level 5 has no name: undefined
  EXPECT_EQ(config["levels"][5]["name"], "SYSOP OF THE WHOLE BBS");
  EXPECT_EQ(config["levels"][5]["attributes"], "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf");

  ProcessResult text = Tool({"dump", dir / "DATA/USER.SL2"}, dir.path());
  EXPECT_NE(text.out.find("     1  SYSOP                      101112131415161718191a1b1c1d1e1f"
                          "       2       4"),
            std::string::npos)
      << text.out;
}

TEST(QuillbarToolMake, TheDemoIsACleanBbs) {
  TempDir dir;
  ProcessResult made = Tool({"demo", dir / "bbs"}, dir.path());
  ASSERT_EQ(made.exitCode, 0) << made.err;
  ProcessResult check = Tool({"check", dir / "bbs"}, dir.path());
  EXPECT_EQ(check.exitCode, 0) << check.out;
  // A second demo into the same directory writes over nothing.
  Bytes users = ReadHostFile(dir / "bbs/DATA/USER.SL2");
  EXPECT_EQ(Tool({"demo", dir / "bbs"}, dir.path()).exitCode, 1);
  EXPECT_EQ(ReadHostFile(dir / "bbs/DATA/USER.SL2"), users);
}

TEST(QuillbarToolMake, ADescriptionWithAnErrorNamesItsLineAndMakesNothing) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[bbs]\nnode_count = 2\nnodes = 3\n", "bbs.toml:3: unknown key \"nodes\""},
      {"[bbs]\ncurrent_user = \"NOBODY\"\n", "bbs.toml:2: current_user \"NOBODY\" is not a user"},
      {"[bbs]\n[[user]]\nname = \"A\"\nlevel = 3\n", "bbs.toml:4: level 3 is not described"},
      {"[bbs]\n[[user]]\nname = \"ABCDEFGHIJKLMNOPQRSTUVWXYZ\"\n", "bbs.toml:3: \"name\""},
      {"[bbs]\n[[user]]\nname = \"A\"\n[[user]]\nname = \"A\"\n",
       "bbs.toml:5: two users are named \"A\""},
      {"[bbs]\n[[subboard]]\nname = \"X\"\nmember = [{ name = \"A\", joined = \"yesterday\" }]\n",
       "bbs.toml:4: \"joined\" must be a date"},
      {"[bbs]\nnode_count = \n", "bbs.toml:2: "},
      {"# no BBS\n", "the [bbs] table is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    std::ofstream(dir / "bbs.toml") << c.text;
    ProcessResult r = Tool({"make", "bbs.toml", "out"}, dir.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

TEST(QuillbarToolMake, ADescriptionBecomesTheFilesItDescribes) {
  TempDir dir;
  std::ofstream(dir / "bbs.toml") << R"(
[bbs]
node_count = 1
data_dir = 'D\'
current_user = "BOB"
[[level]]
level = 3
name = "THIRD"
attributes = "000102030405060708090a0b0c0d0e0f"
[[user]]
name = "SYSOP"
[[user]]
name = "BOB"
level = 3
[[subboard]]
name = "MAIN"
path = 'M\SUB\'
first_message = 10
last_message = 20
files = ["HDR", "MBR"]
member = [{ name = "BOB", joined = 2003-02-01 }]
)";
  ASSERT_EQ(Tool({"make", "bbs.toml", "out"}, dir.path()).exitCode, 0);
  EXPECT_FALSE(fs::exists(dir / "out/M/SUB/MAIN.MSG"));
  nlohmann::json config =
      nlohmann::json::parse(Tool({"dump", "--json", dir / "out/CONFIG.SL2"}, dir.path()).out);
  EXPECT_EQ(config["currentUser"], 2);
  EXPECT_EQ(config["nodeCount"], 1);
  nlohmann::json users =
      nlohmann::json::parse(Tool({"dump", "--json", dir / "out/D/USER.SL2"}, dir.path()).out);
  EXPECT_EQ(users["users"][0]["name"], "BOB");
  EXPECT_EQ(users["users"][0]["accessAttributes"], "000102030405060708090a0b0c0d0e0f");
  nlohmann::json members =
      nlohmann::json::parse(Tool({"dump", "--json", dir / "out/M/SUB/MAIN.MBR"}, dir.path()).out);
  EXPECT_EQ(members["members"][0]["lastRead"], 9);  // as JOIN leaves it: nothing read
  EXPECT_EQ(members["members"][0]["date1"], "2003-02-01");
}

}  // namespace
}  // namespace qb::testing

namespace qb::testing {
namespace {

// What the bash completion offers after the words given (the last one being
// completed), in the folder given.
std::set<std::string> Completions(const std::vector<std::string>& words, const std::string& cwd) {
  std::vector<std::string> args = {
      "-c",
      "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _quillbar_tool; "
      "printf '%s\\n' \"${COMPREPLY[@]}\"",
      "-", std::string(QB_SOURCE_DIR) + "/tools/quillbar-tool.bash-completion", "quillbar-tool"};
  args.insert(args.end(), words.begin(), words.end());
  const ProcessResult r = RunProcess("/bin/bash", args, cwd);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::set<std::string> offered;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) offered.insert(line);
  }
  return offered;
}

// The options (-V, --json, ...) a usage text names.
std::vector<std::string> OptionsIn(const std::string& usage) {
  std::vector<std::string> found;
  for (size_t i = 0; i < usage.size(); ++i) {
    const bool starts = usage[i] == '-' && (i == 0 || usage[i - 1] == ' ' || usage[i - 1] == '[' ||
                                            usage[i - 1] == '|');
    if (!starts) continue;
    size_t end = i;
    while (end < usage.size() &&
           (usage[end] == '-' || std::isalpha(static_cast<unsigned char>(usage[end])))) {
      ++end;
    }
    const std::string word = usage.substr(i, end - i);
    if (word.find_first_not_of('-') != std::string::npos) found.push_back(word);
    i = end;
  }
  return found;
}

// The completion offers every command and every option that `quillbar-tool help`
// lists, each option with its own command, and no option the help does not list.
TEST(QuillbarToolCompletion, OffersWhatTheHelpLists) {
  const ProcessResult help = Tool({"help"}, "");
  ASSERT_EQ(help.exitCode, 0);
  std::map<std::string, std::set<std::string>> options;  // by command
  std::set<std::string> topLevel;
  std::istringstream in(help.out.substr(help.out.find("commands:\n") + 10));
  std::string command;
  for (std::string line; std::getline(in, line) && !line.empty();) {
    std::string usage = line.substr(0, std::min<size_t>(line.size(), 23));  // not its text
    if (line.starts_with("  -")) {
      command.clear();
      for (const std::string& o : OptionsIn(usage)) topLevel.insert(o);
      continue;
    }
    if (line.size() > 2 && line[2] != ' ') {
      command = line.substr(2, line.find(' ', 2) - 2);
      topLevel.insert(command);
      options[command];
      usage = line;
    } else if (line.starts_with("        [")) {
      usage = line;
    } else {
      continue;
    }
    for (const std::string& o : OptionsIn(usage)) options[command].insert(o);
  }
  ASSERT_TRUE(options.count("check"));
  ASSERT_TRUE(options["check"].count("--smb-conf")) << help.out;
  TempDir dir;
  topLevel.insert("--help");
  EXPECT_EQ(Completions({""}, dir.path()), topLevel);
  EXPECT_EQ(Completions({"-"}, dir.path()), (std::set<std::string>{"--version", "-V", "--help"}));
  for (auto& [name, expected] : options) {
    SCOPED_TRACE(name);
    std::set<std::string> offered = Completions({name, "-"}, dir.path());
    offered.erase("--help");
    EXPECT_EQ(offered, expected);
  }
  // A file after --smb-conf.
  WriteHostFile(dir / "smb.conf", {});
  EXPECT_EQ(Completions({"check", "--smb-conf", "sm"}, dir.path()),
            (std::set<std::string>{"smb.conf"}));
}

}  // namespace
}  // namespace qb::testing
