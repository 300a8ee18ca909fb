#include "app/account_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dosenv/heap.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/support/test_support.h"
#include "tools/builder/bbs_builder.h"

namespace qb::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

const char kUserPath[] = "DATA\\USER.SL2";
constexpr size_t kRecord = 256;
constexpr size_t kData = 24;

// The sample BBS: ALICE COOPER (record 3) is the current user, every user at
// level 1; records 7 to 16 are free.
void WriteSample(SimDos& sim, int32_t currentUser = 3) {
  builder::Bbs bbs = builder::SampleBbs();
  bbs.currentUser = currentUser;
  std::string error;
  ASSERT_TRUE(builder::WriteBbs(sim, "", bbs, &error)) << error;
  sim.ClearOutput();
}

size_t At(int32_t record, size_t offset) {
  return kData + static_cast<size_t>(record - 1) * kRecord + offset;
}

// The level's block replaces bytes 202..217 of the current user's record and
// nothing else; the name in the line is the command line's, not the record's.
TEST(AccountCommands, Validate) {
  struct Case {
    const char* level;
    const char* user;
    Lines lines;
    uint8_t block;  // first byte of the attributes afterwards (0x10: unchanged)
  } cases[] = {
      {"2", "ALICE_COOPER", {"User ALICE COOPER Validated to Access Level VALIDATED."}, 0x20},
      {"12", "JOHN", {"User JOHN Validated to Access Level SYSOP OF THE WHOLE BBS."}, 0xC0},
      {"1", "ALICE_COOPER", {"User ALICE COOPER Validated to Access Level NEW USER."}, 0x10},
      {"5", "ALICE_COOPER", {"Access Level Is Undefined."}, 0x10},  // attributes, no name
      {"7", "ALICE_COOPER", {"Access Level Is Undefined."}, 0x10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    SimDos sim;
    WriteSample(sim);
    const Bytes before = sim.FileBytes(kUserPath);
    EXPECT_EQ(RunOnSim(sim, {"VALIDATE", c.user, c.level}), 0);
    EXPECT_EQ(sim.Lines(), c.lines);
    Bytes expected = before;
    for (size_t i = 0; i < 16; ++i) expected[At(3, 202 + i)] = static_cast<uint8_t>(c.block + i);
    EXPECT_EQ(sim.FileBytes(kUserPath), expected);
    EXPECT_EQ(sim.HeldLocks(), 0);
    EXPECT_EQ(sim.OpenHandles(), 0);
  }
}

// A second VALIDATE with the same level writes the same bytes and says the same.
TEST(AccountCommands, ValidateTwiceIsTheSame) {
  SimDos sim;
  WriteSample(sim);
  RunOnSim(sim, {"VALIDATE", "ALICE_COOPER", "4"});
  const Bytes once = sim.FileBytes(kUserPath);
  const std::string firstOutput = sim.Output();
  sim.ClearOutput();
  RunOnSim(sim, {"VALIDATE", "ALICE_COOPER", "4"});
  EXPECT_EQ(sim.FileBytes(kUserPath), once);
  EXPECT_EQ(sim.Output(), firstOutput);
}

// A currentUser that names no record in use changes nothing: not the free list,
// not the bytes past the records, not the header.
TEST(AccountCommands, ValidateRefusesACurrentUserNotInUse) {
  for (int32_t currentUser : {0, -1, 7, 16, 17, 1000000}) {
    SCOPED_TRACE(currentUser);
    SimDos sim;
    WriteSample(sim, currentUser);
    const Bytes before = sim.FileBytes(kUserPath);
    EXPECT_EQ(RunOnSim(sim, {"VALIDATE", "ALICE_COOPER", "2"}), 0);
    EXPECT_EQ(sim.Lines(), Lines{"ERROR: Current User Record Not Found!"});
    EXPECT_EQ(sim.FileBytes(kUserPath), before);
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
}

// DELETE acts on the command-line name, upper-cased: a stored lower-case name
// is never found, and a name deleted once is gone the second time.
TEST(AccountCommands, Delete) {
  SimDos sim;
  WriteSample(sim);
  struct Step {
    const char* name;
    const char* line;
  } steps[] = {
      {"john_smith", "User JOHN SMITH Deleted."},
      {"JOHN_SMITH", "Can't Delete User JOHN SMITH."},
      {"bob_lowercase", "Can't Delete User BOB LOWERCASE."},
      {"NOBODY", "Can't Delete User NOBODY."},
      {"abcdefghijklmnopqrstuvwxy", "User ABCDEFGHIJKLMNOPQRSTUVWXY Deleted."},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    sim.ClearOutput();
    EXPECT_EQ(RunOnSim(sim, {"DELETE", s.name}), 0);
    EXPECT_EQ(sim.Lines(), Lines{s.line});
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
  const Bytes after = sim.FileBytes(kUserPath);
  EXPECT_EQ(after[8], 6);  // freeHead: the last record freed
  EXPECT_EQ(after[At(6, 0)], 255);
  EXPECT_EQ(after[At(6, 2)], 2);  // ...linked to the one freed before
  EXPECT_EQ(after[At(2, 0)], 255);
  EXPECT_EQ(after[At(2, 2)], 7);
  EXPECT_EQ(after[20], 4);  // count
}

// A free list that cannot take the account's record stops DELETE before the
// account leaves the tree: the run ends with the damage line and USER.SL2 as it
// was, so that the account is neither lost nor leaked.
TEST(AccountCommands, DeleteChecksTheFreeListBeforeItUnlinks) {
  SimDos sim;
  WriteSample(sim);
  Bytes damaged = sim.FileBytes(kUserPath);
  damaged[8] = 2;  // freeHead names JOHN SMITH's record, which is in use
  damaged[9] = damaged[10] = damaged[11] = 0;
  sim.AddFile(kUserPath, damaged);
  EXPECT_EQ(RunOnSim(sim, {"DELETE", "JOHN_SMITH"}), 2);
  EXPECT_EQ(sim.Lines(), Lines{"Damaged free list on file DATA\\USER.SL2"});
  EXPECT_EQ(sim.FileBytes(kUserPath), damaged);
  EXPECT_EQ(sim.HeldLocks(), 0);
}

// Exhausted memory is the general fatal stop with its own number, taken before
// DELETE writes anything; the exit hooks still release the USER.SL2 lock.
TEST(AccountCommands, DeleteWithTheHeapExhausted) {
  SimDos sim;
  WriteSample(sim);
  const Bytes before = sim.FileBytes(kUserPath);
  LimitHeapTakes(0);
  const int code = RunOnSim(sim, {"DELETE", "JOHN_SMITH"});
  LimitHeapTakes(-1);
  EXPECT_EQ(code, 203);
  EXPECT_EQ(sim.Lines(), Lines{"Runtime error 203 at TreeDeleteAndFree."});
  EXPECT_EQ(sim.FileBytes(kUserPath), before);
  EXPECT_EQ(sim.HeldLocks(), 0);
}

}  // namespace
}  // namespace qb::testing
