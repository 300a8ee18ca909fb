#include "tools/commands/check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "bbsfiles/member_list.h"
#include "bbsfiles/subboards.h"
#include "bbsfiles/user_file.h"
#include "store/free_list.h"
#include "tools/commands/repair_backup.h"
#include "tools/commands/smb_conf.h"
#include "tools/examine/bbs_layout.h"
#include "tools/examine/exit_codes.h"
#include "tools/examine/json_layout.h"
#include "tools/examine/unlinked.h"
#include "tools/platform/host.h"

namespace qb::tool {

namespace {}  // namespace

// Keeps a long check from holding a file's header lock longer than a node waits
// for it: once holdSeconds have passed under the lock, the lock is given back and
// the rest of the file is read as the nodes change it, which the output says.
class Pace {
 public:
  Pace(RecordFileView& file, Findings& findings, double holdSeconds)
      : file_(file),
        findings_(findings),
        hold_(holdSeconds),
        start_(std::chrono::steady_clock::now()) {}
  // Before every read of the file and of the files its check reads beside it:
  // one step of a walk can be slow (a member's account searched in a long chain
  // of users), so the clock is read at each.
  void Check() {
    if (!file_.locked()) return;
    std::chrono::duration<double> held = std::chrono::steady_clock::now() - start_;
    if (held.count() < hold_) return;
    file_.Unlock();
    findings_.Add(Severity::kNote, "gave-way", file_.name(), at_,
                  "the check gave the header lock back after " +
                      NumberText(static_cast<int64_t>(held.count())) + " s (at record " +
                      NumberText(at_) +
                      ") so that the nodes are not held up; what it read after that may be a "
                      "change in progress: check again when the BBS is quiet");
  }
  void Step(int32_t n) {
    at_ = n;
    Check();
  }

 private:
  RecordFileView& file_;
  Findings& findings_;
  double hold_;
  std::chrono::steady_clock::time_point start_;
  int32_t at_ = 0;
};

namespace {

// Reads the records of a file in runs of as many as one read can hold.
class RecordRun {
 public:
  explicit RecordRun(RecordFileView& file)
      : file_(file), per_(std::max(1, 60000 / std::max<int>(1, file.recordSize()))) {}
  // The record's bytes, or nullptr when it cannot be read.
  const uint8_t* At(int32_t n) {
    if (n < first_ || n >= first_ + count_) {
      first_ = n;
      count_ = std::min(per_, file_.records() - n + 1);
      buffer_.resize(static_cast<size_t>(count_) * file_.recordSize());
      if (count_ <= 0 || !file_.ReadBytes(file_.PositionOf(n), buffer_.data(),
                                          static_cast<int32_t>(buffer_.size()))) {
        count_ = 0;
        return file_.ReadRecord(n, One()) ? One() : nullptr;
      }
    }
    return buffer_.data() + static_cast<size_t>(n - first_) * file_.recordSize();
  }

