// Sixteen nodes at once on the host: each node its own home directory and
// CONFIG.SL2 (its own current user, 16 nodes configured), one shared data
// directory by absolute path; each runs a few hundred random commands as real
// processes on a handful of shared subboards, while a foreign node in this test
// inserts and removes its own members in the same member files under the same
// header-lock protocol.  Every line a node prints is the one its own history
// predicts, and afterwards every file is sound and holds exactly what the lines
// said.  QB_STRESS_LARGE=1 runs ten times as many commands; QB_STRESS_NODES=N runs
// N nodes (2 to 250) in place of sixteen.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "dosenv/bytes.h"
#include "tests/proof/foreign_node.h"
#include "tests/proof/proof_support.h"
#include "tests/proof/sweep.h"
#include "tests/support/node_model.h"
#include "tests/support/test_support.h"

namespace qb::proof {
namespace {

using qb::testing::NodeBbs;
using qb::testing::NodeCommand;
using qb::testing::NodeModel;
using qb::testing::NodeName;
using qb::testing::TempDir;

constexpr int kDefaultNodes = 16;

int NodeCount() {
  const char* nodes = std::getenv("QB_STRESS_NODES");
  const int n = nodes != nullptr ? std::atoi(nodes) : kDefaultNodes;
  return n >= 2 && n <= 250 ? n : kDefaultNodes;
}
constexpr int kBoardCount = 4;
const qb::testing::NodeBoard kBoards[kBoardCount] = {
    {"ALPHA", 1, 30}, {"BETA", 50, 90}, {"DELTA", 0, 7}, {"GAMMA", 200, 260}};  // in tree order
constexpr int kVictims = 3;
const qb::testing::CommandMix kMix = {{{NodeCommand::kJoin, 2},
                                       {NodeCommand::kUnjoin, 2},
                                       {NodeCommand::kCatchup, 3},
                                       {NodeCommand::kCatchupAll, 1},
                                       {NodeCommand::kValidate, 1},
                                       {NodeCommand::kDelete, 1}},
                                      {1, 2, 3, 4, 5, 6, 12}};

// What the foreign node found amiss (it runs in a thread of its own).
struct ForeignFailures {
  std::vector<std::string> list;
  void Add(const std::string& f) {
    if (list.size() < 20) list.push_back(f);
  }
};

// The foreign node: its own members FOREIGN 0 to FOREIGN 19, in and out.
void RunForeign(const NodeBbs& s, std::atomic<bool>& done, std::set<std::string>* present,
                ForeignFailures& failures, int& changes) {
  std::mt19937 rng(7);
  try {
    while (!done) {
      const int b = static_cast<int>(rng() % kBoardCount);
      ForeignNode f(s.msg + kBoards[b].name + ".MBR");
      const std::string name = "FOREIGN " + std::to_string(rng() % 20);
      const bool in = present[b].count(name) != 0;
      bool changed = false;
      try {
        changed = in ? f.Remove(name) : f.Insert(name, 11);
      } catch (const ForeignNode::SearchMetAFreedRecord&) {
        continue;  // the BBS node's own READ error: nothing written, tried again later
      }
      if (!changed)
        failures.Add("the foreign node's own member " + name + " was not as it left it");
      if (in) {
        present[b].erase(name);
      } else {
        present[b].insert(name);
      }
      ++changes;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } catch (const std::exception& e) {
    failures.Add(std::string("foreign node: ") + e.what());
  }
}

void CheckFinalFiles(const NodeBbs& s, const std::vector<NodeModel>& models,
                     const std::set<std::string>* present) {
  const Bytes users = qb::testing::ReadHostFile(s.data + "USER.SL2");
  const FileCheck u = CheckRecordFile(users, 25);
  EXPECT_TRUE(u.Sound()) << "USER.SL2";
  EXPECT_EQ(u.Leaked(), 0);
  EXPECT_EQ(u.countDrift, 0);
  ExpectNodeUsers(s, u.content, models);
  if (::testing::Test::HasFatalFailure()) return;
  for (int b = 0; b < kBoardCount; ++b) {
    SCOPED_TRACE(kBoards[b].name);
    const FileCheck c =
        CheckRecordFile(qb::testing::ReadHostFile(s.msg + kBoards[b].name + ".MBR"), 25);
    EXPECT_TRUE(c.Sound()) << Join(c.damage);
    EXPECT_EQ(c.Leaked(), 0);
    EXPECT_EQ(c.countDrift, 0);
    std::set<std::string> expected = present[b];
    expected.insert("SYSOP");
    for (int n = 1; n <= s.nodes; ++n) {
      const NodeModel& m = models[n - 1];
      if (!m.member[b]) continue;
      expected.insert(NodeName(n));
      ASSERT_EQ(c.content.count(NodeName(n)), 1u) << NodeName(n);
      EXPECT_EQ(GetI32(c.content.at(NodeName(n)).data(), 49 - 9), m.lastRead[b]) << NodeName(n);
    }
    std::set<std::string> got;
    for (auto& [key, content] : c.content) got.insert(key);
    EXPECT_EQ(got, expected);
  }
}

TEST(Stress, SixteenNodesAndAForeignWriterOnSharedFiles) {
  const char* large = std::getenv("QB_STRESS_LARGE");
  int perNode = large != nullptr && std::string(large) == "1" ? 2000 : 200;
#if defined(__SANITIZE_ADDRESS__)
  perNode /= 2;  // each process of a sanitizer build starts and runs several times slower
#endif
  TempDir dir;
  NodeBbs s;
  s.root = dir.path();
  s.nodes = NodeCount();
  s.boards.assign(std::begin(kBoards), std::end(kBoards));
  s.victims = kVictims;
  BuildNodeBbs(s);
  if (HasFatalFailure()) return;
  ForeignFailures foreignFailures;
  std::atomic<bool> done{false};
  std::set<std::string> present[kBoardCount];
  int foreignChanges = 0;
  std::thread foreign(RunForeign, std::cref(s), std::ref(done), present, std::ref(foreignFailures),
                      std::ref(foreignChanges));
  const qb::testing::NodeRuns runs = RunNodes(s, kMix, perNode, 1000);
  done = true;
  foreign.join();
  for (auto& f : runs.failures) ADD_FAILURE() << f;
  for (auto& f : foreignFailures.list) ADD_FAILURE() << f;
  CheckFinalFiles(s, runs.models, present);
  RecordFigure("stress nodes " + std::to_string(s.nodes) + " commands " +
               std::to_string(runs.commands) + " foreign-changes " +
               std::to_string(foreignChanges));
}

}  // namespace
}  // namespace qb::proof
