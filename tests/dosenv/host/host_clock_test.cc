#include "dosenv/host/host_clock.h"

#include <gtest/gtest.h>

namespace qb::host {
namespace {

constexpr int64_t kNsPerDay = 86400 * kNsPerSecond;
constexpr int64_t kNsPerTickFloor = 54945054;  // a tick is 54945054.9... ns

// A wall clock that moves only when the code under test sleeps.
struct FakeWall {
  int32_t day = 0;
  int64_t ns = 0;
  int sleeps = 0;
  bool breakPending = false;
};
FakeWall wall;

LocalClockReading FakeNow() {
  LocalClockReading r;
  r.day = wall.day;
  r.nsOfDay = wall.ns;
  return r;
}

bool FakeSleep(int64_t ns) {
  if (wall.breakPending) return false;
  ++wall.sleeps;
  wall.ns += ns;
  if (wall.ns >= kNsPerDay) {
    wall.ns -= kNsPerDay;
    ++wall.day;
  }
  return true;
}

constexpr ClockSource kFakeClock{FakeNow, FakeSleep};

void SetWall(int year, int month, int day, int64_t nsOfDay) {
  wall = FakeWall();
  wall.day = DayNumber(year, month, day);
  wall.ns = nsOfDay;
}

bool SameDate(const DosDate& a, const DosDate& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

TEST(HostClockTest, TicksAreEighteenPointTwoASecondAndTheWaitEndsOnTheNextOne) {
  struct {
    int64_t ns;
    uint32_t tick;
  } cases[] = {
      {0, 0},
      {kNsPerTickFloor, 0},      // the last nanosecond of tick 0
      {kNsPerTickFloor + 1, 1},  // the first of tick 1
      {kNsPerSecond, 18},
      {10 * kNsPerSecond, 182},
      {kNsPerDay - 1, 1572479},  // 86400 s x 18.2 ticks, less one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(TickOfDay(c.ns), c.tick);
    const int64_t wait = NsToNextTick(c.ns);
    EXPECT_GT(wait, 0);
    EXPECT_LE(wait, kNsPerTickFloor + 1);
    EXPECT_EQ(TickOfDay(c.ns + wait), c.tick + 1);  // lands on the next tick ...
    EXPECT_EQ(TickOfDay(c.ns + wait - 1), c.tick);  // ... not a nanosecond later
  }
}

TEST(HostClockTest, ARepeatedReadSleepsUntilTheClockChanges) {
  // Each clock: the first read answers at once, a second read at the same moment
  // sleeps once and answers the next value, a read after the clock moved sleeps not.
  SetWall(2024, 5, 6, 3600 * kNsPerSecond + 123456789);
  HostClock clock(kFakeClock);
  const uint32_t t = clock.ReadTickCounter();
  EXPECT_EQ(clock.ReadTickCounter(), t + 1);
  EXPECT_EQ(wall.sleeps, 1);

  const uint16_t b = clock.ReadBiosClock().ticksLow;
  EXPECT_EQ(wall.sleeps, 1);
  EXPECT_EQ(clock.ReadBiosClock().ticksLow, static_cast<uint16_t>(b + 1));
  EXPECT_EQ(wall.sleeps, 2);

  const DosTime first = clock.GetTime();
  const DosTime second = clock.GetTime();
  EXPECT_EQ(wall.sleeps, 3);
  EXPECT_EQ((second.hundredths + 100 - first.hundredths) % 100, 1);

  wall.ns += kNsPerSecond;
  clock.ReadTickCounter();
  clock.ReadBiosClock();
  clock.GetTime();
  EXPECT_EQ(wall.sleeps, 3);
}

TEST(HostClockTest, ABreakEndsTheSleepAndTheReadAnswersAsItIs) {
  SetWall(2024, 5, 6, 5 * kNsPerSecond);
  HostClock clock(kFakeClock);
  const uint32_t t = clock.ReadTickCounter();
  wall.breakPending = true;
  EXPECT_EQ(clock.ReadTickCounter(), t);
  EXPECT_EQ(wall.sleeps, 0);
}

TEST(HostClockTest, GetTimeSplitsTheLocalTimeOfDay) {
  SetWall(2024, 5, 6, (13 * 3600 + 45 * 60 + 7) * kNsPerSecond + 891234567);
  HostClock clock(kFakeClock);
  const DosTime t = clock.GetTime();
  EXPECT_EQ(t.hour, 13);
  EXPECT_EQ(t.minute, 45);
  EXPECT_EQ(t.second, 7);
  EXPECT_EQ(t.hundredths, 89);
}

TEST(HostClockTest, MidnightIsReportedOnceAndTheDateMovesOnOnce) {
  // Just before midnight; the second read sleeps into the new day.
  SetWall(1999, 12, 31, kNsPerDay - kNsPerSecond / 100);
  HostClock clock(kFakeClock);
  EXPECT_EQ(clock.ReadBiosClock().midnight, 0);
  const BiosClockReading after = clock.ReadBiosClock();
  EXPECT_EQ(after.ticksLow, 0);
  EXPECT_EQ(after.midnight, 1);
  // The program took the indication, so the date is the old one until it moves the
  // date on itself, as a timed wait does; then it is the real date, not a day later.
  EXPECT_TRUE(SameDate(clock.GetDate(), DosDate{1999, 12, 31}));
  EXPECT_TRUE(clock.SetDate(DosDate{2000, 1, 1}));
  EXPECT_TRUE(SameDate(clock.GetDate(), DosDate{2000, 1, 1}));
  EXPECT_EQ(clock.ReadBiosClock().midnight, 0);

  // When DOS itself reads the date first after midnight, the date follows and the
  // clock service has nothing left to report.
  ++wall.day;
  EXPECT_TRUE(SameDate(clock.GetDate(), DosDate{2000, 1, 2}));
  EXPECT_EQ(clock.ReadBiosClock().midnight, 0);
  EXPECT_TRUE(SameDate(clock.GetDate(), DosDate{2000, 1, 2}));
}

TEST(HostClockTest, SetDateMovesOnlyTheProgramsDateAndRefusesWhatDosRefuses) {
  struct {
    DosDate date;
    bool accepted;
  } cases[] = {
      {{1996, 2, 29}, true},  {{1980, 1, 1}, true},    {{2099, 12, 31}, true},
      {{2000, 2, 29}, true},  {{1979, 12, 31}, false}, {{2100, 1, 1}, false},
      {{1997, 2, 29}, false}, {{1996, 2, 30}, false},  {{1996, 4, 31}, false},
      {{1996, 13, 1}, false}, {{1996, 0, 1}, false},   {{1996, 1, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.date.year << "-" << int{c.date.month} << "-" << int{c.date.day});
    SetWall(2024, 5, 6, 12 * 3600 * kNsPerSecond);
    HostClock clock(kFakeClock);
    EXPECT_EQ(clock.SetDate(c.date), c.accepted);
    const DosDate want = c.accepted ? c.date : DosDate{2024, 5, 6};
    EXPECT_TRUE(SameDate(clock.GetDate(), want));
    // The set date goes on with the calendar as the days pass.
    ++wall.day;
    EXPECT_EQ(DayNumber(clock.GetDate().year, clock.GetDate().month, clock.GetDate().day),
              DayNumber(want.year, want.month, want.day) + 1);
  }
}

TEST(HostClockTest, DayNumbersCoverEveryDosDateOnce) {
  EXPECT_EQ(DayNumber(1970, 1, 1), 0);
  EXPECT_EQ(DayNumber(2000, 3, 1), 11017);
  const int32_t first = DayNumber(1980, 1, 1);
  const int32_t last = DayNumber(2099, 12, 31);
  EXPECT_FALSE(ValidDosDate(DateOfDayNumber(first - 1)));
  EXPECT_FALSE(ValidDosDate(DateOfDayNumber(last + 1)));
  for (int32_t n = first; n <= last; ++n) {
    const DosDate d = DateOfDayNumber(n);
    ASSERT_TRUE(ValidDosDate(d)) << n;
    ASSERT_EQ(DayNumber(d.year, d.month, d.day), n);
  }
}

}  // namespace
}  // namespace qb::host
