#pragma once

namespace qb {

void InitMemberList();

}  // namespace qb
