#include "tools/commands/smb_conf.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "dosenv/host/host_path.h"
#include "tools/platform/host.h"

namespace qb::tool {

namespace {

// Samba refuses the whole configuration when includes nest deeper than this.
constexpr int kIncludeDepth = 100;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

constexpr const char kBlanks[] = " \t\f\v";

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(kBlanks);
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(kBlanks);
  return s.substr(a, b - a + 1);
}
std::string TrimLeft(const std::string& s) {
  const size_t a = s.find_first_not_of(kBlanks);
  return a == std::string::npos ? "" : s.substr(a);
}
std::string TrimRight(const std::string& s) {
  const size_t b = s.find_last_not_of(kBlanks);
  return b == std::string::npos ? "" : s.substr(0, b + 1);
}

bool Blank(char c) {
  return std::strchr(kBlanks, c) != nullptr && c != '\0';
}

// A line as Samba reads it: of each run of blanks only its first is kept (so a
// section's name keeps one blank at either end, "[ bbs ]" is " bbs ", and a value
// "a    b" is "a b").
std::string Collapsed(const std::string& line) {
  std::string out;
  for (char c : line) {
    if (Blank(c) && !out.empty() && Blank(out.back())) continue;
    out += c;
  }
  return out;
}

// Samba compares a value with the words of a yes/no or of a list of choices
// without its blanks and its case: "n o" is "no".
std::string Word(const std::string& value) {
  return SmbKey(value);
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

std::set<std::string> Words(const char* text) {
  std::set<std::string> set;
  std::istringstream in(text);
  for (std::string word; in >> word;) set.insert(word);
  return set;
}

// The settings that Samba 4.17 takes as a yes or no (by SmbKey, synonyms included),
// those a share may set and those of [global] alone.  Any other value in one of them
// is refused, and with it the whole configuration: smbd does not start.
const std::set<std::string>& ShareBooleans() {
  static const std::set<std::string> s = Words(
      "accessbasedshareenum aclallowexecutealways aclcheckpermissions "
      "aclflaginheritedcanonicalization aclgroupcontrol aclmapfullcontrol administrativeshare "
      "afsshare available blockinglocks browsable browseable checkparentdirectorydeleteonclose "
      "defaultdevmode deletereadonly deletevetofiles dmapisupport dosfilemode "
      "dosfiletimeresolution dosfiletimes durablehandles easupport fakedirectorycreatetimes "
      "fakeoplocks followsymlinks forceprintername forceunknownacluser guestok guestonly "
      "hidedotfiles hidespecialfiles hideunreadable hideunwriteablefiles "
      "honorchangenotifyprivilege inheritacls inheritpermissions kerneloplocks kernelsharemodes "
      "level2oplocks locking mapaclinherit maparchive maphidden mapsystem msdfsroot "
      "msdfsshufflereferrals ntaclsupport onlyguest oplocks posixlocking preexecclose "
      "preservecase printable printnotifybackchannel printok public readonly rootpreexecclose "
      "shortpreservecase smbdasyncdosmode smbdforceprocesslocks smbdgetinfoasksharemode "
      "smbdsearchasksharemode spotlight storedosattributes strictallocate strictrename "
      "strictsync syncalways useclientdriver usesendfile widelinks writable writeable writeok");
  return s;
}
const std::set<std::string>& GlobalBooleans() {
  static const std::set<std::string> s = Words(
      "allowdcerpcauthlevelconnect allowinsecurewidelinks allownt4crypto allowtrusteddomains "
      "allowunsafeclusterupgrade applygrouppolicies asyncsmbechohandler autheventnotification "
      "bindinterfacesonly browselist changenotify clientlanmanauth clientntlmv2auth "
      "clientplaintextauth clientusespnego clientusespnegoprincipal clustering createkrb5conf "
      "debugclass debugencryption debughirestimestamp debugpid debugprefixtimestamp "
      "debugsyslogformat debugtimestamp debuguid defersharingviolations disablenetbios "
      "disablespoolss dnsproxy dnszonescavenging domainlogons dsdbeventnotification "
      "dsdbgroupchangenotification dsdbpasswordeventnotification enableasusupport "
      "enablecorefiles enableprivileges enablespoolss encryptpasswords enhancedbrowsing "
      "getwdcache hostmsdfs hostnamelookups includesystemkrb5conf kdcenablefast "
      "kdcforceenablerc4weaksessionkeys kernelchangenotify lanmanauth largereadwrite "
      "ldapdeletedn loadprinters localmaster logwriteablefilesonexit lsaovernetlogon "
      "multicastdnsregister neutralizent4emulation nmbdbindexplicitbroadcast ntpipesupport "
      "ntstatussupport nullpasswords obeypamrestrictions pampasswordchange passdbexpandexplicit "
      "passwdchatdebug rawntlmv2auth readraw registryshares rejectmd5clients rejectmd5servers "
      "requirestrongkey resetonzerovc rpcbigendian rpcstartondemandhelpers "
      "servermultichannelsupport serverschannelrequireseal showaddprinterwizard "
      "smb1unixextensions smb2disablelocksequencechecking smb2disableoplockbreakretry "
      "smb2leases statcache syslogonly timeserver timestamplogs tlsenabled unicode "
      "unixextensions unixpasswordsync usemmap usershareallowguests usershareowneronly utmp "
      "winbinddebugtraceid winbindenumgroups winbindenumusers winbindnestedgroups "
      "winbindnormalizenames winbindofflinelogon winbindrefreshtickets winbindrpconly "
      "winbindscantrusteddomains winbindsealedpipes winbindusedefaultdomain "
      "winbindusekrb5enterpriseprincipals winsproxy winssupport writeraw");
  return s;
}

// The protocol names Samba takes for the server's lowest and highest protocol.
bool KnownProtocol(const std::string& value) {
  static const std::set<std::string> names = {
      "core",    "coreplus", "lanman1", "lanman2", "nt1",     "smb2",   "smb2_02",
      "smb2_10", "smb3",     "smb3_00", "smb3_02", "smb3_11", "default"};
  return names.count(Word(value)) != 0;
}
bool ProtocolSetting(const std::string& key) {
  return key == "serverminprotocol" || key == "minprotocol" || key == "servermaxprotocol" ||
         key == "maxprotocol" || key == "protocol";
}

// Samba's booleans; -1 when the text is none.
int Boolean(const std::string& value) {
  const std::string v = Word(value);
  if (v == "yes" || v == "true" || v == "on" || v == "1") return 1;
  if (v == "no" || v == "false" || v == "off" || v == "0") return 0;
  return -1;
}

// strict locking takes yes, no and auto, but not on and off as booleans do.
bool StrictLockingValue(const std::string& value) {
  const std::string v = Word(value);
  return v == "auto" || ((Boolean(v) >= 0) && v != "on" && v != "off");
}

struct Parser {
  const SmbFileReader& read;
  SmbConf conf;
  SmbShare* current = nullptr;  // nullptr in [global]
  // The settings each share set itself so far, by SmbKey: a later "copy" keeps them.
  std::map<std::string, std::set<std::string>> own;

  SmbShare* Share(const std::string& name) {
    for (SmbShare& s : conf.shares) {
      if (Lower(s.name) == Lower(name)) return &s;
    }
    return nullptr;
  }

  // A line that makes Samba refuse the whole configuration.
  void Refuse(const std::string& where, const std::string& what) {
    conf.refused.push_back(where + ": " + what + ", so smbd will not load the configuration");
  }

  // Samba makes a share unavailable when a block of its settings ends with no path
  // (a later block's path does not make it available again): it serves nothing.
  void EndBlock() {
    if (current == nullptr || !current->Setting("path").empty() ||
        SmbKey(current->name) == "homes" || !current->Setting("msdfs proxy").empty()) {
      return;
    }
    current->settings["available"] = "no";
  }

  void Section(const std::string& name) {
    EndBlock();
    if (SmbKey(name) == "global" || SmbKey(name) == "globals") {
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
    const bool global = GlobalBooleans().count(key) != 0 || ProtocolSetting(key);
    if (current != nullptr && global) {
      // Samba ignores it there, whatever its value.
      conf.notes.push_back(where + ": " + rawName +
                           " is a [global] setting; Samba ignores it in "
                           "share [" +
                           current->name + "]");
      return;
    }
    const std::string shown = rawName + " = " + value;
    // A comment after a value is the commonest cause of a value Samba refuses.
    const std::string hint = value.find_first_of("#;") != std::string::npos
                                 ? " (a # or ; after a value is part of it)"
                                 : "";
    if ((global || ShareBooleans().count(key) != 0) && !ProtocolSetting(key) &&
        Boolean(value) < 0) {
      return Refuse(where, shown + " is not a yes or no" + hint);
    }
    if (key == "strictlocking" && !StrictLockingValue(value)) {
      return Refuse(where, shown + " is not yes, no or auto" + hint);
    }
    if (ProtocolSetting(key) && !KnownProtocol(value)) {
      return Refuse(where, shown + " names no protocol Samba knows" + hint);
    }
    if (current == nullptr) {
      conf.globals[key] = value;
    } else {
      current->settings[key] = value;
      own[Lower(current->name)].insert(key);
    }
  }

  // "copy = SHARE" gives the share every setting of SHARE as it stands, except those
  // the share has set itself, before the copy or after it.
  void Copy(const std::string& name, const std::string& where) {
    if (current == nullptr) return Refuse(where, "copy = " + name + " lies in no share");
    const SmbShare* from = Share(Trim(name));
    if (from == nullptr) return Refuse(where, "copy = " + name + " names no share before it");
    if (from == current) return Refuse(where, "copy = " + name + " names the share itself");
    const std::set<std::string>& mine = own[Lower(current->name)];
    std::map<std::string, std::string> settings = from->settings;
    for (const std::string& key : mine) {
      auto it = current->settings.find(key);
      if (it != current->settings.end()) settings[key] = it->second;
    }
    current->settings = std::move(settings);
  }

  void Include(const std::string& file, const std::string& where, int depth) {
    std::string text;
    if (file.find('%') != std::string::npos || Lower(file) == "registry") {
      conf.notes.push_back(where + ": include = " + file +
                           " is not followed (it depends on the client or lies in the registry)");
    } else if (depth >= kIncludeDepth) {
      Refuse(where,
             "include = " + file + " nests includes deeper than " + std::to_string(kIncludeDepth));
    } else if (!read(file, &text)) {
      conf.notes.push_back(where + ": include = " + file + " cannot be read");
    } else {
      Parse(text, file, depth + 1);
    }
  }

  void Line(const std::string& raw, const std::string& where, int depth) {
    const std::string l = Collapsed(raw);
    if (l[0] == '[') {
      const size_t close = l.find(']');
      if (close == std::string::npos) return Refuse(where, "the section " + l + " has no ]");
      const std::string name = l.substr(1, close - 1);
      if (Trim(name).empty()) return Refuse(where, "a section has no name");
      return Section(name);  // what follows the ] is ignored
    }
    const size_t eq = l.find('=');
    if (eq == std::string::npos) {
      conf.notes.push_back(where + ": not a setting, Samba ignores it: " + l);
      return;
    }
    const std::string name = Trim(l.substr(0, eq));
    if (name.empty()) return Refuse(where, "a setting has no name: " + l);
    Set(name, Trim(l.substr(eq + 1)), where, depth);
  }

  // Lines as Samba reads them: a line whose first character past the blanks is # or
  // ; is a comment, whole, even when it ends in a backslash; any other line ending in
  // a backslash goes on in the next, the blanks at the join made one space; carriage
  // returns are dropped; a # or ; after a value is part of the value.
  void Parse(const std::string& text, const std::string& fileName, int depth) {
    std::istringstream in(text);
    std::string physical, line;
    int number = 0, first = 0;
    bool going = false, blankAtJoin = false;
    while (std::getline(in, physical)) {
      ++number;
      physical.erase(std::remove(physical.begin(), physical.end(), '\r'), physical.end());
      std::string t = TrimLeft(physical);
      if (!going) {
        first = number;
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        line.clear();
      } else if ((blankAtJoin || t.size() != physical.size()) && !line.empty() && !t.empty()) {
        line += ' ';
      }
      t = TrimRight(t);
      going = !t.empty() && t.back() == '\\';
      if (going) {
        t.pop_back();
        blankAtJoin = TrimRight(t).size() != t.size();
        line += TrimRight(t);
        continue;
      }
      line += t;
      if (!line.empty()) Line(line, fileName + ":" + std::to_string(first), depth);
    }
    if (going && !line.empty()) Line(line, fileName + ":" + std::to_string(first), depth);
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
  std::string real = platform::RealPath(path);
  return real.empty() ? path : real;
}

// The host path of a BBS file as the utility opens it: drives mapped, names
// matched case-blind.
std::string HostPath(const std::string& dosPath) {
  std::string mapped, resolved;
  if (host::MapDosPath(Text(dosPath.c_str()), &mapped) != 0) return dosPath;
  if (platform::Exists(mapped)) return Real(mapped);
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
  p.EndBlock();
  for (const SmbShare& share : p.conf.shares) {
    const std::string path = SharePath(share);
    if (!path.empty() && path[0] != '/') {
      p.conf.notes.push_back("share [" + share.name + "]: path = " + path +
                             " is relative: it is read from /, smbd's working directory "
                             "when the system starts it");
    }
    std::string unknown;
    if (SharePath(share, &unknown).empty() && !unknown.empty()) {
      p.conf.notes.push_back("share [" + share.name + "]: path = " + share.Setting("path") +
                             " is not followed (" + unknown + " depends on the client)");
    }
  }
  return std::move(p.conf);
}

std::string SharePath(const SmbShare& share, std::string* unknown) {
  const std::string raw = share.Setting("path");
  // Quotes come off both ends, unless one is left inside: then the value stays whole.
  const size_t a = raw.find_first_not_of('"'), b = raw.find_last_not_of('"');
  std::string path = a == std::string::npos ? "" : raw.substr(a, b - a + 1);
  if (path.find('"') != std::string::npos) path = raw;
  // What only a client's connection tells (who, from where, when, how).
  static const std::string kClients = "UGhmLMRdaIJijTtDw$ugHN";
  // In [homes] the share's name is the name of the user who connects.
  const bool homes = Lower(share.name) == "homes";
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    const char next = i + 1 < path.size() ? path[i + 1] : '\0';
    if (path[i] != '%' || next == '\0') {
      out += path[i];
    } else if (next == 'S' && !homes) {
      out += share.name;
      ++i;
    } else if (next == 'P') {
      ++i;
    } else if (next == 'S' || kClients.find(next) != std::string::npos) {
      if (unknown != nullptr) *unknown = std::string("%") + next;
      return "";
    } else {
      out += path[i];  // no substitution: Samba leaves it as written
    }
  }
  return out;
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
  if (Boolean(share.Setting("strict locking")) == 0) {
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
  std::string path = SharePath(share);
  if (path.empty()) return false;
  // A relative path is taken from smbd's working directory, which is the root
  // when the system starts it: never from where check runs.
  if (path[0] != '/') path = "/" + path;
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
  std::vector<Finding> warnings;
  for (const SmbShare& share : conf.shares) {
    if (On(share, "printable", false) || !On(share, "available", true)) continue;
    std::vector<std::string> names;
    for (const std::string& f : hostFiles) {
      if (ShareHolds(share, f)) names.push_back(BaseName(f));
    }
    if (names.empty()) continue;
    ++holding;
    for (const SmbRisk& risk : RisksOf(share, names)) {
      warnings.push_back({Severity::kWarning, risk.kind, confPath, 0,
                          "share [" + share.name + "] (" + SharePath(share) +
                              ") holds the BBS files: " + risk.message});
    }
  }
  if (!named && holding == 0) return;
  for (const std::string& line : conf.refused)
    findings.Add(Severity::kWarning, "smb-conf-invalid", confPath, 0, line);
  for (const Finding& w : warnings) findings.Add(w.severity, w.kind, w.file, w.record, w.message);
  for (const std::string& note : conf.notes)
    findings.Add(Severity::kNote, "smb-conf", confPath, 0, note);
  checked->push_back(confPath + ": Samba configuration, " + std::to_string(conf.shares.size()) +
                     " share(s), " + std::to_string(holding) + " holding BBS files");
}

}  // namespace qb::tool