 private:
  uint8_t* One() {
    one_.resize(file_.recordSize());
    return one_.data();
  }
  RecordFileView& file_;
  int32_t per_;
  int32_t first_ = 0, count_ = 0;
  std::vector<uint8_t> buffer_, one_;
};

}  // namespace

namespace {

// What a lost record of the file's kind holds, for the sysop.
const char* LostWhat(FileKind kind) {
  switch (kind) {
    case FileKind::kUser:
      return "account";
    case FileKind::kMbr:
      return "member";
    case FileKind::kSubboardDir:
      return "subboard";
    default:
      return "file directory";
  }
}

}  // namespace

namespace {

// The end of each finding about a leak: what repair does with it.
const char kLeftOut[] = "; repair leaves it out of the tree (--free-leaks frees it)";

// Why a record neither walk reached is where it is, by the change that leaves it
// so (see examine/unlinked.h), for a leak.
std::string LeakReason(UnlinkedKind kind, const uint8_t* record) {
  switch (kind) {
    case UnlinkedKind::kAllocated:
      return ": a node's allocation took it from the free list and stopped before it wrote the "
             "record (its free-list link " +
             NumberText(I32At(record, kFreeStubLinkOffset)) +
             " names a free record), so it holds a freed record's bytes" + kLeftOut;
    case UnlinkedKind::kNameInTree:
      return ": the tree holds another record of that name, so it is a copy left over" +
             std::string(kLeftOut);
    case UnlinkedKind::kNeverLinked:
      return ": an insertion that stopped before linking it in leaves it so, and so does a "
             "deletion of it that stopped after its last write of the tree (it has no links, and "
             "the tree header counts no node the tree lacks)" +
             std::string(kLeftOut);
    case UnlinkedKind::kDeleted:
      return ": a deletion of it that stopped after unlinking it leaves it so (its links name "
             "what now hangs in its place)" +
             std::string(kLeftOut);
    default:
      return "";
  }
}

// Why a record neither walk reached is one the BBS has lost, for the damage.
std::string LossReason(UnlinkedKind kind, int32_t beside) {
  switch (kind) {
    case UnlinkedKind::kMoving:
      return "it holds the links of record " + NumberText(beside) +
             ", beside it in key order: a deletion of that record with two children stopped "
             "while moving this one into its place";
    case UnlinkedKind::kMaybeMoving:
      return "a deletion of record " + NumberText(beside) +
             " with two children that stopped after its first write leaves it so, moving this "
             "one into its place, and so does a deletion of this one itself that stopped after "
             "its first write: the record is kept (a deletion of it that stopped printed no "
             "success; run it again after the repair)";
    default:
      return "no change that stopped between its writes leaves it so";
  }
}

// The records that neither the tree nor the free list reaches: a leak that a
// stopped change leaves (a warning), or a record the BBS has lost (damage, which
// repair links back).  What other such records link is noted first.
void CheckUnlinked(RecordFileView& file, FileCheck& c, Findings& findings, Pace* pace) {
  const std::string& name = file.name();
  c.linkBack = Bitmap(file.records() + 1);
  UnlinkedJudge judge(file, c.inTree, c.onFree, c.tree.nodes, c.tree.damaged);
  RecordRun run(file);
  for (int32_t n = 1; n <= file.records(); ++n) {
    if (pace != nullptr) pace->Step(n);
    if (c.inTree.Get(n) || c.onFree.Get(n)) continue;
    if (const uint8_t* record = run.At(n)) judge.Note(record);
  }
  for (int32_t n = 1; n <= file.records(); ++n) {
    if (pace != nullptr) pace->Step(n);
    if (c.inTree.Get(n) || c.onFree.Get(n)) continue;
    const uint8_t* record = run.At(n);
    if (record == nullptr) continue;
    if (record[0] == kFreeStatus) {
      ++c.lostFree;
      findings.Add(Severity::kWarning, "leak", name, n,
                   "record " + NumberText(n) + " is marked free but not on the free list");
      continue;
    }
    ++c.leaks;
    int32_t beside = 0;
    const UnlinkedKind kind = judge.Judge(n, record, &beside);
    if (LinkedBack(kind)) {
      ++c.lost;
      c.linkBack.Set(n);
      findings.Add(Severity::kDamage, "lost-record", name, n,
                   "record " + NumberText(n) + " holds the " + LostWhat(file.kind()) + " " +
                       Printable(KeyOf(file, record)) +
                       ", which is neither linked in the tree nor on the free list: the BBS "
                       "cannot find it (" +
                       LossReason(kind, beside) + "); `quillbar-tool repair --yes " + name +
                       "` links it back (with --free-leaks it frees it instead)");
    } else {
      findings.Add(Severity::kWarning, "leak", name, n,
                   "record " + NumberText(n) + " (" + Printable(KeyOf(file, record)) +
                       ") is neither linked in the tree nor on the free list" +
                       LeakReason(kind, record));
    }
  }
}

}  // namespace

std::string Summary(const RecordFileView& file, const FileCheck& c) {
  std::string s = file.name() + ": " + KindName(file.kind()) + ", " + NumberText(file.records()) +
                  " records of " + NumberText(file.recordSize()) + " bytes";
  if (IsKeyed(file.kind())) {
    s +=
        ", " + NumberText(c.tree.nodes) + " in the tree (height " + NumberText(c.tree.height) + ")";
  }
  s += ", " + NumberText(c.freeList.length) + " on the free list";
  return s;
}

namespace {

// A member that names no account: an orphan, unless the account is in the BBS's
// USER.SL2 and only a copy's older USER.SL2 lacks it.
void CheckMemberAccount(const std::string& name, int32_t n, const std::string& member,
                        const MemberContext& members, FileCheck& c, Findings& findings) {
  const bool noAccount = members.users != nullptr && SearchByName(*members.users, member) == 0;
  if (noAccount && members.laterUsers != nullptr &&
      SearchByName(*members.laterUsers, member) != 0) {
    findings.Add(Severity::kNote, "orphan-of-copy", name, n,
                 "member " + Printable(member) + " (record " + NumberText(n) +
                     ") has no account in the copied USER.SL2 but has one in the BBS's: "
                     "the account was made after USER.SL2 was copied and the member "
                     "joined before this file was (a copy without --consistent can hold "
                     "this); no damage");
  } else if (noAccount) {
    c.orphan.Set(n);
    ++c.orphans;
    findings.Add(Severity::kWarning, "orphan", name, n,
                 "member " + Printable(member) + " (record " + NumberText(n) +
                     ") has no account in USER.SL2");
  }
}

// A member's lastRead outside the subboard's messages.
void CheckMemberLastRead(const std::string& name, int32_t n, const std::string& member,
                         const uint8_t* r, const MemberContext& members, Findings& findings) {
  int32_t lastRead = I32At(r, kMemberLastReadOffset);
  if (members.haveRange &&
      (lastRead < members.firstMessage - 1 || lastRead > members.lastMessage)) {
    findings.Add(Severity::kWarning, "last-read", name, n,
                 "member " + Printable(member) + " (record " + NumberText(n) + ") has lastRead " +
                     NumberText(lastRead) + ", outside the subboard's messages " +
                     NumberText(members.firstMessage) + " to " + NumberText(members.lastMessage));
  }
}

// A tree that is nearly a chain makes every search slow.
void NoteDegenerateTree(const std::string& name, const TreeShape& tree, Findings& findings) {
  if (tree.nodes >= 8 && tree.height * 2 > tree.nodes) {
    findings.Add(Severity::kNote, "degenerate", name, 0,
                 "the tree is nearly a chain: height " + NumberText(tree.height) + " for " +
                     NumberText(tree.nodes) + " nodes, so a search reads up to " +
                     NumberText(tree.height) + " records");
  }
}

}  // namespace

// The tree, the free list and the records that neither reaches; for a member list
// also orphans and lastRead numbers outside the subboard's messages.  Memory: the
// three bitmaps, whatever the file holds.
FileCheck CheckRecordFile(RecordFileView& file, Findings& findings, const MemberContext& members,
                          const NodeVisitor& also, Pace* pace) {
  FileCheck c;
  c.inTree = Bitmap(file.records() + 1);
  c.onFree = Bitmap(file.records() + 1);
  const std::string& name = file.name();
  const bool isMbr = file.kind() == FileKind::kMbr;
  c.orphan = Bitmap(file.records() + 1);
  if (IsKeyed(file.kind())) {
    c.tree = WalkTree(file, c.inTree, findings, [&](int32_t n, const uint8_t* r, int depth) {
      if (pace != nullptr) pace->Step(n);
      if (isMbr) {
        const std::string member = KeyOf(file, r);
        CheckMemberAccount(name, n, member, members, c, findings);
        CheckMemberLastRead(name, n, member, r, members, findings);
      }
      if (also) also(n, r, depth);
    });
    NoteDegenerateTree(name, c.tree, findings);
  }
  FreeVisitor paceFree = nullptr;
  if (pace != nullptr) paceFree = [&](int32_t n) { pace->Step(n); };
  c.freeList =
      WalkFreeList(file, c.onFree, IsKeyed(file.kind()) ? &c.inTree : nullptr, findings, paceFree);
  if (!IsKeyed(file.kind())) return c;
  CheckUnlinked(file, c, findings, pace);
  return c;
}

namespace {

// ---- Checking a whole BBS or one file

// What a sysop loses when the utility cannot open the file for writing (it opens
// every file it uses read-write, and takes a refusal for a missing file); empty
// for the files it only reads.
const char* WithoutWriteAccess(FileKind kind) {
  switch (kind) {
    case FileKind::kUser:
      return "JOIN, UNJOIN, VALIDATE and DELETE answer \"ERROR: Can't Open Config File!\"";
    case FileKind::kSubboardDir:
      return "CATCHUP, JOIN and UNJOIN report every subboard as not found";
    case FileKind::kHdr:
    case FileKind::kMbr:
      return "CATCHUP, JOIN and UNJOIN report the subboard as not found";
    case FileKind::kMsg:
      return "CATCHUP and JOIN report the subboard as not found";
    default:
      return "";
  }
}

// Why the file cannot be opened for writing, in the system's words.
std::string WriteRefusal(const std::string& path) {
  std::string host, error;
  if (HostPathOf(path, &host, &error) && !platform::MayWrite(host)) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return reason;
  }
  return "refused";
}

struct Checker {
  Checker(Dos& d, const CheckOptions& o) : dos(d), options(o) {}
  Dos& dos;
  const CheckOptions& options;
  Findings findings;
  std::vector<std::string> checked;
  int64_t unlisted = 0;             // files checked beyond the lines kept in `checked`
  std::vector<std::string> opened;  // the files checked, for the shares that hold them
  std::set<std::string> openedDirs;

