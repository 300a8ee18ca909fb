#include "dosenv/timed_waits.h"

#include "dosenv/dos.h"
#include "dosenv/multitasker.h"
#include "dosenv/runtime.h"

namespace qb {

uint8_t TimingMethod = 0;
uint16_t DaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

namespace {

constexpr uint16_t kStartDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// One poll's release of the time slice.  A Ctrl-Break that came while the others
// ran ends the run here, rather than when the pause is over.
void GiveWayUnlessBroken() {
  ReleaseTimeSlice();
  CheckBreak();
}

// A reading of the BIOS clock service; a reading that reports midnight moves the DOS
// date on, since the read has taken the indication away from DOS.
uint16_t ReadClockService() {
  const BiosClockReading r = CurrentDos().ReadBiosClock();
  if (r.midnight == 0x01) AdvanceDate();
  return r.ticksLow;
}

// The ticks between two readings of the low word.  A reading below the previous
// one is either the low word wrapping past FFFFh (a small step forward, counted as
// such) or the count going back: restarted at midnight or the clock set back.  The
// true step is then unknown; it counts as one tick, so that the wait still ends
// after at most its own number of polls.
int32_t TicksBetween(uint16_t last, uint16_t now) {
  if (now >= last) return now - last;
  const uint16_t forward = static_cast<uint16_t>(now - last);
  return forward < 0x8000 ? forward : 1;
}

void WaitByClockService(int16_t ticks) {
  int32_t remaining = ticks;
  const uint16_t first = ReadClockService();
  uint16_t last = first;
  while (last == first) last = ReadClockService();
  do {
    GiveWayUnlessBroken();
    const uint16_t now = ReadClockService();
    remaining -= TicksBetween(last, now);
    last = now;
  } while (remaining > 0);
}

uint8_t Hundredths() {
  return CurrentDos().GetTime().hundredths;
}

void WaitByTimeOfDay(int16_t ticks) {
  int32_t remaining = 5 * ticks + ticks / 2;
  const uint8_t first = Hundredths();
  uint8_t last = first;
  while (last == first) last = Hundredths();
  do {
    GiveWayUnlessBroken();
    const uint8_t now = Hundredths();
    remaining -= now >= last ? now - last : (100 - last) + now;
    last = now;
  } while (remaining > 0);
}

int32_t TickCount() {
  return static_cast<int32_t>(CurrentDos().ReadTickCounter());
}

// Across midnight the count restarts from 0, so a target set just before it may
// lie beyond any count the clock reaches that day: a reading below the start count
// ends the wait.
void WaitByTickCounter(int16_t ticks) {
  const int32_t first = TickCount();
  int32_t start = first;
  while (start == first) start = TickCount();
  const int64_t target = static_cast<int64_t>(start) + ticks;
  int32_t now = 0;
  do {
    GiveWayUnlessBroken();
    now = TickCount();
  } while (target > now && now >= start);
}

}  // namespace

void InitTimedWaits() {
  TimingMethod = 0;
  for (int m = 0; m < 12; ++m) DaysInMonth[m] = kStartDays[m];
}

void Pause(int16_t ticks) {
  CheckBreak();  // a wait is a safe point for Ctrl-Break
  switch (TimingMethod) {
    case 0:
      WaitByClockService(ticks);
      break;
    case 1:
      WaitByTimeOfDay(ticks);
      break;
    case 2:
      WaitByTickCounter(ticks);
      break;
    default:
      break;  // no clock: the wait returns at once
  }
}

bool PauseForRegion(int16_t ticks, DosHandle handle, uint32_t offset, uint32_t length,
                    IoStatus* status) {
  CheckBreak();
  const bool clocked = TimingMethod <= 2;
  if (clocked && CurrentDos().WaitForRegion(handle, offset, length, ticks, status)) {
    if (*status != 0) CheckBreak();  // a Ctrl-Break may have ended the wait
    return true;
  }
  Pause(ticks);
  return false;
}

void AdvanceDate() {
  DosDate d = CurrentDos().GetDate();
  if (d.month < 1 || d.month > 12) return;  // not a date DOS gives; the table has no entry
  DaysInMonth[1] = d.year % 4 == 0 ? 29 : 28;
  ++d.day;
  if (d.day > DaysInMonth[d.month - 1]) {
    d.day = 1;
    ++d.month;
  }
  if (d.month > 12) {
    d.month = 1;
    ++d.year;
  }
  CurrentDos().SetDate(d);
}

}  // namespace qb
