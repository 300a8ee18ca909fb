#include "tools/tool_make.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include "dosenv/host_dos.h"
#include "dosenv/host_path.h"

namespace qb::tool {

const char* const kDemoDescription =
#include "demo_description.inc"
    ;

namespace {

namespace fs = std::filesystem;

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
  std::tm local{};
  localtime_r(&now, &local);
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

void ParseBbs(const toml::table& root, builder::Bbs* bbs) {
  OnlyKeys(root, {"bbs", "level", "user", "subboard"}, "the description");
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
  bbs->dataDir = Text(b, "data_dir", 45, "");
  bbs->chatDir = Text(b, "chat_dir", 85, "");
  bbs->currentSubboard = Text(b, "current_subboard", 195, "");
  bbs->timingMethod = static_cast<uint8_t>(Integer(b, "timing_method", 0, 255, 2));
  bbs->userRecordSize = static_cast<uint16_t>(
      Integer(b, "user_record_size", builder::kMinUserRecordSize, kMaxRecordSize, 256));
  bbs->subboardRecordSize = static_cast<uint16_t>(
      Integer(b, "subboard_record_size", builder::kMinSubboardRecordSize, kMaxRecordSize, 160));
  bbs->memberRecordSize = static_cast<uint16_t>(
      Integer(b, "member_record_size", builder::kMinMemberRecordSize, kMaxRecordSize, 128));

  std::map<int, builder::Attributes> levelAttributes;
  if (const toml::array* levels = ArrayOfTables(root, "level")) {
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
  }

  std::set<std::string> userNames;
  if (const toml::array* users = ArrayOfTables(root, "user")) {
    for (const toml::node& n : *users) {
      const toml::table& u = *n.as_table();
      OnlyKeys(u, {"name", "level", "attributes"}, "[[user]]");
      builder::User user;
      user.name = Text(u, "name", 25, "", true);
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
  if (const toml::node* cu = b.get("current_user")) {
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

  std::set<std::string> subboardNames;
  if (const toml::array* subboards = ArrayOfTables(root, "subboard")) {
    for (const toml::node& n : *subboards) {
      const toml::table& s = *n.as_table();
      OnlyKeys(s, {"name", "path", "first_message", "last_message", "files", "member"},
               "[[subboard]]");
      builder::Subboard sb;
      sb.name = Text(s, "name", 8, "", true);
      if (sb.name.empty()) Fail(s.get("name"), "a subboard needs a name");
      if (!subboardNames.insert(sb.name).second) {
        Fail(s.get("name"), "two subboards are named \"" + sb.name + "\"");
      }
      sb.path = Text(s, "path", 40, "");
      sb.firstMessage = static_cast<int32_t>(Integer(s, "first_message", 0, INT32_MAX, 0));
      sb.lastMessage = static_cast<int32_t>(Integer(s, "last_message", 0, INT32_MAX, 0));
      if (sb.firstMessage > sb.lastMessage + 1) {
        Fail(s.get("first_message"), "first_message lies beyond last_message + 1");
      }
      if (const toml::node* files = s.get("files")) {
        if (!files->is_array()) Fail(files, "\"files\" must be a list such as [\"HDR\", \"MBR\"]");
        sb.withHdr = sb.withMsg = sb.withMbr = false;
        for (const toml::node& f : *files->as_array()) {
          std::string ext = f.is_string() ? f.as_string()->get() : "";
          bool* flag = ext == "HDR"   ? &sb.withHdr
                       : ext == "MSG" ? &sb.withMsg
                       : ext == "MBR" ? &sb.withMbr
                                      : nullptr;
          if (flag == nullptr) Fail(&f, "a file is \"HDR\", \"MSG\" or \"MBR\"");
          *flag = true;
        }
      }
      std::set<std::string> memberNames;
      if (const toml::array* members = ArrayOfTables(s, "member")) {
        for (const toml::node& mn : *members) {
          const toml::table& m = *mn.as_table();
          OnlyKeys(m, {"name", "last_read", "joined"}, "a member");
          builder::Member member;
          member.name = Text(m, "name", 25, "", true);
          if (!memberNames.insert(member.name).second) {
            Fail(m.get("name"), "\"" + member.name + "\" is a member of " + sb.name + " twice");
          }
          // As JOIN leaves it: every message unread.
          int64_t unread = sb.firstMessage > 0 ? sb.firstMessage - 1 : 0;
          member.lastRead =
              static_cast<int32_t>(Integer(m, "last_read", INT32_MIN, INT32_MAX, unread));
          JoinDate(m, &member);
          sb.members.push_back(member);
        }
      }
      bbs->subboards.push_back(sb);
    }
  }
}

std::string HostDir(const std::string& dosDir) {
  std::string s = dosDir;
  for (char& c : s) c = c == '\\' ? '/' : c;
  return s;
}

bool IsBelowHome(const std::string& dosPath) {
  return !dosPath.empty() && dosPath[0] != '\\' && dosPath[0] != '/' &&
         !(dosPath.size() >= 2 && dosPath[1] == ':');
}

}  // namespace

bool ParseDescription(const std::string& text, const std::string& source, builder::Bbs* bbs,
                      std::string* error) {
  *bbs = builder::Bbs();
  try {
    toml::table root = toml::parse(text, source);
    ParseBbs(root, bbs);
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

constexpr IoStatus kFileExists = 80;  // DOS: the file exists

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

std::string ToString(const qb::Text& text) {
  return std::string(reinterpret_cast<const char*>(text.Bytes()),
                     static_cast<size_t>(text.Length()));
}

// Whether a file (or anything else) has the host path's name in any case: to DOS
// it is the same file.  *found is the name it has.
bool ExistsCaseBlind(const std::string& host, std::string* found) {
  struct stat st;
  if (lstat(host.c_str(), &st) == 0) {
    *found = host;
    return true;
  }
  return errno == ENOENT &&
         host::ResolveCaseBlind(host, host::LastComponent::kMustExist, found) == 0;
}

IoStatus Adopt(int fd, DosHandle* handle) {
  if (fd > 0xFFFF) {  // a DOS handle is 16 bits
    close(fd);
    return dos_error::kTooManyFiles;
  }
  *handle = static_cast<DosHandle>(fd);
  return 0;
}

// The host, where a create never writes over a file: each file is made new,
// exclusively, under a name that nothing has in any case, and remembered, so that
// a make that fails removes what it made and nothing else.  The builder names the
// files below the BBS's directory relative to it (HostPathIn), so that no DOS path
// text has to carry that directory.
class ExclusiveHost : public HostDos {
 public:
  explicit ExclusiveHost(std::string dir) : dir_(std::move(dir)) {}
  std::vector<std::string> made;

  IoStatus Create(const qb::Text& path, DosHandle* handle) override {
    std::string host, target;
    if (HostPathIn(dir_, ToString(path), &host) != 0) return dos_error::kPathNotFound;
    if (ExistsCaseBlind(host, &target)) return kFileExists;
    // The directories on the way as DOS finds them, the new name as given.
    if (host::ResolveCaseBlind(host, host::LastComponent::kMayBeNew, &target) != 0) {
      return dos_error::kPathNotFound;
    }
    int fd = open(target.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno == EEXIST ? kFileExists : dos_error::kAccessDenied;
    if (IoStatus status = Adopt(fd, handle); status != 0) {
      unlink(target.c_str());
      return status;
    }
    made.push_back(target);
    return 0;
  }

  // The builder opens each file again after it has made it.
  IoStatus Open(const qb::Text& path, uint8_t mode, DosHandle* handle) override {
    static constexpr int kAccess[] = {O_RDONLY, O_WRONLY, O_RDWR};
    if ((mode & 7) > 2) return 12;  // DOS: invalid access code
    std::string host, target;
    if (HostPathIn(dir_, ToString(path), &host) != 0) return dos_error::kPathNotFound;
    if (!ExistsCaseBlind(host, &target)) return dos_error::kFileNotFound;
    int fd = open(target.c_str(), kAccess[mode & 7] | O_CLOEXEC);
    return fd < 0 ? dos_error::kAccessDenied : Adopt(fd, handle);
  }

 private:
  std::string dir_;
};

// Every file the BBS will have, checked before the first byte is written: none may
// exist in any case of its name, and no two may be one DOS file.
std::string Collision(const builder::Bbs& bbs, const std::string& dir) {
  std::map<std::string, std::string> seen;  // the host path with a..z as A..Z
  for (const std::string& file : builder::FilesOf("", bbs)) {
    std::string host, found;
    if (HostPathIn(dir, file, &host) != 0) {
      return "cannot find " + file + " on the host (is its drive mapped?)";
    }
    std::string folded = host;
    for (char& c : folded) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
    auto [at, fresh] = seen.emplace(folded, file);
    if (!fresh) return "the description names one DOS file twice: " + at->second + " and " + file;
    if (ExistsCaseBlind(host, &found)) {
      return found + " exists: make writes over no file";
    }
  }
  return std::string();
}

}  // namespace

bool MakeBbs(const builder::Bbs& bbs, const std::string& dir, std::string* error) {
  std::error_code ec;
  bool existed = fs::exists(dir, ec);
  if (existed && (!fs::is_directory(dir, ec) || !fs::is_empty(dir, ec))) {
    *error = dir + " exists and is not an empty directory: nothing is written over";
    return false;
  }
  std::string collision = Collision(bbs, dir);
  if (!collision.empty()) {
    *error = collision + "; nothing was made";
    return false;
  }
  ExclusiveHost host(dir);
  auto undo = [&]() {
    for (const std::string& file : host.made) unlink(file.c_str());
    if (!existed) {
      fs::remove_all(dir, ec);
      return;
    }
    for (const auto& entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
  };
  std::vector<std::string> below = {bbs.dataDir};
  for (const builder::Subboard& s : bbs.subboards) below.push_back(s.path);
  if (!fs::create_directories(dir, ec) && ec) {
    *error = "cannot create " + dir + ": " + ec.message();
    return false;
  }
  for (const std::string& d : below) {
    if (!IsBelowHome(d)) continue;
    if (!fs::create_directories(fs::path(dir) / HostDir(d), ec) && ec) {
      *error = "cannot create " + (fs::path(dir) / HostDir(d)).string() + ": " + ec.message();
      undo();
      return false;
    }
  }
  std::string reason;
  if (!builder::WriteBbs(host, "", bbs, &reason)) {
    *error = dir + ": " + reason + "; nothing was made";
    undo();
    return false;
  }
  return true;
}

}  // namespace qb::tool
