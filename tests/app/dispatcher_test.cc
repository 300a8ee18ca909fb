#include "app/dispatcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dosenv/fault/fault_dos.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/support/test_support.h"
#include "tools/builder/bbs_builder.h"

namespace qb::testing {
namespace {

using Step = SimDos::FileStep;
using Lines = std::vector<std::string>;
using Args = std::vector<std::string>;

const Lines kUsage = {
    "",
    "Usage:",
    "     QUILLBAR.EXE CATCHUP %U <subboard>",
    "     QUILLBAR.EXE CATCHUP %U _CURRENT",
    "     QUILLBAR.EXE CATCHUP %U _ALL",
    "     QUILLBAR.EXE JOIN %U <subboard>",
    "     QUILLBAR.EXE UNJOIN %U <subboard>",
    "     QUILLBAR.EXE VALIDATE %U <levelnumber>",
    "     QUILLBAR.EXE DELETE %U",
};
const char kCantOpen[] = "ERROR: Can't Open Config File!";
const char kUserPath[] = "DATA\\USER.SL2";

void WriteSample(SimDos& sim) {
  std::string error;
  ASSERT_TRUE(builder::WriteBbs(sim, "", builder::SampleBbs(), &error)) << error;
  sim.ClearOutput();
  sim.fileLog.clear();
}

// An unknown word, or a known one with the wrong count, prints the banner and
// the usage, opens nothing and ends with 0.
TEST(Dispatcher, UsageForAnythingNotTaken) {
  const Args cases[] = {
      {},
      {"CATCHUP", "JOHN"},
      {"CATCHUP", "JOHN", "GENERAL", "MORE"},
      {"JOIN", "JOHN"},
      {"UNJOIN", "JOHN", "GENERAL", "MORE"},
      {"VALIDATE", "JOHN"},
      {"DELETE", "JOHN", "MORE"},
      {"DELETE"},
      {"CATCHUPS", "JOHN", "GENERAL"},
      {"DEL", "JOHN"},
      {"HELP"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(args.empty() ? "no arguments" : args[0] + " x" + std::to_string(args.size()));
    SimDos sim;
    WriteSample(sim);
    EXPECT_EQ(RunOnSim(sim, args), 0);
    bool allCrLf = false;
    const Lines lines = SplitCrLf(sim.Output(), &allCrLf);
    EXPECT_TRUE(allCrLf);
    ASSERT_EQ(lines.size(), kUsage.size() + 2);
    EXPECT_NE(lines[0].find("QUILLBAR"), std::string::npos);
    EXPECT_NE(lines[0].find("1.0"), std::string::npos);
    EXPECT_FALSE(lines[1].empty());  // the line of purpose
    EXPECT_EQ(Lines(lines.begin() + 2, lines.end()), kUsage);
    EXPECT_EQ(sim.CountSteps(Step::kOpen), 0);
  }
}

TEST(Dispatcher, ParseLevel) {
  struct Case {
    const char* text;
    int16_t level;  // 0: invalid
  } cases[] = {
      {"12", 12},   {"1", 1},     {"$C", 12},    {"$c", 12},   {"+3", 3},     {" 3", 3},
      {"  $a", 10}, {"0012", 12}, {"$000B", 11}, {"13", 0},    {"0", 0},      {"-3", 0},
      {"5X", 0},    {"ABC", 0},   {"", 0},       {"+", 0},     {"$", 0},      {"-$C", 0},
      {"3 ", 0},    {"32767", 0}, {"32768", 0},  {"65548", 0}, {"$1000C", 0}, {"99999999999", 0},
      {"$G", 0},    {"1.5", 0},   {"+-3", 0},    {"\t3", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int16_t level = -99;
    EXPECT_EQ(ParseLevel(Text(c.text), &level), c.level != 0);
    EXPECT_EQ(level, c.level != 0 ? c.level : -99);
  }
}

// Words and names are upper-cased, each underscore in the name is one blank;
// arguments of any length or bytes are taken as texts.
TEST(Dispatcher, NormalisesTheCommandLine) {
  struct Case {
    Args args;
    std::string line;
  } cases[] = {
      {{"delete", "john__q_smith"}, "Can't Delete User JOHN  Q SMITH."},
      {{"Delete", "_"}, "Can't Delete User  ."},
      {{"DELETE", "\xe9t\xe9_\x7f"}, "Can't Delete User \xe9T\xe9 \x7f."},
      {{"DELETE", std::string(300, 'z')}, "Can't Delete User " + std::string(255, 'Z') + "."},
      {{"validate", "ALICE", "abc"}, "ERROR:  Invalid Default Access Level!"},
      {{"VALIDATE", "ALICE", "13"}, "ERROR:  Invalid Default Access Level!"},
      {{"validate", "alice_cooper", "$c"},
       "User ALICE COOPER Validated to Access Level SYSOP OF THE WHOLE BBS."},
      {{"catchup", "john_smith", "_current"}, "User JOHN SMITH Updated On Subboard GENERAL."},
      {{"JOIN", "JOHN", "_all"}, "Subboard _ALL Not Found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SimDos sim;
    WriteSample(sim);
    EXPECT_EQ(RunOnSim(sim, c.args), 0);
    EXPECT_EQ(sim.Lines(), Lines{c.line});
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
}

// A result line may be longer than one text: each name keeps its own cut (255
// characters of an argument), and the line is written whole, in one write, with
// its CR LF.
class CountedConsole : public SimDos {
 public:
  IoStatus ConsoleWrite(const uint8_t* bytes, size_t count) override {
    ++writes;
    return SimDos::ConsoleWrite(bytes, count);
  }
  int writes = 0;
};

TEST(Dispatcher, ResultLinesCarryLongNamesWhole) {
  const std::string user220(220, 'U');
  const std::string user(255, 'U');
  const std::string board(255, 'B');
  struct Case {
    Args args;
    std::string line;
  } cases[] = {
      {{"CATCHUP", user220, "GENERAL"},
       "User " + user220 + " Is Not A Member Of Subboard GENERAL."},
      {{"CATCHUP", "X", board + "MORE"}, "Subboard " + board + " Not Found."},
      {{"JOIN", user, "GAMES"}, "User " + user + " Joined To Subboard GAMES."},
      {{"UNJOIN", user, board}, "Can't Unjoin User " + user + " From Subboard " + board + "."},
      {{"VALIDATE", user, "12"},
       "User " + user + " Validated to Access Level SYSOP OF THE WHOLE BBS."},
      {{"DELETE", user}, "Can't Delete User " + user + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    CountedConsole sim;
    WriteSample(sim);
    sim.writes = 0;
    EXPECT_EQ(RunOnSim(sim, c.args), 0);
    EXPECT_EQ(sim.Output(), c.line + "\r\n");
    EXPECT_EQ(sim.writes, 1);
  }
}

// The frame of the USER.SL2 commands: CONFIG.SL2, USER.SL2 and its header lock,
// held across the command (an invalid level included) and released after it.
TEST(Dispatcher, HoldsTheUserFileLockAcrossTheCommand) {
  for (const Args& args : {Args{"VALIDATE", "ALICE", "0"}, Args{"DELETE", "NOBODY"}}) {
    SCOPED_TRACE(args[0]);
    SimDos sim;
    WriteSample(sim);
    const auto before = sim.FileBytes(kUserPath);
    EXPECT_EQ(RunOnSim(sim, args), 0);
    EXPECT_EQ(sim.FileBytes(kUserPath), before);
    EXPECT_EQ(sim.CountSteps(Step::kLock, kUserPath), 2);  // the open's header read, the frame
    EXPECT_EQ(sim.CountSteps(Step::kUnlock, kUserPath), 2);
    EXPECT_EQ(sim.HeldLocks(), 0);
    EXPECT_EQ(sim.OpenHandles(), 0);
  }
}

// Whatever part of the frame fails, the same line, exit code 0, nothing left
// locked.  CATCHUP needs CONFIG.SL2 alone.
TEST(Dispatcher, FrameFailures) {
  enum Fault { kNoConfig, kNoUserFile, kLockRefused };
  const Args commands[] = {{"CATCHUP", "JOHN", "GENERAL"},
                           {"JOIN", "JOHN", "GENERAL"},
                           {"UNJOIN", "JOHN", "GENERAL"},
                           {"VALIDATE", "JOHN", "1"},
                           {"DELETE", "JOHN"}};
  for (Fault fault : {kNoConfig, kNoUserFile, kLockRefused}) {
    for (const Args& args : commands) {
      SCOPED_TRACE(args[0] + " fault " + std::to_string(fault));
      SimDos sim;
      WriteSample(sim);
      if (fault == kNoConfig) sim.RemoveFile("CONFIG.SL2");
      if (fault == kNoUserFile) sim.RemoveFile(kUserPath);
      if (fault == kLockRefused) sim.HoldForeignLock(kUserPath, 0, 12, -1);
      EXPECT_EQ(RunOnSim(sim, args), 0);
      Lines expected;
      if (fault == kLockRefused) expected.push_back("LOCK Error 33 on file DATA\\USER.SL2");
      expected.push_back(kCantOpen);
      if (args[0] == "CATCHUP" && fault != kNoConfig) {
        EXPECT_EQ(sim.Lines(), Lines{"User JOHN Is Not A Member Of Subboard GENERAL."});
        EXPECT_EQ(sim.CountSteps(Step::kOpen, kUserPath), 0);
      } else {
        EXPECT_EQ(sim.Lines(), expected);
      }
      EXPECT_EQ(sim.HeldLocks(), 0);
      EXPECT_EQ(sim.OpenHandles(), 0);
    }
  }
}

// A write failure inside the frame ends the run with 2; the exit hooks release
// the USER.SL2 lock the frame held.
TEST(Dispatcher, WriteFailureEndsTheRunWithoutALock) {
  SimDos sim;
  WriteSample(sim);
  FaultDos fault(sim);
  fault.FailSteps(kUserPath, FaultDos::kWriteStep, 162, -1);
  EXPECT_EQ(RunOnSim(sim, {"VALIDATE", "ALICE_COOPER", "2"}, &fault), 2);
  EXPECT_EQ(sim.Lines(), Lines{"WRITE Error 162 on file DATA\\USER.SL2"});
  EXPECT_EQ(sim.CountSteps(Step::kUnlock, kUserPath), 2);
  EXPECT_EQ(sim.HeldLocks(), 0);
}

}  // namespace
}  // namespace qb::testing
