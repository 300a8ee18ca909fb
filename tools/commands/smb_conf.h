// The Samba configuration as far as a BBS kept on a share depends on it: which
// shares there are, the folders they give, and the settings that would let the
// nodes on other machines keep cached copies of the BBS files or take locks that
// never reach the server's kernel, where the utility's locks are.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/examine/reader.h"

namespace qb::tool {

// A setting's name as Samba matches it: letters of either case, blanks left out.
std::string SmbKey(const std::string& name);

struct SmbShare {
  std::string name;
  // The settings in force for the share: [global]'s first, then its own, by SmbKey;
  // synonyms are stored under the setting they stand for ("directory" as "path").
  std::map<std::string, std::string> settings;
  std::string Setting(const std::string& setting) const;  // "" when not set
};

struct SmbConf {
  std::vector<SmbShare> shares;
  std::map<std::string, std::string> globals;
  // What the reading did not follow or found doubtful, one line each (an include
  // refused, a lock setting Samba does not know and ignores).
  std::vector<std::string> notes;
  // The lines for which Samba refuses the whole configuration (a value that is not
  // one of a setting's values, a copy of no share before it, a section header
  // without its bracket), each with its file and line; smbd does not start.
  std::vector<std::string> refused;
};

// Reads a file the configuration includes; false when it cannot.
using SmbFileReader = std::function<bool(const std::string& path, std::string* text)>;

// Parses a configuration text as Samba does: sections in brackets, "name = value"
// lines (a line ending in a backslash goes on in the next), comment lines that
// begin with # or ; (a # or ; after a value is part of the value), setting names
// case-blind and blank-blind, the last value of a setting winning, "copy = SHARE"
// taking a share's settings except those it sets itself, "include = FILE" read in
// place (a name with a % substitution, which depends on the client, and the
// registry are not followed and noted).
SmbConf ParseSmbConf(const std::string& text, const std::string& fileName,
                     const SmbFileReader& read);
// The file itself (and what it includes) from the host; false when it cannot be
// read.
bool ReadSmbConf(const std::string& path, SmbConf* conf);

struct SmbRisk {
  std::string kind;     // a stable word for scripts: "smb-oplocks", "smb-posix-locking", ...
  std::string message;  // names the setting, its value and what to set instead
};
// What in the share would let its clients cache the files named (host file names,
// such as USER.SL2 or GENERAL.MBR) or keep their locks from the server's kernel.
std::vector<SmbRisk> RisksOf(const SmbShare& share, const std::vector<std::string>& fileNames);

// The folder a share gives, as smbd finds it: double quotes around the path
// dropped, %S the share's name, %P empty (the share has no root yet while its own
// path is made).  "" when the share has no path or the path depends on who
// connects (%U, %m, ...); then `unknown`, when given, is that substitution.
std::string SharePath(const SmbShare& share, std::string* unknown = nullptr);

// Whether the share's folder is `realPath` or holds it (both real host paths).
bool ShareHolds(const SmbShare& share, const std::string& realPath);

// The check of `quillbar-tool check`: for each share whose folder holds some of
// the BBS files (host paths as opened), a warning for each risky setting.  A
// configuration that was named but cannot be read is a warning too; the default
// one is read only when it is there.
void CheckSmbShares(const std::string& confPath, bool named,
                    const std::vector<std::string>& bbsFiles, Findings& findings,
                    std::vector<std::string>* checked);

}  // namespace qb::tool
