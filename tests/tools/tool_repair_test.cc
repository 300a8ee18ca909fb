// quillbar-tool repair interrupted where it hurts: a signal or a kill delivered
// by the system-call tracer at each of its writes, and the BBS's own nodes
// working on the file afterwards.  Whatever happens, the file is as it was, or
// wholly repaired, or the marker beside it names a whole backup that
// `repair --restore` puts back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qb::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const char* const kGeneral = "MSG/GENERAL.MBR";
constexpr size_t kMemberData = 24, kMemberSize = 128;
constexpr size_t kConfigCurrentUser = 616;
constexpr int kSysop = 1;  // SYSOP is user 1 and member 2 of GENERAL, lastRead 120

// The tracer's sanitizer-free view of the tool: a sanitized binary must not try
// to trace itself for leaks while it is traced.
const std::map<std::string, std::string> kTracedEnv = {{"ASAN_OPTIONS", "detect_leaks=0"},
                                                       {"ZOZUD", ""}};

std::string Strace() {
  for (const char* p : {"/usr/bin/strace", "/bin/strace"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

ProcessResult Tool(const std::vector<std::string>& args, const std::string& cwd) {
  return RunProcess(BinaryDir() + "/quillbar-tool", args, cwd, kTracedEnv);
}

// The tool under the tracer, with `inject` (an strace injection) on its calls.
ProcessResult TracedTool(const std::string& inject, const std::vector<std::string>& args,
                         const std::string& cwd) {
  std::vector<std::string> all = {"-qq", "-o",   "/dev/null",
                                  "-e",  inject, BinaryDir() + "/quillbar-tool"};
  all.insert(all.end(), args.begin(), args.end());
  return RunProcess(Strace(), all, cwd, kTracedEnv);
}

void PutBytes(const std::string& path, size_t at, const Bytes& bytes) {
  Bytes b = ReadHostFile(path);
  std::copy(bytes.begin(), bytes.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  WriteHostFile(path, b);
}
void PutI32(const std::string& path, size_t at, int32_t v) {
  Bytes b(4);
  for (int i = 0; i < 4; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  PutBytes(path, at, b);
}
size_t MemberAt(int n, size_t offset) {
  return kMemberData + kMemberSize * static_cast<size_t>(n - 1) + offset;
}
// A length-prefixed name as the member's key.
Bytes Name(const std::string& name) {
  Bytes b(name.size() + 1, static_cast<uint8_t>(name.size()));
  std::copy(name.begin(), name.end(), b.begin() + 1);
  return b;
}

// The sample BBS with GENERAL.MBR's tree count at 5 (it holds 4) and a cycle in
// its free list: the rebuild rewrites links of the tree and of the free list.
void DamagedSample(const std::string& bbs) {
  CopyTree(SampleBbsDir(), bbs);
  PutI32(bbs + "/" + kGeneral, 20, 5);
  PutI32(bbs + "/" + kGeneral, MemberAt(9, 2), 7);  // record 9's free link back to 7
  PutI32(bbs + "/CONFIG.SL2", kConfigCurrentUser, kSysop);
}

std::vector<fs::path> Beside(const std::string& file, const std::string& suffix) {
  std::vector<fs::path> found;
  std::string prefix = fs::path(file).filename().string() + suffix;
  for (const auto& e : fs::directory_iterator(fs::path(file).parent_path())) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) found.push_back(e.path());
  }
  return found;
}

// The backup the marker names, or "" without a marker.
std::string MarkedBackup(const std::string& file) {
  if (!HostFileExists(file + ".repairing")) return "";
  Bytes text = ReadHostFile(file + ".repairing");
  std::istringstream lines(std::string(text.begin(), text.end()));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("backup ", 0) == 0) return (fs::path(file).parent_path() / line.substr(7));
  }
  return "?";
}

nlohmann::json Dump(const std::string& bbs) {
  return nlohmann::json::parse(Tool({"dump", "--json", kGeneral}, bbs).out);
}

// SYSOP's member records in GENERAL: their lastRead numbers, in tree order.
std::vector<int> SysopLastRead(const std::string& bbs) {
  nlohmann::json dump = Dump(bbs);
  std::vector<int> found;
  for (const auto& m : dump["members"]) {
    if (m["name"] == "SYSOP") found.push_back(m["lastRead"]);
  }
  return found;
}

class RepairInterrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Strace().empty()) GTEST_SKIP() << "strace is missing (scripts/install-deps installs it)";
  }
};

