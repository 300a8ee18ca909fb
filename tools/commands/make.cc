#include "tools/commands/make.h"

#include <toml++/toml.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <iterator>
#include <map>
#include <set>

#include "dosenv/host/host_path.h"
#include "tools/examine/exit_codes.h"
#include "tools/examine/reader.h"
#include "tools/platform/host.h"

namespace qb::tool {

const char* const kDemoDescription =
#include "demo_description.inc"
    ;

namespace {

// A reason tied to the line of the description it is about.
struct DescriptionError {
  int line;
  std::string reason;
};

[[noreturn]] void Fail(const toml::node* at, const std::string& reason) {
  throw DescriptionError{at != nullptr ? static_cast<int>(at->source().begin.line) : 0, reason};
}

void OnlyKeys(const toml::table& t, std::initializer_list<const char*> allowed,
              const std::string& where) {
  for (const auto& [key, value] : t) {
    bool known = false;
    for (const char* a : allowed) known = known || key.str() == a;
    if (!known) {
      std::string list;
      for (const char* a : allowed) list += std::string(list.empty() ? "" : ", ") + a;
      Fail(&value,
           "unknown key \"" + std::string(key.str()) + "\" in " + where + " (known: " + list + ")");
    }
  }
}

const toml::table& TableAt(const toml::node& n, const std::string& what) {
  if (!n.is_table()) Fail(&n, what + " must be a table");
  return *n.as_table();
}

std::string Text(const toml::table& t, const char* key, size_t max, const std::string& fallback,
                 bool required = false) {
  const toml::node* n = t.get(key);
  if (n == nullptr) {
    if (required) Fail(&t, std::string("\"") + key + "\" is missing");
    return fallback;
  }
  if (!n->is_string()) Fail(n, std::string("\"") + key + "\" must be a text");
  std::string s = n->as_string()->get();
  if (s.size() > max) {
    Fail(n, std::string("\"") + key + "\" \"" + s + "\" is longer than " + std::to_string(max) +
                " characters");
  }
  return s;
}

int64_t Integer(const toml::table& t, const char* key, int64_t min, int64_t max, int64_t fallback,
                bool required = false) {
  const toml::node* n = t.get(key);
  if (n == nullptr) {
    if (required) Fail(&t, std::string("\"") + key + "\" is missing");
    return fallback;
  }
  if (!n->is_integer()) Fail(n, std::string("\"") + key + "\" must be a whole number");
  int64_t v = n->as_integer()->get();
  if (v < min || v > max) {
    Fail(n, std::string("\"") + key + "\" " + std::to_string(v) + " is not between " +
                std::to_string(min) + " and " + std::to_string(max));
  }
  return v;
}

builder::Attributes Attributes(const toml::node& n) {
  builder::Attributes a{};
  if (!n.is_string()) Fail(&n, "\"attributes\" must be a text of 32 hexadecimal digits");
  const std::string& s = n.as_string()->get();
  auto digit = [&](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    Fail(&n, "\"attributes\" holds \"" + std::string(1, c) + "\", not a hexadecimal digit");
  };
  if (s.size() != 32) Fail(&n, "\"attributes\" must be 32 hexadecimal digits (16 bytes)");
  for (size_t i = 0; i < 16; ++i) {
    a[i] = static_cast<uint8_t>(digit(s[2 * i]) * 16 + digit(s[2 * i + 1]));
  }
  return a;
}

std::array<int, 3> Today() {
  std::time_t now = std::time(nullptr);
  std::tm local = platform::LocalTime(now);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

// A member's join date: a TOML date (1994-03-15) or a text of that form.
void JoinDate(const toml::table& t, builder::Member* m) {
  std::array<int, 3> ymd = Today();
  if (const toml::node* n = t.get("joined")) {
    if (n->is_date()) {
      toml::date d = n->as_date()->get();
      ymd = {d.year, d.month, d.day};
    } else if (n->is_string()) {
      int y = 0, mo = 0, da = 0;
      char tail = 0;
      if (std::sscanf(n->as_string()->get().c_str(), "%d-%d-%d%c", &y, &mo, &da, &tail) != 3 ||
          mo < 1 || mo > 12 || da < 1 || da > 31) {
        Fail(n, "\"joined\" must be a date such as 1994-03-15");
      }
      ymd = {y, mo, da};
    } else {
      Fail(n, "\"joined\" must be a date such as 1994-03-15");
    }
  }
  for (uint8_t* date : {m->date1, m->date2}) {
    date[0] = static_cast<uint8_t>(ymd[0] % 100);
    date[1] = static_cast<uint8_t>(ymd[1]);
    date[2] = static_cast<uint8_t>(ymd[2]);
  }
}

const toml::array* ArrayOfTables(const toml::table& t, const char* key) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return nullptr;
  if (!n->is_array_of_tables() && !(n->is_array() && n->as_array()->empty())) {
    Fail(n, std::string("\"") + key + "\" must be a list of tables ([[" + key + "]])");
  }
  return n->as_array();
}

bool IsBelowHome(const std::string& dosPath) {
  return !dosPath.empty() && dosPath[0] != '\\' && dosPath[0] != '/' &&
         !(dosPath.size() >= 2 && dosPath[1] == ':');
}

// Why a name is none that DOS can hold, empty when it is one: a name of 1 to 8
// characters and, where one is allowed, a dot and an extension of up to 3, of
// characters DOS takes in a name, and no device's name (DOS would open the
// device).
std::string NotADosName(const std::string& part, bool extension) {
  const size_t dot = part.find('.');
  const std::string base = part.substr(0, dot);
  if (base.empty()) return "is no DOS name (no name before the dot)";
  if (dot != std::string::npos && !extension) return "is no DOS name (it holds a dot)";
  if (dot != std::string::npos && part.find('.', dot + 1) != std::string::npos) {
    return "is no DOS name (two dots)";
  }
  if (dot + 1 == part.size()) return "is no DOS name (nothing after the dot)";
  if (host::DosName(part) != part) {
    return std::string("is no DOS name: DOS would cut it to ") + host::DosName(part) +
           " (a name of at most 8 characters" + (extension ? ", a dot and 3" : "") + ")";
  }
  for (char c : part) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 127 || std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr) {
      return std::string("is no DOS name (DOS takes no \"") + c + "\" in a name)";
    }
  }
  std::string upper = base;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CLOCK$", "COM1", "COM2", "COM3", "COM4",
                             "LPT1", "LPT2", "LPT3"}) {
    if (upper == device) return "is no DOS name (it is the name of a DOS device)";
  }
  return std::string();
}

