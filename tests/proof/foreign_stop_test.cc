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
#include <map>
#include <set>
#include <string>
#include <vector>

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

// The node in a child process, stopped after its k-th write: answers its exit code.
int RunStopped(const std::string& path, const Scenario& s, int k) {
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      ForeignNode node(path);
      node.StopAfterWrites(k);
      RunScenario(node, s);
      _exit(0);
    } catch (...) {
      _exit(1);
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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

}  // namespace
}  // namespace qb::proof
