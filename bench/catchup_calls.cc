// The DOS calls that CATCHUP _ALL makes for each subboard, counted on the
// simulation: the file steps of the seam by kind, and the INT 21h calls they stand
// for on DOS (a read or a write moves the file pointer first: two calls).  Runs the
// command on BBSes that differ only in their number of subboards (the user a member
// of each, alone in its member list, or among many) and prints the difference per
// subboard, beside the fewest calls that the message-base steps allow.
//                                   usage: catchup_calls [nodes (1 or 2, default 2)]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "dosenv/fault/fault_dos.h"
#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"
#include "tools/builder/bbs_builder.h"

namespace {

using qb::FaultDos;
using qb::SimDos;

struct Kind {
  const char* name;
  unsigned bit;
  int int21;  // INT 21h calls a step of the kind makes on DOS
};
const Kind kKinds[] = {
    {"open", FaultDos::kOpenStep, 1},     {"create", FaultDos::kCreateStep, 1},
    {"close", FaultDos::kCloseStep, 1},   {"read", FaultDos::kReadStep, 2},
    {"write", FaultDos::kWriteStep, 2},   {"size", FaultDos::kSizeStep, 1},
    {"lock", FaultDos::kLockStep, 1},     {"unlock", FaultDos::kUnlockStep, 1},
    {"commit", FaultDos::kCommitStep, 1}, {"duplicate", FaultDos::kDuplicateStep, 1},
    {"find", FaultDos::kFindStep, 1},
};
constexpr int kKindCount = sizeof kKinds / sizeof kKinds[0];

// The BBS: `boards` subboards, the user BENCH a member of each, with `others`
// members beside it whose names sort before and after it.
qb::builder::Bbs Make(int boards, int others, int nodes) {
  qb::builder::Bbs bbs = qb::builder::SampleBbs();
  bbs.nodeCount = static_cast<int16_t>(nodes);
  bbs.dataDir = "DATA\\";
  bbs.users = {{"BENCH", {}}};
  bbs.currentUser = 1;
  bbs.subboards.clear();
  for (int s = 0; s < boards; ++s) {
    qb::builder::Subboard b;
    char name[16];
    std::snprintf(name, sizeof name, "S%04d", s);
    b.name = name;
    b.path = "MSG\\";
    b.firstMessage = 1;
    b.lastMessage = 500;
    // Inserted in an order that makes a tree of about log2(others) levels.
    std::vector<std::string> names;
    for (int i = 0; i < others; ++i) {
      char m[16];
      std::snprintf(m, sizeof m, "M%05d", (i * 7919) % others);
      names.push_back(m);
    }
    names.insert(names.begin() + others / 2, "BENCH");
    for (const std::string& n : names) {
      qb::builder::Member member;
      member.name = n;
      member.lastRead = 3;
      b.members.push_back(member);
    }
    bbs.subboards.push_back(b);
  }
  return bbs;
}

// The file steps of one kind that CATCHUP BENCH _ALL makes on a fresh copy.
int Steps(const qb::builder::Bbs& bbs, unsigned bit) {
  SimDos sim;
  std::string error;
  if (!qb::builder::WriteBbs(sim, "", bbs, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    std::exit(1);
  }
  FaultDos counting(sim);
  counting.FailNth(0, 0, false, bit);
  const char* argv[] = {"CATCHUP", "BENCH", "_ALL"};
  qb::SetCommandLine(3, argv);
  const int code = qb::RunProgram(counting, qb::DispatcherMain);
  if (code != 0) {
    std::fprintf(stderr, "CATCHUP BENCH _ALL ended with %d\n", code);
    std::exit(1);
  }
  return counting.StepsCounted();
}

void Row(int others, int nodes) {
  constexpr int kFew = 1, kMany = 101;
  const qb::builder::Bbs few = Make(kFew, others, nodes), many = Make(kMany, others, nodes);
  int total = 0, int21 = 0;
  std::string parts;
  for (const Kind& k : kKinds) {
    const int per = (Steps(many, k.bit) - Steps(few, k.bit)) / (kMany - kFew);
    if (per == 0) continue;
    total += per;
    int21 += per * k.int21;
    parts += " " + std::string(k.name) + " " + std::to_string(per);
  }
  std::printf("%6d members beside it: %3d file steps, %3d INT 21h calls per subboard:%s\n", others,
              total, int21, parts.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const int nodes = argc > 1 ? std::atoi(argv[1]) : 2;
  std::printf("CATCHUP _ALL on the simulation, %d node(s)%s\n", nodes,
              nodes > 1 ? " (header locks taken)" : " (no region locks)");
  for (const int others : {0, 20, 1000}) Row(others, nodes);
  return 0;
}