// The names of a DOS directory path, after its drive, without empty ones and ".".
std::vector<std::string> PathParts(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = path.size() >= 2 && path[1] == ':' ? 2 : 0;
  while (start < path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    start = end + 1;
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
  }
  return parts;
}

// A DOS directory of the description: every name in it one that DOS can hold,
// and none of its ".." above where the path starts (the BBS directory for a
// relative path, a drive's root), so that make writes below DIR or where the
// description names a drive or an absolute path, never elsewhere.
void CheckDosPath(const toml::node* at, const char* key, const std::string& path) {
  int depth = 0;
  for (const std::string& part : PathParts(path)) {
    if (part == "..") {
      if (--depth < 0) {
        Fail(at, std::string(key) + " '" + path + "' leads out of " +
                     (IsBelowHome(path) ? "the BBS directory" : "its drive's root") +
                     ": make writes only below it");
      }
      continue;
    }
    ++depth;
    if (std::string why = NotADosName(part, true); !why.empty()) {
      Fail(at, std::string(key) + " '" + path + "': " + part + " " + why);
    }
  }
}

// [bbs]: the configuration's own settings.  Answers the table.
const toml::table& ParseSettings(const toml::table& root, Description* description) {
  builder::Bbs* bbs = &description->bbs;
  const toml::node* bbsNode = root.get("bbs");
  if (bbsNode == nullptr) Fail(nullptr, "the [bbs] table is missing");
  const toml::table& b = TableAt(*bbsNode, "[bbs]");
  OnlyKeys(b,
           {"node_number", "node_count", "version", "data_dir", "chat_dir", "current_user",
            "current_subboard", "timing_method", "user_record_size", "subboard_record_size",
            "member_record_size"},
           "[bbs]");
  bbs->nodeNumber = static_cast<int16_t>(Integer(b, "node_number", 1, 32767, 1));
  bbs->nodeCount = static_cast<int16_t>(Integer(b, "node_count", -32768, 32767, 1));
  bbs->version = static_cast<int16_t>(Integer(b, "version", -32768, 32767, 200));
  bbs->dataDir = Text(b, "data_dir", kConfigDataDirMax, "");
  if (const toml::node* n = b.get("data_dir")) {
    CheckDosPath(n, "data_dir", bbs->dataDir);
    description->dataDirLine = static_cast<int>(n->source().begin.line);
  }
  bbs->chatDir = Text(b, "chat_dir", kConfigChatDirMax, "");
  bbs->currentSubboard = Text(b, "current_subboard", kConfigCurrentSubboardMax, "");
  bbs->timingMethod = static_cast<uint8_t>(Integer(b, "timing_method", 0, 255, 2));
  bbs->userRecordSize = static_cast<uint16_t>(
      Integer(b, "user_record_size", builder::kMinUserRecordSize, kMaxRecordSize, 256));
  bbs->subboardRecordSize = static_cast<uint16_t>(
      Integer(b, "subboard_record_size", builder::kMinSubboardRecordSize, kMaxRecordSize, 160));
  bbs->memberRecordSize = static_cast<uint16_t>(
      Integer(b, "member_record_size", builder::kMinMemberRecordSize, kMaxRecordSize, 128));
  return b;
}

