#include "tools/commands/repair.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>

#include "bbsfiles/member_list.h"
#include "bbsfiles/user_file.h"
#include "dosenv/bytes.h"
#include "dosenv/host/host_path.h"
#include "store/free_list.h"
#include "store/tree_index.h"
#include "tools/commands/repair_backup.h"
#include "tools/examine/bbs_layout.h"
#include "tools/examine/exit_codes.h"

namespace qb::tool {

namespace {

struct Key {
  uint8_t length;
  uint8_t bytes[kUserNameMax];  // the longest key of any keyed file
  int32_t n;
  uint8_t priority;  // 0 linked in the tree, 1 found outside it
};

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
  if (lo >= hi) return -1;
  int64_t mid = lo + (hi - lo) / 2;
  int64_t left = Balance(keys, lo, mid, links);
  int64_t right = Balance(keys, mid + 1, hi, links);
  links[static_cast<size_t>(mid)] = {left < 0 ? 0 : keys[static_cast<size_t>(left)].n,
                                     right < 0 ? 0 : keys[static_cast<size_t>(right)].n};
  return mid;
}

const char* const kRepairable[] = {"link-range", "cycle",       "unsorted",
                                   "count",      "free-linked", "free-range",
                                   "free-cycle", "free-status", "lost-record"};
const char* const kUnrepairable[] = {"record-size", "data-offset", "truncated"};
// A header is not rebuilt from guesses: the sound file is a backup's.
const char kCannotRepairHeader[] =
    "cannot repair: the file's header or size is damaged; nothing changed.  Put the file back "
    "from a backup (while the nodes are stopped)\n";

bool HasUnrepairable(const Findings& findings) {
  return std::any_of(std::begin(kUnrepairable), std::end(kUnrepairable),
                     [&](const char* k) { return findings.Has(k); });
}

struct Plan {
  std::vector<Key> keep;                           // the new tree, sorted
  std::vector<std::pair<int32_t, int32_t>> links;  // left, right per keep entry
  int32_t root = 0;
  std::vector<int32_t> freeList;  // ascending
  int32_t relinked = 0, freedLeaks = 0, droppedOrphans = 0, duplicates = 0;
  int32_t strayLeaks = 0;      // leaks without a plausible name, left where they are
  int32_t allocatedLeaks = 0;  // taken by an allocation that stopped: left where they are
  int32_t stoppedLeaks = 0;    // named, left by a stopped change or a copy: left where they are
  // The tree and the free list are sound and only the header's count is off: the
  // count alone is written, as the node that stopped would have written it.
  bool countOnly = false;
  int32_t count = 0;
};

// Whether the count is all there is to mend: nothing that a rebuild of the tree or
// the free list would change besides (a head a stopped node left, a leak).
bool OnlyTheCountIsOff(const Findings& findings, const FileCheck& c, const RepairOptions& options) {
  if (!findings.Has("count") || findings.Has("interrupted-allocation") ||
      findings.Has("interrupted-release") || c.leaks > 0 || c.lostFree > 0 ||
      (options.dropOrphans && c.orphans > 0)) {
    return false;
  }
  return std::none_of(std::begin(kRepairable), std::end(kRepairable), [&](const char* k) {
    return std::strcmp(k, "count") != 0 && findings.Has(k);
  });
}

// REQUIRES: for dropped orphans, members.users under its header lock.
Plan MakePlan(RecordFileView& file, const FileCheck& c, const RepairOptions& options,
              const std::vector<bool>& orphan, const MemberContext& members) {
  Plan plan;
  std::vector<uint8_t> record(file.recordSize());
  std::vector<bool> keep(static_cast<size_t>(file.records()) + 1, false);
  std::vector<bool> leaveAlone(keep.size(), false);
  for (int32_t n = 1; n <= file.records(); ++n) {
    if (!file.ReadRecord(n, record.data())) continue;
    bool taken = record[0] != kFreeStatus;
    bool linked = c.inTree.Get(n) && taken;
    bool leak = taken && !c.inTree.Get(n) && !c.onFree.Get(n);
    // An orphan is searched for once more, just before it is dropped.
    bool dropped = linked && orphan[static_cast<size_t>(n)] && members.users != nullptr &&
                   SearchByName(*members.users, KeyOf(file, record.data())) == 0;
    if (linked && !dropped) {
      keep[static_cast<size_t>(n)] = true;
    } else if (linked) {
      ++plan.droppedOrphans;
    } else if (leak && !options.freeLeaks && c.linkBack.Get(n)) {
      keep[static_cast<size_t>(n)] = true;
      ++plan.relinked;
    } else if (leak && !options.freeLeaks &&
               TakenByStoppedAllocation(file, record.data(), c.onFree)) {
      ++plan.allocatedLeaks;
    } else if (leak && !options.freeLeaks && PlausibleKey(file, record.data())) {
      ++plan.stoppedLeaks;
    } else if (leak && !options.freeLeaks) {
      ++plan.strayLeaks;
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

bool ApplyCount(RecordFileView& file, const Plan& plan, std::string* error) {
  uint8_t count[4];
  PutI32(count, 0, plan.count);
  if (!file.WriteBytes(kTreeHeaderOffset + kTreeCountOffset, count, 4) || !file.Commit()) {
    return *error = "cannot write the tree header's count", false;
  }
  return true;
}

bool ApplyPlan(RecordFileView& file, const Plan& plan, std::string* error) {
  if (plan.countOnly) return ApplyCount(file, plan, error);
  std::vector<uint8_t> record(file.recordSize());
  auto at = [&](int32_t n) { return file.PositionOf(n); };
  for (size_t i = 0; i < plan.keep.size(); ++i) {
    int32_t n = plan.keep[i].n;
    if (!file.ReadRecord(n, record.data()))
      return *error = "cannot read record " + NumberText(n), false;
    if (NodeLeft(record.data()) == plan.links[i].first &&
        NodeRight(record.data()) == plan.links[i].second) {
      continue;
    }
    // Only the two links are written: the status and the record's data stay.
    SetNodeLeft(record.data(), plan.links[i].first);
    SetNodeRight(record.data(), plan.links[i].second);
    if (!file.WriteBytes(at(n) + kNodeLeftOffset, record.data() + kNodeLeftOffset,
                         kNodeFieldsSize - kNodeLeftOffset))
      return *error = "cannot write record " + NumberText(n), false;
  }
  for (size_t i = 0; i < plan.freeList.size(); ++i) {
    int32_t n = plan.freeList[i];
    int32_t next = i + 1 < plan.freeList.size() ? plan.freeList[i + 1] : 0;
    uint8_t stub[kFreeStubSize];
    if (!file.ReadBytes(at(n), stub, kFreeStubSize)) {
      return *error = "cannot read record " + NumberText(n), false;
    }
    if (stub[0] == kFreeStatus && I32At(stub, kFreeStubLinkOffset) == next) continue;
    stub[0] = kFreeStatus;  // byte 1 keeps what it held
    PutI32(stub, kFreeStubLinkOffset, next);
    if (!file.WriteBytes(at(n), stub, kFreeStubSize)) {
      return *error = "cannot write record " + NumberText(n), false;
    }
  }
  // The records first, on the disk, then the headers that point at them.
  if (!file.Commit()) return *error = "cannot commit the records", false;
  uint8_t tree[kTreeHeaderSize];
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

std::string Describe(const RecordFileView& file, const Plan& plan, const FileCheck& c) {
  std::string s;
  if (plan.countOnly) {
    return "tree: sound, " + NumberText(c.tree.nodes) + " node(s); only the tree header's count " +
           NumberText(I32At(file.treeHeader(), kTreeCountOffset)) + " is set to " +
           NumberText(plan.count) + "\n";
  }
  s += "tree: " + NumberText(c.tree.nodes) + " node(s) reached, rebuilt balanced from " +
       NumberText(static_cast<int64_t>(plan.keep.size())) + " record(s) in use, root " +
       NumberText(plan.root) + "\n";
  if (plan.relinked > 0) {
    s += "  " + NumberText(plan.relinked) +
         " record(s) in use that the tree had lost are linked back in\n";
  }
  if (plan.droppedOrphans > 0)
    s += "  " + NumberText(plan.droppedOrphans) + " orphan member(s) dropped\n";
  if (plan.duplicates > 0) {
    s += "  " + NumberText(plan.duplicates) +
         " record(s) whose name another record holds are left out\n";
  }
  if (plan.strayLeaks > 0) {
    s += "  " + NumberText(plan.strayLeaks) + " leaked record(s) hold no name a " +
         KindName(file.kind()) + " can hold: left as they are (--free-leaks frees them)\n";
  }
  if (plan.allocatedLeaks > 0) {
    s += "  " + NumberText(plan.allocatedLeaks) +
         " leaked record(s) that a node's allocation took from the free list and never wrote "
         "hold a freed record's bytes: left as they are (--free-leaks frees them)\n";
  }
  if (plan.stoppedLeaks > 0) {
    s += "  " + NumberText(plan.stoppedLeaks) +
         " leaked record(s) with a name that a stopped insertion or deletion left, or that "
         "copy a name the tree holds (see check): left as they are (--free-leaks frees them)\n";
  }
  if (plan.freedLeaks > 0) s += "  " + NumberText(plan.freedLeaks) + " leaked record(s) freed\n";
  s += "free list: " + NumberText(c.freeList.length) + " record(s) reached, rebuilt with " +
       NumberText(static_cast<int64_t>(plan.freeList.size())) + " record(s), freeHead " +
       NumberText(plan.freeList.empty() ? 0 : plan.freeList.front()) + "\n";
  return s;
}

}  // namespace

namespace {

// The rewrite with its marker and the signals held; answers the exit code.
int Rewrite(RecordFileView& file, const std::string& path, const std::string& host,
            const Plan& plan, SignalHold& hold, const MemberContext& members,
            const std::string& report, const std::string& description, std::string* out) {
  Backup backup;
  std::string error;
  auto stopped = [&]() {
    *out = report + "quillbar-tool: interrupted by " + std::string(SignalName(hold.caught())) +
           " before the first change; nothing changed\n";
    return exit_code::Stopped(hold.caught());
  };
  if (!WriteBackup(file, host, hold, &backup, &error)) {
    if (hold.caught() != 0) return stopped();
    *out = report + "quillbar-tool: " + error + "; nothing changed\n";
    return exit_code::kUnreadable;
  }
  if (hold.caught() != 0) return stopped();
  if (!WriteMarker(host, backup, &error)) {
    *out = report + "backup written: " + backup.path + "\nquillbar-tool: " + error +
           "; nothing changed\n";
    return exit_code::kUnreadable;
  }
  // From here on the file is whole again only when the rewrite is done: a signal
  // waits for it, and the marker tells a later run when the rewrite died anyway.
  hold.SetRewriting(true);
  if (!ApplyPlan(file, plan, &error)) {
    *out = report + "backup written: " + backup.path + "\nquillbar-tool: " + error +
           "; the file is only partly repaired: `quillbar-tool repair --restore " + path +
           "` puts the backup back\n";
    return exit_code::kDamage;
  }
  // The rewrite's end is on the disk in the marker before the marker goes: a
  // repair stopped at the removal leaves a marker that undoes nothing.
  std::string doneError;
  bool markedDone = MarkRewriteDone(host, backup, &doneError);
  bool unmarked = RemoveMarker(host, &error);
  hold.SetRewriting(false);
  std::string done = report + "backup written: " + backup.path + "\nchanged:\n" + description;
  if (!unmarked) {
    done += "quillbar-tool: " + error +
            (markedDone ? " (the file is wholly repaired, as the marker says: remove it)\n"
                        : " (the file is wholly repaired; " + doneError +
                              ": remove the marker by hand, and do not restore)\n");
  }
  if (hold.caught() != 0) {
    *out = done + "stopped by " + SignalName(hold.caught()) +
           ", held until the rewrite was done: the file is wholly repaired but not checked "
           "again (run check)\n";
    return exit_code::Stopped(hold.caught());
  }
  // The file is whole: the lock goes back to the nodes before the file is checked
  // again (its members matched to the accounts, which may take long).
  file.Unlock();
  Findings after;
  file.Load(after);
  FileCheck again = CheckRecordFile(file, after, members);
  int code = ExitCodeOf(after);
  *out = done + "after repair:\n" + FormatFindings(after, false, code, {Summary(file, again)});
  return unmarked ? code : std::max(code, 2);
}

// The leaks of USER.SL2 that its repair links back, as "record N (NAME)", the
// first few by name and the rest counted.
std::string LeakedAccounts(RecordFileView& users, const FileCheck& c) {
  std::string list;
  int32_t listed = 0, more = 0;
  std::vector<uint8_t> record(users.recordSize());
  for (int32_t n = 1; n <= users.records(); ++n) {
    if (c.inTree.Get(n) || c.onFree.Get(n) || !users.ReadRecord(n, record.data())) continue;
    if (record[0] == kFreeStatus || !c.linkBack.Get(n)) continue;
    if (listed == 5) {
      ++more;
      continue;
    }
    list += (listed++ == 0 ? "" : ", ") + std::string("record ") + NumberText(n) + " (" +
            Printable(KeyOf(users, record.data())) + ")";
  }
  if (more > 0) list += " and " + NumberText(more) + " more";
  return list;
}

// For --drop-orphans: USER.SL2 opened and checked under its header lock, which
// stays held until the orphans are decided.  Answers 0, or the exit code with *out.
int OpenAccounts(Dos& dos, const std::string& path, const RepairOptions& options,
                 RecordFileView& users, std::string* out) {
  const std::string needsUsers =
      "quillbar-tool: --drop-orphans needs the BBS's sound USER.SL2 (give --bbs DIR)\n";
  std::string home = FindHome(dos, path, options.check.home);
  ConfigValues config;
  Findings userFindings;
  if (home.empty() ||
      !ReadConfigFile(dos, BelowHome(home, "CONFIG.SL2"), "", &config, userFindings)) {
    *out = needsUsers;
    return exit_code::kUsage;
  }
  // Taken before the member file's lock, in the order the nodes take the two.
  std::string userPath = BelowHome(home, config.dataDir + "USER.SL2");
  if (!users.Open(userPath, true, true, options.check.waitSeconds, userFindings)) {
    for (const Finding& f : userFindings.all()) {
      if (f.kind != "locked") continue;
      *out = "quillbar-tool: " + Shown(userPath) + ": " + f.message +
             "; orphans are decided only under USER.SL2's header lock, so that no change of "
             "the accounts is half made; nothing changed\n";
      return exit_code::kUnreadable;
    }
    *out = needsUsers;
    return exit_code::kUsage;
  }
  if (!users.locked()) {
    *out = "quillbar-tool: " + Shown(userPath) +
           ": --drop-orphans decides orphans under USER.SL2's header lock, which needs write "
           "access to it; nothing changed\n";
    return exit_code::kUnreadable;
  }
  FileCheck c = CheckRecordFile(users, userFindings, MemberContext());
  if (c.structureDamaged()) {
    *out = needsUsers;
    return exit_code::kUsage;
  }
  // A record that the tree lost, or that a DELETE stopped before freeing, holds an
  // account until USER.SL2 is repaired: its memberships are not orphans yet.
  std::string leaked = LeakedAccounts(users, c);
  if (!leaked.empty()) {
    *out = "quillbar-tool: " + Shown(userPath) +
           " holds leaked records with an account's name, which its repair links back: " + leaked +
           "; the repair of USER.SL2 comes first (quillbar-tool repair " + Shown(userPath) +
           ", or with --free-leaks to free them), then --drop-orphans; nothing changed\n";
    return exit_code::kDamage;
  }
  return 0;
}

// The BBS's USER.SL2 when it can be found and is sound; nullptr otherwise.
RecordFileView* SoundUsers(Dos& dos, const std::string& path, const RepairOptions& options,
                           RecordFileView& users) {
  std::string home = FindHome(dos, path, options.check.home);
  ConfigValues config;
  Findings ignored;
  if (home.empty() || !ReadConfigFile(dos, BelowHome(home, "CONFIG.SL2"), "", &config, ignored) ||
      !users.Open(BelowHome(home, config.dataDir + "USER.SL2"), false, false, 0, ignored) ||
      CheckRecordFile(users, ignored, MemberContext()).structureDamaged()) {
    users.Close();
    return nullptr;
  }
  return &users;
}

// A member list's subboard messages, from the .HDR beside it, read as check reads
// them (under its header lock, given back at once), so that repair's checks give
// check's verdict on lastRead numbers.
void ReadMessageRange(Dos& dos, const std::string& path, double waitSeconds,
                      MemberContext& members) {
  std::string hdrPath = Sibling(BackedUpName(path), ".HDR");
  if (!FileExists(dos, hdrPath)) return;
  RecordFileView hdr(dos, FileKind::kHdr, Shown(hdrPath));
  Findings ignored;
  if (!hdr.Open(hdrPath, true, true, waitSeconds, ignored)) return;
  members.haveRange = ReadMessageNumbers(hdr, &members.firstMessage, &members.lastMessage);
}

// A step of a repair either lets the run go on (nullopt) or ends it with this exit
// code, its lines in *out.
using Outcome = std::optional<int>;

// Opens the file for the rewrite, and the accounts where orphans are to be dropped,
// and finds the host path that the backup and the rewrite go beside.
Outcome OpenForRepair(Dos& dos, const std::string& path, FileKind kind,
                      const RepairOptions& options, RecordFileView& file, RecordFileView& users,
                      MemberContext& members, Findings& findings, std::string* host,
                      std::string* out) {
  if (options.dropOrphans && kind != FileKind::kMbr) {
    *out = "quillbar-tool: --drop-orphans works on .MBR files\n";
    return exit_code::kUsage;
  }
  // Before any other lock is taken: the header's lock is held only for its read.
  if (kind == FileKind::kMbr) ReadMessageRange(dos, path, options.check.waitSeconds, members);
  if (options.dropOrphans) {
    if (int code = OpenAccounts(dos, path, options, users, out); code != 0) return code;
    members.users = &users;
  }
  // Without --drop-orphans, orphans are still reported as check reports them.
  if (kind == FileKind::kMbr && members.users == nullptr)
    members.users = SoundUsers(dos, path, options, users);
  if (!file.Open(path, true, true, options.check.waitSeconds, findings)) {
    int code = ExitCodeOf(findings);
    *out = FormatFindings(findings, false, code, {});
    if (HasUnrepairable(findings)) out->append(kCannotRepairHeader);
    return code;
  }
  if (!file.writable()) {
    *out = "quillbar-tool: " + path + ": repair needs write access to the file\n";
    return exit_code::kUnreadable;
  }
  std::string error;
  if (!HostPathOf(path, host, &error)) {
    *out = "quillbar-tool: " + error + "\n";
    return exit_code::kUnreadable;
  }
  return std::nullopt;
}

// A repair that died in its rewrite: what the file holds now is no ground for
// another rebuild, which would take the half-made tree for the truth.  A marker
// that says the rewrite was done is only left over: --yes removes it.
Outcome TakeUpMarker(const std::string& path, const std::string& host, const RepairOptions& options,
                     Findings& findings, bool* markerRemoved, std::string* out) {
  Findings marker;
  MarkerState left = NoteInterruptedRepair(path, Shown(path), marker);
  if (left == MarkerState::kDone && options.yes) {
    std::string error;
    if (!RemoveMarker(host, &error)) {
      *out = "quillbar-tool: " + error + "; nothing changed\n";
      return exit_code::kUnreadable;
    }
    *markerRemoved = true;
    findings.Add(Severity::kNote, "repair-marker-removed", Shown(path), 0,
                 "the marker that a repair whose rewrite was done left beside the file is removed");
  } else {
    for (const Finding& f : marker.all())
      findings.Add(f.severity, f.kind, f.file, f.record, f.message);
  }
  if (left == MarkerState::kFound || left == MarkerState::kUnreadable) {
    *out = FormatFindings(findings, false, ExitCodeOf(findings), {}) +
           "cannot repair before the interrupted repair is undone; nothing changed\n";
    return exit_code::kDamage;
  }
  return std::nullopt;
}

// Ends the run where the check found damage that no rebuild mends, or nothing that
// this repair was asked to change.
Outcome NothingToChange(const Findings& findings, const FileCheck& c, const RepairOptions& options,
                        bool markerRemoved, const std::string& report, std::string* out) {
  if (HasUnrepairable(findings)) {
    *out = report + kCannotRepairHeader;
    return exit_code::kDamage;
  }
  bool damaged = std::any_of(std::begin(kRepairable), std::end(kRepairable),
                             [&](const char* k) { return findings.Has(k); });
  bool leaksToFree = options.freeLeaks && (c.leaks > 0 || c.lostFree > 0);
  bool orphansToDrop = options.dropOrphans && c.orphans > 0;
  if (damaged || leaksToFree || orphansToDrop) return std::nullopt;
  *out = report + (markerRemoved ? "nothing to repair; the file is unchanged"
                                 : "nothing to repair; nothing changed");
  if (c.leaks + c.lostFree > 0 && !options.freeLeaks)
    out->append(" (--free-leaks frees leaked records)");
  if (c.orphans > 0 && !options.dropOrphans) out->append(" (--drop-orphans drops orphan members)");
  out->append("\n");
  return ExitCodeOf(findings);
}

Plan MakePlanFor(RecordFileView& file, const FileCheck& c, const Findings& findings,
                 const RepairOptions& options, const std::vector<bool>& orphan,
                 const MemberContext& members) {
  if (!OnlyTheCountIsOff(findings, c, options)) return MakePlan(file, c, options, orphan, members);
  Plan plan;
  plan.countOnly = true;
  plan.count = c.tree.nodes;
  return plan;
}

// How long the rewrite would keep the lock: the backup reads and writes the file,
// the rewrite writes what changed; each is taken as long as the re-check's read.
double RewriteEstimate(const Plan& plan, const RecordFileView& file, double recheckSeconds) {
  if (plan.countOnly) return 2 * recheckSeconds;
  double writes = static_cast<double>(plan.keep.size() + plan.freeList.size()) /
                  std::max<double>(1, file.records());
  return (2 + writes) * recheckSeconds;
}

// The locks again, in the order the nodes take them (USER.SL2's first, for
// --drop-orphans), for the re-check and the rewrite only.  Answers the exit code
// with *out.
int RepairUnderLock(RecordFileView& file, RecordFileView& users, const std::string& path,
                    const std::string& host, const RepairOptions& options,
                    const std::vector<bool>& orphan, const MemberContext& members,
                    const FileCheck& before, const std::string& report, std::string* out) {
  Findings again;
  if ((options.dropOrphans && !users.Lock(options.check.waitSeconds, again)) ||
      !file.Lock(options.check.waitSeconds, again)) {
    *out = report + FormatFindings(again, false, 3, {}) +
           "quillbar-tool: the header lock was not had again for the rewrite; nothing changed\n";
    return exit_code::kUnreadable;
  }
  const auto lockedAt = std::chrono::steady_clock::now();
  // What the nodes changed meanwhile is in the re-check: the plan is made from it.
  MemberContext range = members;
  range.users = nullptr;
  file.Load(again);
  FileCheck c = CheckRecordFile(file, again, range);
  c.orphans = before.orphans;
  if (Outcome end = NothingToChange(again, c, options, false, report, out)) {
    out->append(
        "(so the check under the header lock finds: the nodes changed the file since "
        "the first check)\n");
    return *end;
  }
  // The file may have grown meanwhile: a record the first check did not see is no
  // orphan it found.
  std::vector<bool> orphans = orphan;
  orphans.resize(static_cast<size_t>(file.records()) + 1, false);
  Plan plan = MakePlanFor(file, c, again, options, orphans, members);
  users.Unlock();  // the orphans are decided
  std::chrono::duration<double> held = std::chrono::steady_clock::now() - lockedAt;
  double estimate = held.count() + RewriteEstimate(plan, file, held.count());
  if (estimate > options.check.holdSeconds) {
    file.Unlock();
    *out = report + "would change:\n" + Describe(file, plan, c) +
           "quillbar-tool: the rewrite would hold the header lock about " +
           NumberText(static_cast<int64_t>(estimate + 0.5)) + " s, longer than --hold " +
           NumberText(static_cast<int64_t>(options.check.holdSeconds)) +
           " s allows (the nodes wait about 25 s for it): the lock was given back after " +
           NumberText(static_cast<int64_t>(held.count() * 1000)) +
           " ms; nothing changed (repair when the BBS is quiet, or give a longer --hold)\n";
    return exit_code::kUnreadable;
  }
  SignalHold hold;
  return Rewrite(file, path, host, plan, hold, members, report, Describe(file, plan, c), out);
}

}  // namespace

int RunRepair(Dos& dos, const std::string& path, const RepairOptions& options, std::string* out) {
  FileKind kind = KindOfName(path);
  if (!IsKeyed(kind)) {
    *out = "quillbar-tool: repair works on USER.SL2, SUBBOARD.SL2, FILEDIR.SL2 and .MBR files\n";
    return exit_code::kUsage;
  }
  if (options.restore) return RestoreFromBackup(path, options.check.waitSeconds, out);
  Findings findings;
  RecordFileView file(dos, kind, Shown(path));
  // Orphans need the BBS's accounts, read as the utility reads them.
  MemberContext members;
  RecordFileView users(dos, FileKind::kUser, "USER.SL2");
  std::string host;
  if (Outcome end =
          OpenForRepair(dos, path, kind, options, file, users, members, findings, &host, out))
    return *end;
  bool markerRemoved = false;
  if (Outcome end = TakeUpMarker(path, host, options, findings, &markerRemoved, out)) return *end;

  // The slow work (members matched to the accounts, the report) without the header
  // locks: the nodes go on meanwhile, and what it finds is checked again under them.
  file.Unlock();
  users.Unlock();
  FileCheck c = CheckRecordFile(file, findings, members);
  std::vector<bool> orphan(static_cast<size_t>(file.records()) + 1, false);
  for (int32_t n = 1; n <= file.records(); ++n) {
    orphan[static_cast<size_t>(n)] = options.dropOrphans && c.orphan.Get(n);
  }
  std::string report = FormatFindings(findings, false, ExitCodeOf(findings), {Summary(file, c)});
  if (Outcome end = NothingToChange(findings, c, options, markerRemoved, report, out)) return *end;
  if (!options.yes) {
    Plan plan = MakePlanFor(file, c, findings, options, orphan, members);
    *out = report + "would change:\n" + Describe(file, plan, c) +
           "nothing changed: run again with --yes to repair (a backup is written first)\n";
    return exit_code::kDamage;  // as for damage that remains: the file is not yet as it should be
  }
  return RepairUnderLock(file, users, path, host, options, orphan, members, c, report, out);
}

}  // namespace qb::tool
