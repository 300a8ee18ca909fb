// The clean run that every sweep measures against, and the output lines a run may
// print when a fault or a damaged file stops it.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "tests/proof/proof_support.h"

namespace qb {
class SimDos;
}

namespace qb::proof {

struct CleanRun {
  Files before;
  Files after;
  std::vector<std::string> lines;
  int exitCode = 0;
  int writes = 0;
  int fileSteps = 0;
  // For every key the command deletes whose deletion moves a deeper predecessor S:
  // the states before and after with S left out (see DeepPredecessor).  A run cut
  // between the deletion's first and third write leaves the first; the next run of
  // the command then makes the second.
  AlsoAllowed tornBefore, tornAfter;
};
// The command on a fresh copy of the files, with every file step counted.
CleanRun Clean(const std::string& command, const Files& files);

// A line that a run stopped by a fault or by a damaged file may print: the lines
// of the file layer (LOCK, UNLOCK, READ and WRITE errors, damaged framing), the
// general fatal stop, and the command's own lines for files it could not open.
bool IsStopLine(const std::string& line);
// Why the lines are not what a run of `clean` may print ("" when they are).
std::string UnexpectedLines(const std::vector<std::string>& lines, const CleanRun& clean,
                            const std::string& command);
// Whether the exit code is the one the lines call for: the general fatal stop's
// error number, 1 after the version line, 2 after a READ or WRITE error or a
// damaged tree or free list, else 0.
bool ExitCodeFits(int code, const std::vector<std::string>& lines);
std::string Join(const std::vector<std::string>& lines);
// The kinds of the warnings and damage that `quillbar-tool check --json` printed,
// sorted, once each, joined by blanks, those in leftOut left out; "clean" for none.
std::string FindingKinds(const std::string& checkJson, const std::set<std::string>& leftOut);

// After a run that a crash or a fault cut short, and the end of its process: the
// command, run again without faults, exits with 0, leaves no file open and no
// lock held, and makes the clean run's files.  "" when it does, else what failed.
std::string RerunFinishes(SimDos& sim, const std::string& command, const CleanRun& clean);

}  // namespace qb::proof