// [[level]]: the access levels, and the attributes each gives, by level.
std::map<int, builder::Attributes> ParseLevels(const toml::table& root, builder::Bbs* bbs) {
  std::map<int, builder::Attributes> levelAttributes;
  const toml::array* levels = ArrayOfTables(root, "level");
  if (levels == nullptr) return levelAttributes;
  for (const toml::node& n : *levels) {
    const toml::table& l = *n.as_table();
    OnlyKeys(l, {"level", "name", "attributes"}, "[[level]]");
    builder::Level level;
    level.level = static_cast<int>(Integer(l, "level", 1, kLevelCount, 0, true));
    if (levelAttributes.count(level.level) != 0) {
      Fail(l.get("level"), "level " + std::to_string(level.level) + " is described twice");
    }
    level.name = Text(l, "name", kLevelNameMax, "");
    if (const toml::node* a = l.get("attributes")) level.attributes = Attributes(*a);
    levelAttributes[level.level] = level.attributes;
    bbs->levels.push_back(level);
  }
  return levelAttributes;
}

// [[user]]: the accounts, each with a level's attributes or its own.
void ParseUsers(const toml::table& root, std::map<int, builder::Attributes>& levelAttributes,
                builder::Bbs* bbs) {
  const toml::array* users = ArrayOfTables(root, "user");
  if (users == nullptr) return;
  std::set<std::string> userNames;
  for (const toml::node& n : *users) {
    const toml::table& u = *n.as_table();
    OnlyKeys(u, {"name", "level", "attributes"}, "[[user]]");
    builder::User user;
    user.name = Text(u, "name", kUserNameMax, "", true);
    if (!userNames.insert(user.name).second) {
      Fail(u.get("name"), "two users are named \"" + user.name + "\"");
    }
    if (u.get("level") != nullptr && u.get("attributes") != nullptr) {
      Fail(u.get("attributes"), "give a user either \"level\" or \"attributes\", not both");
    }
    if (u.get("level") != nullptr) {
      int level = static_cast<int>(Integer(u, "level", 1, kLevelCount, 0));
      if (levelAttributes.count(level) == 0) {
        Fail(u.get("level"), "level " + std::to_string(level) + " is not described");
      }
      user.attributes = levelAttributes[level];
    } else if (const toml::node* a = u.get("attributes")) {
      user.attributes = Attributes(*a);
    }
    bbs->users.push_back(user);
  }
}

