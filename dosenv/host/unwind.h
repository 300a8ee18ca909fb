// How the host and the simulation end a run from deep inside: EndRun unwinds to
// the RunBody that started the body.  Only platform implementations include this.
#pragma once

namespace qb {

void RunUnwinding(void (*body)());
[[noreturn]] void UnwindRun();

}  // namespace qb
