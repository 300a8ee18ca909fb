// The entry of the utility: start-up of every module in order, the command line,
// the choice among the five commands and the files opened around each.
#pragma once

#include <cstdint>

#include "dosenv/text.h"

namespace qb {

// The whole program body, run by RunProgram.
void DispatcherMain();

// VALIDATE's level: leading blanks, an optional sign, decimal digits or "$" and
// hexadecimal digits, nothing after; valid only from 1 to 12.  A number too
// large for 16 bits is invalid.  Answers false for anything else.
bool ParseLevel(const Text& text, int16_t* level);

}  // namespace qb
