// DOS path texts on Windows: a drive X: maps to the folder that QUILLBAR_DRIVE_X
// names (the DOS nodes' drives are their emulator's, not the machine's), every
// name below a drive is taken as DOS takes it (8 and 3 characters), and a path
// without a drive is a Windows path whose names are cut only where they are not
// found as written.  Windows compares names case-blind itself.  Answers are
// Win32 error codes; the platform turns them into DOS numbers in one place.
#pragma once

#include <string>

#include "dosenv/text.h"

namespace qb::win {

// The UTF-16 path a DOS path text names: 0, ERROR_PATH_NOT_FOUND for a drive
// with no mapping, or ERROR_INVALID_NAME for a text no Windows path can carry (a
// NUL byte, which would cut the name short).  For a path without a drive, a
// name that does not exist as written is looked for under its DOS name, except a
// last name that may be new (a file being created), which keeps its name as given.
enum class LastName { kMustExist, kMayBeNew };
unsigned long MapDosPath(const Text& dosPath, std::wstring* path,
                         LastName last = LastName::kMustExist);

// Whether the folder holding the current directory is the one a mapped drive
// names (case-blind, as Windows compares), and how long that root is.
bool DriveHolds(const std::wstring& root, const std::wstring& directory, size_t* rootLength);

}  // namespace qb::win
