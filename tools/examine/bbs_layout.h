// Where the files of a BBS lie, as the BBS running in its home directory sees
// them: CONFIG.SL2 in the home directory, USER.SL2 and SUBBOARD.SL2 below its
// data directory, each subboard's message-base files below the subboard's path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dosenv/dos.h"
#include "tools/examine/reader.h"

namespace qb::tool {

// The fields of CONFIG.SL2 that the utility reads.
struct ConfigValues {
  int32_t size = 0;
  int16_t nodeNumber = 0, nodeCount = 0, version = 0;
  std::string dataDir, chatDir, currentSubboard;
  int32_t currentUser = 0;
  uint8_t timingMethod = 0;
  struct Level {
    int level;
    std::string name;
    std::string attributes;  // hex
  };
  std::vector<Level> levels;  // the defined ones (non-empty name)
  bool multinode() const { return nodeCount > 1; }
};

// Reads home/CONFIG.SL2 (home: a host directory).  Answers false with a finding
// when it is missing, unreadable or not 6858 bytes (the utility then refuses it).
bool ReadConfigFile(Dos& dos, const std::string& path, const std::string& shown,
                    ConfigValues* config, Findings& findings);

// A path stored in the BBS files, as a path the platform opens: below home when
// it is relative, as stored when it has a drive or starts at the root.
std::string BelowHome(const std::string& home, const std::string& dosPath);
// For showing: backslashes as slashes, but a path on a drive as DOS writes it.
std::string Shown(const std::string& path);

// The BBS a file belongs to: the explicit home if given, else the nearest
// directory at or above the file's own that holds CONFIG.SL2; empty when none.
std::string FindHome(Dos& dos, const std::string& file, const std::string& explicitHome);

// The file beside `path` with the same base name and another extension.
std::string Sibling(const std::string& path, const char* extension);

bool FileExists(Dos& dos, const std::string& path);

// Why a path named on the command line cannot be what a command works on (empty
// message when it can): a path that does not exist ("no such file or
// directory", exit 3), a directory that holds no BBS (exit 3), a file that is no
// BBS file (exit 64); and the same for a --bbs DIR that names no BBS.
struct SubjectProblem {
  std::string kind;  // "missing", "no-bbs", "not-bbs-file", "unreadable"
  std::string file;
  std::string message;
  int exitCode = 0;
};
SubjectProblem CheckSubject(const std::string& path, const std::string& bbs, bool directoryAllowed);

}  // namespace qb::tool
