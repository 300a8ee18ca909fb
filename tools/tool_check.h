// `check` and `repair`: verifying a BBS or one of its files without changing
// anything, and rebuilding a damaged tree or free list under the header lock after
// a backup copy.
#pragma once

#include <string>

#include "dosenv/dos.h"
#include "tools/tool_reader.h"

namespace qb::tool {

struct CheckOptions {
  bool json = false;
  double waitSeconds = 23;    // for a header lock that another node holds
  std::string home;           // the BBS a single file belongs to, when given
  std::string smbConf;        // a Samba configuration whose shares to check, when any
  bool smbConfNamed = false;  // named by the sysop (else the default, read when there)
};

struct RepairOptions {
  CheckOptions check;
  bool yes = false;
  bool dropOrphans = false;
  bool freeLeaks = false;
};

// Exit codes: 0 clean, 1 warnings only, 2 damage, 3 unreadable; 64 for a file
// that is not a BBS file.
int RunCheck(Dos& dos, const std::string& path, const CheckOptions& options, std::string* out);
// Exit codes: 0 repaired (or nothing to repair) and clean, 1 warnings remain,
// 2 damage remains or cannot be repaired (without --yes: what would be repaired),
// 3 unreadable, 64 usage.
int RunRepair(Dos& dos, const std::string& path, const RepairOptions& options, std::string* out);

// Text or JSON of the findings, with a closing summary.
std::string FormatFindings(const Findings& findings, bool json, int exitCode,
                           const std::vector<std::string>& checked);

}  // namespace qb::tool
