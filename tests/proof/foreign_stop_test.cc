// A BBS node stopped after each of its own writes in turn, beside real runs of the
// utility on the host.  The node (a process of its own) works on one member file in
// the nodes' order of writes and ends at once after its k-th write, for every k;
// then the utility joins, catches up and unjoins the current user on that subboard
// as real processes.  Wherever the node left the file sound (records it had taken
// may leak; a head that it marked taken and did not move on is sound, and so is a
// head that it named in a release before it marked the record free, which the next
// allocation takes and ends the list with), the utility goes on as on any sound
// file: no lock waits, every line is the usual one, the file stays sound with the
// node's members as it left them, and no record leaks that had not leaked already.
// The sysop's check finds no damage there either.
//
// One state that a stopped node leaves is not sound, and it comes from the nodes'
// own order of writes: a deletion whose in-order predecessor is the node's own left
// child writes that child with the node's right subtree before it links the child
// in the node's place: a node that stops between the two leaves that subtree
// reached twice.  Searches still find every member, and the utility goes on beside
// it, adding no damage; a repair is the sysop's.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bbsfiles/config.h"
#include "dosenv/host/host_dos.h"
#include "tests/proof/foreign_node.h"
#include "tests/proof/proof_support.h"
#include "tests/proof/sweep.h"
#include "tests/support/test_support.h"

