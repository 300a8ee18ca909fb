// CATCHUP, JOIN and UNJOIN: a caller's membership and reading position in the
// subboards' member lists.
#pragma once

#include "dosenv/text.h"

namespace qb {

void CatchUpCommand(const Text& userName, const Text& subboard);
void CatchUpAllCommand(const Text& userName);
void JoinCommand(const Text& userName, const Text& subboard);
void UnjoinCommand(const Text& userName, const Text& subboard);

}  // namespace qb
