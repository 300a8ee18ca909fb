/*
 * Maps DOS paths to host paths and words the reasons a BBS file cannot be used. HostPathOf tries
 * the mapped name as it stands and then without regard to case; RefuseIfNotRegular builds on it to
 * look at a file before it is opened. OpenProblem explains an open that failed, asking
 * UnmappedDrive first whether the drive is the cause.
 */
#include "tools/examine/host_paths.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dosenv/host/host_path.h"
#include "tools/platform/host.h"

namespace qb::tool {

bool HostPathOf(const std::string& path, std::string* host, std::string* error) {
  // The length is tested first, so that no path longer than Text::kMax reaches TextOf.
  if (path.size() > static_cast<size_t>(Text::kMax) || host::MapDosPath(TextOf(path), host) != 0) {
    *error = "cannot find " + path + " on the host";
    return false;
  }
  platform::FileInfo st;
  if (platform::Stat(*host, &st)) return true;
  std::string found;
  if (host::ResolveCaseBlind(*host, host::LastComponent::kMustExist, &found) == 0) {
    *host = found;
    return true;
  }
  *error = "cannot find " + *host + " on the host: " + std::strerror(errno);
  return false;
}

bool RefuseIfNotRegular(const std::string& path, const std::string& shown, Findings& findings) {
  std::string host, error;
  platform::FileInfo st;
  // What cannot be found is reported by the open that follows.
  if (!HostPathOf(path, &host, &error) && (path.size() > static_cast<size_t>(Text::kMax) ||
                                           host::MapDosPath(TextOf(path), &host) != 0)) {
    return false;
  }
  // A path that maps but was not found also comes here, with host set again by MapDosPath: the
  // errno of this Stat separates a missing name from one that cannot be reached.
  if (!platform::Stat(host, &st)) {
    // A name that is there but leads nowhere (a loop of symbolic links, a
    // directory that may not be searched): said as dump says it of the file named.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    findings.Add(Severity::kUnreadable, "unreadable", shown, 0, std::strerror(errno));
    return true;
  }
  if (st.regular) return false;
  findings.Add(Severity::kUnreadable, "not-regular", shown, 0, "not a regular file");
  return true;
}

std::string UnmappedDrive(const std::string& dosPath) {
  if (dosPath.size() < 2 || dosPath[1] != ':' ||
      !std::isalpha(static_cast<unsigned char>(dosPath[0]))) {
    return std::string();
  }
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(dosPath[0])));
  std::string variable = std::string("QUILLBAR_DRIVE_") + letter;
  const char* value = std::getenv(variable.c_str());
  // A variable set to nothing counts as unmapped, just like one that is not set.
  if (value != nullptr && *value != '\0') return std::string();
  return std::string("drive ") + letter + ": is not mapped (set " + variable + ")";
}

std::string OpenProblem(const std::string& dosPath, IoStatus status) {
  // 2 and 3 are DOS's file and path not found; an unmapped drive is named instead, since the sysop
  // can cure that.
  if (status == 2 || status == 3) {
    std::string drive = UnmappedDrive(dosPath);
    return drive.empty() ? "no such file or directory" : drive;
  }
  if (status == 5) return "permission denied";
  return "cannot open the file (DOS error " + NumberText(status) + ")";
}

}  // namespace qb::tool
