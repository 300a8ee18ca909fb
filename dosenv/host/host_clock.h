// The PC clocks and the DOS date on the Linux host, from the local wall clock:
// ticks of 1/18.2 s since local midnight, the BIOS clock service with its midnight
// indication, the DOS time with hundredths, and a DOS date that the program may set
// for itself without touching the machine's clock.  A clock read that would give
// the same answer as the previous read of that clock sleeps until the answer
// changes, so the spin of a timed wait costs no processor time.
#pragma once

#include <cstdint>

#include "dosenv/dos.h"

namespace qb::host {

// The local wall clock: the day (days since 1 January 1970, local calendar) and the
// nanoseconds since local midnight.
struct LocalClockReading {
  int32_t day = 0;
  int64_t nsOfDay = 0;
};

// Where the clock reads and sleeps; the host uses the real ones, tests their own.
struct ClockSource {
  LocalClockReading (*now)();
  // Sleeps about ns nanoseconds; answers false when a break request cut it short.
  bool (*sleep)(int64_t ns);
};

constexpr int64_t kNsPerSecond = 1000000000;

// Tick number of a moment of the day, and nanoseconds from it to the next tick.
uint32_t TickOfDay(int64_t nsOfDay);
int64_t NsToNextTick(int64_t nsOfDay);
// Nanoseconds from a moment of the day to the start of the tick `ahead` ticks
// after the one it lies in (1: the next tick).
int64_t NsToTickAhead(int64_t nsOfDay, int64_t ahead);

// Civil dates and day numbers (days since 1 January 1970), proleptic Gregorian.
int32_t DayNumber(int year, int month, int day);
DosDate DateOfDayNumber(int32_t dayNumber);
// A date DOS accepts: 1980 to 2099, a real day of a real month.
bool ValidDosDate(const DosDate& date);

class HostClock {
 public:
  explicit HostClock(const ClockSource& source) : source_(source) {}

  uint32_t ReadTickCounter();
  BiosClockReading ReadBiosClock();
  DosTime GetTime();
  DosDate GetDate();
  // Answers false, changing nothing, for a date DOS would refuse.
  bool SetDate(const DosDate& date);
  // Gives the processor away until the next tick begins (at most one tick).
  void SleepToNextTick();
  // Nanoseconds from now until a timed wait of `ticks` that starts now would end:
  // counting starts at the next tick, and even a wait of 0 counts one.
  int64_t NsUntilWaitEnds(int16_t ticks);
  // Another platform call came between two reads: the next read is a first reading,
  // not a spin waiting for the clock's change, and does not sleep.
  void ForgetReadings() { haveTicks_ = haveBios_ = haveTime_ = false; }

 private:
  // A read of a DOS or BIOS clock saw this day: a change of day is pending for
  // the clock service's midnight indication only until the first read that sees
  // it (a DOS read takes it into the DOS date, which follows the local date).
  void NoteDay(const LocalClockReading& r);

  ClockSource source_;
  bool haveTicks_ = false;
  uint32_t lastTicks_ = 0;
  bool haveBios_ = false;
  uint16_t lastBios_ = 0;
  bool haveTime_ = false;
  int64_t lastCentisecond_ = 0;
  // The last day any DOS or BIOS clock read saw; a later read on another day is a
  // midnight that has not been reported yet.
  bool haveDay_ = false;
  int32_t seenDay_ = 0;
  // The program's DOS date minus the local date, in days.
  int32_t dayOffset_ = 0;
};

}  // namespace qb::host
