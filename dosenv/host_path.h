// DOS path texts on the Linux host: drive letters mapped through the environment,
// backslashes turned into slashes, and the case-blind lookup that lets a DOS name
// find a host file stored in either case.  Answers are errno values; the host
// turns them into DOS numbers in one place (host_dos.cc).
#pragma once

#include <string>

#include "dosenv/text.h"

namespace qb::host {

// Maps a DOS path text to a host path: every `\` becomes `/`; a leading drive X:
// (either case) becomes the directory named by QUILLBAR_DRIVE_X, and both X:REST
// and X:\REST name REST inside it; a path without a drive is a host path, relative
// to the current directory or absolute.  Answers 0, ENOTDIR when the drive has no
// mapping (DOS: path not found), or EINVAL for a text that no host path can carry
// (a NUL byte, which would silently cut the name short).
int MapDosPath(const Text& dosPath, std::string* hostPath);

enum class LastComponent { kMustExist, kMayBeNew };

// Finds an existing host path component by component, each matched to the
// directory entries case-blind (an exact match first, then the first matching
// entry in byte order, so the choice does not depend on the directory's order).
// Only called after the exact path failed, so the fast path stays one system call.
// With kMayBeNew a last component that matches nothing keeps its name as given.
// Answers 0 with *resolved set, ENOENT when the last component is missing, ENOTDIR
// when a directory on the way is missing or not a directory, or the errno of a
// directory that could not be searched.
int ResolveCaseBlind(const std::string& hostPath, LastComponent last, std::string* resolved);

// Equality of two names with a..z and A..Z alike, as DOS compares them; no other
// byte is folded.
bool SameNameCaseBlind(const char* a, const char* b);

}  // namespace qb::host
