// The BBS fixtures and the differential table that the DOS tests share: each case a
// command line on a BBS that a maker writes into a folder, run by the Linux binary
// on one copy and by QUILLBAR.EXE under a DOS on another.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tools/builder/bbs_builder.h"

namespace qb::testing {

using Bytes = std::vector<uint8_t>;
using Tree = std::map<std::string, Bytes>;

// Every file below root by its path relative to root.
Tree Snapshot(const std::string& root);
void Resize(const std::string& file, size_t size);

// ---- Fixtures: single-node BBS directories.
void SingleNode(const std::string& dir);
void Built(const std::string& dir, const builder::Bbs& bbs);
builder::Bbs Base();
// Users inserted in this order give a tree with every shape of node: M the root;
// F and T with two children (F's successor G deep in its right subtree, T's the
// right child W itself); C with a left child only; J with a right child only; G, A,
// K, P, S, W, R's children leaves.
builder::Bbs Shapes();
// A member file with no free record left: the next JOIN grows it.
builder::Bbs FullMemberFile();
// Subboards B000, B001, ... (B0000, ... from 1,000 on) of the sample's record sizes,
// M a member of every seventh; the one numbered `full` has a member file with no
// free record left, so that a JOIN there grows it.  Only subboards below
// `withFiles` have message-base files.
builder::Bbs ManySubboards(int count, int full = -1, int withFiles = 1 << 30);
// The users of Shapes and then U000, U001, ... up to `count` more, in a mixed
// order, so that USER.SL2 takes several of the largest pieces one read moves.
builder::Bbs ManyUsers(int count);

struct Case {
  const char* what;
  std::function<void(const std::string& dir)> make;
  std::vector<std::string> args;
  bool zozud = false;  // the BBS in BBS below the case's folder, found through ZOZUD
  // A critical error on one read: on DOS the resident stand-in's answers (as
  // QBDEVICE.COM S takes them) raise it; on Linux the file (a path below the case's
  // folder) reads as an I/O error, being the process's own memory at an address that
  // nothing maps.
  const char* standIn = nullptr;
  const char* unreadable = nullptr;
};

// Runs the Linux binary with the case's file made unreadable for the run.
ProcessResult RunOnLinux(const Case& c, const std::string& dir,
                         const std::map<std::string, std::string>& env);
// The table.
std::vector<Case> Cases();
// The folder of the i-th case: T00, T01, ...
std::string Folder(size_t i);
// The arguments as a command tail: each after a blank.
std::string Joined(const std::vector<std::string>& args);

}  // namespace qb::testing
