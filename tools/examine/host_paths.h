// Where the toolkit finds a BBS file named by a DOS path on the host, and what
// it says when it cannot.
#pragma once

#include <string>

#include "dosenv/dos.h"
#include "tools/examine/findings.h"

namespace qb::tool {

// Where a BBS file (a DOS path: drive, backslashes, any case) lies on the host.
bool HostPathOf(const std::string& path, std::string* host, std::string* error);

// When something other than a regular file (a pipe, a device, a directory) lies
// where the path (a DOS path: drive, backslashes, any case) names a file, adds
// the finding "not a regular file" (unreadable) and answers true: opening or
// reading such a thing can block for ever or never end.
bool RefuseIfNotRegular(const std::string& path, const std::string& shown, Findings& findings);

// "drive C: is not mapped (set QUILLBAR_DRIVE_C)" for a DOS path on a drive that
// no variable maps; empty otherwise.
std::string UnmappedDrive(const std::string& dosPath);
// Why an open of the path failed with the DOS status, in the sysop's words.
std::string OpenProblem(const std::string& dosPath, IoStatus status);

}  // namespace qb::tool