// The current user: a record number, or the name of a user (whose record number
// is its place in the list).
void ParseCurrentUser(const toml::table& b, builder::Bbs* bbs) {
  const toml::node* cu = b.get("current_user");
  if (cu == nullptr) return;
  if (cu->is_integer()) {
    bbs->currentUser = static_cast<int32_t>(Integer(b, "current_user", 0, INT32_MAX, 0));
  } else if (cu->is_string()) {
    const std::string& name = cu->as_string()->get();
    bbs->currentUser = 0;
    for (size_t i = 0; i < bbs->users.size(); ++i) {
      if (bbs->users[i].name == name) bbs->currentUser = static_cast<int32_t>(i + 1);
    }
    if (bbs->currentUser == 0) Fail(cu, "current_user \"" + name + "\" is not a user");
  } else {
    Fail(cu, "\"current_user\" must be a user's name or a record number");
  }
}

// A subboard's "files": which of its .HDR, .MSG and .MBR are made.
void ParseFiles(const toml::node* files, builder::Subboard* sb) {
  if (files == nullptr) return;
  if (!files->is_array()) Fail(files, "\"files\" must be a list such as [\"HDR\", \"MBR\"]");
  sb->withHdr = sb->withMsg = sb->withMbr = false;
  for (const toml::node& f : *files->as_array()) {
    std::string ext = f.is_string() ? f.as_string()->get() : "";
    bool* flag = ext == "HDR"   ? &sb->withHdr
                 : ext == "MSG" ? &sb->withMsg
                 : ext == "MBR" ? &sb->withMbr
                                : nullptr;
    if (flag == nullptr) Fail(&f, "a file is \"HDR\", \"MSG\" or \"MBR\"");
    *flag = true;
  }
}

// A subboard's [[subboard.member]]s.
void ParseMembers(const toml::table& s, builder::Subboard* sb) {
  const toml::array* members = ArrayOfTables(s, "member");
  if (members == nullptr) return;
  std::set<std::string> memberNames;
  for (const toml::node& mn : *members) {
    const toml::table& m = *mn.as_table();
    OnlyKeys(m, {"name", "last_read", "joined"}, "a member");
    builder::Member member;
    member.name = Text(m, "name", kMemberNameMax, "", true);
    if (!memberNames.insert(member.name).second) {
      Fail(m.get("name"), "\"" + member.name + "\" is a member of " + sb->name + " twice");
    }
    // As JOIN leaves it: every message unread.
    int64_t unread = sb->firstMessage > 0 ? sb->firstMessage - 1 : 0;
    member.lastRead = static_cast<int32_t>(Integer(m, "last_read", INT32_MIN, INT32_MAX, unread));
    JoinDate(m, &member);
    sb->members.push_back(member);
  }
}

