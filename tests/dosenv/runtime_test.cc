#include "dosenv/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dosenv/sim/sim_dos.h"

namespace qb {
namespace {

std::vector<std::string> order;

ExitHook savedByFirst = nullptr;
ExitHook savedBySecond = nullptr;
void FirstHook() {
  ExitProcedure = savedByFirst;
  order.push_back("first");
}
void SecondHook() {
  ExitProcedure = savedBySecond;
  order.push_back("second");
}
void InstallBoth() {
  savedByFirst = ExitProcedure;
  ExitProcedure = FirstHook;
  savedBySecond = ExitProcedure;
  ExitProcedure = SecondHook;
}

TEST(Runtime, EveryEndRunsTheHooksLastInstalledFirst) {
  struct Case {
    const char* name;
    void (*body)();
    int code;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"body returns", [] { InstallBoth(); }, 0, {}},
      {"Halt from deep inside",
       [] {
         InstallBoth();
         Halt(2);
         WriteLine("not reached");
       },
       2,
       {}},
      {"fatal stop",
       [] {
         InstallBoth();
         RunError(106, "0001:02A3");
       },
       106,
       {"Runtime error 106 at 0001:02A3."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    order.clear();
    EXPECT_EQ(RunProgram(sim, c.body), c.code);
    EXPECT_EQ(ExitCode(), c.code);
    EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
    EXPECT_EQ(sim.Lines(), c.lines);
    EXPECT_EQ(ExitProcedure, nullptr);
  }
}

TEST(Runtime, HookThatEndsTheRunEndsOnlyItself) {
  SimDos sim;
  order.clear();
  const int code = RunProgram(sim, [] {
    InstallBoth();
    static ExitHook saved;
    saved = ExitProcedure;
    ExitProcedure = [] {
      ExitProcedure = saved;
      order.push_back("failing");
      Halt(2);
    };
  });
  EXPECT_EQ(code, 2);
  EXPECT_EQ(order, (std::vector<std::string>{"failing", "second", "first"}));
}

TEST(Runtime, RunProgramStartsAFreshRun) {
  SimDos sim;
  RunProgram(sim, [] {
    BeginWriteSequence();
    ExitProcedure = [] {};
    Halt(7);
  });
  SimDos again;
  again.RequestBreak();
  // The write sequence left open and the exit code of the run before are gone.
  EXPECT_EQ(RunProgram(again, [] { WriteLine("x"); }), 255);
  EXPECT_EQ(again.Output(), "x\r\n^C\r\n");
}

TEST(Runtime, CommandLineSplitsOnControlsAndBlanks) {
  struct Case {
    const char* name;
    std::vector<const char*> argv;
    std::vector<std::string> params;
  };
  const std::string long300(300, 'A');
  const Case cases[] = {
      {"none", {}, {}},
      {"plain", {"JOIN", "JOHN_SMITH", "GENERAL"}, {"JOIN", "JOHN_SMITH", "GENERAL"}},
      {"quoted blank splits", {"JOIN JOHN", "GENERAL"}, {"JOIN", "JOHN", "GENERAL"}},
      {"tabs and controls split",
       {"A\tB\x01"
        "C",
        "  ", ""},
       {"A", "B", "C"}},
      {"bytes above 127 stay", {"N\xC4ME"}, {"N\xC4ME"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetCommandLine(static_cast<int>(c.argv.size()), c.argv.data());
    ASSERT_EQ(ParamCount(), static_cast<int>(c.params.size()));
    for (size_t i = 0; i < c.params.size(); ++i) {
      const Text p = ParamStr(static_cast<int>(i) + 1);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.Bytes()), p.Length()), c.params[i]);
    }
    EXPECT_TRUE(ParamStr(0).Empty());
    EXPECT_TRUE(ParamStr(ParamCount() + 1).Empty());
  }
  const char* argv[] = {long300.c_str()};
  SetCommandLine(1, argv);
  EXPECT_EQ(ParamCount(), 1);
  EXPECT_EQ(ParamStr(1).Length(), 255);
}

// A line reports what was done before it: the line goes out whole, then the
// pending break takes effect, and nothing after it runs.
TEST(Runtime, CtrlBreakEndsAtTheNextSafePointWith255) {
  SimDos sim;
  sim.RequestBreak();
  order.clear();
  const int code = RunProgram(sim, [] {
    InstallBoth();
    WriteLine("done before the break");
    WriteLine("never printed");
  });
  EXPECT_EQ(code, 255);
  EXPECT_EQ(sim.Output(), "done before the break\r\n^C\r\n");
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
}

TEST(Runtime, CtrlBreakWaitsForTheWriteSequenceToEnd) {
  static SimDos* simPtr;
  SimDos sim;
  simPtr = &sim;
  const int code = RunProgram(sim, [] {
    BeginWriteSequence();
    BeginWriteSequence();
    simPtr->RequestBreak();
    WriteLine("inside");
    EndWriteSequence();
    CheckBreak();
    WriteLine("still inside");
    EndWriteSequence();
    WriteLine("after");
    WriteLine("never printed");
  });
  EXPECT_EQ(code, 255);
  EXPECT_EQ(sim.Lines(), (std::vector<std::string>{"inside", "still inside", "after", "^C"}));
}

}  // namespace
}  // namespace qb
