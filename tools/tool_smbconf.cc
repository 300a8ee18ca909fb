#include "tools/tool_smbconf.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "dosenv/host_path.h"

namespace qb::tool {

namespace {

constexpr int kIncludeDepth = 8;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Synonyms Samba accepts for the settings this check reads.
const std::map<std::string, std::string>& Synonyms() {
  static const std::map<std::string, std::string> m = {{"directory", "path"},
                                                       {"printok", "printable"}};
  return m;
}

// The settings Samba knows whose names speak of locks, oplocks or leases: a name
// like them that is not one of them is a mistake Samba ignores in silence.
const std::set<std::string>& KnownLockSettings() {
  static const std::set<std::string> s = {"blockinglocks",
                                          "blocksize",
                                          "fakeoplocks",
                                          "smbdforceprocesslocks",
                                          "kerneloplocks",
                                          "level2oplocks",
                                          "locking",
                                          "oplocks",
                                          "posixlocking",
                                          "strictlocking",
                                          "vetooplockfiles",
                                          "ctdblocktimewarnthreshold",
                                          "lockdirectory",
                                          "lockdir",
                                          "lockspintime",
                                          "oplockbreakwaittime",
                                          "smb2disablelocksequencechecking",
                                          "smb2disableoplockbreakretry",
                                          "smb2leases"};
  return s;
}

const std::set<std::string>& BooleanSettings() {
  static const std::set<std::string> s = {"locking",       "posixlocking",  "oplocks",
                                          "level2oplocks", "kerneloplocks", "fakeoplocks",
                                          "available",     "printable"};
  return s;
}

// Samba's booleans; -1 when the text is none.
int Boolean(const std::string& value) {
  const std::string v = Lower(value);
  if (v == "yes" || v == "true" || v == "on" || v == "1") return 1;
  if (v == "no" || v == "false" || v == "off" || v == "0") return 0;
  return -1;
}

struct Parser {
  const SmbFileReader& read;
  SmbConf conf;
  SmbShare* current = nullptr;  // nullptr in [global]
  // Each share's own settings as written so far, for "copy".
  std::map<std::string, std::map<std::string, std::string>> own;

  SmbShare* Share(const std::string& name) {
    for (SmbShare& s : conf.shares) {
      if (Lower(s.name) == Lower(name)) return &s;
    }
    return nullptr;
  }

  void Section(const std::string& name) {
    if (Lower(name) == "global") {
      current = nullptr;
      return;
    }
    current = Share(name);
    if (current == nullptr) {
      // A share starts from the defaults [global] has set so far.
      conf.shares.push_back({name, conf.globals});
      current = &conf.shares.back();
    }
  }

  void Set(const std::string& rawName, const std::string& value, const std::string& where,
           int depth) {
    std::string key = SmbKey(rawName);
    auto synonym = Synonyms().find(key);
    if (synonym != Synonyms().end()) key = synonym->second;
    if (key == "include") return Include(value, where, depth);
    if (key == "configfile" || key == "configbackend") {
      conf.notes.push_back(where + ": " + rawName + " = " + value +
                           " is not followed; only this file and its includes are read");
      return;
    }
    if (key == "copy") return Copy(value, where);
    if (KnownLockSettings().count(key) == 0 &&
        (key.find("oplock") != std::string::npos || key.find("lock") != std::string::npos ||
         key.find("lease") != std::string::npos)) {
      conf.notes.push_back(where + ": Samba knows no setting \"" + rawName + "\" and ignores it");
      return;
    }
    if (BooleanSettings().count(key) != 0 && Boolean(value) < 0) {
      conf.notes.push_back(where + ": " + rawName + " = " + value +
                           " is not a yes or no; Samba keeps the value before it");
      return;
    }
    if (current == nullptr) {
      conf.globals[key] = value;
    } else {
      current->settings[key] = value;
      own[Lower(current->name)][key] = value;
    }
  }

  void Copy(const std::string& name, const std::string& where) {
    auto from = own.find(Lower(Trim(name)));
    if (current == nullptr || from == own.end()) {
      conf.notes.push_back(where + ": copy = " + name + " names no share before it");
      return;
    }
    for (auto& [k, v] : from->second) {
      current->settings[k] = v;
      own[Lower(current->name)][k] = v;
    }
  }