// A repair stopped at its first or second rewrite write, then a JOIN of a member
// the tree held, then another repair: the member keeps its one record and its
// lastRead, whether the stop was a signal (held) or a kill (restored).
TEST_F(RepairInterrupted, AJoinBetweenTwoRepairsKeepsTheMembersRecord) {
  struct Case {
    const char* signal;
    int when;
    int exitCode;
  };
  const Case cases[] = {{"SIGINT", 1, 128 + SIGINT},
                        {"SIGTERM", 1, 128 + SIGTERM},
                        {"SIGHUP", 1, 128 + SIGHUP},
                        {"SIGKILL", 2, 128 + SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signal);
    TempDir dir;
    std::string bbs = dir / "bbs";
    DamagedSample(bbs);
    std::string general = bbs + "/" + kGeneral;
    Bytes damaged = ReadHostFile(general);
    ProcessResult first = TracedTool(
        std::string("inject=pwrite64:signal=") + c.signal + ":when=" + std::to_string(c.when),
        {"repair", "--yes", kGeneral}, bbs);
    EXPECT_EQ(first.exitCode, c.exitCode) << first.out << first.err;
    bool killed = c.exitCode == 128 + SIGKILL;
    if (!killed) {
      EXPECT_NE(first.err.find(std::string(c.signal) + " held"), std::string::npos) << first.err;
      EXPECT_NE(first.out.find("wholly repaired"), std::string::npos) << first.out;
      EXPECT_EQ(Tool({"check", kGeneral}, bbs).exitCode, 0);
    } else {
      ASSERT_EQ(MarkedBackup(general), Beside(general, ".bak-").at(0).string());
      ProcessResult check = Tool({"check", kGeneral}, bbs);
      EXPECT_EQ(check.exitCode, 2);
      EXPECT_NE(check.out.find("repair --restore MSG/GENERAL.MBR"), std::string::npos) << check.out;
    }

    // A node goes on with the file.
    ProcessResult join = RunQuillbar({"JOIN", "SYSOP", "GENERAL"}, bbs, kTracedEnv);
    EXPECT_EQ(join.exitCode, 0) << join.out;

    if (killed) {
      // Another rebuild would keep the JOIN's new record and drop SYSOP's own.
      Bytes joined = ReadHostFile(general);
      ProcessResult again = Tool({"repair", "--yes", kGeneral}, bbs);
      EXPECT_EQ(again.exitCode, 2);
      EXPECT_NE(again.out.find("interrupted"), std::string::npos) << again.out;
      EXPECT_EQ(ReadHostFile(general), joined);
      ProcessResult restore = Tool({"repair", "--restore", kGeneral}, bbs);
      EXPECT_EQ(restore.exitCode, 0) << restore.out;
      EXPECT_EQ(ReadHostFile(general), damaged);
      EXPECT_FALSE(HostFileExists(general + ".repairing"));
    }
    ProcessResult second = Tool({"repair", "--yes", kGeneral}, bbs);
    EXPECT_EQ(second.exitCode, 0) << second.out;
    EXPECT_EQ(SysopLastRead(bbs), std::vector<int>{120});
    EXPECT_EQ(Tool({"check", "bbs"}, dir.path()).exitCode, 1);  // only NEWS's missing .MSG
  }
}

