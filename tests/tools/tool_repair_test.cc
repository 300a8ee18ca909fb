// quillbar-tool repair interrupted where it hurts: a signal or a kill delivered
// by the system-call tracer at each of its writes, and the BBS's own nodes
// working on the file afterwards.  Whatever happens, the file is as it was, or
// wholly repaired, or the marker beside it names a whole backup that
// `repair --restore` puts back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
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

#include "dosenv/host/host_dos.h"
#include "tests/proof/foreign_node.h"
#include "tests/support/test_support.h"
#include "tools/builder/bbs_builder.h"

namespace qb::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const char* const kGeneral = "MSG/GENERAL.MBR";
const char* const kUsers = "DATA/USER.SL2";
constexpr size_t kMemberData = 24, kMemberSize = 128, kUserSize = 256;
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
StartedProcess StartTool(const std::vector<std::string>& args, const std::string& cwd) {
  return StartProcess(BinaryDir() + "/quillbar-tool", args, cwd, kTracedEnv);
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
size_t UserAt(int n, size_t offset) {
  return kMemberData + kUserSize * static_cast<size_t>(n - 1) + offset;
}
int32_t I32Of(const std::string& path, size_t at) {
  Bytes b = ReadHostFile(path);
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | b.at(at + static_cast<size_t>(i));
  return static_cast<int32_t>(v);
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

// The value of a line of the marker beside the file ("" without a marker).
std::string MarkerLine(const std::string& file, const std::string& key) {
  if (!HostFileExists(file + ".repairing")) return "";
  Bytes text = ReadHostFile(file + ".repairing");
  std::istringstream lines(std::string(text.begin(), text.end()));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return "?";
}
// The backup the marker names, or "" without a marker.
std::string MarkedBackup(const std::string& file) {
  std::string name = MarkerLine(file, "backup");
  return name.empty() || name == "?" ? name : (fs::path(file).parent_path() / name).string();
}
// Whether the marker says that the rewrite was done (and only the marker was left).
bool MarkedDone(const std::string& file) {
  return MarkerLine(file, "state") == "done";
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
  const char* const kCalls[] = {"write", "pwrite64", "fsync", "fdatasync",
                                "link",  "unlink",   "rename"};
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
        if (MarkedDone(general)) {  // killed between the rewrite's end and the marker's removal
          EXPECT_EQ(now, repaired);
          EXPECT_EQ(Tool({"check", kGeneral}, bbs).exitCode, 1);
          EXPECT_EQ(Tool({"repair", "--restore", kGeneral}, bbs).exitCode, 2);
          EXPECT_EQ(ReadHostFile(general), repaired);
          continue;
        }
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
    // A node's release of record 5 onto the head 6 that it had left half-taken.
    {"a half-taken record behind a free one",
     [](const std::string& g) { PutBytes(g, MemberAt(6, 0), {0}); },
     false,
     1,
     "record 6, behind record 5 on the free list, is one a node was taking",
     1,
     {},
     1},
    {"a record inside the free list that is neither free nor taken",
     [](const std::string& g) { PutBytes(g, MemberAt(6, 0), {7}); },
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
    // A leaf that a deletion unlinked, stopped before the count: a leak, which
    // repair leaves out of the tree.
    {"a leaf a stopped deletion unlinked (its links 0, the count one above)",
     [](const std::string& g) {
       Allocated(g);
       PutBytes(g, MemberAt(5, 1), {0, 0, 0, 0, 0, 0, 0, 0});
       PutBytes(g, MemberAt(5, 17), Name("NEW GUY"));
     },
     true,
     1,
     "record 5 (NEW GUY) is neither linked in the tree nor on the free list: a deletion of it",
     1,
     {},
     0},
    // Lost members (damage in check); linked back, they have no account: orphans,
    // which repair reports as check does.  The predecessor that a deletion of
    // JOHN SMITH was moving into his place, holding his links:
    {"a member a stopped deletion was moving (the deleted member's links)",
     [](const std::string& g) {
       Allocated(g);
       PutBytes(g, MemberAt(5, 1), {4, 0, 0, 0, 2, 0, 0, 0});
       PutBytes(g, MemberAt(5, 17), Name("JOHN A"));
     },
     true,
     2,
     "holds the member JOHN A, which is neither linked in the tree nor on the free list: the BBS "
     "cannot find it (it holds the links of record 1",
     1,
     {"JOHN A"},
     -1},
    // Right of JOHN SMITH's left child, which his deletion would move into his
    // place, unlinked by the first write of that deletion (or by its own):
    {"a member where a deletion's predecessor would hang, the count one above",
     [](const std::string& g) {
       Allocated(g);
       PutBytes(g, MemberAt(5, 1), {0, 0, 0, 0, 0, 0, 0, 0});
       PutBytes(g, MemberAt(5, 17), Name("BOB"));
     },
     true,
     2,
     "holds the member BOB, which is neither linked in the tree nor on the free list: the BBS "
     "cannot find it (a deletion of record 1 with two children",
     1,
     {"BOB"},
     -1},
    // Its bytes are a freed record's: the link that the release wrote names the
    // record that the allocation made the head.
    {"a member's record that a stopped allocation took, its link the head",
     [](const std::string& g) {
       Allocated(g);
       PutBytes(g, MemberAt(5, 17), Name("NEW GUY"));
     },
     true,
     1,
     "(NEW GUY) is neither linked in the tree nor on the free list: a node's allocation took it",
     1,
     {},
     0},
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

// ---- The toolkit beside live nodes

// Users 1 SYSOP, 2 JOHN SMITH, 3 ALICE COOPER (the current user), 4 bob
// lowercase, 5 ZED ZULU, 6 ABCD...; free list 7 to 16.  Here with the tree count
// at 7 and a cycle in the free list, so that a repair rewrites both.
void DamagedUsers(const std::string& bbs) {
  CopyTree(SampleBbsDir(), bbs);
  PutI32(bbs + "/" + kUsers, 20, 7);
  PutI32(bbs + "/" + kUsers, UserAt(9, 2), 7);  // record 9's free link back to 7
}

// A repair of the file killed in its rewrite: answers the backup its marker names.
std::string KilledRepair(const std::string& bbs, const std::string& file) {
  ProcessResult r =
      TracedTool("inject=pwrite64:signal=SIGKILL:when=2", {"repair", "--yes", file}, bbs);
  EXPECT_EQ(r.exitCode, 128 + SIGKILL) << r.out << r.err;
  return MarkedBackup(bbs + "/" + file);
}

// Waits until the process has the file open: a restore opens it once it has read
// the marker, before it waits for the lock.
bool HasOpen(int pid, const std::string& file) {
  const fs::path want = fs::canonical(file);
  for (int tries = 0; tries < 6000; ++tries) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
      std::error_code linkError;
      if (fs::read_symlink(it->path(), linkError) == want) return true;
    }
    usleep(10000);
  }
  return false;
}

// Two restores that waited for a node's lock: the first puts the backup back, the
// second finds the marker gone and writes nothing.
TEST_F(RepairInterrupted, OfTwoRestoresThatWaitedForTheLockOneWrites) {
  TempDir dir;
  std::string bbs = dir / "bbs";
  DamagedUsers(bbs);
  std::string users = bbs + "/" + kUsers;
  const Bytes damaged = ReadHostFile(users);
  ASSERT_FALSE(KilledRepair(bbs, kUsers).empty());
  HeaderLockHolder node(users, F_OFD_SETLK);
  ASSERT_TRUE(node.holding());
  StartedProcess first = StartTool({"repair", "--restore", kUsers}, bbs);
  StartedProcess second = StartTool({"repair", "--restore", kUsers}, bbs);
  bool waiting = HasOpen(first.pid, users) && HasOpen(second.pid, users);
  node.Release();
  ProcessResult a = FinishProcess(first), b = FinishProcess(second);
  EXPECT_TRUE(waiting);
  std::vector<int> codes = {a.exitCode, b.exitCode};
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{0, 3})) << a.out << a.err << b.out << b.err;
  const ProcessResult& late = a.exitCode == 3 ? a : b;
  EXPECT_NE(late.err.find("restored or repaired meanwhile"), std::string::npos) << late.err;
  EXPECT_EQ(ReadHostFile(users), damaged);
  EXPECT_FALSE(HostFileExists(users + ".repairing"));
}

