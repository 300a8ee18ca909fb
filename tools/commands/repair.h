// `repair`: rebuilding a damaged tree or free list of one keyed file under the
// header lock, after a backup copy.
#pragma once

#include <string>

#include "dosenv/dos.h"
#include "tools/commands/check.h"

namespace qb::tool {

struct RepairOptions {
  CheckOptions check;
  bool yes = false;
  bool dropOrphans = false;
  bool freeLeaks = false;
  bool restore = false;  // put back the backup of a repair that died in its rewrite
};

// Exit codes: 0 repaired (or nothing to repair) and clean, 1 warnings remain,
// 2 damage remains or cannot be repaired (without --yes: what would be repaired;
// with dropOrphans: USER.SL2 holds leaked accounts and is to be repaired first),
// 3 unreadable or a header lock not had (dropOrphans decides under USER.SL2's),
// 64 usage; 128 + N when signal N stopped it (before the first change, or held
// until the rewrite was done).  With restore, those of RestoreFromBackup.
int RunRepair(Dos& dos, const std::string& path, const RepairOptions& options, std::string* out);

}  // namespace qb::tool
