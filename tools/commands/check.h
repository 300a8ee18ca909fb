// `check`: verifying a BBS or one of its files without changing anything.  The
// check of one record file is shared with `repair`.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "dosenv/dos.h"
#include "tools/examine/reader.h"

namespace qb::tool {

struct CheckOptions {
  bool json = false;
  double waitSeconds = 25;    // for a header lock that another node holds
  double holdSeconds = 10;    // longest time check holds a file's header lock
  std::string home;           // the BBS a single file belongs to, when given
  std::string smbConf;        // a Samba configuration whose shares to check, when any
  bool smbConfNamed = false;  // named by the sysop (else the default, read when there)
};

// What the member checks need beside the .MBR file itself.
struct MemberContext {
  RecordFileView* users = nullptr;  // the BBS's USER.SL2, when it is sound
  // For a backup's copy: the live BBS's USER.SL2.  A member whose account the
  // copied USER.SL2 lacks and the live one holds joined after USER.SL2 was copied
  // (a new user's first logon): a note of the copy's timing, not an orphan.
  RecordFileView* laterUsers = nullptr;
  bool haveRange = false;
  int32_t firstMessage = 0;
  int32_t lastMessage = 0;
};

struct FileCheck {
  TreeShape tree;
  FreeListShape freeList;
  Bitmap inTree;
  Bitmap onFree;
  Bitmap orphan;         // member records whose user has no account
  int32_t orphans = 0;   // how many
  int32_t leaks = 0;     // taken, unlinked, not on the free list
  int32_t lost = 0;      // of those, the ones that hold a record the BBS has lost
  Bitmap linkBack;       // those records, which repair links back (see examine/unlinked.h)
  int32_t lostFree = 0;  // marked free but not on the free list
  bool structureDamaged() const { return tree.damaged || freeList.damaged; }
};

class Pace;  // gives a header lock back when it has been held long enough

// The tree, the free list and the records that neither reaches; for a member list
// also orphans and lastRead numbers outside the subboard's messages.  Memory: a
// few bitmaps of one bit per record, whatever the file holds.
FileCheck CheckRecordFile(RecordFileView& file, Findings& findings, const MemberContext& members,
                          const NodeVisitor& also = nullptr, Pace* pace = nullptr);
// One line: the file's kind, size, tree and free list.
std::string Summary(const RecordFileView& file, const FileCheck& c);
int ExitCodeOf(const Findings& findings);

// Writes the findings as they are found, then the closing lines.  The path is a
// BBS directory or a BBS file (the command line has been checked).  Exit codes:
// 0 clean, 1 warnings only, 2 damage, 3 unreadable.
int RunCheck(Dos& dos, const std::string& path, const CheckOptions& options, std::ostream& out);

// Text or JSON of the findings, with a closing summary.
std::string FormatFindings(const Findings& findings, bool json, int exitCode,
                           const std::vector<std::string>& checked);

}  // namespace qb::tool
