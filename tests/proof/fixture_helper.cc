#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/dispatcher.h"
#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/proof/proof_support.h"

namespace qb::proof {

namespace {

builder::Member M(const char* name, int32_t lastRead) {
  builder::Member m;
  m.name = name;
  m.lastRead = lastRead;
  return m;
}

builder::Subboard Board(const char* name, int32_t first, int32_t last,
                        std::vector<builder::Member> members) {
  builder::Subboard s;
  s.name = name;
  s.path = "MSG\\";
  s.firstMessage = first;
  s.lastMessage = last;
  s.members = std::move(members);
  return s;
}

std::vector<std::string> FilePaths(const builder::Bbs& bbs) {
  std::vector<std::string> paths = {"CONFIG.SL2", bbs.dataDir + "USER.SL2",
                                    bbs.dataDir + "SUBBOARD.SL2"};
  for (auto& s : bbs.subboards) {
    for (const char* ext : {".HDR", ".MSG", ".MBR"}) paths.push_back(s.path + s.name + ext);
  }
  return paths;
}

}  // namespace

builder::Bbs SweepBbs() {
  builder::Bbs bbs = builder::SampleBbs();
  bbs.nodeCount = 2;  // the header locks are taken
  bbs.dataDir = "DATA\\";
  bbs.currentSubboard = "GENERAL";
  bbs.users.clear();
  // Inserted in this order: DAVE has BOB and FRED below him, and his in-order
  // predecessor CARL hangs on BOB's right; MIKE's predecessor FRED lies deeper too.
  for (const char* name : {"MIKE", "DAVE", "TOM", "BOB", "FRED", "ERIC", "CARL", "ZOE"}) {
    bbs.users.push_back({name, {}});
  }
  bbs.currentUser = 2;  // DAVE
  std::vector<builder::Member> full;
  // 15 members: the sixteenth record of the first growth is the last free one.
  for (const char* name :
       {"H", "D", "L", "B", "F", "J", "N", "A", "C", "E", "G", "I", "K", "M", "O"}) {
    full.push_back(M(name, 3));
  }
  bbs.subboards = {
      Board("GENERAL", 1, 120,
            {M("MIKE", 10), M("DAVE", 20), M("TOM", 30), M("BOB", 40), M("FRED", 50), M("ERIC", 60),
             M("CARL", 70)}),
      Board("FULL", 0, 40, full),
      Board("EMPTY", 1, 5, {}),
      Board("TECH", 5000, 5321, {M("DAVE", 5300), M("ZOE", 5000)}),
  };
  return bbs;
}

Files BuildFiles(const builder::Bbs& bbs) {
  SimDos sim;
  std::string error;
  if (!builder::WriteBbs(sim, "", bbs, &error)) throw std::runtime_error(error);
  Files f;
  for (auto& p : FilePaths(bbs)) f[p] = sim.FileBytes(p);
  return f;
}

const Files& SweepFiles() {
  static const Files files = BuildFiles(SweepBbs());
  return files;
}

void Load(SimDos& sim, const Files& files) {
  for (auto& [path, bytes] : files) sim.AddFile(path, bytes);
}

Files Snapshot(SimDos& sim, const Files& like) {
  Files f;
  for (auto& [path, bytes] : like) {
    if (sim.HasFile(path)) f[path] = sim.FileBytes(path);
  }
  return f;
}

int RunUtility(Dos& dos, const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  SetCommandLine(static_cast<int>(argv.size()), argv.data());
  const int code = RunProgram(dos, DispatcherMain);
  // Also built into the fuzz targets, which have no test framework: a close that
  // dropped a lock still wanted stops the process, so that either of them sees it.
  if (auto* sim = dynamic_cast<SimDos*>(&dos); sim != nullptr && sim->LocksDroppedByClose() != 0) {
    std::fprintf(stderr, "a handle was closed under a lock it dropped\n");
    std::abort();
  }
  return code;
}

std::vector<std::string> Words(const std::string& commandLine) {
  std::istringstream in(commandLine);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

const std::vector<std::string>& SweepCommands() {
  static const std::vector<std::string> commands = {
      "JOIN DAVE FULL",        // allocation that grows the file
      "JOIN DAVE EMPTY",       // first record of a file
      "UNJOIN DAVE GENERAL",   // deletion with a deeper predecessor, then the free
      "CATCHUP DAVE GENERAL",  // one record rewritten
      "CATCHUP DAVE _ALL",     // several subboards in turn
      "VALIDATE DAVE 3",       // the user record rewritten under USER.SL2's lock
      "DELETE DAVE",           // deletion with a deeper predecessor in USER.SL2
      "DELETE MIKE",           // the root
      "DELETE ZOE",            // a leaf
  };
  return commands;
}

void RecordFigure(const std::string& line) {
  const char* path = std::getenv("QB_FIGURES_OUT");
  if (path == nullptr || *path == '\0') return;
  std::ofstream out(path, std::ios::app);
  out << line << "\n";
}

}  // namespace qb::proof
