#include "tools/tool_check.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "bbsfiles/member_list.h"
#include "bbsfiles/subboards.h"
#include "bbsfiles/user_file.h"
#include "store/free_list.h"
#include "tools/tool_backup.h"
#include "tools/tool_bbs.h"

namespace qb::tool {

namespace {

std::string Num(int64_t v) {
  return std::to_string(v);
}

}  // namespace

std::string Summary(const RecordFileView& file, const FileCheck& c) {
  std::string s = file.name() + ": " + KindName(file.kind()) + ", " + Num(file.records()) +
                  " records of " + Num(file.recordSize()) + " bytes";
  if (IsKeyed(file.kind())) {
    s += ", " + Num(c.tree.nodes) + " in the tree (height " + Num(c.tree.height) + ")";
  }
  s += ", " + Num(c.freeList.length) + " on the free list";
  return s;
}

FileCheck CheckRecordFile(RecordFileView& file, Findings& findings, const MemberContext& members,
                          const NodeVisitor& also) {
  FileCheck c;
  c.inTree = Bitmap(file.records() + 1);
  c.onFree = Bitmap(file.records() + 1);
  const std::string& name = file.name();
  const bool isMbr = file.kind() == FileKind::kMbr;
  if (IsKeyed(file.kind())) {
    c.tree = WalkTree(file, c.inTree, findings, [&](int32_t n, const uint8_t* r, int depth) {
      if (isMbr) {
        std::string member = KeyOf(file, r);
        if (members.users != nullptr && SearchByName(*members.users, member) == 0) {
          c.orphans.push_back(n);
          findings.Add(Severity::kWarning, "orphan", name, n,
                       "member " + Printable(member) + " (record " + Num(n) +
                           ") has no account in USER.SL2");
        }
        int32_t lastRead = I32At(r, kMemberLastReadOffset);
        if (members.haveRange &&
            (lastRead < members.firstMessage - 1 || lastRead > members.lastMessage)) {
          findings.Add(Severity::kWarning, "last-read", name, n,
                       "member " + Printable(member) + " (record " + Num(n) + ") has lastRead " +
                           Num(lastRead) + ", outside the subboard's messages " +
                           Num(members.firstMessage) + " to " + Num(members.lastMessage));
        }
      }
      if (also) also(n, r, depth);
    });
    if (c.tree.nodes >= 8 && c.tree.height * 2 > c.tree.nodes) {
      findings.Add(Severity::kNote, "degenerate", name, 0,
                   "the tree is nearly a chain: height " + Num(c.tree.height) + " for " +
                       Num(c.tree.nodes) + " nodes, so a search reads up to " + Num(c.tree.height) +
                       " records");
    }
  }
  c.freeList =
      WalkFreeList(file, c.onFree, IsKeyed(file.kind()) ? &c.inTree : nullptr, findings, nullptr);
  if (!IsKeyed(file.kind())) return c;
  std::vector<uint8_t> record(file.recordSize());
  for (int32_t n = 1; n <= file.records(); ++n) {
    if (c.inTree.Get(n) || c.onFree.Get(n) || !file.ReadRecord(n, record.data())) continue;
    if (record[0] == kFreeStatus) {
      ++c.lostFree;
      findings.Add(Severity::kWarning, "leak", name, n,
                   "record " + Num(n) + " is marked free but not on the free list");
    } else {
      ++c.leaks;
      findings.Add(Severity::kWarning, "leak", name, n,
                   "record " + Num(n) + " (" + Printable(KeyOf(file, record.data())) +
                       ") is neither linked in the tree nor on the free list");
    }
  }
  return c;
}

namespace {

// ---- Checking a whole BBS or one file

struct Checker {
  Dos& dos;
  const CheckOptions& options;
  Findings findings;
  std::vector<std::string> checked;

  // Opens and checks one record file; false when it could not be opened.
  bool CheckFile(RecordFileView& file, const std::string& path, bool lock,
                 const MemberContext& members, const NodeVisitor& also = nullptr,
                 FileCheck* result = nullptr) {
    NoteInterruptedRepair(path, file.name(), findings);
    if (!file.Open(path, lock, lock, options.waitSeconds, findings)) return false;
    FileCheck c = CheckRecordFile(file, findings, members, also);
    checked.push_back(Summary(file, c));
    if (result != nullptr) *result = std::move(c);
    return true;
  }

