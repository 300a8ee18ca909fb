// Timed waits in PC clock ticks (1/18.2 s) that give up the time slice at every
// poll of the clock, by the clock that the configuration's timing method names.
#pragma once

#include <cstdint>

#include "dosenv/dos.h"

namespace qb {

// 0 BIOS clock service, 1 DOS time of day, 2 BIOS tick counter, other: no wait.
// Published by the configuration; 0 until the configuration record is read.
extern uint8_t TimingMethod;
extern uint16_t DaysInMonth[12];

// Resets TimingMethod and the month table, as at the start of a run.
void InitTimedWaits();
void Pause(int16_t ticks);
// The pause after a lock of the region was refused because another node holds it.
// Where the platform can wait for the lock itself, the pause is that wait: it
// ends the moment the other node lets go, it is the next lock attempt, and the
// answer is true with that attempt's status in *status (0: the region is locked
// now).  Elsewhere, and with a timing method that makes no pause, it is
// Pause(ticks) and answers false: the caller tries again.
bool PauseForRegion(int16_t ticks, DosHandle handle, uint32_t offset, uint32_t length,
                    IoStatus* status);
void AdvanceDate();

}  // namespace qb
