// `make` and `demo`: a whole BBS directory from a short TOML description, built in
// memory by the BBS builder and written file by file on the host.
#pragma once

#include <string>
#include <vector>

#include "tools/builder/bbs_builder.h"

namespace qb::tool {

// A parsed description and where in it each directory was given, so that an
// error found only when the BBS is made still names its line.
struct Description {
  builder::Bbs bbs;
  std::string source;          // the description's name in messages
  int dataDirLine = 0;         // the line of data_dir, 0 when not given
  std::vector<int> pathLines;  // each subboard's path line (else its table's)
};

// Parses a description.  On an error answers false with "SOURCE:LINE: reason"
// (or "SOURCE: reason" when no line applies) in *error.  A directory that leads
// out of the BBS directory (or above a drive's root) and a name DOS cannot hold
// are errors of their line.
bool ParseDescription(const std::string& text, const std::string& source, Description* description,
                      std::string* error);

// Makes dir (and its missing parents), the directories the description names
// below it, and the BBS.  dir may hold other files; no file is written over.  A
// make that fails, or is stopped by SIGINT, SIGTERM or SIGHUP, removes exactly the
// files and directories it created (a directory only when it is empty) and
// answers false with a reason in *error; *stoppedBy is then the signal, if one.
bool MakeBbs(const Description& description, const std::string& dir, std::string* error,
             int* stoppedBy = nullptr);

// The command: makes the BBS (with nodeCount set to nodes when nodes > 0), says
// so, and answers the exit code; stopped by a signal, it ends by that signal.
int RunMake(Description description, const std::string& dir, int nodes);

// The bundled demo description.
extern const char* const kDemoDescription;

}  // namespace qb::tool
