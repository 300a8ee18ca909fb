#include "dosenv/host/host_clock.h"

namespace qb::host {

namespace {

// 18.2 ticks a second: a tick is 5/91 of a second.
constexpr int64_t kTickNumerator = 91;
constexpr int64_t kTickDenominator = 5 * kNsPerSecond;
constexpr int64_t kNsPerCentisecond = kNsPerSecond / 100;

int64_t NsToNextCentisecond(int64_t nsOfDay) {
  return kNsPerCentisecond - nsOfDay % kNsPerCentisecond;
}

// Reads the wall clock until valueOf gives something other than last (when there
// is a last), sleeping for wait(nsOfDay) between reads.  A break request ends the
// sleeping and answers the reading as it is.
template <typename Value, typename ValueOf>
LocalClockReading ReadChanged(const ClockSource& source, bool haveLast, Value last, ValueOf valueOf,
                              int64_t (*wait)(int64_t)) {
  LocalClockReading r = source.now();
  while (haveLast && valueOf(r) == last && source.sleep(wait(r.nsOfDay))) r = source.now();
  return r;
}

uint16_t BiosTicksLow(const LocalClockReading& r) {
  return static_cast<uint16_t>(TickOfDay(r.nsOfDay) & 0xFFFF);
}
uint32_t Ticks(const LocalClockReading& r) {
  return TickOfDay(r.nsOfDay);
}
int64_t Centisecond(const LocalClockReading& r) {
  return r.nsOfDay / kNsPerCentisecond;
}

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

uint32_t TickOfDay(int64_t nsOfDay) {
  return static_cast<uint32_t>(nsOfDay * kTickNumerator / kTickDenominator);
}

int64_t NsToNextTick(int64_t nsOfDay) {
  return NsToTickAhead(nsOfDay, 1);
}

int64_t NsToTickAhead(int64_t nsOfDay, int64_t ahead) {
  const int64_t tick = static_cast<int64_t>(TickOfDay(nsOfDay)) + ahead;
  const int64_t start = (tick * kTickDenominator + kTickNumerator - 1) / kTickNumerator;
  return start - nsOfDay;
}

int32_t DayNumber(int year, int month, int day) {
  const int y = month <= 2 ? year - 1 : year;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yearOfEra = y - era * 400;
  const int dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

DosDate DateOfDayNumber(int32_t dayNumber) {
  const int z = dayNumber + 719468;
  const int era = (z >= 0 ? z : z - 146096) / 146097;
  const int dayOfEra = z - era * 146097;
  const int yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int mp = (5 * dayOfYear + 2) / 153;
  const int month = mp < 10 ? mp + 3 : mp - 9;
  DosDate d;
  d.year = static_cast<uint16_t>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
  d.month = static_cast<uint8_t>(month);
  d.day = static_cast<uint8_t>(dayOfYear - (153 * mp + 2) / 5 + 1);
  return d;
}

bool ValidDosDate(const DosDate& date) {
  return date.year >= 1980 && date.year <= 2099 && date.month >= 1 && date.month <= 12 &&
         date.day >= 1 && date.day <= DaysInMonth(date.year, date.month);
}

void HostClock::NoteDay(const LocalClockReading& r) {
  seenDay_ = r.day;
  haveDay_ = true;
}

uint32_t HostClock::ReadTickCounter() {
  // The tick counter in memory is read without the clock service, so it neither
  // reports nor takes a midnight.
  const LocalClockReading r = ReadChanged(source_, haveTicks_, lastTicks_, Ticks, NsToNextTick);
  lastTicks_ = Ticks(r);
  haveTicks_ = true;
  return lastTicks_;
}

BiosClockReading HostClock::ReadBiosClock() {
  const LocalClockReading r =
      ReadChanged(source_, haveBios_, lastBios_, BiosTicksLow, NsToNextTick);
  BiosClockReading reading;
  reading.ticksLow = BiosTicksLow(r);
  if (haveDay_ && r.day != seenDay_) {
    reading.midnight = 1;
    // The program has taken the midnight indication, so DOS does not learn of the
    // new day: its date stays one day behind until the program moves it on, which
    // it does for exactly this indication.  Without this the date would move twice.
    --dayOffset_;
  }
  NoteDay(r);
  lastBios_ = reading.ticksLow;
  haveBios_ = true;
  return reading;
}

DosTime HostClock::GetTime() {
  const LocalClockReading r =
      ReadChanged(source_, haveTime_, lastCentisecond_, Centisecond, NsToNextCentisecond);
  NoteDay(r);
  lastCentisecond_ = Centisecond(r);
  haveTime_ = true;
  const int64_t seconds = r.nsOfDay / kNsPerSecond;
  DosTime t;
  t.hour = static_cast<uint8_t>(seconds / 3600);
  t.minute = static_cast<uint8_t>(seconds / 60 % 60);
  t.second = static_cast<uint8_t>(seconds % 60);
  t.hundredths = static_cast<uint8_t>(lastCentisecond_ % 100);
  return t;
}

DosDate HostClock::GetDate() {
  const LocalClockReading r = source_.now();
  NoteDay(r);
  return DateOfDayNumber(r.day + dayOffset_);
}

bool HostClock::SetDate(const DosDate& date) {
  if (!ValidDosDate(date)) return false;
  const LocalClockReading r = source_.now();
  NoteDay(r);
  dayOffset_ = DayNumber(date.year, date.month, date.day) - r.day;
  return true;
}

void HostClock::SleepToNextTick() {
  source_.sleep(NsToNextTick(source_.now().nsOfDay));
}

int64_t HostClock::NsUntilWaitEnds(int16_t ticks) {
  return NsToTickAhead(source_.now().nsOfDay, 1 + (ticks > 0 ? ticks : 1));
}

}  // namespace qb::host
