#include "dosenv/timed_waits.h"

#include <gtest/gtest.h>

#include "dosenv/multitasker.h"
#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"

namespace qb {
namespace {

class TimedWaitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCurrentDos(&sim);
    InitTimedWaits();
    // Every release is one DOS idle call, so releases and polls can be counted.
    MultitaskerKind = 0;
    VmReleaseUsable = false;
  }
  int Releases() const { return sim.TimeSliceReleases(); }
  SimDos sim;
};

TEST_F(TimedWaitsTest, UnknownMethodReturnsAtOnce) {
  for (uint8_t method : {3, 255}) {
    TimingMethod = method;
    const int64_t before = sim.Ticks();
    Pause(9);
    EXPECT_EQ(sim.Ticks(), before) << "no clock read";
    EXPECT_EQ(Releases(), 0);
  }
}

TEST_F(TimedWaitsTest, ZeroOrNegativeWaitMakesOnePollAfterTheFirstChange) {
  for (uint8_t method : {0, 1, 2}) {
    for (int16_t ticks : {0, -5}) {
      SCOPED_TRACE(testing::Message() << "method " << int(method) << " ticks " << ticks);
      SimDos fresh;
      SetCurrentDos(&fresh);
      TimingMethod = method;
      // The first reading, two unchanged ones in the spin, the change, one poll.
      fresh.biosClockScript = {{100, 0}, {100, 0}, {100, 0}, {101, 0}, {102, 0}, {500, 0}};
      fresh.hundredthsScript = {10, 10, 10, 11, 12, 50};
      fresh.tickCounterScript = {100, 100, 100, 101, 102, 500};
      Pause(ticks);
      EXPECT_EQ(fresh.TimeSliceReleases(), 1);
      EXPECT_EQ(method == 0   ? fresh.biosClockScript.size()
                : method == 1 ? fresh.hundredthsScript.size()
                              : fresh.tickCounterScript.size(),
                1u);
    }
  }
}

// The readings after the first change of the clock, and how many polls the wait
// makes with them before it ends.
struct Counting {
  const char* name;
  uint8_t method;
  int16_t ticks;
  std::vector<uint32_t> readings;  // first, spin..., then the polls
  int polls;
};