  // The subboard header's message numbers (false when the .HDR cannot be used).
  bool CheckHdr(const std::string& path, bool lock, MemberContext* members) {
    RecordFileView hdr(dos, FileKind::kHdr, Shown(path));
    if (!CheckFile(hdr, path, lock, MemberContext())) return false;
    if (!ReadMessageNumbers(hdr, &members->firstMessage, &members->lastMessage)) return false;
    members->haveRange = true;
    if (members->firstMessage > members->lastMessage + 1) {
      findings.Add(Severity::kWarning, "message-range", hdr.name(), 0,
                   "firstMessage " + Num(members->firstMessage) + " lies beyond lastMessage " +
                       Num(members->lastMessage) + " + 1");
    }
    return true;
  }

  void CheckBbs(const std::string& home) {
    ConfigValues config;
    std::string configPath = BelowHome(home, "CONFIG.SL2");
    if (!ReadConfigFile(dos, configPath, Shown(configPath), &config, findings)) return;
    checked.push_back(Shown(configPath) + ": configuration, version " + Num(config.version) + ", " +
                      Num(config.nodeCount) + " node(s)");
    const bool lock = config.multinode();
    std::string userPath = BelowHome(home, config.dataDir + "USER.SL2");
    RecordFileView users(dos, FileKind::kUser, Shown(userPath));
    FileCheck userCheck;
    MemberContext members;
    if (CheckFile(users, userPath, lock, MemberContext(), nullptr, &userCheck)) {
      users.Unlock();
      if (userCheck.structureDamaged()) {
        findings.Add(Severity::kNote, "orphans-unchecked", users.name(), 0,
                     "members are not matched to accounts while USER.SL2 is damaged");
      } else {
        members.users = &users;
      }
    }
    std::vector<std::pair<std::string, std::string>> subboards;  // name, path
    std::string dirPath = BelowHome(home, config.dataDir + "SUBBOARD.SL2");
    RecordFileView directory(dos, FileKind::kSubboardDir, Shown(dirPath));
    CheckFile(directory, dirPath, lock, MemberContext(), [&](int32_t, const uint8_t* r, int) {
      subboards.push_back(
          {KeyOf(directory, r), TextAt(r, kDirectoryPathOffset, kDirectoryPathMax)});
    });
    directory.Close();
    std::string fileDirPath = BelowHome(home, config.dataDir + "FILEDIR.SL2");
    if (!RefuseIfNotRegular(fileDirPath, Shown(fileDirPath), findings) &&
        FileExists(dos, fileDirPath)) {
      RecordFileView fileDir(dos, FileKind::kFileDir, Shown(fileDirPath));
      CheckFile(fileDir, fileDirPath, lock, MemberContext());
    }
    for (const auto& [name, path] : subboards) CheckMessageBase(home, name, path, lock, members);
  }

  void CheckMessageBase(const std::string& home, const std::string& name, const std::string& path,
                        bool lock, MemberContext members) {
    std::string base = BelowHome(home, path + name);
    struct Part {
      const char* extension;
      FileKind kind;
      const char* consequence;
    };
    const Part parts[] = {
        {".HDR", FileKind::kHdr, "CATCHUP, JOIN and UNJOIN report the subboard as not found"},
        {".MSG", FileKind::kMsg, "CATCHUP and JOIN report the subboard as not found"},
        {".MBR", FileKind::kMbr, "CATCHUP, JOIN and UNJOIN report the subboard as not found"},
    };
    members.haveRange = false;
    for (const Part& part : parts) {
      std::string file = base + part.extension;
      if (RefuseIfNotRegular(file, Shown(file), findings)) continue;
      if (!FileExists(dos, file)) {
        findings.Add(Severity::kWarning, "missing", Shown(file), 0,
                     std::string("subboard ") + name + " has no " + part.extension +
                         " file: " + part.consequence);
        continue;
      }
      if (part.kind == FileKind::kHdr) {
        CheckHdr(file, lock, &members);
      } else {
        RecordFileView view(dos, part.kind, Shown(file));
        CheckFile(view, file, lock, part.kind == FileKind::kMbr ? members : MemberContext());
      }
    }
  }

