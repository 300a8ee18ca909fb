// The resident console interface that the BBS may leave in memory (interrupt 7Eh,
// marked by a fixed value in the vector of interrupt 79h), and the two one-character
// text streams over it.
#pragma once

#include <cstdint>

namespace qb {

extern bool ConsolePresent;
extern uint32_t ConsoleAnswer;
extern uint16_t NotifyOnExit;

void InitConsoleDevice();
void ConsoleExitHook();

}  // namespace qb