TEST_F(TimedWaitsTest, EachMethodCountsItsUnits) {
  const Counting cases[] = {
      // 9 ticks are 49 hundredths from the first change (21): 69 is not yet enough.
      {"method 1, 9 ticks", 1, 9, {20, 20, 21, 40, 60, 69, 70, 99}, 4},
      // 97 then 3 counts 6: with 11 to count, 97 -> 3 -> 7 leaves 1, -> 8 ends.
      {"method 1 past 99", 1, 2, {90, 97, 3, 7, 8, 50}, 3},
      {"method 0, 9 ticks", 0, 9, {500, 500, 501, 505, 509, 510, 600}, 3},
      // The low word wrapping past FFFFh counts the ticks it moved on.
      {"method 0, low word wraps", 0, 9, {0xFFF0, 0xFFFB, 0x0002, 0x0004, 0x0100}, 2},
      // Method 2 ends at the first poll at least 9 above the count after the change.
      {"method 2, 9 ticks", 2, 9, {700, 700, 701, 705, 709, 710, 800}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos fresh;
    SetCurrentDos(&fresh);
    TimingMethod = c.method;
    for (uint32_t r : c.readings) {
      if (c.method == 0) fresh.biosClockScript.push_back({static_cast<uint16_t>(r), 0});
      if (c.method == 1) fresh.hundredthsScript.push_back(static_cast<uint8_t>(r));
      if (c.method == 2) fresh.tickCounterScript.push_back(r);
    }
    Pause(c.ticks);
    EXPECT_EQ(fresh.TimeSliceReleases(), c.polls);
    const size_t left = fresh.biosClockScript.size() + fresh.hundredthsScript.size() +
                        fresh.tickCounterScript.size();
    EXPECT_EQ(left, 1u) << "one reading beyond the last poll stays unread";
  }
}

// A count that goes back (the BIOS count restarting at midnight, a clock set back)
// must not make a wait endless: method 0 counts such a step as one tick, method 2
// ends at a reading below the count it started from.
TEST_F(TimedWaitsTest, ClockGoingBackStillEndsTheWait) {
  TimingMethod = 0;
  // Just before midnight (low word of 1800AFh), then the restart from 0.
  sim.biosClockScript = {{0x00AE, 0}, {0x00AF, 0}, {0x0000, 1}};
  for (uint16_t t = 1; t < 40; ++t) sim.biosClockScript.push_back({t, 0});
  Pause(9);
  EXPECT_EQ(Releases(), 9) << "the step back counts 1, then 8 more ticks";

  TimingMethod = 2;
  sim.tickCounterScript = {0x1800AE, 0x1800AF, 0x00000000, 5};
  Pause(9);
  EXPECT_EQ(Releases(), 10) << "the restarted count ends the wait";
}

TEST_F(TimedWaitsTest, VirtualClockCarriesLongWaitsWithoutRealTime) {
  for (uint8_t method : {0, 1, 2}) {
    TimingMethod = method;
    const int64_t before = sim.Ticks();
    for (int i = 0; i < 46; ++i) Pause(9);
    EXPECT_GE(sim.Ticks() - before, 46 * 9);
    EXPECT_LE(sim.Ticks() - before, 46 * 9 * 3);
  }
}

TEST_F(TimedWaitsTest, MidnightReadingAdvancesTheDateOnlyForAL01) {
  struct Case {
    uint8_t midnight;
    DosDate after;
  };
  const Case cases[] = {{0x01, {1999, 12, 31}}, {0x02, {1999, 12, 30}}};
  for (const auto& c : cases) {
    SimDos fresh;
    SetCurrentDos(&fresh);
    TimingMethod = 0;
    fresh.SetDate({1999, 12, 30});
    // The indication comes in a reading of the spin.
    fresh.biosClockScript = {{10, 0}, {10, c.midnight}, {11, 0}, {30, 0}};
    Pause(9);
    const DosDate d = fresh.GetDate();
    EXPECT_EQ(d.year, c.after.year);
    EXPECT_EQ(d.month, c.after.month);
    EXPECT_EQ(d.day, c.after.day) << "AL=" << int(c.midnight);
  }
}

TEST_F(TimedWaitsTest, VirtualMidnightIsSeenOnceByMethod0) {
  TimingMethod = 0;
  sim.SetDate({1996, 2, 28});
  sim.SetTimeOfDay(23, 59, 59);
  for (int i = 0; i < 10; ++i) Pause(9);
  EXPECT_EQ(sim.GetDate().day, 29);
  EXPECT_EQ(sim.DateSets(), 2);  // the test's own and one advance
}

TEST_F(TimedWaitsTest, AdvanceDateMovesOnOneDay) {
  struct Case {
    DosDate from, to;
  };
  const Case cases[] = {
      {{1996, 2, 28}, {1996, 2, 29}}, {{1996, 2, 29}, {1996, 3, 1}}, {{1997, 2, 28}, {1997, 3, 1}},
      {{2000, 2, 28}, {2000, 2, 29}}, {{1997, 4, 30}, {1997, 5, 1}}, {{1999, 12, 31}, {2000, 1, 1}},
      {{1997, 1, 15}, {1997, 1, 16}},
  };
  for (const auto& c : cases) {
    sim.SetDate(c.from);
    AdvanceDate();
    const DosDate d = sim.GetDate();
    EXPECT_TRUE(d.year == c.to.year && d.month == c.to.month && d.day == c.to.day)
        << c.from.year << "-" << int(c.from.month) << "-" << int(c.from.day) << " gave " << d.year
        << "-" << int(d.month) << "-" << int(d.day);
  }
  EXPECT_EQ(DaysInMonth[1], 28) << "February as the last advance left it";
  // Past 2099 DOS refuses the date and it stays.
  sim.SetDate({2099, 12, 31});
  AdvanceDate();
  EXPECT_EQ(sim.GetDate().year, 2099);
}

TEST_F(TimedWaitsTest, InitResetsMethodAndMonthTable) {
  TimingMethod = 2;
  sim.SetDate({1996, 2, 1});
  AdvanceDate();
  ASSERT_EQ(DaysInMonth[1], 29);
  InitTimedWaits();
  EXPECT_EQ(TimingMethod, 0);
  EXPECT_EQ(DaysInMonth[1], 28);
}

TEST_F(TimedWaitsTest, PauseIsASafePointForCtrlBreak) {
  sim.RequestBreak();
  int code = RunProgram(sim, [] {
    Pause(9);
    WriteLine("after the pause");
  });
  EXPECT_EQ(code, 255);
  EXPECT_EQ(sim.Output(), "^C\r\n");
  EXPECT_EQ(sim.TimeSliceReleases(), 0);
}

// A break that comes during the wait ends it at the next poll, in every method.
TEST_F(TimedWaitsTest, CtrlBreakDuringAPauseEndsItAtTheNextPoll) {
  for (uint8_t method : {0, 1, 2}) {
    SCOPED_TRACE(int(method));
    SimDos fresh;
    int releases = 0;
    fresh.interruptHandler = [&](uint8_t n, Registers&) {
      if (n == 0x28 && ++releases == 3) fresh.RequestBreak();
      return false;
    };
    TimingMethod = method;
    int code = RunProgram(fresh, [] {
      Pause(9);
      WriteLine("after the pause");
    });
    EXPECT_EQ(code, 255);
    EXPECT_EQ(fresh.Output(), "^C\r\n");
    EXPECT_EQ(releases, 3);
  }
}

}  // namespace
}  // namespace qb
