/*
 * Ties paths to the BBS they belong to and turns the configuration record into plain values. A
 * path named on the command line goes through CheckSubject, which asks the host file system;
 * FindHome and ReadConfigFile go through the Dos object instead. ReadConfigFile reads into
 * ConfigRecord, a buffer declared elsewhere, and copies what it needs into the caller's
 * ConfigValues, so a later read into that buffer does not change values already taken. BelowHome
 * and Sibling are pure string work and touch no file.
 */
#include "tools/examine/bbs_layout.h"

#include <cerrno>
#include <cstring>

#include "bbsfiles/config.h"
#include "dosenv/bytes.h"
#include "dosenv/host/host_path.h"
#include "tools/examine/findings.h"
#include "tools/examine/json_layout.h"
#include "tools/platform/host.h"

namespace qb::tool {

namespace {

// The length goes along with the bytes, so a zero byte inside the text does not cut the string
// short.
std::string FromText(const Text& t) {
  return std::string(reinterpret_cast<const char*>(t.Bytes()), static_cast<size_t>(t.Length()));
}

// An empty path counts as relative. A path with a drive does not, even without a root:
// "DATA\USER.SL2" is relative, "\DATA" and "C:DATA" are not.
bool IsRelative(const std::string& path) {
  if (path.empty()) return true;
  if (path[0] == '\\' || path[0] == '/') return false;
  return !(path.size() >= 2 && path[1] == ':');
}

// stat() of a path as the tool opens it: drives mapped, names matched case-blind.
// Answers 0 or the errno.
int HostStat(const std::string& path, platform::FileInfo* st) {
  std::string hostPath = path;
  // A path too long for a Text skips the drive mapping and is tried as it stands.
  if (path.size() <= static_cast<size_t>(Text::kMax)) {
    int e = host::MapDosPath(TextOf(path), &hostPath);
    if (e != 0) return e;
  }
  if (platform::Stat(hostPath, st)) return 0;
  // Kept before the case-blind search, which may change errno. If that search fails too, the
  // caller gets the error for the name as it was given.
  int e = errno;
  std::string found;
  if (host::ResolveCaseBlind(hostPath, host::LastComponent::kMustExist, &found) == 0 &&
      platform::Stat(found, st)) {
    return 0;
  }
  return e;
}

SubjectProblem StatProblem(const std::string& path, int e, const std::string& suffix) {
  // The drive text replaces the message for a path that was not found; other errors keep the
  // system's own wording.
  std::string drive = UnmappedDrive(path);
  if (e == ENOENT || e == ENOTDIR) {
    return {"missing", path, (drive.empty() ? "no such file or directory" : drive) + suffix, 3};
  }
  return {"unreadable", path, std::strerror(e) + suffix, 3};
}

}  // namespace

SubjectProblem CheckSubject(const std::string& path, const std::string& bbs,
                            bool directoryAllowed) {
  platform::FileInfo st;
  // Whatever is named CONFIG.SL2 there; the reader refuses it when it is no file.
  auto holdsConfig = [&](const std::string& dir) {
    platform::FileInfo config;
    return HostStat(BelowHome(dir, "CONFIG.SL2"), &config) == 0;
  };
  // The --bbs directory is judged before the path, so when both are wrong the problem reported is
  // the one with --bbs.
  if (!bbs.empty()) {
    if (int e = HostStat(bbs, &st); e != 0) return StatProblem(bbs, e, " (given as --bbs)");
    if (!st.directory || !holdsConfig(bbs)) {
      return {"no-bbs", bbs, "no BBS there: --bbs names a directory without CONFIG.SL2", 3};
    }
  }
  if (int e = HostStat(path, &st); e != 0) return StatProblem(path, e, "");
  if (st.directory) {
    // Content is asked before the name: where directories are allowed, one called USER.SL2 passes
    // if it holds CONFIG.SL2.
    if (directoryAllowed && holdsConfig(path)) return {};
    // A directory where a BBS file should be.
    if (KindOfName(path) != FileKind::kUnknown) {
      return {"not-regular", path, "not a regular file", 3};
    }
    if (!directoryAllowed) return {"not-bbs-file", path, "is a directory, not a BBS file", 64};
    return {"no-bbs", path, "no BBS here: the directory holds no CONFIG.SL2", 3};
  }
  // A file is judged by its name alone here; its contents are not opened.
  if (KindOfName(path) == FileKind::kUnknown) return {"not-bbs-file", path, kNotBbsFile, 64};
  return {};
}

bool FileExists(Dos& dos, const std::string& path) {
  int32_t size = 0;
  // The length is tested first, so an overlong path answers false without a lookup.
  return path.size() <= static_cast<size_t>(Text::kMax) && dos.FindFile(TextOf(path), &size);
}

bool ReadConfigFile(Dos& dos, const std::string& path, const std::string& shown,
                    ConfigValues* config, Findings& findings) {
  int32_t size = 0;
  if (RefuseIfNotRegular(path, shown, findings)) return false;
  if (path.size() > static_cast<size_t>(Text::kMax) || !dos.FindFile(TextOf(path), &size)) {
    // DOS error 2 is "file not found"; an overlong path gets the same finding.
    findings.Add(Severity::kUnreadable, "missing", shown, 0, OpenProblem(path, 2));
    return false;
  }
  // Stored before the size is judged, so a caller still has the real size when the answer is
  // false.
  config->size = size;
  if (size != kConfigSize) {
    findings.Add(Severity::kDamage, "config-size", shown, 0,
                 std::to_string(size) + " bytes, not " + std::to_string(kConfigSize) +
                     ": the utility answers \"Version mismatch -- Please run CONFIG program\"");
    return false;
  }
  DosHandle h = 0;
  if (dos.Open(TextOf(path), 0x40, &h) != 0) {
    findings.Add(Severity::kUnreadable, "unreadable", shown, 0, "cannot open the file");
    return false;
  }
  uint16_t moved = 0;
  IoStatus status = dos.ReadAt(h, 0, ConfigRecord, kConfigSize, &moved);
  // Closed before the result is judged, so the failure return below leaves no handle open. A short
  // read counts as a failure.
  dos.Close(h);
  if (status != 0 || moved != kConfigSize) {
    findings.Add(Severity::kUnreadable, "unreadable", shown, 0, "cannot read the record");
    return false;
  }
  // The configuration module copies these three when it reads the record itself.
  config->nodeNumber = GetI16(ConfigRecord, kConfigNodeNumberOffset);
  config->nodeCount = GetI16(ConfigRecord, kConfigNodeCountOffset);
  config->version = GetI16(ConfigRecord, kConfigVersionOffset);
  config->dataDir = FromText(ConfigDataDir());
  config->chatDir = FromText(ConfigChatDir());
  config->currentUser = ConfigCurrentUser();
  config->currentSubboard = FromText(ConfigCurrentSubboard());
  config->timingMethod = GetU8(ConfigRecord, kConfigTimingMethodOffset);
  // Without this a ConfigValues used twice would keep the levels of the first file.
  config->levels.clear();
  for (int level = 1; level <= kLevelCount; ++level) {
    Text name = LevelName(level);
    // Skipped levels make the index differ from the level number: with names for levels 1 and 3
    // alone, entry 1 of the list is level 3.
    if (name.Empty()) continue;
    config->levels.push_back(
        {level, FromText(name), Hex(LevelAttributes(level), kLevelAttributesSize)});
  }
  // An old version is reported as damage, yet the answer stays true and the values are filled in.
  if (config->version < kFirstSupportedVersion) {
    findings.Add(Severity::kDamage, "config-version", shown, 0,
                 "version " + std::to_string(config->version) + " is below " +
                     std::to_string(kFirstSupportedVersion) +
                     ": the utility answers \"Version mismatch -- Please run CONFIG program\"");
  }
  return true;
}

std::string BelowHome(const std::string& home, const std::string& dosPath) {
  if (!IsRelative(dosPath) || home.empty()) return dosPath;
  return home.back() == '/' ? home + dosPath : home + "/" + dosPath;
}

std::string Shown(const std::string& path) {
  // A path on a drive is a DOS path that the sysop finds as the BBS stores it.
  if (path.size() >= 2 && path[1] == ':') return path;
  std::string s = path;
  for (char& c : s) c = c == '\\' ? '/' : c;
  return s;
}

std::string FindHome(Dos& dos, const std::string& file, const std::string& explicitHome) {
  if (!explicitHome.empty()) return explicitHome;
  std::string dir = Shown(file);
  for (int up = 0; up < 16; ++up) {
    size_t cut = dir.find_last_of('/');
    if (cut == std::string::npos) {
      if (dir.empty() || dir == "." || dir == "..") {
        return FileExists(dos, "CONFIG.SL2") ? "." : std::string();
      }
      dir = ".";
    } else {
      // For "/USER.SL2" the cut is at 0, and an empty string would lose the root.
      dir = cut == 0 ? "/" : dir.substr(0, cut);
    }
    std::string candidate = dir == "/" ? "/CONFIG.SL2" : dir + "/CONFIG.SL2";
    // For "bbs/data/USER.SL2" the directories tried are "bbs/data", "bbs" and then ".", and the
    // first one holding CONFIG.SL2 is the answer.
    if (FileExists(dos, candidate)) return dir;
    if (dir == "/" || dir == ".") return std::string();
  }
  return std::string();
}

std::string Sibling(const std::string& path, const char* extension) {
  size_t dot = path.find_last_of('.');
  size_t slash = path.find_last_of("/\\");
  // A dot before the last separator belongs to a directory: "my.bbs/GENERAL" with ".HDR" gives
  // "my.bbs/GENERAL.HDR". The extension is passed with its dot.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return path + extension;
  }
  return path.substr(0, dot) + extension;
}

}  // namespace qb::tool
