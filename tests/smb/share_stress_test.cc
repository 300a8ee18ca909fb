// Nodes on both sides of the share at once: real utility processes on the server
// beside two BBS nodes that reach the files only through the SMB client (one over
// SMB2, one over SMB1), each following the BBS's steps with its own code: the
// header lock on bytes 0 to 11 over the share, member records inserted, removed
// and rewritten, a counter in its own user record counted up.  Every line the
// utility prints is the one its own history predicts, and afterwards every file
// is sound and holds exactly what each side did: nothing lost.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "dosenv/bytes.h"
#include "dosenv/host_dos.h"
#include "tests/proof/proof_support.h"
#include "tests/smb/samba.h"
#include "tests/support/test_support.h"

namespace qb::smbtest {
namespace {

using proof::Bytes;
using qb::testing::TempDir;

constexpr int kNodes = 6;
constexpr int kCommands = 24;  // per local node
const char* const kBoards[] = {"ALPHA", "BETA", "GAMMA"};
constexpr int kBoardCount = 3;
constexpr int32_t kFirst[kBoardCount] = {1, 50, 200};
constexpr int32_t kLast[kBoardCount] = {30, 90, 260};
constexpr int kSmbSeeds[] = {1, 2};
const char* const kSmbDialects[] = {"SMB2", "NT1"};

std::string NodeName(int n) {
  return "NODE0" + std::to_string(n);
}
std::string Victim(int n, int v) {
  return NodeName(n) + " GONE" + std::to_string(v);
}

struct Model {
  bool member[kBoardCount] = {};
  int32_t lastRead[kBoardCount] = {};
  int level = 0;
  bool deleted[2] = {};
};

struct Site {
  TempDir dir;
  std::string share, data, msg;
  builder::Bbs bbs;
  std::string Home(int n) const { return share + "/node" + std::to_string(n); }
};

// The BBS in the share's folder: its data and message folders named by absolute
// host paths for the local nodes, by share paths for the SMB nodes.
void Build(Site& s) {
  namespace fs = std::filesystem;
  s.share = s.dir / "share";
  s.data = s.share + "/DATA/";
  s.msg = s.share + "/MSG/";
  fs::create_directories(s.data);
  fs::create_directories(s.msg);
  for (int n = 1; n <= kNodes; ++n) fs::create_directories(s.Home(n));
  builder::Bbs& bbs = s.bbs;
  bbs = builder::SampleBbs();
  bbs.nodeCount = kNodes + 2;
  bbs.dataDir = s.data;
  bbs.users.clear();
  for (int n = 1; n <= kNodes; ++n) bbs.users.push_back({NodeName(n), {}});
  for (int seed : kSmbSeeds) bbs.users.push_back({"SMBUSER " + std::to_string(seed), {}});
  for (int n = 1; n <= kNodes; ++n) {
    for (int v = 0; v < 2; ++v) bbs.users.push_back({Victim(n, v), {}});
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
  bbs.nodeNumber = 1;
  bbs.currentUser = 1;
  HostDos host;
  std::string error;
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

// A command for node n and the lines it must print, from what the node did before.
std::string Next(std::mt19937& rng, int n, const builder::Bbs& bbs, Model& m,
                 std::vector<std::string>& lines) {
  const std::string me = NodeName(n);
  const int b = static_cast<int>(rng() % kBoardCount);
  const std::string board = kBoards[b];
  lines.clear();
  switch (rng() % 8) {
    case 0:
    case 1:
      if (!m.member[b]) {
        lines.push_back("User " + me + " Joined To Subboard " + board + ".");
        m.lastRead[b] = std::max(kFirst[b] - 1, 0);
      }
      m.member[b] = true;
      return "JOIN " + me + " " + board;
    case 2:
      lines.push_back(m.member[b] ? "User " + me + " Unjoined From Subboard " + board + "."
                                  : "Can't Unjoin User " + me + " From Subboard " + board + ".");
      m.member[b] = false;
      return "UNJOIN " + me + " " + board;
    case 3:
    case 4:
      lines.push_back(m.member[b] ? "User " + me + " Updated On Subboard " + board + "."
                                  : "User " + me + " Is Not A Member Of Subboard " + board + ".");
      if (m.member[b]) m.lastRead[b] = kLast[b];
      return "CATCHUP " + me + " " + board;
    case 5:
    case 6: {
      const int level = 1 + static_cast<int>(rng() % 6);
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
      const int v = static_cast<int>(rng() % 2);
      lines.push_back(m.deleted[v] ? "Can't Delete User " + Victim(n, v) + "."
                                   : "User " + Victim(n, v) + " Deleted.");
      m.deleted[v] = true;
      return "DELETE " + me + "_GONE" + std::to_string(v);
    }
  }
}

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += "\n  " + l;
  return out;
}

struct Failures {
  std::mutex mutex;
  std::vector<std::string> list;
  void Add(const std::string& f) {
    std::lock_guard<std::mutex> g(mutex);
    list.push_back(f);
  }
};

void RunNode(const Site& s, int n, Model& m, Failures& failures) {
  std::mt19937 rng(static_cast<uint32_t>(500 + n));
  std::vector<std::string> expected;
  for (int i = 0; i < kCommands; ++i) {
    const std::string command = Next(rng, n, s.bbs, m, expected);
    const qb::testing::ProcessResult r = qb::testing::RunQuillbar(Words(command), s.Home(n));
    bool crlf = true;
    const std::vector<std::string> lines = qb::testing::SplitCrLf(r.out, &crlf);
    if (r.exitCode != 0 || lines != expected || !crlf) {
      std::string f = NodeName(n) + " \"" + command + "\" exit " + std::to_string(r.exitCode);
      for (auto& l : lines) f += "\n    " + l;
      f += "\n  expected:";
      for (auto& l : expected) f += "\n    " + l;
      if (!r.err.empty()) f += "\n  standard error: " + r.err;
      failures.Add(f);
      return;
    }
  }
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

void CheckFiles(const Site& s, const Model* models, const std::vector<SmbOutcome>& smb) {
  const proof::FileCheck u =
      proof::CheckRecordFile(qb::testing::ReadHostFile(s.data + "USER.SL2"), 25);
  EXPECT_TRUE(u.Sound()) << "USER.SL2: " << Lines(u.damage);
  EXPECT_EQ(u.Leaked(), 0);
  EXPECT_EQ(u.countDrift, 0);
  for (int n = 1; n <= kNodes; ++n) {
    const Model& m = models[n - 1];
    ASSERT_EQ(u.content.count(NodeName(n)), 1u) << NodeName(n);
    builder::Attributes attributes{};
    for (auto& l : s.bbs.levels) {
      if (l.level == m.level) attributes = l.attributes;
    }
    const Bytes& record = u.content.at(NodeName(n));  // from offset 9 on
    EXPECT_EQ(Bytes(record.begin() + 202 - 9, record.begin() + 218 - 9),
              Bytes(attributes.begin(), attributes.end()))
        << NodeName(n);
    for (int v = 0; v < 2; ++v) {
      EXPECT_EQ(u.content.count(Victim(n, v)), m.deleted[v] ? 0u : 1u) << Victim(n, v);
    }
  }
  for (size_t i = 0; i < smb.size(); ++i) {
    const std::string me = "SMBUSER " + std::to_string(kSmbSeeds[i]);
    ASSERT_EQ(u.content.count(me), 1u) << me;
    EXPECT_EQ(GetI32(u.content.at(me).data(), 43 - 9), smb[i].counter) << me;
  }
  for (int b = 0; b < kBoardCount; ++b) {
    SCOPED_TRACE(kBoards[b]);
    const proof::FileCheck c =
        proof::CheckRecordFile(qb::testing::ReadHostFile(s.msg + kBoards[b] + ".MBR"), 25);
    EXPECT_TRUE(c.Sound()) << Lines(c.damage);
    EXPECT_EQ(c.Leaked(), 0);
    EXPECT_EQ(c.countDrift, 0);
    std::map<std::string, int32_t> expected = {{"SYSOP", 3}};
    for (int n = 1; n <= kNodes; ++n) {
      if (models[n - 1].member[b]) expected[NodeName(n)] = models[n - 1].lastRead[b];
    }
    for (const SmbOutcome& o : smb) {
      auto it = o.members.find(kBoards[b]);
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
  Site s;
  Build(s);
  if (HasFatalFailure()) return;
  // The settings the README asks of a sysop.
  SambaServer server(
      s.dir / "samba", s.share,
      {"posix locking = yes", "strict locking = yes", "oplocks = no", "level2 oplocks = no"},
      {"server min protocol = NT1"});
  ASSERT_TRUE(server.Ok());
  const std::string stop = s.dir / "stop";
  std::vector<qb::testing::ProcessResult> smbRuns(std::size(kSmbSeeds));
  std::vector<std::thread> smbNodes;
  std::vector<std::string> ready;
  for (size_t i = 0; i < std::size(kSmbSeeds); ++i)
    ready.push_back(s.dir / ("ready" + std::to_string(i)));
  for (size_t i = 0; i < std::size(kSmbSeeds); ++i) {
    smbNodes.emplace_back([&, i] {
      std::vector<std::string> args = {NodeScript(), std::to_string(server.port()),
                                       "bbs",        kSmbDialects[i],
                                       "stress",     std::to_string(kSmbSeeds[i]),
                                       "90",         ready[i],
                                       stop,         "DATA\\USER.SL2"};
      for (const char* b : kBoards) args.push_back(std::string("MSG\\") + b + ".MBR");
      smbRuns[i] = qb::testing::RunProcess(NodePython(), args, s.dir.path(), {}, 100);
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
  Model models[kNodes];
  Failures failures;
  std::vector<std::thread> nodes;
  for (int n = 1; n <= kNodes; ++n) {
    nodes.emplace_back(RunNode, std::cref(s), n, std::ref(models[n - 1]), std::ref(failures));
  }
  for (auto& t : nodes) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  qb::testing::WriteHostFile(stop, {});
  for (auto& t : smbNodes) t.join();
  for (auto& f : failures.list) ADD_FAILURE() << f;
  std::vector<SmbOutcome> outcomes;
  for (size_t i = 0; i < smbRuns.size(); ++i) {
    ASSERT_EQ(smbRuns[i].exitCode, 0) << kSmbDialects[i] << "\n"
                                      << smbRuns[i].out << smbRuns[i].err;
    outcomes.push_back(Parse(smbRuns[i].out));
    EXPECT_GT(outcomes.back().changes, 0) << kSmbDialects[i];
  }
  CheckFiles(s, models, outcomes);
  std::printf(
      "[ figure ] over the share: %d utility commands on %d nodes in %.1f s beside SMB2 "
      "node changes %d and SMB1 node changes %d\n",
      kNodes * kCommands, kNodes, seconds, outcomes[0].changes, outcomes[1].changes);
}

}  // namespace
}  // namespace qb::smbtest
