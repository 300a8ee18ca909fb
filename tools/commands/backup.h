// `backup`: a copy of every data file of a live BBS, taken beside the nodes.  Each
// record file is copied whole under its own header lock, so that no node's change
// is half in the copy; no lock is held longer than the sysop allows; nothing is
// written into the BBS.  The copy is synced and then checked as check checks a
// BBS.
//
// The copy's layout: a file below the BBS directory lies at the same place below
// DEST; a file elsewhere on the host (a drive that maps to another directory, a
// path that leaves the BBS directory) lies below DEST/OUTSIDE at its whole host
// path, so that putting the copy back puts every file where it was.
#pragma once

#include <ostream>
#include <string>

#include "dosenv/dos.h"

namespace qb::tool {

struct SnapshotOptions {
  double waitSeconds = 25;  // for a header lock that another node holds
  double holdSeconds = 10;  // longest time one file's header lock is held
  // USER.SL2's header lock held from its copy over the member lists' copies, so
  // that no account and no membership is made or undone between them: the copy is
  // consistent across those files (within holdSeconds, else the run says it is not).
  bool consistent = false;
};

// The directory below DEST that holds the files outside the BBS directory.
inline constexpr const char* kOutsideDir = "OUTSIDE";

// Copies the BBS in dir (it holds CONFIG.SL2) into dest, which must not exist
// yet or be an empty directory, and must not lie inside dir.  Exit codes: 0 every
// file copied and the copy clean, 1 every file copied and the copy has warnings
// only, 2 a file could not be copied whole or the copy shows damage, 3 nothing
// was copied (dest refused or not made, no BBS in dir), 128 + N when signal N
// stopped it.  Error lines go to err, the report to out.
int RunSnapshot(Dos& dos, const std::string& dir, const std::string& dest,
                const SnapshotOptions& options, std::ostream& out, std::ostream& err);

}  // namespace qb::tool