// [[subboard]]: the subboards, their files and members.
void ParseSubboards(const toml::table& root, Description* description) {
  const toml::array* subboards = ArrayOfTables(root, "subboard");
  if (subboards == nullptr) return;
  std::set<std::string> subboardNames;
  for (const toml::node& n : *subboards) {
    const toml::table& s = *n.as_table();
    OnlyKeys(s, {"name", "path", "first_message", "last_message", "files", "member"},
             "[[subboard]]");
    builder::Subboard sb;
    sb.name = Text(s, "name", kDirectoryNameMax, "", true);
    if (sb.name.empty()) Fail(s.get("name"), "a subboard needs a name");
    if (std::string why = NotADosName(sb.name, /*extension=*/false); !why.empty()) {
      Fail(s.get("name"), "subboard \"" + sb.name + "\" " + why);
    }
    if (!subboardNames.insert(sb.name).second) {
      Fail(s.get("name"), "two subboards are named \"" + sb.name + "\"");
    }
    sb.path = Text(s, "path", kDirectoryPathMax, "");
    const toml::node* pathNode = s.get("path");
    if (pathNode != nullptr) CheckDosPath(pathNode, "path", sb.path);
    description->pathLines.push_back(
        static_cast<int>((pathNode != nullptr ? pathNode : &s)->source().begin.line));
    sb.firstMessage = static_cast<int32_t>(Integer(s, "first_message", 0, INT32_MAX, 0));
    sb.lastMessage = static_cast<int32_t>(Integer(s, "last_message", 0, INT32_MAX, 0));
    if (sb.firstMessage > sb.lastMessage + 1) {
      Fail(s.get("first_message"), "first_message lies beyond last_message + 1");
    }
    ParseFiles(s.get("files"), &sb);
    ParseMembers(s, &sb);
    description->bbs.subboards.push_back(sb);
  }
}

void ParseBbs(const toml::table& root, Description* description) {
  OnlyKeys(root, {"bbs", "level", "user", "subboard"}, "the description");
  const toml::table& settings = ParseSettings(root, description);
  std::map<int, builder::Attributes> levelAttributes = ParseLevels(root, &description->bbs);
  ParseUsers(root, levelAttributes, &description->bbs);
  ParseCurrentUser(settings, &description->bbs);
  ParseSubboards(root, description);
}

}  // namespace

bool ParseDescription(const std::string& text, const std::string& source, Description* description,
                      std::string* error) {
  *description = Description();
  description->source = source;
  try {
    toml::table root = toml::parse(text, source);
    ParseBbs(root, description);
    return true;
  } catch (const toml::parse_error& e) {
    *error =
        source + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
  } catch (const DescriptionError& e) {
    *error = e.line > 0 ? source + ":" + std::to_string(e.line) + ": " + e.reason
                        : source + ": " + e.reason;
  }
  return false;
}

namespace {

namespace host_files = platform;
using platform::FileInfo;
using platform::HostFile;

// The stop that asked the make to stop, 0 while none has.
int Stopped() {
  return platform::StopHold::Last();
}

std::string Errno(int e) {
  return std::strerror(e);
}

// What this make created, each recorded the moment it was created, so that a make
// that fails or is stopped removes exactly that: a file only while it is still the
// file made (another's file of that name stays), a directory only when it is empty
// (whatever another process put into it stays, and so does the directory).
class Made {
 public:
  void File(const std::string& path, const FileInfo& st) {
    files_.push_back({path, st.device, st.identity});
  }
  void Directory(const std::string& path) { directories_.push_back(path); }

  void Undo() {
    for (auto f = files_.rbegin(); f != files_.rend(); ++f) {
      FileInfo st;
      if (host_files::Stat(f->path, &st, false) && st.device == f->device &&
          st.identity == f->identity) {
        host_files::RemoveFile(f->path);
      }
    }
    for (auto d = directories_.rbegin(); d != directories_.rend(); ++d) {
      host_files::RemoveEmptyDirectory(*d);
    }
    files_.clear();
    directories_.clear();
  }

