// Which multitasker the utility runs under, found once at start-up, and the way
// each one is given back the rest of a time slice while the utility waits.
#pragma once

#include <cstdint>

namespace qb {

// 0 none, 1 DoubleDOS, 2 DESQview, 3 Windows real/standard, 4 Windows enhanced, 5 OS/2.
extern uint8_t MultitaskerKind;
// Whether the multiplex release call is still worth trying; goes true -> false once.
extern bool VmReleaseUsable;

void DetectMultitasker();
void ReleaseTimeSlice();

}  // namespace qb
