#include "dosenv/console_device.h"

#include <gtest/gtest.h>

#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"

namespace qb {
namespace {

// A resident interface behind interrupt 7Eh whose vector and query answer the test
// chooses; it hands out the characters of `input` one by one.
struct Resident {
  uint16_t vectorSegment = 0x0000;
  uint16_t vectorOffset = 0x736C;
  Registers queryAnswer{0x1234, 0x5678, 0x736C};
  std::string input = "xyz";
  size_t next = 0;

  void Install(SimDos& sim) {
    sim.interruptHandler = [this](uint8_t n, Registers& r) {
      if (n == 0x21 && r.ax == 0x3579) {
        r.es = vectorSegment;
        r.bx = vectorOffset;
        return true;
      }
      if (n != 0x7E) return false;
      if (r.ax == 0x00C7) r = queryAnswer;
      if (r.ax == 0x0005) r.set_bl(static_cast<uint8_t>(input[next++ % input.size()]));
      return true;
    };
  }
};

std::vector<Registers> ConsoleCalls(const SimDos& sim) {
  std::vector<Registers> calls;
  for (const auto& c : sim.interruptLog) {
    if (c.number == 0x7E) calls.push_back(c.in);
  }
  return calls;
}

class ConsoleDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCurrentDos(&sim);
    ExitProcedure = nullptr;
  }
  void TearDown() override { ExitProcedure = nullptr; }
  SimDos sim;
  Resident resident;
};

TEST_F(ConsoleDeviceTest, PresentOnlyWithTheExactMarker) {
  struct Case {
    uint16_t segment, offset;
    bool present;
  };
  const Case cases[] = {{0x0000, 0x736C, true},
                        {0x0000, 0x0000, false},
                        {0x1000, 0x736C, false},
                        {0x0000, 0x736D, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.segment << ":" << c.offset);
    SimDos fresh;
    SetCurrentDos(&fresh);
    resident.vectorSegment = c.segment;
    resident.vectorOffset = c.offset;
    resident.Install(fresh);
    InitConsoleDevice();
    EXPECT_EQ(ConsolePresent, c.present);
    const auto calls = ConsoleCalls(fresh);
    ASSERT_EQ(calls.size(), c.present ? 1u : 0u);
    if (c.present) {
      EXPECT_EQ(calls[0].ax, 0x00C7);
      EXPECT_EQ(calls[0].cx, 0x0000);
    }
    EXPECT_EQ(ConsoleAnswer, c.present ? 0x12345678u : 0u);
    ExitProcedure = nullptr;
  }
}

TEST_F(ConsoleDeviceTest, QueryWithoutSignatureIsNoAnswer) {
  resident.queryAnswer = Registers{0x1234, 0x5678, 0x736B};
  resident.Install(sim);
  InitConsoleDevice();
  EXPECT_TRUE(ConsolePresent);
  EXPECT_EQ(ConsoleAnswer, 0u);
}

TEST_F(ConsoleDeviceTest, PlainDosHasNoInterface) {
  InitConsoleDevice();
  EXPECT_FALSE(ConsolePresent);
  EXPECT_EQ(ConsoleAnswer, 0u);
  EXPECT_EQ(ConsoleIn.mode, StreamMode::kInput);
  EXPECT_EQ(ConsoleOut.mode, StreamMode::kOutput);
  // The streams are open, but nothing is ever sent to an interface that is absent.
  EXPECT_EQ(ConsoleOutWrite("AB"), 0);
  EXPECT_EQ(ConsoleInRead(), 0x1A);
  EXPECT_TRUE(ConsoleCalls(sim).empty());
}

TEST_F(ConsoleDeviceTest, EveryCharacterWrittenLeavesAtOnce) {
  resident.Install(sim);
  InitConsoleDevice();
  sim.interruptLog.clear();
  int callsAfterA = -1;
  // Watch the calls as they are made: A must have left before B is put in.
  auto inner = sim.interruptHandler;
  sim.interruptHandler = [&](uint8_t n, Registers& r) {
    if (n == 0x7E && r.bl() == 'B') callsAfterA = static_cast<int>(sim.interruptLog.size());
    return inner(n, r);
  };
  EXPECT_EQ(ConsoleOutWrite("AB"), 0);
  const auto calls = ConsoleCalls(sim);
  ASSERT_EQ(calls.size(), 2u) << "the flush at the end makes no call";
  EXPECT_EQ(calls[0].ax, 0x0006);
  EXPECT_EQ(calls[0].bx, 0x0041);
  EXPECT_EQ(calls[1].ax, 0x0006);
  EXPECT_EQ(calls[1].bx, 0x0042);
  EXPECT_EQ(callsAfterA, 1);
  EXPECT_EQ(ConsoleOut.position, 0);
}

TEST_F(ConsoleDeviceTest, EveryCharacterReadComesByItsOwnCall) {
  resident.Install(sim);
  InitConsoleDevice();
  sim.interruptLog.clear();
  EXPECT_EQ(ConsoleInRead(), 'x');
  EXPECT_EQ(ConsoleCalls(sim).size(), 1u);
  EXPECT_EQ(ConsoleInRead(), 'y');
  EXPECT_EQ(ConsoleInRead(), 'z');
  const auto calls = ConsoleCalls(sim);
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) EXPECT_EQ(c.ax, 0x0005);
}

TEST_F(ConsoleDeviceTest, ClosedStreamsRefuseTransfers) {
  resident.Install(sim);
  InitConsoleDevice();
  ConsoleOut.close(ConsoleOut);
  ConsoleIn.close(ConsoleIn);
  sim.interruptLog.clear();
  uint16_t status = 0;
  EXPECT_EQ(ConsoleOutWrite("A"), 105);
  ConsoleInRead(&status);
  EXPECT_EQ(status, 104);
  EXPECT_TRUE(ConsoleCalls(sim).empty());
}

void EarlierHook() {
  WriteLine("earlier hook");
}

TEST_F(ConsoleDeviceTest, ExitHookChainsOnAndNotifiesOnlyWhenAsked) {
  for (uint16_t notify : {0, 1}) {
    SCOPED_TRACE(notify);
    SimDos fresh;
    resident.Install(fresh);
    static uint16_t notifyValue;
    notifyValue = notify;
    const int code = RunProgram(fresh, [] {
      ExitProcedure = EarlierHook;
      InitConsoleDevice();
      EXPECT_EQ(ExitProcedure, &ConsoleExitHook);
      NotifyOnExit = notifyValue;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(fresh.Lines(), std::vector<std::string>{"earlier hook"});
    const auto calls = ConsoleCalls(fresh);
    ASSERT_EQ(calls.size(), notify ? 2u : 1u);  // the query, then the notice if asked
    if (notify) {
      EXPECT_EQ(calls[1].ax, 0x0001);
    }
    EXPECT_EQ(NotifyOnExit, 0);
  }
}

}  // namespace
}  // namespace qb
