// `check`: verifying a BBS or one of its files without changing anything.  The
// check of one record file is shared with `repair`.
#pragma once

#include <string>
#include <vector>

#include "dosenv/dos.h"
#include "tools/tool_reader.h"

namespace qb::tool {

struct CheckOptions {
  bool json = false;
  double waitSeconds = 23;  // for a header lock that another node holds
  std::string home;         // the BBS a single file belongs to, when given
};

// What the member checks need beside the .MBR file itself.
struct MemberContext {
  RecordFileView* users = nullptr;  // the BBS's USER.SL2, when it is sound
  bool haveRange = false;
  int32_t firstMessage = 0;
  int32_t lastMessage = 0;
};

struct FileCheck {
  TreeShape tree;
  FreeListShape freeList;
  Bitmap inTree;
  Bitmap onFree;
  int32_t leaks = 0;             // taken, unlinked, not on the free list
  int32_t lostFree = 0;          // marked free but not on the free list
  std::vector<int32_t> orphans;  // member records, in tree order
  bool structureDamaged() const { return tree.damaged || freeList.damaged; }
};

// The tree, the free list and the records that neither reaches; for a member list
// also orphans and lastRead numbers outside the subboard's messages.
FileCheck CheckRecordFile(RecordFileView& file, Findings& findings, const MemberContext& members,
                          const NodeVisitor& also = nullptr);
// One line: the file's kind, size, tree and free list.
std::string Summary(const RecordFileView& file, const FileCheck& c);
int ExitCodeOf(const Findings& findings);

// Exit codes: 0 clean, 1 warnings only, 2 damage, 3 unreadable; 64 for a file
// that is not a BBS file.
int RunCheck(Dos& dos, const std::string& path, const CheckOptions& options, std::string* out);

// Text or JSON of the findings, with a closing summary.
std::string FormatFindings(const Findings& findings, bool json, int exitCode,
                           const std::vector<std::string>& checked);

}  // namespace qb::tool