  void Include(const std::string& file, const std::string& where, int depth) {
    std::string text;
    if (file.find('%') != std::string::npos || Lower(file) == "registry") {
      conf.notes.push_back(where + ": include = " + file +
                           " is not followed (it depends on the client or lies in the registry)");
    } else if (depth >= kIncludeDepth) {
      conf.notes.push_back(where + ": include = " + file + " is nested too deep to follow");
    } else if (!read(file, &text)) {
      conf.notes.push_back(where + ": include = " + file + " cannot be read");
    } else {
      Parse(text, file, depth + 1);
    }
  }

  void Parse(const std::string& text, const std::string& fileName, int depth) {
    std::istringstream in(text);
    std::string line, physical;
    int number = 0, first = 0;
    while (std::getline(in, physical)) {
      ++number;
      if (line.empty()) first = number;
      std::string t = Trim(physical);
      if (!t.empty() && t.back() == '\\') {
        line += t.substr(0, t.size() - 1) + " ";
        continue;
      }
      line += t;
      const std::string l = Trim(line);
      line.clear();
      const std::string where = fileName + ":" + std::to_string(first);
      if (l.empty() || l[0] == '#' || l[0] == ';') continue;
      if (l[0] == '[') {
        const size_t close = l.find(']');
        Section(Trim(l.substr(1, close == std::string::npos ? std::string::npos : close - 1)));
        continue;
      }
      const size_t eq = l.find('=');
      if (eq == std::string::npos) {
        conf.notes.push_back(where + ": not a setting: " + l);
        continue;
      }
      Set(Trim(l.substr(0, eq)), Trim(l.substr(eq + 1)), where, depth);
    }
  }
};

// A pattern of "veto oplock files": * for any run, ? for one character, case-blind.
bool Matches(const std::string& pattern, const std::string& name) {
  size_t p = 0, n = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() &&
        (pattern[p] == '?' || std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                  std::tolower(static_cast<unsigned char>(name[n])))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool Vetoed(const std::string& list, const std::string& name) {
  std::istringstream in(list);
  std::string pattern;
  while (std::getline(in, pattern, '/')) {
    if (!Trim(pattern).empty() && Matches(Trim(pattern), name)) return true;
  }
  return false;
}

// A setting as in force, the default when the share leaves it unset.
std::string Shown(const SmbShare& share, const std::string& key, const std::string& name,
                  const std::string& fallback) {
  const std::string v = share.Setting(key);
  return name + " = " + (v.empty() ? fallback + " (Samba's default)" : v);
}
bool On(const SmbShare& share, const std::string& key, bool fallback) {
  const std::string v = share.Setting(key);
  return v.empty() ? fallback : Boolean(v) == 1;
}

std::string Real(const std::string& path) {
  char real[PATH_MAX];
  if (realpath(path.c_str(), real) != nullptr) return real;
  return path;
}

// The host path of a BBS file as the utility opens it: drives mapped, names
// matched case-blind.
std::string HostPath(const std::string& dosPath) {
  std::string mapped, resolved;
  if (host::MapDosPath(Text(dosPath.c_str()), &mapped) != 0) return dosPath;
  if (access(mapped.c_str(), F_OK) == 0) return Real(mapped);
  if (host::ResolveCaseBlind(mapped, host::LastComponent::kMustExist, &resolved) != 0) {
    return mapped;
  }
  return Real(resolved);
}

std::string BaseName(const std::string& path) {
  const size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string SmbKey(const std::string& name) {
  std::string key;
  for (char c : name) {
    if (c != ' ' && c != '\t')
      key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key;
}

std::string SmbShare::Setting(const std::string& setting) const {
  auto it = settings.find(SmbKey(setting));
  return it == settings.end() ? "" : it->second;
}

SmbConf ParseSmbConf(const std::string& text, const std::string& fileName,
                     const SmbFileReader& read) {
  Parser p{read, {}, nullptr, {}};
  p.Parse(text, fileName, 0);
  return std::move(p.conf);
}

bool ReadSmbConf(const std::string& path, SmbConf* conf) {
  auto read = [](const std::string& file, std::string* text) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::stringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
  };
  std::string text;
  if (!read(path, &text)) return false;
  *conf = ParseSmbConf(text, path, read);
  return true;
}

std::vector<SmbRisk> RisksOf(const SmbShare& share, const std::vector<std::string>& fileNames) {
  std::vector<SmbRisk> risks;
  if (!On(share, "locking", true)) {
    risks.push_back({"smb-locking", Shown(share, "locking", "locking", "yes") +
                                        ": the server grants every lock without looking at "
                                        "the others, so the nodes' header locks guard nothing; "
                                        "set locking = yes"});
  }
  if (!On(share, "posix locking", true)) {
    risks.push_back({"smb-posix-locking",
                     Shown(share, "posix locking", "posix locking", "yes") +
                         ": the nodes' locks stay inside the file server and never meet the "
                         "utility's on the server; set posix locking = yes"});
  }
  if (Lower(share.Setting("strict locking")) == "no" ||
      Lower(share.Setting("strict locking")) == "false" || share.Setting("strict locking") == "0") {
    risks.push_back({"smb-strict-locking",
                     Shown(share, "strict locking", "strict locking", "auto") +
                         ": a node may read and write bytes that another node holds locked, "
                         "which SHARE refuses under DOS; set strict locking = yes"});
  }
  if (On(share, "fake oplocks", false)) {
    risks.push_back(
        {"smb-fake-oplocks", Shown(share, "fake oplocks", "fake oplocks", "no") +
                                 ": clients are told they may cache files that others change; set "
                                 "fake oplocks = no"});
  }
  if (On(share, "oplocks", true)) {
    std::vector<std::string> cached;
    for (const std::string& f : fileNames) {
      if (!Vetoed(share.Setting("veto oplock files"), f)) cached.push_back(f);
    }
    if (!cached.empty()) {
      std::string names;
      for (size_t i = 0; i < cached.size() && i < 4; ++i) names += (i ? ", " : "") + cached[i];
      if (cached.size() > 4) names += " and " + std::to_string(cached.size() - 4) + " more";
      std::string m = Shown(share, "oplocks", "oplocks", "yes") +
                      ": clients may keep cached "
                      "copies of " +
                      names +
                      " and never see a change the utility makes on the "
                      "server";
      if (On(share, "kernel oplocks", false)) {
        m += " (kernel oplocks = yes breaks the oplock only as the change is made, not before)";
      }
      risks.push_back({"smb-oplocks", m + "; set oplocks = no and level2 oplocks = no, or veto "
                                          "oplock files = /*.SL2/*.HDR/*.MSG/*.MBR/"});
    }
  }
  return risks;
}

bool ShareHolds(const SmbShare& share, const std::string& realPath) {
  const std::string path = share.Setting("path");
  if (path.empty() || path.find('%') != std::string::npos) return false;
  std::string root = Real(path);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") return true;
  return realPath == root ||
         (realPath.size() > root.size() && realPath.compare(0, root.size(), root) == 0 &&
          realPath[root.size()] == '/');
}

void CheckSmbShares(const std::string& confPath, bool named,
                    const std::vector<std::string>& bbsFiles, Findings& findings,
                    std::vector<std::string>* checked) {
  SmbConf conf;
  if (!ReadSmbConf(confPath, &conf)) {
    if (named) {
      findings.Add(Severity::kWarning, "smb-conf-unread", confPath, 0,
                   "cannot read the Samba configuration");
    }
    return;
  }
  std::vector<std::string> hostFiles;
  for (const std::string& f : bbsFiles) hostFiles.push_back(HostPath(f));
  int holding = 0;
  for (const SmbShare& share : conf.shares) {
    if (On(share, "printable", false) || !On(share, "available", true)) continue;
    std::vector<std::string> names;
    for (const std::string& f : hostFiles) {
      if (ShareHolds(share, f)) names.push_back(BaseName(f));
    }
    if (names.empty()) continue;
    ++holding;
    for (const SmbRisk& risk : RisksOf(share, names)) {
      findings.Add(Severity::kWarning, risk.kind, confPath, 0,
                   "share [" + share.name + "] (" + share.Setting("path") +
                       ") holds the BBS files: " + risk.message);
    }
  }
  if (!named && holding == 0) return;
  for (const std::string& note : conf.notes)
    findings.Add(Severity::kNote, "smb-conf", confPath, 0, note);
  checked->push_back(confPath + ": Samba configuration, " + std::to_string(conf.shares.size()) +
                     " share(s), " + std::to_string(holding) + " holding BBS files");
}

}  // namespace qb::tool