// Every write of a repair, each interrupted in turn by a signal and by a kill.
TEST_F(RepairInterrupted, AtEveryWriteTheFileIsWholeOrItsBackupIsMarked) {
  TempDir dir;
  std::string pristine = dir / "pristine";
  DamagedSample(pristine);
  const Bytes before = ReadHostFile(pristine + "/" + kGeneral);

  // The repaired file, and how often the repair makes each writing call.
  std::string reference = dir / "reference";
  CopyTree(pristine, reference);
  const char* const kCalls[] = {"write", "pwrite64", "fsync", "fdatasync", "link", "unlink"};
  std::string set;
  for (const char* call : kCalls) set += std::string(set.empty() ? "" : ",") + call;
  std::string log = dir / "calls.log";
  ProcessResult traced = RunProcess(Strace(),
                                    {"-qq", "-o", log, "-e", "trace=" + set,
                                     BinaryDir() + "/quillbar-tool", "repair", "--yes", kGeneral},
                                    reference, kTracedEnv);
  ASSERT_EQ(traced.exitCode, 0) << traced.out << traced.err;
  const Bytes repaired = ReadHostFile(reference + "/" + kGeneral);
  ASSERT_NE(repaired, before);
  std::map<std::string, int> count;
  Bytes logBytes = ReadHostFile(log);
  std::istringstream lines(std::string(logBytes.begin(), logBytes.end()));
  for (std::string line; std::getline(lines, line);) ++count[line.substr(0, line.find('('))];
  ASSERT_GE(count["pwrite64"], 5);  // the rewrite: two tree links, a free link, two headers

  int marked = 0;
  for (const auto& [call, times] : count) {
    for (int when = 1; when <= times; ++when) {
      for (const char* signal : {"SIGINT", "SIGKILL"}) {
        SCOPED_TRACE(call + " " + std::to_string(when) + " " + signal);
        std::string bbs = dir / (call + std::to_string(when) + signal);
        CopyTree(pristine, bbs);
        std::string general = bbs + "/" + kGeneral;
        TracedTool("inject=" + call + ":signal=" + signal + ":when=" + std::to_string(when),
                   {"repair", "--yes", kGeneral}, bbs);
        // A backup by its normal name is whole.
        for (const fs::path& b : Beside(general, ".bak-")) {
          if (b.string().find(".tmp") == std::string::npos) {
            EXPECT_EQ(ReadHostFile(b.string()), before) << b;
          }
        }
        if (std::string(signal) == "SIGINT") {  // a repair that stops cleans up after itself
          for (const fs::path& b : Beside(general, ".")) {
            EXPECT_EQ(b.string().find(".tmp-"), std::string::npos) << b;
          }
        }
        std::string backup = MarkedBackup(general);
        Bytes now = ReadHostFile(general);
        if (backup.empty()) {
          EXPECT_TRUE(now == before || now == repaired);
          continue;
        }
        ++marked;
        EXPECT_STREQ(signal, "SIGKILL") << "a signal is held until the rewrite is done";
        EXPECT_EQ(ReadHostFile(backup), before);
        EXPECT_EQ(Tool({"check", kGeneral}, bbs).exitCode, 2);
        EXPECT_EQ(Tool({"repair", "--restore", kGeneral}, bbs).exitCode, 0);
        EXPECT_EQ(ReadHostFile(general), before);
      }
    }
  }
  EXPECT_GE(marked, 5);  // a kill at each write of the rewrite
}

// GENERAL.MBR of the sample: members 1 JOHN SMITH, 2 SYSOP, 3 ZED ZULU, 4 ALICE
// COOPER; free list 5, 6, ..., 16.  Record 5 is what a node left behind.
struct LeftBehind {
  const char* what;
  void (*make)(const std::string& general);
  bool recount;  // a tree count of 5 as well, so that repair rebuilds
  int checkCode;
  const char* finding;
  int repairCode;                     // of repair --yes
  std::vector<std::string> relinked;  // members beyond the four after it
  int freedCode;                      // of repair --yes --free-leaks then (-1: not run)
};

void Allocated(const std::string& g) {  // taken, header moved on, never written: a full disk
  PutBytes(g, MemberAt(5, 0), {0});
  PutI32(g, 8, 6);
}
void Taking(const std::string& g) {  // status written, header not yet
  PutBytes(g, MemberAt(5, 0), {0});
}

