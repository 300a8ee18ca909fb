// `dump`: what one BBS file holds, as a sysop reads it: the file and tree headers,
// the records in tree order, the free list and the tree's shape; as text or JSON.
#pragma once

#include <ostream>
#include <string>

#include "dosenv/dos.h"

namespace qb::tool {

struct DumpOptions {
  bool json = false;
  std::string home;  // the BBS the file belongs to, for the subboards' message numbers
};

// Reads without the header lock, so that a slow reader of the output never holds
// up the nodes.  What it shows goes to out; a file it cannot show is an error line
// on err (and with --json the error object alone on out).  Exit codes: 0 shown,
// 2 shown with damage found on the way, or a file too damaged to show; 3
// unreadable; 64 not a BBS file.
int RunDump(Dos& dos, const std::string& path, const DumpOptions& options, std::ostream& out,
            std::ostream& err);

}  // namespace qb::tool