 private:
  struct MadeFile {
    std::string path;
    uint64_t device;
    uint64_t identity;
  };
  std::vector<MadeFile> files_;
  std::vector<std::string> directories_;
};

// Where a DOS path of the new BBS lies on the host.  One without a drive or a
// leading backslash is below the BBS's directory, as the BBS running there sees
// it, whatever the length of that directory's own host path; any other is mapped
// as the utility maps it.
int HostPathIn(const std::string& dir, const std::string& dosPath, std::string* host) {
  if (dosPath.size() > static_cast<size_t>(qb::Text::kMax)) return EINVAL;
  if (int err = host::MapDosPath(
          qb::Text(reinterpret_cast<const uint8_t*>(dosPath.data()), dosPath.size()), host)) {
    return err;
  }
  if (IsBelowHome(dosPath)) *host = dir + "/" + *host;
  return 0;
}

std::string Folded(std::string s) {
  for (char& c : s) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  return s;
}

// The host directories of the new BBS as DOS finds them (each name matched
// case-blind), and the names each holds, read once a directory: a make of
// thousands of files reads each directory once, not once a file.
class Directories {
 public:
  // The directory as it stands (resolved), or an errno.
  int Resolve(const std::string& dir, std::string* resolved) {
    auto [at, fresh] = resolved_.try_emplace(dir);
    if (fresh) {
      FileInfo st;
      if (host_files::Stat(dir, &st)) {
        at->second.error = st.directory ? 0 : ENOTDIR;
        at->second.path = dir;
      } else {
        at->second.error =
            host::ResolveCaseBlind(dir + "/", host::LastComponent::kMustExist, &at->second.path);
        if (at->second.error == 0 && !at->second.path.empty() && at->second.path.back() == '/' &&
            at->second.path.size() > 1) {
          at->second.path.pop_back();
        }
      }
    }
    *resolved = at->second.path;
    return at->second.error;
  }

  // The entry of the directory whose name is the given one in any case, if any.
  bool Holds(const std::string& resolvedDir, const std::string& name, std::string* entry) {
    auto [at, fresh] = entries_.try_emplace(resolvedDir);
    if (fresh) {
      std::vector<std::string> names;
      host_files::ListDirectory(resolvedDir, &names);
      for (const std::string& listed : names) at->second.emplace(Folded(listed), listed);
    }
    auto found = at->second.find(Folded(name));
    if (found == at->second.end()) return false;
    *entry = found->second;
    return true;
  }

  // Forgets what was read, once directories have been made.
  void Forget() { resolved_.clear(); }

 private:
  struct Resolved {
    int error = 0;
    std::string path;
  };
  std::map<std::string, Resolved> resolved_;
  std::map<std::string, std::map<std::string, std::string>> entries_;  // folded -> own
};

struct Planned {
  std::string dosPath;
  std::string hostDir;  // as mapped, before the case-blind lookup
  std::string name;
  int line;  // of the description, 0 for none
};

std::string Split(const std::string& host, std::string* name) {
  const size_t slash = host.rfind('/');
  *name = slash == std::string::npos ? host : host.substr(slash + 1);
  return slash == std::string::npos ? std::string(".") : host.substr(0, slash);
}

// Makes the directory below base, name by name, each found case-blind where one
// is there, each made recorded.  Answers 0, or the errno with the host path of
// the directory that could not be made in *path.
int MakeDirectories(const std::string& base, const std::string& dosDir, Made* made,
                    std::string* path) {
  *path = base;
  for (const std::string& part : PathParts(dosDir)) {
    std::string next = *path + "/" + part;
    std::string found;
    if (part == ".." ||
        host::ResolveCaseBlind(next + "/", host::LastComponent::kMustExist, &found) == 0) {
      *path = part == ".." ? next : found.substr(0, found.size() - 1);
      continue;
    }
    if (host_files::MakeDirectory(next)) {
      made->Directory(next);
    } else {
      FileInfo st;
      const int e = errno;
      // Made by another process in the meantime: it is used, not recorded.
      if (e != EEXIST || !host_files::Stat(next, &st) || !st.directory) {
        *path = next;
        return e;
      }
    }
    *path = next;
  }
  return 0;
}

// The make itself, with its own stop: false with the reason, after undoing
// whatever it made.
class Maker {
 public:
  Maker(const Description& d, const std::string& dir) : d_(d), dir_(dir) {
    while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  }

  // The make, undone when it fails or a stop signal comes.
  bool Run(std::string* error) {
    if (Make(error) && Stopped() == 0) return true;
    Undo(error);
    return false;
  }

  // Removes what was made; after a stop signal the reason says so.
  void Undo(std::string* error) {
    made_.Undo();
    if (Stopped() == 0) return;
    *error = std::string("stopped by ") + platform::StopName(Stopped()) + "; nothing was made";
  }