void Restore(const std::string& bbs) {
  ProcessResult r = Tool({"repair", "--restore", kUsers}, bbs);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
}
void Node(const std::vector<std::string>& args, const std::string& bbs) {
  ProcessResult r = RunQuillbar(args, bbs, kTracedEnv);
  EXPECT_EQ(r.exitCode, 0) << r.out;
}

struct Meanwhile {
  const char* what;
  void (*happen)(const std::string& bbs);
  int exitCode;
  const char* says;
};
const char kMeanwhile[] = "restored or repaired meanwhile";
const Meanwhile kWhileARestoreWaits[] = {
    {"another restore, then a node's VALIDATE",
     [](const std::string& bbs) {
       Restore(bbs);
       Node({"VALIDATE", "ALICE_COOPER", "12"}, bbs);
     },
     3, kMeanwhile},
    {"another restore, a clean repair and a node's DELETE",
     [](const std::string& bbs) {
       Restore(bbs);
       EXPECT_EQ(Tool({"repair", "--yes", kUsers}, bbs).exitCode, 0);
       Node({"DELETE", "ZED_ZULU"}, bbs);
     },
     3, kMeanwhile},
    {"another restore and a repair that died again",
     [](const std::string& bbs) {
       Restore(bbs);
       EXPECT_FALSE(KilledRepair(bbs, kUsers).empty());
     },
     3, kMeanwhile},
    {"the backup changed in place",
     [](const std::string& bbs) {
       PutBytes(MarkedBackup(bbs + "/" + kUsers), UserAt(3, 17), Name("MALLORY"));
     },
     2, "not the size and checksum the marker gives"},
};

