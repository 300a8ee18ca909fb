// Several nodes at once on one BBS, each a real utility process: every node its own
// home directory and CONFIG.SL2 (its own node number, its own user record as the
// current user), one data folder and one message folder shared by absolute host
// path.  Each node keeps a model of its own standing, built from the lines it was
// told; it picks its commands at random from a mix of weights, and the model
// predicts every line each command must print.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tools/builder/bbs_builder.h"

namespace qb::testing {

// A subboard and the range of its message numbers.
struct NodeBoard {
  const char* name;
  int32_t firstMessage;
  int32_t lastMessage;
};

struct NodeBbs {
  // What the test asks for.
  std::string root;               // holds DATA/, MSG/ and node1/ to nodeN/
  int nodes = 0;                  // utility nodes, 1 to nodes
  std::vector<NodeBoard> boards;  // in tree order
  int victims = 0;                // users of each node's own that it may delete
  // User records after the nodes' own and before the victims, and nodes configured
  // beside the utility's (for nodes that reach the files in other ways).
  std::vector<std::string> otherUsers;
  int otherNodes = 0;
  // Filled in by BuildNodeBbs.
  std::string data, msg;  // with their trailing '/'
  builder::Bbs bbs;

  std::string Home(int node) const { return root + "/node" + std::to_string(node); }
};

// Writes the BBS; a fatal test failure when it cannot.
void BuildNodeBbs(NodeBbs& s);

// A node's user name (its own record, the current user of its CONFIG.SL2) and the
// names of the users it may delete.
std::string NodeName(int node);
std::string Victim(int node, int v);

// What one node knows of its own standing, from its own lines.
struct NodeModel {
  explicit NodeModel(const NodeBbs& s)
      : member(s.boards.size()), lastRead(s.boards.size()), deleted(s.victims) {}
  std::vector<bool> member;
  std::vector<int32_t> lastRead;
  int level = 0;  // 0: never validated
  std::vector<bool> deleted;
};

enum class NodeCommand { kJoin, kUnjoin, kCatchup, kCatchupAll, kValidate, kDelete };

// The commands a node picks from: each with its weight, drawn in this order, and
// the levels VALIDATE picks from (levels the BBS leaves undefined included).
struct CommandMix {
  std::vector<std::pair<NodeCommand, int>> weights;
  std::vector<int> levels;
};

// Picks a command for the node, predicts its lines from the model and updates the
// model.  Answers the command's arguments.
std::vector<std::string> NextCommand(std::mt19937& rng, const NodeBbs& s, const CommandMix& mix,
                                     int node, NodeModel& m, std::vector<std::string>& lines);

struct NodeRuns {
  std::vector<NodeModel> models;      // node n's at n - 1
  std::vector<std::string> failures;  // at most one a node: its first unexpected command
  int commands = 0;                   // commands run
};
// Runs `count` commands on every node at once, each node in a thread of its own
// with its own random sequence (seeded with seed + node); a node stops at the
// first command whose exit code or lines are not the ones its model predicts.
NodeRuns RunNodes(const NodeBbs& s, const CommandMix& mix, int count, uint32_t seed);

// Checks the nodes' records among USER.SL2's content (each key with its bytes
// from offset 9 on): each node's access attributes those of the level it was last
// validated to, and its victims present unless it deleted them.
void ExpectNodeUsers(const NodeBbs& s, const std::map<std::string, std::vector<uint8_t>>& users,
                     const std::vector<NodeModel>& models);

}  // namespace qb::testing