 private:
  std::string At(int line) const {
    return line > 0 ? d_.source + ":" + std::to_string(line) + ": " : std::string();
  }

  bool Make(std::string* error) {
    const builder::Bbs& bbs = d_.bbs;
    // A directory on a drive that nothing maps: say which variable maps it.
    std::vector<std::pair<std::string, int>> dirs = {{bbs.dataDir, d_.dataDirLine}};
    for (size_t i = 0; i < bbs.subboards.size(); ++i) {
      dirs.push_back({bbs.subboards[i].path, i < d_.pathLines.size() ? d_.pathLines[i] : 0});
    }
    for (const auto& [path, line] : dirs) {
      std::string drive = UnmappedDrive(path);
      if (!drive.empty()) {
        *error = At(line) + path + ": " + drive + "; nothing was made";
        return false;
      }
    }
    std::vector<builder::BuiltFile> files;
    std::string reason;
    if (!builder::BuildBbs("", bbs, &files, &reason)) {
      *error = dir_ + ": " + reason + "; nothing was made";
      return false;
    }
    if (Stopped() != 0) return false;

    // The line of each file, in the order of the files: CONFIG.SL2 has none,
    // USER.SL2 and SUBBOARD.SL2 that of data_dir, a subboard's files that of its path.
    std::vector<int> lines = {0, d_.dataDirLine, d_.dataDirLine};
    for (size_t i = 0; i < bbs.subboards.size(); ++i) {
      const builder::Subboard& s = bbs.subboards[i];
      for (bool with : {s.withHdr, s.withMsg, s.withMbr}) {
        if (with) lines.push_back(i < d_.pathLines.size() ? d_.pathLines[i] : 0);
      }
    }
    std::vector<Planned> plan;
    for (size_t i = 0; i < files.size(); ++i) {
      const int line = i < lines.size() ? lines[i] : 0;
      std::string host;
      if (HostPathIn(dir_, files[i].path, &host) != 0) {
        *error = At(line) + "cannot find " + files[i].path +
                 " on the host (is its drive mapped?); nothing was made";
        return false;
      }
      Planned p{files[i].path, "", "", line};
      p.hostDir = Split(host, &p.name);
      plan.push_back(p);
    }
    if (!CheckCollisions(plan, error)) return false;

    // DIR, then CONFIG.SL2 in it, created exclusively: of two makes of one BBS at
    // once only one gets that far, and the other has made no directory that the
    // first one needs.  Then the directories below DIR and the other files.
    if (!MakeHome(error)) return false;
    directories_.Forget();
    if (!WriteFile(plan[0], files[0].bytes, error) || Stopped() != 0) return false;
    for (const auto& [path, line] : dirs) {
      if (!IsBelowHome(path)) continue;
      std::string failed;
      if (int e = MakeDirectories(dir_, path, &made_, &failed); e != 0) {
        *error = At(line) + "cannot create the directory " + failed + ": " + Errno(e) +
                 "; nothing was made";
        return false;
      }
      if (Stopped() != 0) return false;
    }
    directories_.Forget();
    for (size_t i = 1; i < files.size(); ++i) {
      if (!WriteFile(plan[i], files[i].bytes, error) || Stopped() != 0) return false;
    }
    return true;
  }

  // Every file the BBS will have, checked before the first byte is written: none
  // may exist in any case of its name, and no two may be one DOS file; a
  // directory on a drive or at an absolute path must be there.
  bool CheckCollisions(const std::vector<Planned>& plan, std::string* error) {
    std::map<std::string, std::string> seen;  // the host path with a..z as A..Z
    for (const Planned& p : plan) {
      auto [at, fresh] = seen.emplace(Folded(p.hostDir + "/" + p.name), p.dosPath);
      if (!fresh) {
        *error = At(p.line) + "the description names one DOS file twice: " + at->second + " and " +
                 p.dosPath + "; nothing was made";
        return false;
      }
      std::string resolved, entry;
      int e = directories_.Resolve(p.hostDir, &resolved);
      if (e == 0 && directories_.Holds(resolved, p.name, &entry)) {
        *error = At(p.line) + resolved + "/" + entry +
                 " exists: make writes over no file; nothing was made";
        return false;
      }
      if (e != 0 && !IsBelowHome(p.dosPath)) {
        *error = At(p.line) + "cannot find the directory of " + p.dosPath + " (" + p.hostDir +
                 "): " + Errno(e) + "; nothing was made";
        return false;
      }
    }
    return true;
  }

