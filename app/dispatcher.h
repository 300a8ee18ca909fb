// The entry of the utility: start-up of every module in order, the command line,
// the choice among the five commands and the files opened around each.
#pragma once

namespace qb {

// The whole program body, run by RunProgram.
void DispatcherMain();

}  // namespace qb