const char kTaking[] = "which a node was taking from the free list";
const char kNotFree[] = "on the free list but not marked free";
const char kReleasing[] = "which a node was releasing when it stopped";

const LeftBehind kLeftBehind[] = {
    {"an allocation stopped before the header moved on", Taking, false, 1, kTaking, 1, {}, 1},
    {"the same with the link ending the list",
     [](const std::string& g) {
       PutBytes(g, MemberAt(5, 0), {0, 0, 0, 0, 0, 0});
     },
     false,
     1,
     kTaking,
     1,
     {},
     0},
    {"the same beside a count one off", Taking, true, 1, kTaking, 0, {}, -1},
    {"a head in no tree whose link names a member",
     [](const std::string& g) {
       Taking(g);
       PutI32(g, MemberAt(5, 2), 1);
     },
     false,
     1,
     kReleasing,
     1,
     {},
     0},
    {"a record inside the free list with status 0",
     [](const std::string& g) { PutBytes(g, MemberAt(6, 0), {0}); },
     false,
     2,
     kNotFree,
     0,
     {},
     -1},
    {"a leak with an empty name", Allocated, true, 1, "record 5 () is neither linked", 1, {}, 0},
    {"a leak with a control byte in its name",
     [](const std::string& g) {
       Allocated(g);
       PutBytes(g, MemberAt(5, 17), Name("NEW\x01GUY"));
     },
     true,
     1,
     "(NEW\\x01GUY) is neither linked",
     1,
     {},
     0},
    {"a leak whose name is longer than a member's",
     [](const std::string& g) {
       Allocated(g);
       PutBytes(g, MemberAt(5, 17), {30});
     },
     true,
     1,
     "record 5 ",
     1,
     {},
     0},
    // Linked back, the member has no account: an orphan, which repair reports as
    // check does.
    {"a leak with a member's name",
     [](const std::string& g) {
       Allocated(g);
       PutBytes(g, MemberAt(5, 17), Name("NEW GUY"));
     },
     true,
     1,
     "(NEW GUY) is neither linked",
     1,
     {"NEW GUY"},
     -1},
};

// What a node leaves when it stops, and a record taken that no member became:
// check tells a half-done allocation from damage, and repair links back only
// records that hold a member's name.
TEST(RepairLeftBehind, AHalfDoneAllocationIsTakenAgainAndOnlyMembersAreLinkedBack) {
  for (const LeftBehind& c : kLeftBehind) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string bbs = dir / "bbs";
    CopyTree(SampleBbsDir(), bbs);
    std::string general = bbs + "/" + kGeneral;
    c.make(general);
    if (c.recount) PutI32(general, 20, 5);
    ProcessResult check = Tool({"check", kGeneral}, bbs);
    EXPECT_EQ(check.exitCode, c.checkCode) << check.out;
    EXPECT_NE(check.out.find(c.finding), std::string::npos) << check.out;

    Bytes before = ReadHostFile(general);
    ProcessResult repair = Tool({"repair", "--yes", kGeneral}, bbs);
    EXPECT_EQ(repair.exitCode, c.repairCode) << repair.out;
    if (c.checkCode == 1 && !c.recount) {
      EXPECT_EQ(ReadHostFile(general), before);  // no damage: nothing to repair
    }
    nlohmann::json dump = Dump(bbs);
    std::vector<std::string> names;
    for (const auto& m : dump["members"]) names.push_back(m["name"]);
    std::vector<std::string> want = {"ALICE COOPER", "JOHN SMITH", "SYSOP", "ZED ZULU"};
    want.insert(want.end(), c.relinked.begin(), c.relinked.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    if (c.freedCode >= 0) {
      ProcessResult freed = Tool({"repair", "--yes", "--free-leaks", kGeneral}, bbs);
      EXPECT_EQ(freed.exitCode, c.freedCode) << freed.out;
    }
    EXPECT_EQ(Dump(bbs)["freeListLength"], 16 - static_cast<int>(want.size()));
  }
}