  // DIR, made as mkdir -p makes it when it is not there, each directory made
  // recorded.
  bool MakeHome(std::string* error) {
    std::string path;
    for (size_t at = 0; at != std::string::npos;) {
      at = dir_.find('/', at + 1);
      path = dir_.substr(0, at);
      if (path.empty() || path.back() == '/') continue;
      if (host_files::MakeDirectory(path)) {
        made_.Directory(path);
      } else if (errno != EEXIST) {
        *error = "cannot create " + path + ": " + Errno(errno) + "; nothing was made";
        return false;
      }
    }
    FileInfo st;
    if (!host_files::Stat(dir_, &st) || !st.directory) {
      *error = dir_ + " is not a directory; nothing was made";
      return false;
    }
    return true;
  }

  bool WriteFile(const Planned& p, const std::vector<uint8_t>& bytes, std::string* error) {
    std::string dir;
    if (int e = directories_.Resolve(p.hostDir, &dir); e != 0) {
      *error = At(p.line) + "cannot create " + p.dosPath + ": " + Errno(e) + "; nothing was made";
      return false;
    }
    const std::string path = dir + "/" + p.name;
    HostFile fd = HostFile::CreateNew(path, platform::Audience::kDefault);
    if (!fd.open()) {
      *error =
          errno == EEXIST
              ? At(p.line) + path + " exists: make writes over no file; nothing was made"
              : At(p.line) + "cannot create " + path + ": " + Errno(errno) + "; nothing was made";
      return false;
    }
    FileInfo st;
    if (fd.Info(&st)) made_.File(path, st);
    int e = 0;
    // A stop that comes on the way ends the write; the make then undoes itself.
    if (!fd.Write(bytes.data(), bytes.size(), true) && errno != EINTR) e = errno;
    if (!fd.Close() && e == 0 && errno != EINTR) e = errno;
    if (e != 0) {
      *error = At(p.line) + "cannot write " + path + ": " + Errno(e) + "; nothing was made";
      return false;
    }
    return true;
  }

  const Description& d_;
  std::string dir_;
  Made made_;
  Directories directories_;
};

}  // namespace

bool MakeBbs(const Description& description, const std::string& dir, std::string* error,
             int* stoppedBy) {
  Maker maker(description, dir);
  bool made;
  {
    platform::StopHold stops(false);
    made = maker.Run(error);
  }
  // A stop that came after the last look, before its handling was given back.
  const int stop = platform::StopHold::Last();
  if (made && stop != 0) {
    maker.Undo(error);
    made = false;
  }
  if (stoppedBy != nullptr) *stoppedBy = stop;
  return made;
}

int RunMake(Description description, const std::string& dir, int nodes) {
  if (nodes > 0) description.bbs.nodeCount = static_cast<int16_t>(nodes);
  std::string error;
  int stoppedBy = 0;
  if (!MakeBbs(description, dir, &error, &stoppedBy)) {
    std::cerr << "quillbar-tool: " << error << "\n" << std::flush;
    if (stoppedBy != 0) {
      // Ended as the stop ends a process, so that the caller sees it.
      return platform::EndAsStopped(stoppedBy);
    }
    return exit_code::kNotMade;
  }
  std::cout << "made " << dir << ": " << description.bbs.users.size() << " users, "
            << description.bbs.subboards.size() << " subboards\n";
  return 0;
}

}  // namespace qb::tool
