#pragma once

namespace qb {

void InitMessageBase();

}  // namespace qb
