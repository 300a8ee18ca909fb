// VALIDATE and DELETE: the current user's access attributes, and removing an account.
#pragma once

#include <cstdint>

#include "dosenv/text.h"

namespace qb {

void ValidateCommand(const Text& userName, int16_t level);
void DeleteCommand(const Text& userName);

}  // namespace qb
