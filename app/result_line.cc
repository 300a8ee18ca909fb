#include "app/result_line.h"

#include "bbsfiles/message_base.h"
#include "bbsfiles/subboards.h"
#include "bbsfiles/user_file.h"
#include "dosenv/runtime.h"
#include "store/record_file.h"

namespace qb {

namespace {

// The record files a command may have written: the user file, the subboard's
// message-base files and the subboard directory (whose handle a resynchronised
// size writes through).
void CommitChanges() {
  CommitWrites(UserFile);
  CommitWrites(ActiveBase.hdrFile);
  CommitWrites(ActiveBase.msgFile);
  CommitWrites(ActiveBase.mbrFile);
  CommitWrites(DirectoryFile);
}

}  // namespace

void WriteResultLine(const char* opening, const Text& name, const char* middle, const Text& tail) {
  CommitChanges();
  ConsoleLine line(opening);
  line.Append(name);
  line.Append(middle);
  line.Append(tail);
  line.Append(".");
  WriteLine(line);
}

}  // namespace qb
