// The result lines of the commands: "User <name> Joined To Subboard <name>." and
// the like, one shape for all.
#pragma once

#include "dosenv/text.h"

namespace qb {

// Writes opening + name + middle + tail + "." as one console line.  The names are
// carried whole, however long the line becomes.
void WriteResultLine(const char* opening, const Text& name, const char* middle,
                     const Text& tail = Text());

}  // namespace qb
