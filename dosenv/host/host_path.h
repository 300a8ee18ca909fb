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
// and X:\REST name REST inside it, each name of REST as DOS names it (DosName);
// a path without a drive is a host path, relative to the current directory or
// absolute, whose names ResolveCaseBlind cuts only where they are not found.  Answers 0, ENOTDIR
// when the drive has no mapping (DOS: path not found), or EINVAL for a text that no host path can
// carry (a NUL byte, which would silently cut the name short).
int MapDosPath(const Text& dosPath, std::string* hostPath);

enum class LastComponent { kMustExist, kMayBeNew };

// Finds an existing host path component by component, each matched to the
// directory entries case-blind (an exact match first, then the first matching
// entry in byte order, so the choice does not depend on the directory's order).
// Only called after the exact path failed, so the fast path stays one system call.
// A component not found under its own name is looked for under its DOS name, so
// that a long name finds what DOS would open (USERDATA1 finds USERDATA), and
// then case-blind.  With kMayBeNew a last component that matches nothing keeps its name as given.
// Answers 0 with *resolved set, ENOENT when the last component is missing, ENOTDIR
// when a directory on the way is missing or not a directory, or the errno of a
// directory that could not be searched.
int ResolveCaseBlind(const std::string& hostPath, LastComponent last, std::string* resolved);

// The name DOS gives a path component: the part before the first dot cut to 8
// characters, the part after it to 3 (USERDATA1 is USERDATA, MEMBERS.LIST is
// MEMBERS.LIS).  "." and "..", and a name that DOS cannot parse as a name and
// an extension (no name before the dot, a second dot), are left as they are.
std::string DosName(const std::string& name);

// Equality of two names with a..z and A..Z alike, as DOS compares them; no other
// byte is folded.
bool SameNameCaseBlind(const char* a, const char* b);

}  // namespace qb::host
