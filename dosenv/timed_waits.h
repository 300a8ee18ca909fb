// Timed waits in PC clock ticks (1/18.2 s) that give up the time slice at every
// poll of the clock, by the clock that the configuration's timing method names.
#pragma once

#include <cstdint>

namespace qb {

// 0 BIOS clock service, 1 DOS time of day, 2 BIOS tick counter, other: no wait.
// Published by the configuration; 0 until the configuration record is read.
extern uint8_t TimingMethod;
extern uint16_t DaysInMonth[12];

// Resets TimingMethod and the month table, as at the start of a run.
void InitTimedWaits();
void Pause(int16_t ticks);
void AdvanceDate();

}  // namespace qb