namespace qb::proof {
namespace {

struct Step {
  bool insert;
  std::string name;
};

struct Scenario {
  std::string board;
  std::vector<Step> steps;
};

// Between them they take every path of allocation, growth, insertion, deletion
// and release.
const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> scenarios = {
      // One free record left: the first allocation takes the last one and grows the
      // file; the root (whose predecessor lies deeper) is released and its record
      // taken again from the list.
      {"FULL", {{true, "FOREIGN X"}, {false, "H"}, {true, "FOREIGN Y"}, {false, "FOREIGN X"}}},
      // A file that never held a record: the first allocation grows it from an empty
      // list; then insertions to the left and right and deletions of a root with a
      // deeper predecessor, a node with one child, a root whose left child is its
      // predecessor, a leaf, a root with one child and the only node.
      {"EMPTY",
       {{true, "FOREIGN M"},
        {true, "FOREIGN F"},
        {true, "FOREIGN T"},
        {true, "FOREIGN H"},
        {true, "FOREIGN D"},
        {true, "FOREIGN P"},
        {false, "FOREIGN M"},
        {false, "FOREIGN T"},
        {false, "FOREIGN H"},
        {false, "FOREIGN D"},
        {false, "FOREIGN F"},
        {false, "FOREIGN P"}}},
  };
  return scenarios;
}

void RunScenario(ForeignNode& node, const Scenario& s) {
  for (const Step& step : s.steps) {
    const bool changed = step.insert ? node.Insert(step.name, 7) : node.Remove(step.name);
    if (!changed) throw std::runtime_error("the node's member " + step.name + " was not there");
  }
}

std::string MemberFile(const std::string& home, const Scenario& s) {
  return home + "/MSG/" + s.board + ".MBR";
}

void WriteSweepBbs(const std::string& home) {
  std::filesystem::create_directories(home + "/DATA");
  std::filesystem::create_directories(home + "/MSG");
  HostDos host;
  std::string error;
  ASSERT_TRUE(builder::WriteBbs(host, home + "/", SweepBbs(), &error)) << error;
}

// A node on the file in a child process, stopped after its k-th write of what
// `work` makes it do: answers the process's exit code.
int RunStoppedNode(const std::string& path, int k, const std::function<void(ForeignNode&)>& work) {
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      ForeignNode node(path);
      node.StopAfterWrites(k);
      work(node);
      _exit(0);
    } catch (...) {
      _exit(1);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int RunStopped(const std::string& path, const Scenario& s, int k) {
  return RunStoppedNode(path, k, [&](ForeignNode& node) { RunScenario(node, s); });
}

// What check says after each write of the nodes' order, as the maintainers' table
// of stops says of the utility's: the tree's writes are the same; the nodes'
// allocation and release leave a taken head, which check names.  A head released
// with its links 0 reads as one an allocation was taking.
std::set<std::string> VerdictsAfter(const std::string& write) {
  static const std::map<std::string, std::set<std::string>> table = {
      {"allocation: status byte", {"interrupted-allocation"}},
      {"allocation: header", {"leak"}},
      {"allocation: header after growth", {"leak"}},
      {"growth: 16 free records", {"leak"}},
      {"growth: header", {"clean", "leak"}},  // leak: the last record, taken before
      {"insertion: new record", {"leak"}},
      {"insertion: parent's link", {"count"}},
      {"insertion: tree header", {"clean"}},
      {"deletion: parent's link", {"count leak", "count lost-record"}},
      {"deletion: predecessor's parent", {"count lost-record"}},
      {"deletion: predecessor", {"count lost-record", "cycle unsorted"}},
      {"deletion: tree header", {"leak"}},
      {"release: header", {"interrupted-release leak", "interrupted-allocation leak"}},
      {"release: stub", {"clean"}},
  };
  auto it = table.find(write);
  return it == table.end() ? std::set<std::string>{} : it->second;
}

struct Figures {
  int stops = 0, stoppedAllocationHeads = 0, stoppedReleaseHeads = 0, leftDamaged = 0,
      utilityStops = 0, leaked = 0;
};

// The utility's commands beside what the node left; "" when they went as they must.
// On a sound file each prints its usual line.  On a file that the node left
// damaged, a command may instead stop with the damage line and exit code 2, leaving
// the file as it was; either way the damage stays what the node left.
std::string UtilityBeside(const std::string& home, const Scenario& s, const Bytes& left,
                          const FileCheck& leftCheck, int* stops) {
  const std::string path = MemberFile(home, s);
  const std::string b = s.board;
  bool member = false;
  for (const char* verb : {"JOIN", "CATCHUP", "UNJOIN"}) {
    const std::string command = std::string(verb) + " DAVE " + b;
    std::string usual;
    if (command[0] == 'J') {
      usual = "User DAVE Joined To Subboard " + b + ".";
    } else if (command[0] == 'C') {
      usual = member ? "User DAVE Updated On Subboard " + b + "."
                     : "User DAVE Is Not A Member Of Subboard " + b + ".";
    } else {
      usual = member ? "User DAVE Unjoined From Subboard " + b + "."
                     : "Can't Unjoin User DAVE From Subboard " + b + ".";
    }
    const Bytes before = qb::testing::ReadHostFile(path);
    const qb::testing::ProcessResult r = qb::testing::RunQuillbar(Words(command), home);
    const std::vector<std::string> lines = qb::testing::SplitCrLf(r.out);
    if (r.exitCode == 0 && lines == std::vector<std::string>{usual}) {
      if (command[0] != 'C') member = command[0] == 'J';
      continue;
    }
    const bool stopped = r.exitCode == 2 && lines.size() == 1 &&
                         lines[0].rfind("Damaged ", 0) == 0 &&
                         qb::testing::ReadHostFile(path) == before;
    if (leftCheck.Sound() || !stopped) {
      return command + ": exit " + std::to_string(r.exitCode) + Join(lines);
    }
    ++*stops;
  }
  const Bytes now = qb::testing::ReadHostFile(path);
  const FileCheck c = CheckRecordFile(now, NameMaxOf(path));
  if (c.damage != leftCheck.damage) {
    return "damage after the utility:" + Join(c.damage) + "\n  before it:" + Join(leftCheck.damage);
  }
  if (!c.Sound()) return "";
  if (Logical(path, now) != Logical(path, left)) return "the node's members changed";
  if (c.Leaked() != leftCheck.Leaked() || c.countDrift != leftCheck.countDrift) {
    return "leaked " + std::to_string(c.Leaked()) + " (before " +
           std::to_string(leftCheck.Leaked()) + "), count drift " + std::to_string(c.countDrift) +
           " (before " + std::to_string(leftCheck.countDrift) + ")";
  }
  return "";
}

TEST(ForeignStop, EveryWriteOfANodeBesideTheUtility) {
  Figures figures;
  for (const Scenario& s : Scenarios()) {
    // The whole scenario once, to learn its writes; it leaves the file sound.
    std::vector<std::string> writes;
    {
      qb::testing::TempDir dir;
      WriteSweepBbs(dir.path());
      if (HasFatalFailure()) return;
      ForeignNode node(MemberFile(dir.path(), s));
      node.LogWrites(&writes);
      RunScenario(node, s);
      const FileCheck done =
          CheckRecordFile(qb::testing::ReadHostFile(MemberFile(dir.path(), s)), 25);
      ASSERT_TRUE(done.Sound()) << s.board << Join(done.damage);
      ASSERT_EQ(done.Leaked(), 0) << s.board;
      ASSERT_EQ(done.countDrift, 0) << s.board;
    }
    for (int k = 1; k <= static_cast<int>(writes.size()); ++k) {
      SCOPED_TRACE(s.board + ": stopped after write " + std::to_string(k) + " (" +
                   writes[static_cast<size_t>(k - 1)] + ")");
      qb::testing::TempDir dir;
      WriteSweepBbs(dir.path());
      ASSERT_EQ(RunStopped(MemberFile(dir.path(), s), s, k), kForeignNodeStopped);
      ++figures.stops;
      const Bytes left = qb::testing::ReadHostFile(MemberFile(dir.path(), s));
      const FileCheck leftCheck = CheckRecordFile(left, 25);
      if (leftCheck.stoppedAllocationHead) ++figures.stoppedAllocationHeads;
      if (leftCheck.stoppedReleaseHead) ++figures.stoppedReleaseHeads;
      figures.leaked += leftCheck.Leaked();
      const qb::testing::ProcessResult check =
          qb::testing::RunProcess(qb::testing::BinaryDir() + "/quillbar-tool",
                                  {"check", "--json", "MSG/" + s.board + ".MBR"}, dir.path());
      // The node's members are no accounts: orphans with lastRead numbers of their own.
      const std::string verdict = FindingKinds(check.out, {"orphan", "last-read"});
      EXPECT_NE(VerdictsAfter(writes[static_cast<size_t>(k - 1)]).count(verdict), 0u)
          << "check says: " << verdict;
      if (!leftCheck.Sound()) {
        // Only after the write of the nodes' order named at the top; the sysop's
        // check finds that damage too.
        ++figures.leftDamaged;
        EXPECT_EQ(writes[static_cast<size_t>(k - 1)], "deletion: predecessor")
            << Join(leftCheck.damage);
        EXPECT_EQ(check.exitCode, 2) << check.out;
      } else {
        // A taken record that no link reaches and that holds a member's name is
        // a leak where the node's stopped change leaves it so, else a member the
        // BBS has lost (damage, lost-record); other leaks and a tree count one
        // off are warnings; the heads a stopped node leaves are named as what
        // they are.
        auto occurrences = [&](const std::string& what) {
          size_t n = 0;
          for (size_t at = check.out.find(what); at != std::string::npos;
               at = check.out.find(what, at + 1)) {
            ++n;
          }
          return n;
        };
        EXPECT_EQ(occurrences("\"severity\":\"damage\""),
                  occurrences("\"severity\":\"damage\",\"kind\":\"lost-record\""))
            << check.out;
        EXPECT_LE(check.exitCode, leftCheck.leakedTaken > 0 ? 2 : 1) << check.out;
        EXPECT_EQ(check.out.find("\"interrupted-release\"") != std::string::npos,
                  leftCheck.stoppedReleaseHead)
            << check.out;
      }
      EXPECT_EQ(UtilityBeside(dir.path(), s, left, leftCheck, &figures.utilityStops), "");
    }
  }
  // Each allocation from the list can leave its head taken: with a link to the end
  // (the last free record) and with a link to a free record.
  EXPECT_GE(figures.stoppedAllocationHeads, 2);
  // A release of a node with a right child leaves a link that leads nowhere.
  EXPECT_GE(figures.stoppedReleaseHeads, 1);
  RecordFigure("foreign-stops " + std::to_string(figures.stops) + " stopped-allocation-heads " +
               std::to_string(figures.stoppedAllocationHeads) + " stopped-release-heads " +
               std::to_string(figures.stoppedReleaseHeads) + " left-damaged " +
               std::to_string(figures.leftDamaged) + " utility-stops " +
               std::to_string(figures.utilityStops) + " leaked " + std::to_string(figures.leaked));
}

// A node that stops inside an allocation leaves the free list's head half-taken
// (status 0); another node's release then writes the header naming the record it
// frees and the record's stub linking the old head: the half-taken record lies
// behind a free one, where the allocations take it in its turn.  Stopped after
// each write of a deletion and release made so, the files are what the verifier
// accepts; check calls them no worse than the verifier does, and the utility's
// JOINs (the released record first, then the half-taken one), UNJOINs and
// DELETEs go on beside them with their usual lines, no damage and no leak added.
struct Beside {
  std::string file;    // below the BBS's home
  std::string victim;  // the node's deletion
  // The utility's commands after it, each with the current user it needs (0:
  // as configured) and its line, or with the line for a member still there.
  struct Command {
    int32_t currentUser;
    std::string line;
    std::string usual, whenMember;
  };
  std::vector<Command> commands;
  std::vector<std::string> gone;  // the keys that are no more after the commands
  std::string takesHalfTaken;     // the command that takes the half-taken record
};

void SetCurrentUser(const std::string& home, int32_t user) {
  Bytes config = qb::testing::ReadHostFile(home + "/CONFIG.SL2");
  for (int i = 0; i < 4; ++i) {
    config[kConfigCurrentUserOffset + i] =
        static_cast<uint8_t>(static_cast<uint32_t>(user) >> (8 * i));
  }
  qb::testing::WriteHostFile(home + "/CONFIG.SL2", config);
}

// The writes of the node's deletion of `victim`, made whole.
std::vector<std::string> RemovalWrites(const std::string& path, const std::string& victim) {
  std::vector<std::string> log;
  ForeignNode node(path);
  node.LogWrites(&log);
  node.Remove(victim);
  return log;
}

// The home with the file's head half-taken by a node stopped in its insertion.
void HalfTakenHead(const std::string& home, const std::string& path) {
  WriteSweepBbs(home);
  // Its first write: the head's status byte.
  ASSERT_EQ(RunStoppedNode(path, 1, [](ForeignNode& node) { node.Insert("FOREIGN A", 7); }),
            kForeignNodeStopped);
  ASSERT_TRUE(CheckRecordFile(qb::testing::ReadHostFile(path), 25).stoppedAllocationHead);
}

TEST(ForeignStop, AReleaseOntoAHalfTakenHeadBesideTheUtility) {
  const std::vector<Beside> cases = {
      // DAVE, the current user, has two children; ZOE (user 8) is no member.
      {"MSG/GENERAL.MBR",
       "DAVE",
       {{0, "JOIN DAVE GENERAL", "User DAVE Joined To Subboard GENERAL.", ""},
        {8, "JOIN ZOE GENERAL", "User ZOE Joined To Subboard GENERAL.", ""},
        {8, "UNJOIN ZOE GENERAL", "User ZOE Unjoined From Subboard GENERAL.", ""},
        {2, "UNJOIN DAVE GENERAL", "User DAVE Unjoined From Subboard GENERAL.", ""}},
       {"DAVE", "ZOE"},
       "JOIN ZOE GENERAL"},
      {"DATA/USER.SL2",
       "TOM",
       {{0, "DELETE MIKE", "User MIKE Deleted.", ""},
        {0, "DELETE TOM", "Can't Delete User TOM.", "User TOM Deleted."},
        {0, "DELETE ERIC", "User ERIC Deleted.", ""}},
       {"MIKE", "TOM", "ERIC"},
       ""},
  };
  int behindFree = 0;
  for (const Beside& b : cases) {
    std::vector<std::string> writes;
    {
      qb::testing::TempDir dir;
      HalfTakenHead(dir.path(), dir.path() + "/" + b.file);
      if (HasFatalFailure()) return;
      writes = RemovalWrites(dir.path() + "/" + b.file, b.victim);
    }
    for (int k = 1; k <= static_cast<int>(writes.size()); ++k) {
      SCOPED_TRACE(b.file + ": stopped after write " + std::to_string(k) + " (" +
                   writes[static_cast<size_t>(k - 1)] + ")");
      qb::testing::TempDir dir;
      const std::string home = dir.path(), path = home + "/" + b.file;
      HalfTakenHead(home, path);
      if (HasFatalFailure()) return;
      const Bytes halfTaken = qb::testing::ReadHostFile(path);
      int32_t head = 0;
      for (int i = 3; i >= 0; --i) head = head << 8 | halfTaken[static_cast<size_t>(8 + i)];
      ASSERT_EQ(RunStoppedNode(path, k, [&](ForeignNode& node) { node.Remove(b.victim); }),
                kForeignNodeStopped);
      const bool done = k == static_cast<int>(writes.size());
      const Bytes left = qb::testing::ReadHostFile(path);
      const FileCheck leftCheck = CheckRecordFile(left, 25);
      const bool member = leftCheck.content.count(b.victim) != 0;
      auto checkDamage = [&]() {
        const qb::testing::ProcessResult check = qb::testing::RunProcess(
            qb::testing::BinaryDir() + "/quillbar-tool", {"check", "--json", b.file}, home);
        // A member that a stopped deletion was moving is lost, as the table above says.
        const std::string any = "\"severity\":\"damage\"", lost = any + ",\"kind\":\"lost-record\"";
        size_t others = 0;
        for (size_t at = check.out.find(any); at != std::string::npos;
             at = check.out.find(any, at + 1)) {
          if (check.out.compare(at, lost.size(), lost) != 0) ++others;
        }
        return std::make_pair(others, check.out);
      };
      if (done) {
        // The deletion and release done: the half-taken record behind the free one.
        ASSERT_TRUE(leftCheck.Sound()) << Join(leftCheck.damage);
        EXPECT_TRUE(leftCheck.stoppedAllocationHead);
        EXPECT_EQ(leftCheck.Leaked(), 0);
        ++behindFree;
      }
      if (leftCheck.Sound()) {
        const auto [damage, out] = checkDamage();
        EXPECT_EQ(damage, 0u) << out;
        if (done) {
          EXPECT_NE(out.find("\"kind\":\"interrupted-allocation\""), std::string::npos) << out;
        }
      }
      for (const Beside::Command& c : b.commands) {
        SCOPED_TRACE(c.line);
        if (c.currentUser != 0) SetCurrentUser(home, c.currentUser);
        const Bytes before = qb::testing::ReadHostFile(path);
        const qb::testing::ProcessResult r = qb::testing::RunQuillbar(Words(c.line), home);
        const std::vector<std::string> lines = qb::testing::SplitCrLf(r.out);
        const std::string& usual = member && !c.whenMember.empty() ? c.whenMember : c.usual;
        // JOIN of a member already there prints nothing.
        const bool quiet = member && c.line.rfind("JOIN DAVE", 0) == 0;
        if (r.exitCode == 0 &&
            lines == (quiet ? std::vector<std::string>{} : std::vector<std::string>{usual})) {
          if (done && c.line == b.takesHalfTaken) {
            // The released record went to the JOIN before; this one takes the
            // half-taken record, as a free one.
            EXPECT_EQ(CheckRecordFile(qb::testing::ReadHostFile(path), 25).recordOf["ZOE"], head);
          }
          continue;
        }
        // Only beside damage that the node's own order leaves may a command refuse,
        // with the file as it was.
        EXPECT_FALSE(leftCheck.Sound()) << "exit " << r.exitCode << Join(lines);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(qb::testing::ReadHostFile(path), before);
      }
      const Bytes now = qb::testing::ReadHostFile(path);
      const FileCheck c = CheckRecordFile(now, 25);
      EXPECT_EQ(c.damage, leftCheck.damage);
      if (!c.Sound()) continue;
      EXPECT_EQ(c.Leaked(), leftCheck.Leaked());
      const auto [damage, out] = checkDamage();
      EXPECT_EQ(damage, 0u) << out;
      std::map<std::string, Bytes> kept = leftCheck.content;
      for (const std::string& gone : b.gone) kept.erase(gone);
      EXPECT_TRUE(c.content == kept);
    }
  }
  EXPECT_EQ(behindFree, 2);
}

}  // namespace
}  // namespace qb::proof