  int CheckOne(const std::string& path) {
    FileKind kind = KindOfName(path);
    if (kind == FileKind::kUnknown) return 64;
    if (kind == FileKind::kConfig) {
      ConfigValues config;
      if (ReadConfigFile(dos, path, Shown(path), &config, findings)) {
        checked.push_back(Shown(path) + ": configuration, version " + Num(config.version));
      }
      return -1;
    }
    // Lock unless the BBS is known to run one node only.
    std::string home = FindHome(dos, path, options.home);
    ConfigValues config;
    Findings ignored;
    bool haveConfig =
        !home.empty() && ReadConfigFile(dos, BelowHome(home, "CONFIG.SL2"), "", &config, ignored);
    bool lock = !haveConfig || config.multinode();
    MemberContext members;
    RecordFileView users(dos, FileKind::kUser, "USER.SL2");
    if (kind == FileKind::kMbr) {
      std::string hdr = Sibling(path, ".HDR");
      if (FileExists(dos, hdr)) CheckHdr(hdr, lock, &members);
      Findings userFindings;
      if (haveConfig &&
          users.Open(BelowHome(home, config.dataDir + "USER.SL2"), false, false, 0, userFindings)) {
        FileCheck userCheck = CheckRecordFile(users, userFindings, MemberContext());
        if (!userCheck.structureDamaged()) members.users = &users;
      }
      if (members.users == nullptr) {
        findings.Add(Severity::kNote, "orphans-unchecked", Shown(path), 0,
                     "members are not matched to accounts: no sound USER.SL2 found (give --bbs "
                     "DIR)");
      }
    }
    RecordFileView file(dos, kind, Shown(path));
    CheckFile(file, path, lock, members);
    return -1;
  }
};

nlohmann::json FindingJson(const Finding& f) {
  nlohmann::json j = {{"severity", SeverityName(f.severity)},
                      {"kind", f.kind},
                      {"file", f.file},
                      {"message", f.message}};
  if (f.record != 0) j["record"] = f.record;
  return j;
}

}  // namespace

int ExitCodeOf(const Findings& findings) {
  return static_cast<int>(findings.Worst());
}

std::string FormatFindings(const Findings& findings, bool json, int exitCode,
                           const std::vector<std::string>& checked) {
  if (json) {
    nlohmann::json j;
    j["checked"] = checked;
    j["findings"] = nlohmann::json::array();
    for (const Finding& f : findings.all()) j["findings"].push_back(FindingJson(f));
    j["exitCode"] = exitCode;
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  std::string out;
  std::map<std::pair<std::string, std::string>, int> shown;
  for (const Finding& f : findings.all()) {
    int& n = shown[{f.file, f.kind}];
    if (++n <= Findings::kShownPerKind) {
      out += f.file + ": " + SeverityName(f.severity) + ": " + f.message + "\n";
    }
  }
  for (const auto& [key, n] : shown) {
    if (n > Findings::kShownPerKind) {
      out += key.first + ": ... and " + Num(n - Findings::kShownPerKind) + " more " + key.second +
             " findings\n";
    }
  }
  for (const std::string& line : checked) out += line + "\n";
  const char* verdict[] = {"clean", "warnings only", "damage found", "unreadable"};
  out += Num(static_cast<int64_t>(checked.size())) +
         " file(s) checked: " + verdict[std::clamp(exitCode, 0, 3)] + " (" +
         Num(findings.Count(Severity::kDamage)) + " damage, " +
         Num(findings.Count(Severity::kWarning) - findings.Count(Severity::kDamage)) +
         " warnings)\n";
  return out;
}

int RunCheck(Dos& dos, const std::string& path, const CheckOptions& options, std::string* out) {
  Checker checker{dos, options, {}, {}};
  std::error_code ec;
  // A directory by the name of a BBS file stands where that file should be.
  if (std::filesystem::is_directory(path, ec) && KindOfName(path) == FileKind::kUnknown) {
    checker.CheckBbs(path);
  } else if (checker.CheckOne(path) == 64) {
    *out = "quillbar-tool: " + path +
           ": not a BBS file (CONFIG.SL2, USER.SL2, SUBBOARD.SL2, FILEDIR.SL2, .HDR, .MSG or "
           ".MBR)\n";
    return 64;
  }
  int code = ExitCodeOf(checker.findings);
  *out = FormatFindings(checker.findings, options.json, code, checker.checked);
  return code;
}

}  // namespace qb::tool
