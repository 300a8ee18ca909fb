// Sixteen nodes at once on the host: each node its own home directory and
// CONFIG.SL2 (its own current user, 16 nodes configured), one shared data
// directory by absolute path; each runs a few hundred random commands as real
// processes on a handful of shared subboards, while a foreign node in this test
// inserts and removes its own members in the same member files under the same
// header-lock protocol.  Every line a node prints is the one its own history
// predicts, and afterwards every file is sound and holds exactly what the lines
// said.  QB_STRESS_LARGE=1 runs ten times as many commands.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "dosenv/bytes.h"
#include "dosenv/host_dos.h"
#include "tests/proof/foreign_node.h"
#include "tests/proof/proof_support.h"
#include "tests/proof/sweep.h"
#include "tests/support/test_support.h"

namespace qb::proof {
namespace {

using qb::testing::TempDir;

constexpr int kNodes = 16;
const char* const kBoards[] = {"ALPHA", "BETA", "DELTA", "GAMMA"};  // in tree order
constexpr int kBoardCount = 4;
constexpr int32_t kFirst[kBoardCount] = {1, 50, 0, 200};
constexpr int32_t kLast[kBoardCount] = {30, 90, 7, 260};
const int kLevels[] = {1, 2, 3, 4, 5, 6, 12};
constexpr int kVictims = 3;

std::string NodeName(int node) {
  char b[16];
  std::snprintf(b, sizeof b, "NODE%02d", node);
  return b;
}
std::string Victim(int node, int v) {
  return NodeName(node) + " GONE" + std::to_string(v);
}

// What one node knows of its own standing, from its own lines.
struct NodeModel {
  bool member[kBoardCount] = {};
  int32_t lastRead[kBoardCount] = {};
  int level = 0;  // 0: never validated
  bool deleted[kVictims] = {};
};

struct Stress {
  TempDir dir;
  builder::Bbs bbs;
  std::string data, msg;
  std::string Home(int node) const { return dir / ("node" + std::to_string(node)); }
};

void Build(Stress& s) {
  namespace fs = std::filesystem;
  s.data = s.dir / "DATA/";
  s.msg = s.dir / "MSG/";
  fs::create_directories(s.data);
  fs::create_directories(s.msg);
  for (int n = 1; n <= kNodes; ++n) fs::create_directories(s.Home(n));
  builder::Bbs& bbs = s.bbs;
  bbs = builder::SampleBbs();
  bbs.nodeCount = kNodes;
  bbs.dataDir = s.data;
  bbs.users.clear();
  for (int n = 1; n <= kNodes; ++n) bbs.users.push_back({NodeName(n), {}});
  for (int n = 1; n <= kNodes; ++n) {
    for (int v = 0; v < kVictims; ++v) bbs.users.push_back({Victim(n, v), {}});
  }
  bbs.subboards.clear();
  for (int b = 0; b < kBoardCount; ++b) {
    builder::Subboard sb;
    sb.name = kBoards[b];
    sb.path = s.msg;
    sb.firstMessage = kFirst[b];
    sb.lastMessage = kLast[b];
    sb.members.push_back({"SYSOP", 3});
    bbs.subboards.push_back(sb);
  }
  HostDos host;
  std::string error;
  bbs.nodeNumber = 1;
  bbs.currentUser = 1;
  ASSERT_TRUE(builder::WriteBbs(host, s.Home(1) + "/", bbs, &error)) << error;
  const Bytes config = qb::testing::ReadHostFile(s.Home(1) + "/CONFIG.SL2");
  for (int n = 2; n <= kNodes; ++n) {
    Bytes c = config;
    PutI16(c.data(), 57, static_cast<int16_t>(n));  // nodeNumber
    PutI32(c.data(), 616, n);                       // currentUser: the node's own record
    qb::testing::WriteHostFile(s.Home(n) + "/CONFIG.SL2", c);
  }
}

std::string LevelName(const builder::Bbs& bbs, int level) {
  for (auto& l : bbs.levels) {
    if (l.level == level) return l.name;
  }
  return "";
}

// Picks a command, predicts its lines from the model and updates the model.
std::string NextCommand(std::mt19937& rng, int node, const builder::Bbs& bbs, NodeModel& m,
                        std::vector<std::string>& lines) {
  const std::string me = NodeName(node);
  const int b = static_cast<int>(rng() % kBoardCount);
  const std::string board = kBoards[b];
  lines.clear();
  switch (rng() % 10) {
    case 0:
    case 1:
      if (!m.member[b]) {
        lines.push_back("User " + me + " Joined To Subboard " + board + ".");
        m.lastRead[b] = std::max(kFirst[b] - 1, 0);
      }
      m.member[b] = true;
      return "JOIN " + me + " " + board;
    case 2:
    case 3:
      lines.push_back(m.member[b] ? "User " + me + " Unjoined From Subboard " + board + "."
                                  : "Can't Unjoin User " + me + " From Subboard " + board + ".");
      m.member[b] = false;
      return "UNJOIN " + me + " " + board;
    case 4:
    case 5:
    case 6:
      lines.push_back(m.member[b] ? "User " + me + " Updated On Subboard " + board + "."
                                  : "User " + me + " Is Not A Member Of Subboard " + board + ".");
      if (m.member[b]) m.lastRead[b] = kLast[b];
      return "CATCHUP " + me + " " + board;
    case 7:
      for (int i = 0; i < kBoardCount; ++i) {
        if (!m.member[i]) continue;
        lines.push_back("User " + me + " Updated On Subboard " + kBoards[i] + ".");
        m.lastRead[i] = kLast[i];
      }
      return "CATCHUP " + me + " _ALL";
    case 8: {
      const int level = kLevels[rng() % (sizeof kLevels / sizeof kLevels[0])];
      const std::string name = LevelName(bbs, level);
      if (name.empty()) {
        lines.push_back("Access Level Is Undefined.");
      } else {
        lines.push_back("User " + me + " Validated to Access Level " + name + ".");
        m.level = level;
      }
      return "VALIDATE " + me + " " + std::to_string(level);
    }
    default: {
      const int v = static_cast<int>(rng() % kVictims);
      const std::string victim = Victim(node, v);
      lines.push_back(m.deleted[v] ? "Can't Delete User " + victim + "."
                                   : "User " + victim + " Deleted.");
      m.deleted[v] = true;
      return "DELETE " + NodeName(node) + "_GONE" + std::to_string(v);
    }
  }
}

struct Shared {
  std::mutex mutex;
  std::vector<std::string> failures;
  std::atomic<int> commands{0};
  void Fail(const std::string& f) {
    std::lock_guard<std::mutex> g(mutex);
    if (failures.size() < 20) failures.push_back(f);
  }
};

void RunNode(const Stress& s, int node, int count, NodeModel& m, Shared& shared) {
  std::mt19937 rng(static_cast<uint32_t>(1000 + node));
  std::vector<std::string> expected;
  for (int i = 0; i < count; ++i) {
    const std::string command = NextCommand(rng, node, s.bbs, m, expected);
    qb::testing::ProcessResult r = qb::testing::RunQuillbar(Words(command), s.Home(node));
    ++shared.commands;
    bool crlf = true;
    const std::vector<std::string> lines = qb::testing::SplitCrLf(r.out, &crlf);
    if (r.exitCode != 0 || lines != expected || !crlf) {
      std::string f = NodeName(node) + " command " + std::to_string(i) + " \"" + command +
                      "\" exit " + std::to_string(r.exitCode) + ":";
      for (auto& l : lines) f += "\n    " + l;
      f += "\n  expected:";
      for (auto& l : expected) f += "\n    " + l;
      shared.Fail(f);
      return;
    }
  }
}

// The foreign node: its own members FOREIGN 0 to FOREIGN 19, in and out.
void RunForeign(const Stress& s, std::atomic<bool>& done, std::set<std::string>* present,
                Shared& shared, int& changes) {
  std::mt19937 rng(7);
  try {
    while (!done) {
      const int b = static_cast<int>(rng() % kBoardCount);
      ForeignNode f(s.msg + kBoards[b] + ".MBR");
      const std::string name = "FOREIGN " + std::to_string(rng() % 20);
      const bool in = present[b].count(name) != 0;
      const bool changed = in ? f.Remove(name) : f.Insert(name, 11);
      if (!changed) shared.Fail("the foreign node's own member " + name + " was not as it left it");
      if (in) {
        present[b].erase(name);
      } else {
        present[b].insert(name);
      }
      ++changes;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } catch (const std::exception& e) {
    shared.Fail(std::string("foreign node: ") + e.what());
  }
}

void CheckFinalFiles(const Stress& s, const NodeModel* models,
                     const std::set<std::string>* present) {
  const Bytes users = qb::testing::ReadHostFile(s.data + "USER.SL2");
  const FileCheck u = CheckRecordFile(users, 25);
  EXPECT_TRUE(u.Sound()) << "USER.SL2";
  EXPECT_EQ(u.Leaked(), 0);
  EXPECT_EQ(u.countDrift, 0);
  for (int n = 1; n <= kNodes; ++n) {
    const NodeModel& m = models[n - 1];
    ASSERT_EQ(u.content.count(NodeName(n)), 1u) << NodeName(n);
    const Bytes& record = u.content.at(NodeName(n));  // from offset 9 on
    builder::Attributes attributes{};
    for (auto& l : s.bbs.levels) {
      if (l.level == m.level) attributes = l.attributes;
    }
    EXPECT_EQ(Bytes(record.begin() + 202 - 9, record.begin() + 218 - 9),
              Bytes(attributes.begin(), attributes.end()))
        << NodeName(n) << " level " << m.level;
    for (int v = 0; v < kVictims; ++v) {
      EXPECT_EQ(u.content.count(Victim(n, v)), m.deleted[v] ? 0u : 1u) << Victim(n, v);
    }
  }
  for (int b = 0; b < kBoardCount; ++b) {
    SCOPED_TRACE(kBoards[b]);
    const FileCheck c = CheckRecordFile(qb::testing::ReadHostFile(s.msg + kBoards[b] + ".MBR"), 25);
    EXPECT_TRUE(c.Sound()) << Join(c.damage);
    EXPECT_EQ(c.Leaked(), 0);
    EXPECT_EQ(c.countDrift, 0);
    std::set<std::string> expected = present[b];
    expected.insert("SYSOP");
    for (int n = 1; n <= kNodes; ++n) {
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
  Stress s;
  Build(s);
  if (HasFatalFailure()) return;
  NodeModel models[kNodes];
  Shared shared;
  std::atomic<bool> done{false};
  std::set<std::string> present[kBoardCount];
  int foreignChanges = 0;
  std::thread foreign(RunForeign, std::cref(s), std::ref(done), present, std::ref(shared),
                      std::ref(foreignChanges));
  std::vector<std::thread> nodes;
  for (int n = 1; n <= kNodes; ++n) {
    nodes.emplace_back(RunNode, std::cref(s), n, perNode, std::ref(models[n - 1]),
                       std::ref(shared));
  }
  for (auto& t : nodes) t.join();
  done = true;
  foreign.join();
  for (auto& f : shared.failures) ADD_FAILURE() << f;
  CheckFinalFiles(s, models, present);
  RecordFigure("stress nodes " + std::to_string(kNodes) + " commands " +
               std::to_string(shared.commands.load()) + " foreign-changes " +
               std::to_string(foreignChanges));
}

}  // namespace
}  // namespace qb::proof
