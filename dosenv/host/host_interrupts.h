// The answers a host gives to the program's software interrupts: no multitasker,
// no resident console device, DOS 5.00, and the time-slice releases as sleeps to
// the next clock tick.  Shared by every host platform (Linux, Windows).
#pragma once

#include "dosenv/dos.h"
#include "dosenv/host/host_clock.h"

namespace qb::host {

// DOS 5.00: region locks and commit are there (3.30 or later), and it is not OS/2.
VersionNumber HostDosVersion();
void AnswerInterrupt(HostClock& clock, uint8_t number, Registers& regs);

}  // namespace qb::host