  // The first files of subboards get a line each; a directory of a million
  // subboards gets a count.
  static constexpr size_t kListedMessageBaseFiles = 60;
  size_t listedMessageBaseFiles = 0;
  // The shares that hold a file depend on its directory and, through veto
  // settings, on its name: every directory and extension is kept, and the names
  // of the first files, within a bound.
  static constexpr size_t kOpenedKept = 4096;

  void Opened(const std::string& path) {
    size_t dot = path.find_last_of('.');
    size_t slash = path.find_last_of("/\\");
    std::string dirAndExtension =
        (slash == std::string::npos ? std::string() : path.substr(0, slash)) + "|" +
        (dot == std::string::npos ? std::string() : path.substr(dot));
    bool newPlace = openedDirs.size() < kOpenedKept && openedDirs.insert(dirAndExtension).second;
    if (newPlace || opened.size() < Findings::kNamedPairs) opened.push_back(path);
  }

  // Opens and checks one record file; false when it could not be opened.
  bool CheckFile(RecordFileView& file, const std::string& path, bool lock,
                 const MemberContext& members, const NodeVisitor& also = nullptr,
                 FileCheck* result = nullptr) {
    // The marker is read under the header lock: a repair at work holds it.
    bool open = file.Open(path, true, lock, options.waitSeconds, findings);
    NoteInterruptedRepair(path, file.name(), findings);
    if (!open) return false;
    Opened(path);
    // Opened for writing as the utility opens it, though nothing is written.
    const char* lost = WithoutWriteAccess(file.kind());
    // A backup that repair wrote is never opened by the utility.
    if (!file.writable() && *lost != '\0' && BackedUpName(path) == path) {
      findings.Add(
          Severity::kWarning, "not-writable", file.name(), 0,
          "the utility cannot open the file for writing (" + WriteRefusal(path) + "): " + lost);
    }
    Pace pace(file, findings, options.holdSeconds);
    auto clock = [&pace]() { pace.Check(); };
    file.SetBeforeRead(clock);
    if (members.users != nullptr) members.users->SetBeforeRead(clock);
    FileCheck c = CheckRecordFile(file, findings, members, also, &pace);
    file.SetBeforeRead(nullptr);
    if (members.users != nullptr) members.users->SetBeforeRead(nullptr);
    bool messageBase = file.kind() == FileKind::kHdr || file.kind() == FileKind::kMsg ||
                       file.kind() == FileKind::kMbr;
    if (!messageBase || ++listedMessageBaseFiles <= kListedMessageBaseFiles) {
      checked.push_back(Summary(file, c));
    } else {
      ++unlisted;
    }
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
                   "firstMessage " + NumberText(members->firstMessage) +
                       " lies beyond lastMessage " + NumberText(members->lastMessage) + " + 1");
    }
    return true;
  }

  void CheckBbs(const std::string& home) {
    ConfigValues config;
    std::string configPath = BelowHome(home, "CONFIG.SL2");
    if (!ReadConfigFile(dos, configPath, Shown(configPath), &config, findings)) return;
    checked.push_back(Shown(configPath) + ": configuration, version " + NumberText(config.version) +
                      ", " + NumberText(config.nodeCount) + " node(s)");
    const bool lock = config.multinode();
    std::string userPath = BelowHome(home, config.dataDir + "USER.SL2");
    RecordFileView users(dos, FileKind::kUser, Shown(userPath));
    FileCheck userCheck;
    MemberContext members;
    const bool haveUsers = CheckFile(users, userPath, lock, MemberContext(), nullptr, &userCheck);
    if (haveUsers) {
      users.Unlock();
      if (userCheck.structureDamaged()) {
        findings.Add(Severity::kNote, "orphans-unchecked", users.name(), 0,
                     "members are not matched to accounts while USER.SL2 is damaged");
      } else {
        members.users = &users;
        if (userCheck.lost > 0) {
          findings.Add(Severity::kNote, "orphans-unsure", users.name(), 0,
                       "USER.SL2 holds " + NumberText(userCheck.lost) +
                           " lost account(s): their members show as orphans until `quillbar-tool "
                           "repair --yes " +
                           users.name() + "` links them back; drop no orphans before");
        }
      }
    }
    std::string dirPath = BelowHome(home, config.dataDir + "SUBBOARD.SL2");
    RecordFileView directory(dos, FileKind::kSubboardDir, Shown(dirPath));
    FileCheck dirCheck;
    bool haveDirectory = CheckFile(directory, dirPath, lock, MemberContext(), nullptr, &dirCheck);
    directory.Unlock();
    std::string fileDirPath = BelowHome(home, config.dataDir + "FILEDIR.SL2");
    if (!RefuseIfNotRegular(fileDirPath, Shown(fileDirPath), findings) &&
        FileExists(dos, fileDirPath)) {
      RecordFileView fileDir(dos, FileKind::kFileDir, Shown(fileDirPath));
      CheckFile(fileDir, fileDirPath, lock, MemberContext());
    }
    if (haveUsers) CheckCurrentUser(config, Shown(configPath), users);
    if (!haveDirectory) return;
    // The subboards in the directory's order, walked again through the links the
    // check took rather than kept in a list: a directory may hold a million.
    findings.SetGroup("the message-base files of further subboards");
    WalkMarked(directory, dirCheck.inTree, [&](int32_t, const uint8_t* r, int) {
      CheckMessageBase(home, KeyOf(directory, r),
                       TextAt(r, kDirectoryPathOffset, kDirectoryPathMax), lock, members);
    });
  }

  // JOIN, UNJOIN and VALIDATE act on the record that CONFIG.SL2 names, and refuse
  // one that is not a record in use.
  void CheckCurrentUser(const ConfigValues& config, const std::string& shownConfig,
                        RecordFileView& users) {
    std::string problem;
    uint8_t status = 0;
    if (config.currentUser < 1 || config.currentUser > users.records()) {
      problem = "lies past the end of USER.SL2 (" + NumberText(users.records()) + " records)";
      if (config.currentUser < 1) problem = "names no record";
    } else if (users.ReadBytes(users.PositionOf(config.currentUser), &status, 1) &&
               status == kFreeStatus) {
      problem = "names a free record of USER.SL2";
    }
    if (problem.empty()) return;
    findings.Add(Severity::kWarning, "current-user", shownConfig, 0,
                 "currentUser " + NumberText(config.currentUser) + " " + problem +
                     ": JOIN, UNJOIN and VALIDATE answer \"" + kNoCurrentUserLine + "\"");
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
    if (kind == FileKind::kUnknown) return exit_code::kUsage;
    if (kind == FileKind::kConfig) {
      ConfigValues config;
      if (ReadConfigFile(dos, path, Shown(path), &config, findings)) {
        checked.push_back(Shown(path) + ": configuration, version " + NumberText(config.version));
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
      std::string hdr = Sibling(BackedUpName(path), ".HDR");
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

const char* const kVerdict[] = {"clean", "warnings only", "damage found", "unreadable"};

std::string ClosingLine(const Findings& findings, int exitCode, int64_t files) {
  return NumberText(files) + " file(s) checked: " + kVerdict[std::clamp(exitCode, 0, 3)] + " (" +
         NumberText(findings.CountOf(Severity::kUnreadable)) + " unreadable, " +
         NumberText(findings.CountOf(Severity::kDamage)) + " damage, " +
         NumberText(findings.CountOf(Severity::kWarning)) + " warnings)";
}

std::string FindingLine(const Finding& f) {
  return f.file + ": " + SeverityName(f.severity) + ": " + f.message + "\n";
}

std::string OmittedLine(const Findings::Omitted& o) {
  return o.file + ": ... and " + NumberText(o.count) + " more " + o.kind + " findings\n";
}

// What follows the list of findings in check's JSON.
void EndCheckJson(JsonWriter& w, const Findings& findings, const std::vector<std::string>& checked,
                  int64_t files, int exitCode) {
  w.BeginList("omitted");
  for (const Findings::Omitted& o : findings.omitted()) w.Row(OmittedJson(o));
  w.EndList();
  w.BeginList("checked");
  for (const std::string& line : checked) w.Row(line);
  w.EndList();
  w.Field("summary", {{"files", files},
                      {"notes", findings.CountOf(Severity::kNote)},
                      {"warnings", findings.CountOf(Severity::kWarning)},
                      {"damage", findings.CountOf(Severity::kDamage)},
                      {"unreadable", findings.CountOf(Severity::kUnreadable)}});
  w.Field("exitCode", exitCode);
  w.End();
}

}  // namespace

static_assert(static_cast<int>(Severity::kWarning) == exit_code::kWarnings &&
              static_cast<int>(Severity::kDamage) == exit_code::kDamage &&
              static_cast<int>(Severity::kUnreadable) == exit_code::kUnreadable);

int ExitCodeOf(const Findings& findings) {
  return static_cast<int>(findings.Worst());
}

std::string FormatFindings(const Findings& findings, bool json, int exitCode,
                           const std::vector<std::string>& checked) {
  std::string out;
  if (json) {
    std::ostringstream text;
    JsonWriter w(text, "check");
    w.BeginList("findings");
    for (const Finding& f : findings.all()) w.Row(FindingJson(f));
    w.EndList();
    EndCheckJson(w, findings, checked, static_cast<int64_t>(checked.size()), exitCode);
    return text.str();
  }
  for (const Finding& f : findings.all()) out += FindingLine(f);
  for (const Findings::Omitted& o : findings.omitted()) out += OmittedLine(o);
  for (const std::string& line : checked) out += line + "\n";
  return out + ClosingLine(findings, exitCode, static_cast<int64_t>(checked.size())) + "\n";
}

int RunCheck(Dos& dos, const std::string& path, const CheckOptions& options, std::ostream& out) {
  Checker checker{dos, options};
  // Findings go out as they are found; what is left to say when the check ends
  // is a count per kind and the closing lines.
  std::unique_ptr<JsonWriter> json;
  if (options.json) {
    json = std::make_unique<JsonWriter>(out, "check");
    json->BeginList("findings");
    checker.findings.SetSink([&](const Finding& f) { json->Row(FindingJson(f)); });
  } else {
    checker.findings.SetSink([&](const Finding& f) { out << FindingLine(f); });
  }
  std::error_code ec;
  // A directory by the name of a BBS file stands where that file should be.
  if (std::filesystem::is_directory(path, ec) && KindOfName(path) == FileKind::kUnknown) {
    checker.CheckBbs(path);
  } else {
    checker.CheckOne(path);
  }
  if (!options.smbConf.empty()) {
    CheckSmbShares(options.smbConf, options.smbConfNamed, checker.opened, checker.findings,
                   &checker.checked);
  }
  const Findings& findings = checker.findings;
  int code = ExitCodeOf(findings);
  const int64_t files = static_cast<int64_t>(checker.checked.size()) + checker.unlisted;
  if (checker.unlisted > 0) {
    checker.checked.push_back("... and " + NumberText(checker.unlisted) +
                              " more message-base files of subboards");
  }
  if (json) {
    json->EndList();
    EndCheckJson(*json, findings, checker.checked, files, code);
    return code;
  }
  for (const Findings::Omitted& o : findings.omitted()) out << OmittedLine(o);
  for (const std::string& line : checker.checked) out << line << "\n";
  out << ClosingLine(findings, code, files) << "\n";
  return code;
}

}  // namespace qb::tool