// A restore that checked the marker and the backup, then waited for the lock
// while the file was restored or repaired, or the backup changed: under the lock
// it finds that out and writes nothing.
TEST_F(RepairInterrupted, ARestoreThatWaitedForTheLockWritesOnlyWhatItChecked) {
  for (const Meanwhile& c : kWhileARestoreWaits) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string bbs = dir / "bbs";
    DamagedUsers(bbs);
    std::string users = bbs + "/" + kUsers;
    ASSERT_FALSE(KilledRepair(bbs, kUsers).empty());
    StartedProcess late;
    {
      HeaderLockHolder node(users, F_OFD_SETLK);
      ASSERT_TRUE(node.holding());
      late = StartTool({"repair", "--restore", kUsers}, bbs);
      EXPECT_TRUE(HasOpen(late.pid, users));
      // Held between its checks and the lock while the others go on.
      kill(late.pid, SIGSTOP);
      int status = 0;
      waitpid(late.pid, &status, WUNTRACED);
      node.Release();
    }
    c.happen(bbs);
    const Bytes before = ReadHostFile(users);
    kill(late.pid, SIGCONT);
    ProcessResult r = FinishProcess(late);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.out << r.err;
    EXPECT_EQ(ReadHostFile(users), before);
  }
}

// A marker names only a regular file beside the file: a symbolic link to a file
// elsewhere, even one with the backup's size and checksum, is not put back.
TEST_F(RepairInterrupted, ARestoreFollowsNoSymbolicLink) {
  TempDir dir;
  std::string bbs = dir / "bbs";
  DamagedUsers(bbs);
  std::string users = bbs + "/" + kUsers;
  std::string backup = KilledRepair(bbs, kUsers);
  ASSERT_FALSE(backup.empty());
  std::string outside = dir / "elsewhere.bin";
  WriteHostFile(outside, ReadHostFile(backup));
  fs::remove(backup);
  fs::create_symlink(outside, backup);
  const Bytes before = ReadHostFile(users);
  ProcessResult r = Tool({"repair", "--restore", kUsers}, bbs);
  EXPECT_EQ(r.exitCode, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
  EXPECT_EQ(ReadHostFile(users), before);
  EXPECT_TRUE(HostFileExists(users + ".repairing"));
}

// How often a whole repair of the sample makes the call.
int CallsOfARepair(const std::string& call, const std::string& file, const TempDir& dir,
                   void (*damage)(const std::string& bbs)) {
  std::string bbs = dir / ("reference-" + call);
  damage(bbs);
  std::string log = dir / (call + ".log");
  ProcessResult traced = RunProcess(Strace(),
                                    {"-qq", "-o", log, "-e", "trace=" + call,
                                     BinaryDir() + "/quillbar-tool", "repair", "--yes", file},
                                    bbs, kTracedEnv);
  EXPECT_EQ(traced.exitCode, 0) << traced.out << traced.err;
  Bytes text = ReadHostFile(log);
  std::istringstream lines(std::string(text.begin(), text.end()));
  int calls = 0;
  for (std::string line; std::getline(lines, line);) calls += line.rfind(call + "(", 0) == 0;
  return calls;
}

// A repair killed at the removal of its marker, once the marker said the rewrite
// was done: check warns of the marker left and calls nothing damaged, a node
// JOINs, restore refuses to undo the repair and that JOIN, and the next repair
// removes the marker.
TEST_F(RepairInterrupted, AMarkerLeftAfterTheRewriteWasDoneUndoesNothing) {
  TempDir dir;
  // The last removal of a file that a repair makes is its marker's.
  int unlinks = CallsOfARepair("unlink", kGeneral, dir, DamagedSample);
  ASSERT_GE(unlinks, 1);
  std::string bbs = dir / "bbs";
  DamagedSample(bbs);
  std::string general = bbs + "/" + kGeneral;
  ProcessResult killed = TracedTool("inject=unlink:signal=SIGKILL:when=" + std::to_string(unlinks),
                                    {"repair", "--yes", kGeneral}, bbs);
  EXPECT_EQ(killed.exitCode, 128 + SIGKILL) << killed.out << killed.err;
  ASSERT_TRUE(HostFileExists(general + ".repairing"));

  ProcessResult check = Tool({"check", "--json", kGeneral}, bbs);
  EXPECT_EQ(check.exitCode, 1) << check.out;
  const nlohmann::json findings = nlohmann::json::parse(check.out)["findings"];
  std::vector<std::string> kinds;
  for (const auto& f : findings) kinds.push_back(f["kind"]);
  EXPECT_EQ(kinds, std::vector<std::string>{"repair-marker-left"}) << check.out;

  PutI32(bbs + "/CONFIG.SL2", kConfigCurrentUser, 4);  // bob lowercase, no member yet
  Node({"JOIN", "BOB", "GENERAL"}, bbs);
  const Bytes joined = ReadHostFile(general);
  ProcessResult restore = Tool({"repair", "--restore", kGeneral}, bbs);
  EXPECT_EQ(restore.exitCode, 2) << restore.out << restore.err;
  EXPECT_NE(restore.err.find("rewrite was done"), std::string::npos) << restore.err;
  EXPECT_EQ(ReadHostFile(general), joined);

  ProcessResult again = Tool({"repair", "--yes", kGeneral}, bbs);
  EXPECT_EQ(again.exitCode, 0) << again.out << again.err;
  EXPECT_FALSE(HostFileExists(general + ".repairing"));
  EXPECT_EQ(ReadHostFile(general), joined);
}

// ---- --drop-orphans beside a node's DELETE

// The sample BBS with four users more, whose tree hangs below ZED ZULU: 7
// USER_0025 with 8 USER_0020 (right child 10 USER_0024) on its left and 9
// USER_0030 on its right; GENERAL's members 5 USER_0024 and 6 USER_0025 beside the
// sample's four.  A DELETE of USER_0025 moves USER_0024 up into its place: after
// the first write of that deletion a search no longer finds USER_0024 until the
// third.
void UsersBelowZed(const std::string& bbs) {
  fs::create_directories(bbs + "/DATA");
  fs::create_directories(bbs + "/MSG");
  builder::Bbs b = builder::SampleBbs();
  for (const char* name : {"USER_0025", "USER_0020", "USER_0030", "USER_0024"}) {
    b.users.push_back({name, {}});
  }
  for (const char* name : {"USER_0024", "USER_0025"}) {
    builder::Member m;
    m.name = name;
    b.subboards.at(0).members.push_back(m);
  }
  HostDos host;
  std::string error;
  ASSERT_TRUE(builder::WriteBbs(host, bbs + "/", b, &error)) << error;
}

// A node of another process deleting the account as the nodes do, which pauses
// (SIGSTOP, holding its locks) or stops for good after `writes` writes.
pid_t NodeDeleting(const std::string& users, const std::string& name, int writes, bool pause) {
  pid_t pid = fork();
  if (pid == 0) {
    try {
      proof::ForeignNode node(users);
      if (pause) {
        node.PauseAfterWrites(writes);
      } else {
        node.StopAfterWrites(writes);
      }
      _exit(node.Remove(name) ? 0 : 1);
    } catch (...) {
      _exit(2);
    }
  }
  return pid;
}

std::vector<std::string> MemberNames(const std::string& bbs) {
  const nlohmann::json dump = Dump(bbs);
  std::vector<std::string> names;
  for (const auto& m : dump["members"]) names.push_back(m["name"]);
  return names;
}

// Orphans are decided under USER.SL2's lock: beside a DELETE half made, repair
// waits for it (here: gives up after --wait) instead of taking the account that
// the DELETE moves for a deleted one.
TEST(RepairDropOrphans, WaitsForADeleteHalfMadeInUserSl2) {
  TempDir dir;
  std::string bbs = dir / "bbs";
  UsersBelowZed(bbs);
  std::string general = bbs + "/" + kGeneral;
  pid_t node = NodeDeleting(bbs + "/" + kUsers, "USER_0025", 1, true);
  int status = 0;
  if (waitpid(node, &status, WUNTRACED) != node || !WIFSTOPPED(status)) {
    kill(node, SIGKILL);
    waitpid(node, nullptr, 0);
    FAIL() << "the node did not pause in its DELETE: " << status;
  }
  const Bytes before = ReadHostFile(general);
  ProcessResult held = Tool({"repair", "--yes", "--drop-orphans", "--wait", "1", kGeneral}, bbs);
  kill(node, SIGCONT);
  ASSERT_EQ(waitpid(node, &status, 0), node);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(held.exitCode, 3) << held.out << held.err;
  EXPECT_NE((held.out + held.err).find("USER.SL2"), std::string::npos) << held.out << held.err;
  EXPECT_EQ(ReadHostFile(general), before);

  ProcessResult dropped = Tool({"repair", "--yes", "--drop-orphans", kGeneral}, bbs);
  EXPECT_EQ(dropped.exitCode, 0) << dropped.out << dropped.err;
  EXPECT_EQ(MemberNames(bbs), (std::vector<std::string>{"ALICE COOPER", "JOHN SMITH", "SYSOP",
                                                        "USER_0024", "ZED ZULU"}));
}

// A DELETE stopped after it unlinked USER_0024 (its first write) leaves the
// account where a deletion of USER_0025 stopped after its first write would leave
// its predecessor: a lost account, which a repair of USER.SL2 links back, so that
// until then its membership is not dropped.
TEST(RepairDropOrphans, WaitsForTheRepairOfALeakedAccount) {
  TempDir dir;
  std::string bbs = dir / "bbs";
  UsersBelowZed(bbs);
  std::string general = bbs + "/" + kGeneral;
  pid_t node = NodeDeleting(bbs + "/" + kUsers, "USER_0024", 1, false);  // before the count
  int status = 0;
  ASSERT_EQ(waitpid(node, &status, 0), node);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == proof::kForeignNodeStopped) << status;
  const Bytes before = ReadHostFile(general);
  ProcessResult refused = Tool({"repair", "--yes", "--drop-orphans", kGeneral}, bbs);
  EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("record 10 (USER_0024)"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("repair of USER.SL2 comes first"), std::string::npos) << refused.err;
  EXPECT_EQ(ReadHostFile(general), before);

  ProcessResult users = Tool({"repair", "--yes", kUsers}, bbs);
  EXPECT_EQ(users.exitCode, 0) << users.out << users.err;
  ProcessResult after = Tool({"repair", "--yes", "--drop-orphans", kGeneral}, bbs);
  EXPECT_EQ(after.exitCode, 0) << after.out << after.err;
  EXPECT_NE(after.out.find("nothing to repair"), std::string::npos) << after.out;
  EXPECT_EQ(ReadHostFile(general), before);
}