// The warning says what the nodes do: the next JOIN takes the half-taken record,
// and the file is clean again.
TEST(RepairLeftBehind, TheNextJoinTakesTheHalfTakenRecord) {
  TempDir dir;
  std::string bbs = dir / "bbs";
  CopyTree(SampleBbsDir(), bbs);
  Taking(bbs + "/" + kGeneral);
  PutI32(bbs + "/CONFIG.SL2", kConfigCurrentUser, 4);  // bob lowercase, no member yet
  ASSERT_EQ(Tool({"check", kGeneral}, bbs).exitCode, 1);
  ProcessResult join = RunQuillbar({"JOIN", "BOB", "GENERAL"}, bbs, kTracedEnv);
  EXPECT_EQ(join.exitCode, 0) << join.out;
  ProcessResult check = Tool({"check", kGeneral}, bbs);
  EXPECT_EQ(check.exitCode, 0) << check.out;
  nlohmann::json dump = Dump(bbs);
  bool joined = false;
  for (const auto& m : dump["members"])
    joined = joined || (m["name"] == "bob lowercase" && m["record"] == 5);
  EXPECT_TRUE(joined) << dump.dump();
}

// A node that stops between the two writes of a release (the header naming the
// record, the record's free stub not yet written) leaves the head on a record in
// no tree whose link is what its tree links left.  check warns and counts the
// records of the old list as leaks; repair leaves the file as it is; the next JOIN
// takes the record and ends the list with it; repair --free-leaks returns the old
// list.
TEST(RepairLeftBehind, AHalfDoneReleaseIsTakenAndItsOldListReturned) {
  TempDir dir;
  std::string bbs = dir / "bbs";
  CopyTree(SampleBbsDir(), bbs);
  std::string general = bbs + "/" + kGeneral;
  // SYSOP (record 2, its right child ZED ZULU in record 3) unlinked as a node
  // deletes it: JOHN SMITH's right link, then the count; then the header names 2.
  PutI32(general, MemberAt(1, 5), 3);
  PutI32(general, 20, 3);
  PutI32(general, 8, 2);
  PutI32(bbs + "/CONFIG.SL2", kConfigCurrentUser, 4);  // bob lowercase, no member yet
  ProcessResult check = Tool({"check", "--json", kGeneral}, bbs);
  EXPECT_EQ(check.exitCode, 1) << check.out;
  int leaks = 0;
  bool released = false;
  const nlohmann::json findings = nlohmann::json::parse(check.out)["findings"];
  for (const auto& f : findings) {
    if (f["kind"] == "leak") ++leaks;
    if (f["kind"] == "interrupted-release") {
      released = f["record"] == 2 &&
                 f["message"].get<std::string>().find("link 50331648 left from its tree links") !=
                     std::string::npos;
    }
  }
  EXPECT_TRUE(released) << check.out;
  EXPECT_EQ(leaks, 12) << check.out;  // records 5 to 16
  Bytes before = ReadHostFile(general);
  EXPECT_EQ(Tool({"repair", "--yes", kGeneral}, bbs).exitCode, 1);
  EXPECT_EQ(ReadHostFile(general), before);

  ProcessResult join = RunQuillbar({"JOIN", "BOB", "GENERAL"}, bbs, kTracedEnv);
  EXPECT_EQ(join.exitCode, 0) << join.out;
  nlohmann::json dump = Dump(bbs);
  bool joined = false;
  for (const auto& m : dump["members"])
    joined = joined || (m["name"] == "bob lowercase" && m["record"] == 2);
  EXPECT_TRUE(joined) << dump.dump();
  EXPECT_EQ(dump["freeListLength"], 16);                  // the growth's records, 17 to 32
  EXPECT_EQ(Tool({"check", kGeneral}, bbs).exitCode, 1);  // the old list's leaks
  ProcessResult freed = Tool({"repair", "--yes", "--free-leaks", kGeneral}, bbs);
  EXPECT_EQ(freed.exitCode, 0) << freed.out;
  EXPECT_EQ(Dump(bbs)["freeListLength"], 28);  // 32 records, 4 members
}

}  // namespace
}  // namespace qb::testing
