// The result lines of the commands: "User <name> Joined To Subboard <name>." and
// the like, one shape for all.
#pragma once

#include "dosenv/text.h"

namespace qb {

// Writes opening + name + middle + tail + "." as one console line.  The names are
// carried whole, however long the line becomes.  Every BBS file written so far is
// committed first: DOS may hold the writes in its buffers and meet a refusal of the
// disk only when it writes them out, and a line must not say that a change was
// made which never reached the disk.  A refused commit is the file's WRITE error
// line (exit code 2) in the result line's stead.
void WriteResultLine(const char* opening, const Text& name, const char* middle,
                     const Text& tail = Text());

}  // namespace qb