// ---- A freed record that a stopped allocation took

// ALICE COOPER (member 4) leaves GENERAL: her record is freed with its bytes kept,
// its link naming record 5, the head before it.  A node's JOIN then takes it and
// stops after it moved freeHead on to that link, before it wrote the record; a
// node's stop before its last write leaves the tree count off as well, so that
// repair rebuilds.  The record's link explains it (freeHead, or reached from the
// free stub of a record freed since): it is not a member the tree lost.
TEST(RepairLeftBehind, AFreedMemberThatAStoppedJoinTookIsNotLinkedBack) {
  struct Case {
    const char* what;
    bool sysopLeavesToo;  // record 2 freed since, ahead of 5 on the list
    std::vector<std::string> members;
  };
  const Case cases[] = {
      {"the head moved on to its link", false, {"JOHN SMITH", "SYSOP", "ZED ZULU"}},
      {"another member freed since", true, {"JOHN SMITH", "ZED ZULU"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string bbs = dir / "bbs";
    CopyTree(SampleBbsDir(), bbs);  // ALICE COOPER is the current user
    std::string general = bbs + "/" + kGeneral;
    Node({"UNJOIN", "ALICE_COOPER", "GENERAL"}, bbs);
    ASSERT_EQ(I32Of(general, 8), 4);
    PutBytes(general, MemberAt(4, 0), {0});              // the allocation's first write
    PutI32(general, 8, I32Of(general, MemberAt(4, 2)));  // and its second
    if (c.sysopLeavesToo) {
      PutI32(bbs + "/CONFIG.SL2", kConfigCurrentUser, kSysop);
      Node({"UNJOIN", "SYSOP", "GENERAL"}, bbs);
    }
    PutI32(general, 20, I32Of(general, 20) + 1);
    ProcessResult check = Tool({"check", kGeneral}, bbs);
    EXPECT_EQ(check.exitCode, 1) << check.out;
    EXPECT_NE(check.out.find("record 4 (ALICE COOPER) is neither linked in the tree nor on the "
                             "free list: a node's allocation took it"),
              std::string::npos)
        << check.out;
    ProcessResult repair = Tool({"repair", "--yes", kGeneral}, bbs);
    EXPECT_EQ(repair.exitCode, 1) << repair.out;
    EXPECT_EQ(MemberNames(bbs), c.members);
    ProcessResult catchup = RunQuillbar({"CATCHUP", "ALICE_COOPER", "GENERAL"}, bbs, kTracedEnv);
    EXPECT_NE(catchup.out.find("Is Not A Member"), std::string::npos) << catchup.out;
    ProcessResult freed = Tool({"repair", "--yes", "--free-leaks", kGeneral}, bbs);
    EXPECT_EQ(freed.exitCode, 0) << freed.out;
    EXPECT_EQ(Dump(bbs)["freeListLength"], 16 - static_cast<int>(c.members.size()));
  }
}

}  // namespace
}  // namespace qb::testing
