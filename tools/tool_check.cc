/*
 * Checks a whole BBS directory or one of its files, and repairs keyed files by rebuilding their
 * tree and free list. RunCheck drives a Checker, which opens each file and passes it to
 * CheckRecordFile; findings, summaries and opened paths gather in the Checker and end in
 * FormatFindings. RunRepair runs the same check under a lock, turns the result into a Plan without
 * writing, and stops there unless --yes is given. With --yes the order is backup, records,
 * headers, then a second check of what was written. The worst finding sets the exit code of both,
 * apart from their own refusals and write failures.
 */
#include "tools/tool_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "bbsfiles/member_list.h"
#include "bbsfiles/subboards.h"
#include "bbsfiles/user_file.h"
#include "dosenv/bytes.h"
#include "dosenv/host_path.h"
#include "store/free_list.h"
#include "store/tree_index.h"
#include "tools/tool_bbs.h"
#include "tools/tool_smbconf.h"

namespace qb::tool {

namespace {

std::string Num(int64_t v) {
  return std::to_string(v);
}

// What the member checks need beside the .MBR file itself.
struct MemberContext {
  // CheckRecordFile skips the orphan test while this is null. The view is borrowed, so the caller
  // must keep it open for as long as member lists are being checked.
  RecordFileView* users = nullptr;  // the BBS's USER.SL2, when it is sound
  // While this is false the two numbers below mean nothing, and lastRead is not judged.
  bool haveRange = false;
  int32_t firstMessage = 0;
  int32_t lastMessage = 0;
};

// The result of one check, which MakePlan later reads. Both bitmaps are indexed by record number,
// which starts at 1, so they hold one slot more than there are records and slot 0 stays unused.
struct FileCheck {
  TreeShape tree;
  FreeListShape freeList;
  Bitmap inTree;
  Bitmap onFree;
  int32_t leaks = 0;             // taken, unlinked, not on the free list
  int32_t lostFree = 0;          // marked free but not on the free list
  std::vector<int32_t> orphans;  // member records, in tree order
  // Leaks and orphans do not count as structure damage: a USER.SL2 with a few leaked records still
  // serves for matching members to accounts.
  bool structureDamaged() const { return tree.damaged || freeList.damaged; }
};

std::string Summary(const RecordFileView& file, const FileCheck& c) {
  std::string s = file.name() + ": " + KindName(file.kind()) + ", " + Num(file.records()) +
                  " records of " + Num(file.recordSize()) + " bytes";
  // The tree figures are filled in for keyed files alone; for the others they would be a
  // misleading zero.
  if (IsKeyed(file.kind())) {
    s += ", " + Num(c.tree.nodes) + " in the tree (height " + Num(c.tree.height) + ")";
  }
  s += ", " + Num(c.freeList.length) + " on the free list";
  return s;
}

// The tree, the free list and the records that neither reaches; for a member list
// also orphans and lastRead numbers outside the subboard's messages.
FileCheck CheckRecordFile(RecordFileView& file, Findings& findings, const MemberContext& members,
                          const NodeVisitor& also = nullptr) {
  FileCheck c;
  c.inTree = Bitmap(file.records() + 1);
  c.onFree = Bitmap(file.records() + 1);
  const std::string& name = file.name();
  const bool isMbr = file.kind() == FileKind::kMbr;
  if (IsKeyed(file.kind())) {
    // The two bitmaps are the real output of the walks. The tree must be walked first, because the
    // free list walk below is given inTree and the leak search needs both.
    c.tree = WalkTree(file, c.inTree, findings, [&](int32_t n, const uint8_t* r, int depth) {
      if (isMbr) {
        std::string member = KeyOf(file, r);
        // A result of 0 is taken as no such account, which fits record numbers that start at 1.
        // Each member costs one search in USER.SL2, so that file must be open and its tree sound.
        if (members.users != nullptr && SearchByName(*members.users, member) == 0) {
          c.orphans.push_back(n);
          findings.Add(Severity::kWarning, "orphan", name, n,
                       "member " + Printable(member) + " (record " + Num(n) +
                           ") has no account in USER.SL2");
        }
        int32_t lastRead = I32At(r, kMemberLastReadOffset);
        // One below firstMessage is still accepted, as for a member who has read nothing that is
        // left. With messages 10 to 20, a lastRead of 9 to 20 passes, while 8 and 21 are reported.
        if (members.haveRange &&
            (lastRead < members.firstMessage - 1 || lastRead > members.lastMessage)) {
          findings.Add(Severity::kWarning, "last-read", name, n,
                       "member " + Printable(member) + " (record " + Num(n) + ") has lastRead " +
                           Num(lastRead) + ", outside the subboard's messages " +
                           Num(members.firstMessage) + " to " + Num(members.lastMessage));
        }
      }
      // The caller's own visitor sees every node this walk visits, which spares a second walk;
      // CheckBbs gathers its subboards this way.
      if (also) also(n, r, depth);
    });
    // Small trees are left out because even a balanced one would trip the test: 5 nodes need
    // height 3, and 6 is more than 5. At 8 nodes, height 4 passes (8 is not more than 8) and
    // height 5 is noted.
    if (c.tree.nodes >= 8 && c.tree.height * 2 > c.tree.nodes) {
      findings.Add(Severity::kNote, "degenerate", name, 0,
                   "the tree is nearly a chain: height " + Num(c.tree.height) + " for " +
                       Num(c.tree.nodes) + " nodes, so a search reads up to " + Num(c.tree.height) +
                       " records");
    }
  }
  c.freeList =
      WalkFreeList(file, c.onFree, IsKeyed(file.kind()) ? &c.inTree : nullptr, findings, nullptr);
  // Without a tree nothing tells which taken records are in proper use, so leaks cannot be looked
  // for in the other kinds.
  if (!IsKeyed(file.kind())) return c;
  std::vector<uint8_t> record(file.recordSize());
  for (int32_t n = 1; n <= file.records(); ++n) {
    // A record is a leak merely because neither walk reached it. When a link is broken, every
    // taken record cut off behind it is therefore reported here one by one.
    if (c.inTree.Get(n) || c.onFree.Get(n) || !file.ReadRecord(n, record.data())) continue;
    // The status byte decides between the two sorts: a free record has only lost its place on the
    // list, while a taken one may still hold data that a repair can link back in.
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

// ---- Checking a whole BBS or one file

struct Checker {
  // Dos and the options are held by reference and must outlive the Checker.
  Dos& dos;
  const CheckOptions& options;
  Findings findings;
  std::vector<std::string> checked;
  std::vector<std::string> opened;  // the files checked, for the shares that hold them

  // Opens and checks one record file; false when it could not be opened.
  bool CheckFile(RecordFileView& file, const std::string& path, bool lock,
                 const MemberContext& members, const NodeVisitor& also = nullptr,
                 FileCheck* result = nullptr) {
    // Open puts its own reasons for a failure into the findings, so callers may ignore a false
    // answer without losing the report.
    if (!file.Open(path, lock, lock, options.waitSeconds, findings)) return false;
    opened.push_back(path);
    // The file is left open after the check, since CheckHdr goes on to read it and CheckBbs goes
    // on to search USER.SL2.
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
    // Set only after both numbers were read, so an unreadable header turns the lastRead test off
    // instead of judging members against zeros.
    members->haveRange = true;
    // firstMessage may be one more than lastMessage, which is an empty range: 21 and 20 pass, 22
    // and 20 are reported.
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
    // The configuration gives the data directory and the number of nodes; without it no other file
    // can be found, so the check ends with the findings so far.
    if (!ReadConfigFile(dos, configPath, Shown(configPath), &config, findings)) return;
    checked.push_back(Shown(configPath) + ": configuration, version " + Num(config.version) + ", " +
                      Num(config.nodeCount) + " node(s)");
    const bool lock = config.multinode();
    std::string userPath = BelowHome(home, config.dataDir + "USER.SL2");
    RecordFileView users(dos, FileKind::kUser, Shown(userPath));
    FileCheck userCheck;
    MemberContext members;
    if (CheckFile(users, userPath, lock, MemberContext(), nullptr, &userCheck)) {
      // The view stays open for the member lookups of every subboard, but the header lock is given
      // up here so that it is not held for the rest of the run.
      users.Unlock();
      // In a damaged tree a search can miss an account that exists, and sound members would be
      // reported as orphans; users then stays null.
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
    // The subboards come from the nodes the walk reaches, so one cut off by a damaged tree shows
    // up as a leak in SUBBOARD.SL2 and its message base is not checked.
    CheckFile(directory, dirPath, lock, MemberContext(), [&](int32_t, const uint8_t* r, int) {
      subboards.push_back(
          {KeyOf(directory, r), TextAt(r, kDirectoryPathOffset, kDirectoryPathMax)});
    });
    directory.Close();
    std::string fileDirPath = BelowHome(home, config.dataDir + "FILEDIR.SL2");
    // FILEDIR.SL2 is optional: when it is absent nothing is reported, unlike the parts of a
    // message base below.
    if (FileExists(dos, fileDirPath)) {
      RecordFileView fileDir(dos, FileKind::kFileDir, Shown(fileDirPath));
      CheckFile(fileDir, fileDirPath, lock, MemberContext());
    }
    for (const auto& [name, path] : subboards) CheckMessageBase(home, name, path, lock, members);
  }

  // The members context is taken by value: each subboard fills in its own message range, and none
  // leaks into the next, while all share the one USER.SL2 view.
  void CheckMessageBase(const std::string& home, const std::string& name, const std::string& path,
                        bool lock, MemberContext members) {
    std::string base = BelowHome(home, path + name);
    struct Part {
      const char* extension;
      FileKind kind;
      const char* consequence;
    };
    // The header must come before the member list, because CheckHdr supplies the message range
    // that the .MBR check uses.
    const Part parts[] = {
        {".HDR", FileKind::kHdr, "CATCHUP, JOIN and UNJOIN report the subboard as not found"},
        {".MSG", FileKind::kMsg, "CATCHUP and JOIN report the subboard as not found"},
        {".MBR", FileKind::kMbr, "CATCHUP, JOIN and UNJOIN report the subboard as not found"},
    };
    members.haveRange = false;
    for (const Part& part : parts) {
      std::string file = base + part.extension;
      if (!FileExists(dos, file)) {
        findings.Add(Severity::kWarning, "missing", Shown(file), 0,
                     std::string("subboard ") + name + " has no " + part.extension +
                         " file: " + part.consequence);
        // A missing part does not stop the others from being checked.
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
    // 64 tells RunCheck that the name is of no known kind; -1 means the check ran and its outcome
    // lies in the findings.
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
    // Trouble with the configuration is kept out of the report, since the user asked about another
    // file; it only affects locking and the search for accounts.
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
      // The accounts are read without a lock or a wait, and their faults go to a separate list, so
      // damage in USER.SL2 does not change the exit code for the .MBR file. It shows only as the
      // note below.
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

// The severities' numbers are the exit codes, so their order must stay in step with the verdict
// table in FormatFindings.
int ExitCodeOf(const Findings& findings) {
  return static_cast<int>(findings.Worst());
}

nlohmann::json FindingJson(const Finding& f) {
  nlohmann::json j = {{"severity", SeverityName(f.severity)},
                      {"kind", f.kind},
                      {"file", f.file},
                      {"message", f.message}};
  // Record 0 stands for a finding about the file as a whole, so the field is left out.
  if (f.record != 0) j["record"] = f.record;
  return j;
}

}  // namespace

std::string FormatFindings(const Findings& findings, bool json, int exitCode,
                           const std::vector<std::string>& checked) {
  if (json) {
    nlohmann::json j;
    j["checked"] = checked;
    j["findings"] = nlohmann::json::array();
    // JSON gets every finding; the limit per kind applies to the text form alone.
    for (const Finding& f : findings.all()) j["findings"].push_back(FindingJson(f));
    j["exitCode"] = exitCode;
    // Names from the BBS may hold bytes that are not valid UTF-8. With the default handler dump
    // would throw on them; here they become replacement characters.
    return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  std::string out;
  std::map<std::pair<std::string, std::string>, int> shown;
  for (const Finding& f : findings.all()) {
    // The count goes on past the limit so that the remainder can be told afterwards: with a limit
    // of 5 and 12 findings of one kind in one file, 5 lines are printed and then "and 7 more".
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
  // Count(kWarning) is treated as including the damage, hence the subtraction: 5 counted from
  // warnings up and 2 of them damage give "2 damage, 3 warnings".
  out += Num(static_cast<int64_t>(checked.size())) +
         " file(s) checked: " + verdict[std::clamp(exitCode, 0, 3)] + " (" +
         Num(findings.Count(Severity::kDamage)) + " damage, " +
         Num(findings.Count(Severity::kWarning) - findings.Count(Severity::kDamage)) +
         " warnings)\n";
  return out;
}

int RunCheck(Dos& dos, const std::string& path, const CheckOptions& options, std::string* out) {
  Checker checker{dos, options, {}, {}, {}};
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    checker.CheckBbs(path);
  } else if (checker.CheckOne(path) == 64) {
    *out = "quillbar-tool: " + path +
           ": not a BBS file (CONFIG.SL2, USER.SL2, SUBBOARD.SL2, FILEDIR.SL2, .HDR, .MSG or "
           ".MBR)\n";
    // Nothing was checked, so the message stands alone, even when JSON was asked for.
    return 64;
  }
  // This comes after the file checks because it needs the list of files that were opened, and
  // before the exit code is taken so that its findings count towards it.
  if (!options.smbConf.empty()) {
    CheckSmbShares(options.smbConf, options.smbConfNamed, checker.opened, checker.findings,
                   &checker.checked);
  }
  int code = ExitCodeOf(checker.findings);
  *out = FormatFindings(checker.findings, options.json, code, checker.checked);
  return code;
}

// ---- Repair

namespace {

struct Key {
  uint8_t length;
  uint8_t bytes[kUserNameMax];  // the longest key of any keyed file
  int32_t n;
  uint8_t priority;  // 0 linked in the tree, 1 found outside it
};

// Orders names by their bytes, a prefix before the longer name: AL, ALAN, BO. For equal names the
// record from the tree comes first, then the lower number; MakePlan relies on this when it keeps
// the first of each name.
bool KeyLess(const Key& a, const Key& b) {
  int c = std::memcmp(a.bytes, b.bytes, std::min(a.length, b.length));
  if (c != 0) return c < 0;
  if (a.length != b.length) return a.length < b.length;
  if (a.priority != b.priority) return a.priority < b.priority;
  return a.n < b.n;
}
bool SameKey(const Key& a, const Key& b) {
  return a.length == b.length && std::memcmp(a.bytes, b.bytes, a.length) == 0;
}

// A balanced tree over the sorted keys [lo, hi): answers the index of its root.
int64_t Balance(const std::vector<Key>& keys, int64_t lo, int64_t hi,
                std::vector<std::pair<int32_t, int32_t>>& links) {
  // An empty range has no root; the caller turns -1 into link 0, which means no child.
  if (lo >= hi) return -1;
  // Five sorted keys give root index 2, with index 1 on its left and 4 on its right, and below
  // those 0 and 3: height 3. The halving also keeps the recursion shallow.
  int64_t mid = lo + (hi - lo) / 2;
  int64_t left = Balance(keys, lo, mid, links);
  int64_t right = Balance(keys, mid + 1, hi, links);
  links[static_cast<size_t>(mid)] = {left < 0 ? 0 : keys[static_cast<size_t>(left)].n,
                                     right < 0 ? 0 : keys[static_cast<size_t>(right)].n};
  return mid;
}

// Local time to the second, so two backups within one second get the same stamp, and WriteBackup
// needs its numbered suffixes.
std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
  return buffer;
}

// Copies the file's bytes, read under the lock, to a new file beside it that
// nothing else is named: name.bak-YYYYMMDD-HHMMSS, with -2, -3, ... when taken.
// The copy gets the original's permissions, never wider ones.
bool WriteBackup(RecordFileView& file, const std::string& path, std::string* backup,
                 std::string* error) {
  std::string host;
  // A path that does not map as a DOS path is tried as a host path as it stands.
  if (host::MapDosPath(Text(path.c_str()), &host) != 0) host = path;
  struct stat st;
  if (stat(host.c_str(), &st) != 0) {
    std::string found;
    // The BBS's names ignore case while the host's may not, so a failed stat is tried again with a
    // search blind to case before giving up.
    if (host::ResolveCaseBlind(host, host::LastComponent::kMustExist, &found) == 0) host = found;
    if (stat(host.c_str(), &st) != 0) {
      *error = "cannot find " + host + " on the host: " + std::strerror(errno);
      return false;
    }
  }
  std::string stem = host + ".bak-" + Timestamp();
  int fd = -1;
  for (int i = 1; i < 100 && fd < 0; ++i) {
    *backup = i == 1 ? stem : stem + "-" + Num(i);
    // O_EXCL makes the kernel refuse a name that is taken, so an earlier backup is not
    // overwritten. The loop moves on only for that refusal, up to suffix -99; any other error ends
    // it at once.
    fd = open(backup->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *error = "cannot create a backup beside " + host + ": " + std::strerror(errno);
    return false;
  }
  // The file starts out readable by its owner alone and takes the original's mode here, before it
  // holds any data. Setting it through fchmod leaves the umask out of it.
  bool ok = fchmod(fd, st.st_mode & 0777) == 0;
  std::vector<uint8_t> chunk(60000);
  for (int32_t at = 0; ok && at < file.size();) {
    // The last piece is cut to what is left: 150000 bytes go as 60000, 60000 and 30000. A short
    // write counts as a failure.
    int32_t n = std::min<int32_t>(static_cast<int32_t>(chunk.size()), file.size() - at);
    ok =
        file.ReadBytes(at, chunk.data(), n) && write(fd, chunk.data(), static_cast<size_t>(n)) == n;
    at += n;
  }
  // The copy must be on the disk before ApplyPlan's first write, or a power cut could spoil both
  // the file and its backup.
  ok = ok && fsync(fd) == 0;
  // close stands first so that it runs even after a failure, and its own error still counts.
  ok = close(fd) == 0 && ok;
  if (!ok) {
    *error = "cannot write the backup " + *backup;
    // A partial copy is removed, so that it cannot be taken for a backup later.
    unlink(backup->c_str());
  }
  return ok;
}

// Any one of these kinds is reason enough to rebuild. Leaks and orphans are absent because they
// alone lead to a repair only when an option asks for it.
const char* const kRepairable[] = {"link-range",  "cycle",      "unsorted",   "count",
                                   "free-linked", "free-range", "free-cycle", "free-status"};
// ApplyPlan works out where to write from the data offset and the record size. With those in doubt
// a write could land in the wrong place, so one of these rules out the repair, whatever else was
// found.
const char* const kUnrepairable[] = {"record-size", "data-offset", "truncated"};

// Everything a repair will write, worked out before the first write, so the dry run and the real
// run describe the same changes.
struct Plan {
  std::vector<Key> keep;                           // the new tree, sorted
  std::vector<std::pair<int32_t, int32_t>> links;  // left, right per keep entry
  int32_t root = 0;
  std::vector<int32_t> freeList;  // ascending
  int32_t relinked = 0, freedLeaks = 0, droppedOrphans = 0, duplicates = 0;
};

Plan MakePlan(RecordFileView& file, const FileCheck& c, const RepairOptions& options,
              const std::vector<bool>& orphan) {
  Plan plan;
  std::vector<uint8_t> record(file.recordSize());
  std::vector<bool> keep(static_cast<size_t>(file.records()) + 1, false);
  std::vector<bool> leaveAlone(keep.size(), false);
  for (int32_t n = 1; n <= file.records(); ++n) {
    if (!file.ReadRecord(n, record.data())) continue;
    bool taken = record[0] != kFreeStatus;
    // A record that is both in the tree and on the free list counts as linked if its status says
    // taken, so its data wins. One in the tree but marked free is not kept and goes to the free
    // list.
    bool linked = c.inTree.Get(n) && taken;
    bool leak = taken && !c.inTree.Get(n) && !c.onFree.Get(n);
    if (linked && !orphan[static_cast<size_t>(n)]) {
      keep[static_cast<size_t>(n)] = true;
    } else if (linked) {
      // Not being marked as kept is what drops it: the second loop puts the record on the free
      // list.
      ++plan.droppedOrphans;
    } else if (leak && !options.freeLeaks) {
      keep[static_cast<size_t>(n)] = true;
      ++plan.relinked;
    } else if (leak) {
      ++plan.freedLeaks;
    }
    if (!keep[static_cast<size_t>(n)]) continue;
    Key k{};
    std::string name = KeyOf(file, record.data());
    k.length = static_cast<uint8_t>(name.size());
    std::memcpy(k.bytes, name.data(), name.size());
    k.n = n;
    k.priority = linked ? 0 : 1;
    plan.keep.push_back(k);
  }
  std::sort(plan.keep.begin(), plan.keep.end(), KeyLess);
  // One record per name: the one the tree held wins; the others stay as they are
  // (or are freed with --free-leaks).
  std::vector<Key> unique;
  for (const Key& k : plan.keep) {
    // Equal names are neighbours after the sort. If ANN is in record 4 in the tree and in leaked
    // record 9, 4 is kept, 9 counts as a duplicate, and relinked goes back down by one.
    if (!unique.empty() && SameKey(unique.back(), k)) {
      ++plan.duplicates;
      keep[static_cast<size_t>(k.n)] = false;
      if (k.priority == 1) --plan.relinked;
      if (!options.freeLeaks) leaveAlone[static_cast<size_t>(k.n)] = true;
      continue;
    }
    unique.push_back(k);
  }
  plan.keep = std::move(unique);
  plan.links.assign(plan.keep.size(), {0, 0});
  int64_t root = Balance(plan.keep, 0, static_cast<int64_t>(plan.keep.size()), plan.links);
  plan.root = root < 0 ? 0 : plan.keep[static_cast<size_t>(root)].n;
  // Going up by record number makes the new free list ascending. It takes in the records already
  // free, those marked free but lost from the list, dropped orphans and, with --free-leaks, the
  // leaks and surplus duplicates.
  for (int32_t n = 1; n <= file.records(); ++n) {
    size_t i = static_cast<size_t>(n);
    if (keep[i] || leaveAlone[i]) continue;
    // A leak stays where it is unless it is to be freed.
    if (!file.ReadRecord(n, record.data())) continue;
    bool leak = record[0] != kFreeStatus && !c.inTree.Get(n) && !c.onFree.Get(n);
    if (leak && !options.freeLeaks) continue;
    plan.freeList.push_back(n);
  }
  return plan;
}

bool ApplyPlan(RecordFileView& file, const Plan& plan, std::string* error) {
  std::vector<uint8_t> record(file.recordSize());
  // Record numbers start at 1: with data at 1000 and records of 200 bytes, record 3 begins at
  // 1400.
  auto at = [&](int32_t n) { return file.dataOffset() + (n - 1) * file.recordSize(); };
  for (size_t i = 0; i < plan.keep.size(); ++i) {
    int32_t n = plan.keep[i].n;
    if (!file.ReadRecord(n, record.data())) return *error = "cannot read record " + Num(n), false;
    // Nodes whose links are already right are not written, which keeps the writes few when only a
    // little of the tree changes.
    if (NodeLeft(record.data()) == plan.links[i].first &&
        NodeRight(record.data()) == plan.links[i].second) {
      continue;
    }
    // Only the two links are written: the status and the record's data stay.
    SetNodeLeft(record.data(), plan.links[i].first);
    SetNodeRight(record.data(), plan.links[i].second);
    if (!file.WriteBytes(at(n) + kNodeLeftOffset, record.data() + kNodeLeftOffset,
                         kNodeFieldsSize - kNodeLeftOffset))
      return *error = "cannot write record " + Num(n), false;
  }
  for (size_t i = 0; i < plan.freeList.size(); ++i) {
    int32_t n = plan.freeList[i];
    // Each free record points at the next higher one and the last holds 0: for 3, 7 and 12 the
    // links are 7, 12 and 0.
    int32_t next = i + 1 < plan.freeList.size() ? plan.freeList[i + 1] : 0;
    uint8_t stub[kFreeStubSize];
    // The stub is read first so that byte 1 can be written back unchanged and a stub that is
    // already right can be skipped.
    if (!file.ReadBytes(at(n), stub, kFreeStubSize)) {
      return *error = "cannot read record " + Num(n), false;
    }
    if (stub[0] == kFreeStatus && I32At(stub, kFreeStubLinkOffset) == next) continue;
    stub[0] = kFreeStatus;  // byte 1 keeps what it held
    PutI32(stub, kFreeStubLinkOffset, next);
    if (!file.WriteBytes(at(n), stub, kFreeStubSize)) {
      return *error = "cannot write record " + Num(n), false;
    }
  }
  // The records first, on the disk, then the headers that point at them.
  if (!file.Commit()) return *error = "cannot commit the records", false;
  uint8_t tree[kTreeHeaderSize];
  // Both headers start from the bytes in the file, so fields other than the root, the count and
  // the free head keep their values.
  std::memcpy(tree, file.treeHeader(), kTreeHeaderSize);
  uint8_t header[kFileHeaderSize];
  std::memcpy(header, file.header(), kFileHeaderSize);
  PutI32(tree, kTreeRootOffset, plan.root);
  PutI32(tree, kTreeCountOffset, static_cast<int32_t>(plan.keep.size()));
  SetHeaderFreeHead(header, plan.freeList.empty() ? 0 : plan.freeList.front());
  if (!file.WriteBytes(kTreeHeaderOffset, tree, kTreeHeaderSize) ||
      !file.WriteBytes(0, header, kFileHeaderSize) || !file.Commit()) {
    return *error = "cannot write the headers", false;
  }
  return true;
}

// Reached figures come from the check and rebuilt ones from the plan. The text is made before any
// write, so it serves as both the preview and the report.
std::string Describe(const Plan& plan, const FileCheck& c) {
  std::string s;
  s += "tree: " + Num(c.tree.nodes) + " node(s) reached, rebuilt balanced from " +
       Num(static_cast<int64_t>(plan.keep.size())) + " record(s) in use, root " + Num(plan.root) +
       "\n";
  if (plan.relinked > 0) {
    s +=
        "  " + Num(plan.relinked) + " record(s) in use that the tree had lost are linked back in\n";
  }
  if (plan.droppedOrphans > 0) s += "  " + Num(plan.droppedOrphans) + " orphan member(s) dropped\n";
  if (plan.duplicates > 0) {
    s += "  " + Num(plan.duplicates) + " record(s) whose name another record holds are left out\n";
  }
  if (plan.freedLeaks > 0) s += "  " + Num(plan.freedLeaks) + " leaked record(s) freed\n";
  s += "free list: " + Num(c.freeList.length) + " record(s) reached, rebuilt with " +
       Num(static_cast<int64_t>(plan.freeList.size())) + " record(s), freeHead " +
       Num(plan.freeList.empty() ? 0 : plan.freeList.front()) + "\n";
  return s;
}

}  // namespace

int RunRepair(Dos& dos, const std::string& path, const RepairOptions& options, std::string* out) {
  FileKind kind = KindOfName(path);
  if (!IsKeyed(kind)) {
    *out = "quillbar-tool: repair works on USER.SL2, SUBBOARD.SL2, FILEDIR.SL2 and .MBR files\n";
    return 64;
  }
  Findings findings;
  RecordFileView file(dos, kind, Shown(path));
  // Orphans need the BBS's accounts, read as the utility reads them.
  MemberContext members;
  RecordFileView users(dos, FileKind::kUser, "USER.SL2");
  if (options.dropOrphans) {
    if (kind != FileKind::kMbr) {
      *out = "quillbar-tool: --drop-orphans works on .MBR files\n";
      return 64;
    }
    std::string home = FindHome(dos, path, options.check.home);
    ConfigValues config;
    Findings userFindings;
    // Orphans are dropped only on the word of a sound USER.SL2. With a damaged one, members who do
    // have accounts could be thrown out, so the command refuses before it opens the .MBR file.
    if (home.empty() ||
        !ReadConfigFile(dos, BelowHome(home, "CONFIG.SL2"), "", &config, userFindings) ||
        !users.Open(BelowHome(home, config.dataDir + "USER.SL2"), false, false, 0, userFindings) ||
        CheckRecordFile(users, userFindings, MemberContext()).structureDamaged()) {
      *out = "quillbar-tool: --drop-orphans needs the BBS's sound USER.SL2 (give --bbs DIR)\n";
      return 64;
    }
    members.users = &users;
  }
  // The lock is asked for whatever the number of nodes. It has to last through check, backup,
  // writes and second check, since the plan holds only while no other program changes the file.
  if (!file.Open(path, true, true, options.check.waitSeconds, findings)) {
    int code = ExitCodeOf(findings);
    *out = FormatFindings(findings, false, code, {});
    return code;
  }
  if (!file.writable()) {
    *out = "quillbar-tool: " + path + ": repair needs write access to the file\n";
    return 3;
  }
  FileCheck c = CheckRecordFile(file, findings, members);
  // Turned into a table by record number so that MakePlan can ask about each record directly.
  std::vector<bool> orphan(static_cast<size_t>(file.records()) + 1, false);
  for (int32_t n : c.orphans) orphan[static_cast<size_t>(n)] = true;
  std::string report = FormatFindings(findings, false, ExitCodeOf(findings), {Summary(file, c)});
  for (const char* kindName : kUnrepairable) {
    if (findings.Has(kindName)) {
      *out = report + "cannot repair: the file's header or size is damaged; nothing changed\n";
      return 2;
    }
  }
  bool damaged = std::any_of(std::begin(kRepairable), std::end(kRepairable),
                             [&](const char* k) { return findings.Has(k); });
  // These two gates count only when there is no damage. Once damage calls for a rebuild, leaked
  // records are linked back in and lost free ones returned to the list without any option.
  bool leaksToFree = options.freeLeaks && (c.leaks > 0 || c.lostFree > 0);
  bool orphansToDrop = options.dropOrphans && !c.orphans.empty();
  if (!damaged && !leaksToFree && !orphansToDrop) {
    // Leaks and other warnings still set the exit code here, though nothing is changed.
    int code = ExitCodeOf(findings);
    *out = report + "nothing to repair; nothing changed";
    if (c.leaks + c.lostFree > 0 && !options.freeLeaks)
      out->append(" (--free-leaks frees leaked records)");
    if (!c.orphans.empty() && !options.dropOrphans)
      out->append(" (--drop-orphans drops orphan members)");
    out->append("\n");
    return code;
  }
  Plan plan = MakePlan(file, c, options, orphan);
  std::string description = Describe(plan, c);
  if (!options.yes) {
    *out = report + "would change:\n" + description +
           "nothing changed: run again with --yes to repair (a backup is written first)\n";
    // At least 1, so that a script does not read a repair still to be made as a clean file.
    return std::max(ExitCodeOf(findings), 1);
  }
  std::string backup, error;
  // The backup comes before the first write; if it fails, the file is still as it was found.
  if (!WriteBackup(file, path, &backup, &error)) {
    *out = report + "quillbar-tool: " + error + "; nothing changed\n";
    return 3;
  }
  // Some records may already carry new links when this fails, so the message names the backup to
  // go back to.
  if (!ApplyPlan(file, plan, &error)) {
    *out = report + "quillbar-tool: " + error + "; the file is only partly repaired: restore " +
           backup + "\n";
    return 2;
  }
  // What the file is now, still under the lock.
  Findings after;
  // Reads the headers afresh, so that the second check judges what was written and not the values
  // held from before.
  file.Load(after);
  FileCheck again = CheckRecordFile(file, after, members);
  // The exit code speaks for the repaired file: duplicates left in place show up as leaks and
  // still give a warning.
  int code = ExitCodeOf(after);
  *out = report + "backup written: " + backup + "\nchanged:\n" + description + "after repair:\n" +
         FormatFindings(after, false, code, {Summary(file, again)});
  return code;
}

}  // namespace qb::tool
