// Nodes on both sides of the share at once: real utility processes on the server
// beside two BBS nodes that reach the files only through the SMB client (one over
// SMB2, one over SMB1), each following the BBS's steps with its own code: the
// header lock on bytes 0 to 11 over the share, member records inserted, removed
// and rewritten, a counter in its own user record counted up.  Every line the
// utility prints is the one its own history predicts, and afterwards every file
// is sound and holds exactly what each side did: nothing lost.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <thread>

#include "dosenv/bytes.h"
#include "tests/proof/proof_support.h"
#include "tests/smb/samba.h"
#include "tests/support/node_model.h"
#include "tests/support/test_support.h"

namespace qb::smbtest {
namespace {

using proof::Bytes;
using qb::testing::NodeBbs;
using qb::testing::NodeBoard;
using qb::testing::NodeCommand;
using qb::testing::TempDir;

constexpr int kNodes = 6;
// Per local node: enough for the nodes over the share to make hundreds of changes
// beside them, now that a refused lock is taken the moment it is released.
constexpr int kCommands = 1000;
const NodeBoard kBoards[] = {{"ALPHA", 1, 30}, {"BETA", 50, 90}, {"GAMMA", 200, 260}};
constexpr int kBoardCount = 3;
constexpr int kSmbSeeds[] = {1, 2};
const char* const kSmbDialects[] = {"SMB2", "NT1"};
const qb::testing::CommandMix kMix = {{{NodeCommand::kJoin, 2},
                                       {NodeCommand::kUnjoin, 1},
                                       {NodeCommand::kCatchup, 2},
                                       {NodeCommand::kValidate, 2},
                                       {NodeCommand::kDelete, 1}},
                                      {1, 2, 3, 4, 5, 6}};

std::string SmbUser(int seed) {
  return "SMBUSER " + std::to_string(seed);
}

// The BBS in the share's folder: its data and message folders named by absolute
// host paths for the local nodes, by share paths for the SMB nodes.
void Build(const TempDir& dir, NodeBbs& s) {
  s.root = dir / "share";
  s.nodes = kNodes;
  s.boards.assign(std::begin(kBoards), std::end(kBoards));
  s.victims = 2;
  for (int seed : kSmbSeeds) s.otherUsers.push_back(SmbUser(seed));
  s.otherNodes = static_cast<int>(std::size(kSmbSeeds));
  BuildNodeBbs(s);
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += "\n  " + l;
  return out;
}

// What an SMB node says it left: its members with their lastRead, its counter.
struct SmbOutcome {
  std::map<std::string, std::map<std::string, int32_t>> members;  // by board
  int counter = -1;
  int changes = 0;
};

SmbOutcome Parse(const std::string& out) {
  SmbOutcome o;
  std::istringstream in(out);
  std::string word;
  while (in >> word) {
    if (word == "MEMBER") {
      std::string file, name;
      int32_t value = 0;
      in >> file >> name >> value;
      for (char& c : name) c = c == '_' ? ' ' : c;
      o.members[file.substr(4, file.size() - 8)][name] = value;  // MSG\<board>.MBR
    } else if (word == "COUNTER") {
      in >> o.counter;
    } else if (word == "CHANGES") {
      in >> o.changes;
    }
  }
  return o;
}

void CheckFiles(const NodeBbs& s, const std::vector<qb::testing::NodeModel>& models,
                const std::vector<SmbOutcome>& smb) {
  const proof::FileCheck u =
      proof::CheckRecordFile(qb::testing::ReadHostFile(s.data + "USER.SL2"), 25);
  EXPECT_TRUE(u.Sound()) << "USER.SL2: " << Lines(u.damage);
  EXPECT_EQ(u.Leaked(), 0);
  EXPECT_EQ(u.countDrift, 0);
  ExpectNodeUsers(s, u.content, models);
  if (::testing::Test::HasFatalFailure()) return;
  for (size_t i = 0; i < smb.size(); ++i) {
    const std::string me = SmbUser(kSmbSeeds[i]);
    ASSERT_EQ(u.content.count(me), 1u) << me;
    EXPECT_EQ(GetI32(u.content.at(me).data(), 43 - 9), smb[i].counter) << me;
  }
  for (int b = 0; b < kBoardCount; ++b) {
    SCOPED_TRACE(kBoards[b].name);
    const proof::FileCheck c =
        proof::CheckRecordFile(qb::testing::ReadHostFile(s.msg + kBoards[b].name + ".MBR"), 25);
    EXPECT_TRUE(c.Sound()) << Lines(c.damage);
    EXPECT_EQ(c.Leaked(), 0);
    EXPECT_EQ(c.countDrift, 0);
    std::map<std::string, int32_t> expected = {{"SYSOP", 3}};
    for (int n = 1; n <= kNodes; ++n) {
      if (models[n - 1].member[b]) expected[qb::testing::NodeName(n)] = models[n - 1].lastRead[b];
    }
    for (const SmbOutcome& o : smb) {
      auto it = o.members.find(kBoards[b].name);
      if (it != o.members.end()) expected.insert(it->second.begin(), it->second.end());
    }
    std::map<std::string, int32_t> got;
    for (auto& [key, content] : c.content) got[key] = GetI32(content.data(), 49 - 9);
    EXPECT_EQ(got, expected);
  }
}

TEST(ShareStress, UtilityProcessesAndNodesOverTheShareLoseNothing) {
  const std::string missing = MissingPieces();
  if (!missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  NodeBbs s;
  Build(dir, s);
  if (HasFatalFailure()) return;
  // The settings the README asks of a sysop.
  SambaServer server(
      dir / "samba", s.root,
      {"posix locking = yes", "strict locking = yes", "oplocks = no", "level2 oplocks = no"},
      {"server min protocol = NT1"});
  ASSERT_TRUE(server.Ok());
  const std::string stop = dir / "stop";
  std::vector<qb::testing::ProcessResult> smbRuns(std::size(kSmbSeeds));
  std::vector<std::thread> smbNodes;
  std::vector<std::string> ready;
  for (size_t i = 0; i < std::size(kSmbSeeds); ++i)
    ready.push_back(dir / ("ready" + std::to_string(i)));
  for (size_t i = 0; i < std::size(kSmbSeeds); ++i) {
    smbNodes.emplace_back([&, i] {
      std::vector<std::string> args = {NodeScript(), std::to_string(server.port()),
                                       "bbs",        kSmbDialects[i],
                                       "stress",     std::to_string(kSmbSeeds[i]),
                                       "90",         ready[i],
                                       stop,         "DATA\\USER.SL2"};
      for (const NodeBoard& b : kBoards) args.push_back(std::string("MSG\\") + b.name + ".MBR");
      smbRuns[i] = qb::testing::RunProcess(NodePython(), args, dir.path(), {}, 100);
    });
  }
  // The local nodes start once both nodes over the share are at work.
  const auto readyBy = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const std::string& r : ready) {
    while (!qb::testing::HostFileExists(r) && std::chrono::steady_clock::now() < readyBy) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const auto start = std::chrono::steady_clock::now();
  const qb::testing::NodeRuns runs = RunNodes(s, kMix, kCommands, 500);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  qb::testing::WriteHostFile(stop, {});
  for (auto& t : smbNodes) t.join();
  for (auto& f : runs.failures) ADD_FAILURE() << f;
  std::vector<SmbOutcome> outcomes;
  for (size_t i = 0; i < smbRuns.size(); ++i) {
    ASSERT_EQ(smbRuns[i].exitCode, 0) << kSmbDialects[i] << "\n"
                                      << smbRuns[i].out << smbRuns[i].err;
    outcomes.push_back(Parse(smbRuns[i].out));
    EXPECT_GT(outcomes.back().changes, 0) << kSmbDialects[i];
  }
  CheckFiles(s, runs.models, outcomes);
  std::printf(
      "[ figure ] over the share: %d utility commands on %d nodes in %.1f s beside SMB2 "
      "node changes %d and SMB1 node changes %d\n",
      kNodes * kCommands, kNodes, seconds, outcomes[0].changes, outcomes[1].changes);
}

}  // namespace
}  // namespace qb::smbtest
