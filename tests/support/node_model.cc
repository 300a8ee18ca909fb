#include "tests/support/node_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "dosenv/bytes.h"
#include "dosenv/host/host_dos.h"
#include "tests/support/test_support.h"

namespace qb::testing {

using Bytes = std::vector<uint8_t>;

std::string NodeName(int node) {
  char b[16];
  std::snprintf(b, sizeof b, "NODE%02d", node);
  return b;
}

std::string Victim(int node, int v) {
  return NodeName(node) + " GONE" + std::to_string(v);
}

void BuildNodeBbs(NodeBbs& s) {
  namespace fs = std::filesystem;
  s.data = s.root + "/DATA/";
  s.msg = s.root + "/MSG/";
  fs::create_directories(s.data);
  fs::create_directories(s.msg);
  for (int n = 1; n <= s.nodes; ++n) fs::create_directories(s.Home(n));
  builder::Bbs& bbs = s.bbs;
  bbs = builder::SampleBbs();
  bbs.nodeCount = static_cast<int16_t>(s.nodes + s.otherNodes);
  bbs.dataDir = s.data;
  bbs.users.clear();
  for (int n = 1; n <= s.nodes; ++n) bbs.users.push_back({NodeName(n), {}});
  for (const std::string& name : s.otherUsers) bbs.users.push_back({name, {}});
  for (int n = 1; n <= s.nodes; ++n) {
    for (int v = 0; v < s.victims; ++v) bbs.users.push_back({Victim(n, v), {}});
  }
  bbs.subboards.clear();
  for (const NodeBoard& board : s.boards) {
    builder::Subboard sb;
    sb.name = board.name;
    sb.path = s.msg;
    sb.firstMessage = board.firstMessage;
    sb.lastMessage = board.lastMessage;
    sb.members.push_back({"SYSOP", 3});
    bbs.subboards.push_back(sb);
  }
  HostDos host;
  std::string error;
  bbs.nodeNumber = 1;
  bbs.currentUser = 1;
  ASSERT_TRUE(builder::WriteBbs(host, s.Home(1) + "/", bbs, &error)) << error;
  const Bytes config = ReadHostFile(s.Home(1) + "/CONFIG.SL2");
  for (int n = 2; n <= s.nodes; ++n) {
    Bytes c = config;
    PutI16(c.data(), 57, static_cast<int16_t>(n));  // nodeNumber
    PutI32(c.data(), 616, n);                       // currentUser: the node's own record
    WriteHostFile(s.Home(n) + "/CONFIG.SL2", c);
  }
}

namespace {

std::string LevelName(const builder::Bbs& bbs, int level) {
  for (auto& l : bbs.levels) {
    if (l.level == level) return l.name;
  }
  return "";
}

NodeCommand Draw(std::mt19937& rng, const CommandMix& mix) {
  int total = 0;
  for (auto& [command, weight] : mix.weights) total += weight;
  int pick = static_cast<int>(rng() % static_cast<uint32_t>(total));
  for (auto& [command, weight] : mix.weights) {
    if (pick < weight) return command;
    pick -= weight;
  }
  return mix.weights.back().first;
}

}  // namespace

std::vector<std::string> NextCommand(std::mt19937& rng, const NodeBbs& s, const CommandMix& mix,
                                     int node, NodeModel& m, std::vector<std::string>& lines) {
  const std::string me = NodeName(node);
  const int b = static_cast<int>(rng() % s.boards.size());
  const std::string board = s.boards[b].name;
  lines.clear();
  switch (Draw(rng, mix)) {
    case NodeCommand::kJoin:
      if (!m.member[b]) {
        lines.push_back("User " + me + " Joined To Subboard " + board + ".");
        m.lastRead[b] = std::max(s.boards[b].firstMessage - 1, 0);
      }
      m.member[b] = true;
      return {"JOIN", me, board};
    case NodeCommand::kUnjoin:
      lines.push_back(m.member[b] ? "User " + me + " Unjoined From Subboard " + board + "."
                                  : "Can't Unjoin User " + me + " From Subboard " + board + ".");
      m.member[b] = false;
      return {"UNJOIN", me, board};
    case NodeCommand::kCatchup:
      lines.push_back(m.member[b] ? "User " + me + " Updated On Subboard " + board + "."
                                  : "User " + me + " Is Not A Member Of Subboard " + board + ".");
      if (m.member[b]) m.lastRead[b] = s.boards[b].lastMessage;
      return {"CATCHUP", me, board};
    case NodeCommand::kCatchupAll:
      for (size_t i = 0; i < s.boards.size(); ++i) {
        if (!m.member[i]) continue;
        lines.push_back("User " + me + " Updated On Subboard " + s.boards[i].name + ".");
        m.lastRead[i] = s.boards[i].lastMessage;
      }
      return {"CATCHUP", me, "_ALL"};
    case NodeCommand::kValidate: {
      const int level = mix.levels[rng() % mix.levels.size()];
      const std::string name = LevelName(s.bbs, level);
      if (name.empty()) {
        lines.push_back("Access Level Is Undefined.");
      } else {
        lines.push_back("User " + me + " Validated to Access Level " + name + ".");
        m.level = level;
      }
      return {"VALIDATE", me, std::to_string(level)};
    }
    case NodeCommand::kDelete: {
      const int v = static_cast<int>(rng() % static_cast<uint32_t>(s.victims));
      const std::string victim = Victim(node, v);
      lines.push_back(m.deleted[v] ? "Can't Delete User " + victim + "."
                                   : "User " + victim + " Deleted.");
      m.deleted[v] = true;
      return {"DELETE", me + "_GONE" + std::to_string(v)};
    }
  }
  return {};
}

NodeRuns RunNodes(const NodeBbs& s, const CommandMix& mix, int count, uint32_t seed) {
  NodeRuns runs;
  runs.models.assign(s.nodes, NodeModel(s));
  std::vector<std::string> failures(s.nodes);
  std::atomic<int> commands{0};
  auto run = [&](int node) {
    std::mt19937 rng(seed + static_cast<uint32_t>(node));
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) {
      const std::vector<std::string> args =
          NextCommand(rng, s, mix, node, runs.models[node - 1], expected);
      const ProcessResult r = RunQuillbar(args, s.Home(node));
      ++commands;
      bool crlf = true;
      const std::vector<std::string> lines = SplitCrLf(r.out, &crlf);
      if (r.exitCode != 0 || lines != expected || !crlf) {
        std::string command;
        for (auto& a : args) command += (command.empty() ? "" : " ") + a;
        std::string& f = failures[node - 1];
        f = NodeName(node) + " command " + std::to_string(i) + " \"" + command + "\" exit " +
            std::to_string(r.exitCode) + ":";
        for (auto& l : lines) f += "\n    " + l;
        f += "\n  expected:";
        for (auto& l : expected) f += "\n    " + l;
        if (!r.err.empty()) f += "\n  standard error: " + r.err;
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int n = 1; n <= s.nodes; ++n) threads.emplace_back(run, n);
  for (auto& t : threads) t.join();
  for (auto& f : failures) {
    if (!f.empty()) runs.failures.push_back(f);
  }
  runs.commands = commands.load();
  return runs;
}

void ExpectNodeUsers(const NodeBbs& s, const std::map<std::string, Bytes>& users,
                     const std::vector<NodeModel>& models) {
  for (int n = 1; n <= s.nodes; ++n) {
    const NodeModel& m = models[n - 1];
    ASSERT_EQ(users.count(NodeName(n)), 1u) << NodeName(n);
    const Bytes& record = users.at(NodeName(n));  // from offset 9 on
    builder::Attributes attributes{};
    for (auto& l : s.bbs.levels) {
      if (l.level == m.level) attributes = l.attributes;
    }
    EXPECT_EQ(Bytes(record.begin() + 202 - 9, record.begin() + 218 - 9),
              Bytes(attributes.begin(), attributes.end()))
        << NodeName(n) << " level " << m.level;
    for (int v = 0; v < s.victims; ++v) {
      EXPECT_EQ(users.count(Victim(n, v)), m.deleted[v] ? 0u : 1u) << Victim(n, v);
    }
  }
}

}  // namespace qb::testing
