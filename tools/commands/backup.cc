#include "tools/commands/backup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "bbsfiles/subboards.h"
#include "dosenv/text.h"
#include "tools/commands/check.h"
#include "tools/commands/repair_backup.h"
#include "tools/examine/bbs_layout.h"
#include "tools/examine/exit_codes.h"

namespace qb::tool {

namespace {

namespace fs = std::filesystem;
namespace host = platform;
using platform::FileInfo;
using platform::HostFile;
using Clock = std::chrono::steady_clock;

std::string Errno() {
  return std::strerror(errno);
}

Text DosText(const std::string& s) {
  return Text(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string Millis(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f ms", std::chrono::duration<double, std::milli>(d).count());
  return text;
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", s);
  return text;
}

// Where a path would lie once the symbolic links of the part that exists are
// followed: the nearest existing directory at or above it, resolved, with the
// rest appended.
fs::path Resolved(const fs::path& path) {
  std::error_code ec;
  fs::path existing = fs::absolute(path, ec).lexically_normal();
  fs::path rest;
  while (!existing.empty() && !fs::exists(existing, ec)) {
    rest = existing.filename() / rest;
    if (existing == existing.parent_path()) break;
    existing = existing.parent_path();
  }
  fs::path real = fs::canonical(existing, ec);
  if (ec) real = existing;
  return (real / rest).lexically_normal();
}

// Where a copy is written until it is whole: beside its name, ending in the
// run's process number, so that a leftover of a killed run is told by its name.
std::string UnfinishedName(const std::string& target) {
  return target + ".tmp-" + std::to_string(host::ProcessId());
}

bool Inside(const fs::path& path, const fs::path& dir) {
  fs::path rel = path.lexically_relative(dir);
  return !rel.empty() && *rel.begin() != "..";
}

// A copied file: where its copy lies and what check is to make of it.
struct Copy {
  FileKind kind = FileKind::kUnknown;
  std::string host;      // the copy, on the host
  std::string subboard;  // for a message-base file: its subboard's name
};

class Snapshot {
 public:
  Snapshot(Dos& dos, const std::string& dir, const std::string& dest, bool madeDest,
           const SnapshotOptions& options, std::ostream& out, std::ostream& err)
      : madeDest_(madeDest),
        dos_(dos),
        dir_(dir),
        home_(fs::absolute(dir).lexically_normal()),
        dest_(fs::absolute(dest).lexically_normal()),
        options_(options),
        out_(out),
        err_(err) {
    // A directory made for the copy is on the disk only when its parent is.
    if (madeDest_) synced_.insert(dest_.parent_path().string());
  }

  int Run() {
    // CONFIG.SL2 first: it says where the other files lie.  The copy is read,
    // so that everything that follows is what the backup holds.
    std::string configCopy = CopyFile(BelowHome(dir_, "CONFIG.SL2"), false);
    if (configCopy.empty()) return Stop();
    copies_.push_back({FileKind::kConfig, configCopy, ""});
    ConfigValues config;
    Findings ignored;
    if (!ReadConfigFile(dos_, configCopy, "", &config, ignored)) {
      err_ << "quillbar-tool: " << Shown(BelowHome(dir_, "CONFIG.SL2"))
           << ": not a configuration the BBS can use; nothing more is copied\n";
      failed_ = true;
      return Finish();
    }
    liveUsers_ = BelowHome(dir_, config.dataDir + "USER.SL2");
    if (options_.consistent) {
      CopyConsistently(config);
    } else {
      CopyRecordFile(config.dataDir + "USER.SL2", FileKind::kUser, "");
      std::string directory = CopyDirectories(config);
      for (const auto& [name, path] : SubboardsOf(directory)) {
        if (Stopped()) break;
        CopyMessageBase(name, path, {".HDR", ".MSG", ".MBR"});
      }
    }
    // Plain files that nodes write without a lock, where they are there.
    for (const std::string& nodes : {config.dataDir + "NODES.SL2", std::string("NODES.SL2")}) {
      if (FileExists(dos_, BelowHome(dir_, nodes))) {
        CopyFile(BelowHome(dir_, nodes), false);
        break;
      }
    }
    std::string chat = (config.chatDir.empty() ? config.dataDir : config.chatDir) + "CHAT.SL2";
    if (FileExists(dos_, BelowHome(dir_, chat))) {
      CopyFile(BelowHome(dir_, chat), false);
    }
    return Finish();
  }

 private:
  // Answers the copy's host path, empty (with the error line written) when the
  // file could not be copied whole.
  std::string CopyFile(const std::string& path, bool lock) {
    const std::string shown = Shown(path);
    auto fail = [&](const std::string& why) {
      err_ << "quillbar-tool: " << shown << ": not copied: " << why << "\n";
      failed_ = true;
      return std::string();
    };
    if (hold_.caught() != 0) return std::string();
    std::string host, error;
    if (!HostPathOf(path, &host, &error)) return fail("no such file or directory");
    FileInfo st;
    if (!host::Stat(host, &st)) return fail(Errno());
    if (!st.regular) return fail("not a regular file");
    fs::path abs = fs::absolute(host).lexically_normal();
    fs::path rel = abs.lexically_relative(home_);
    const bool outside = rel.empty() || *rel.begin() == "..";
    if (outside) rel = fs::path(kOutsideDir) / abs.relative_path();
    fs::path target = dest_ / rel;
    if (!done_.insert(target.string()).second) return std::string();  // named twice
    if (!MakeDirectories(target.parent_path(), &error)) return fail(error);

    DosHandle handle = 0;
    IoStatus status = dos_.Open(DosText(path), lock ? 0x42 : 0x40, &handle);
    if (status != 0) {
      return fail(OpenProblem(path, status) +
                  (lock && status == 5 ? " (the header lock needs the file writable)" : ""));
    }
    Source source{dos_, handle};
    if (lock) {
      if (!(error = TakeLock(handle)).empty()) return fail(error);
      source.locked = true;
    }
    // Under the consistent copy's lock on USER.SL2, --hold counts from that lock.
    const Clock::time_point locked = guarded_ ? guardSince_ : Clock::now();
    // The copy is written under a name of its own and takes the file's name only
    // when it is whole and on the disk: a run killed on the way leaves no torn
    // file under a name that a restore would put back.
    const std::string temp = UnfinishedName(target.string());
    HostFile fd = HostFile::CreateNew(temp, platform::Audience::kOwner);
    if (!fd.open()) return fail("cannot create " + temp + ": " + Errno());
    auto abandon = [&](const std::string& why) {
      source.Unlock();
      fd.Close();
      host::RemoveFile(temp);
      return fail(why);
    };
    int32_t size = 0;
    if (dos_.FileSize(handle, &size) != 0) return abandon("cannot tell the file's size");
    if (!(error = CopyBytes(source, size, locked, fd, temp)).empty()) return abandon(error);
    // The time of change the copy keeps is the file's as copied, still under the lock.
    if (!host::Stat(host, &st)) return abandon(Errno());
    const bool wasLocked = source.locked;
    source.Unlock();
    const Clock::duration held = Clock::now() - locked;
    // The copy keeps the file's permissions and time of change; it is on the disk
    // before it is reported.
    if (!fd.KeepFrom(st, true) || !fd.Sync())
      return abandon("cannot sync " + temp + ": " + Errno());
    if (!(error = PutInPlace(fd, temp, target.string())).empty()) return fail(error);
    ++files_;
    bytes_ += size;
    out_ << rel.string() << ": " << size << " bytes, copied"
         << (wasLocked  ? " under the header lock (held " + Millis(held) + ")"
             : guarded_ ? " under the header lock, held over the member lists' copies"
                        : "")
         << (outside ? " from " + shown : "") << std::endl;  // in the log even if the run dies
    return host::PathForDos(target.string());
  }

  // The file being copied, opened through the utility's platform: closed, and its
  // header lock given back, when it goes.
  struct Source {
    Dos& dos;
    DosHandle handle;
    bool locked = false;
    void Unlock() {
      if (locked) dos.LockRegion(1, handle, 0, kFileHeaderSize);
      locked = false;
    }
    ~Source() {
      Unlock();
      dos.Close(handle);
    }
  };

  // The file's bytes into the copy; answers why the copy is not whole, or empty.
  std::string CopyBytes(Source& source, int32_t size, Clock::time_point locked, HostFile& fd,
                        const std::string& temp) {
    std::vector<uint8_t> chunk(60000);
    for (int32_t at = 0; at < size;) {
      if (hold_.caught() != 0) return "interrupted";
      uint16_t want = static_cast<uint16_t>(std::min<int32_t>(60000, size - at)), moved = 0;
      if (dos_.ReadAt(source.handle, at, chunk.data(), want, &moved) != 0 || moved != want) {
        return "cannot read it";
      }
      if (!fd.Write(chunk.data(), moved)) return "cannot write " + temp + ": " + Errno();
      at += moved;
      std::chrono::duration<double> held = Clock::now() - locked;
      if ((source.locked || guarded_) && held.count() > options_.holdSeconds) {
        // A torn copy is no backup: the lock goes back to the nodes, and the
        // file is left out rather than copied as they change it.
        return "copying it would hold the header lock longer than --hold " +
               Seconds(options_.holdSeconds) + " allows; the lock was given back after " +
               Millis(Clock::now() - locked) +
               " (give a longer --hold, or back up when the BBS is quiet)";
      }
    }
    return "";
  }

  // The whole, synced copy takes its name; answers why it could not, or empty
  // (the unfinished copy removed).
  std::string PutInPlace(HostFile& fd, const std::string& temp, const std::string& target) {
    if (!fd.Close()) {
      const std::string why = "cannot write " + temp + ": " + Errno();
      host::RemoveFile(temp);
      return why;
    }
    if (hold_.caught() != 0) {
      host::RemoveFile(temp);
      return "interrupted";
    }
    if (!host::RenameNoReplace(temp, target)) {
      std::string why = Errno();
      host::RemoveFile(temp);
      return "cannot name the copy " + target + ": " + why;
    }
    return "";
  }

  // SUBBOARD.SL2 and FILEDIR.SL2 where there is one; answers SUBBOARD.SL2's copy.
  std::string CopyDirectories(const ConfigValues& config) {
    std::string directory =
        CopyRecordFile(config.dataDir + "SUBBOARD.SL2", FileKind::kSubboardDir, "");
    std::string fileDir = BelowHome(dir_, config.dataDir + "FILEDIR.SL2");
    if (FileExists(dos_, fileDir))
      CopyRecordFile(config.dataDir + "FILEDIR.SL2", FileKind::kFileDir, "");
    return directory;
  }

  // The given files of one subboard, in that order; a missing one is noted.
  void CopyMessageBase(const std::string& name, const std::string& path,
                       std::initializer_list<const char*> extensions) {
    for (const char* extension : extensions) {
      const FileKind kind = std::string(extension) == ".HDR"   ? FileKind::kHdr
                            : std::string(extension) == ".MSG" ? FileKind::kMsg
                                                               : FileKind::kMbr;
      std::string file = path + name + extension;
      if (!FileExists(dos_, BelowHome(dir_, file))) {
        missing_.push_back({Shown(BelowHome(dir_, file)), name, extension});
        continue;
      }
      CopyRecordFile(file, kind, name);
    }
  }

  // USER.SL2 is copied under its header lock, and the lock is kept over the copies
  // of the member lists: no node makes or removes an account or a membership
  // between them (the nodes take USER.SL2's lock before a member list's, as this
  // does).  Held no longer than --hold: then it goes back and the run says the
  // copy is consistent within each file only.
  void CopyConsistently(const ConfigValues& config) {
    std::vector<std::pair<std::string, std::string>> subboards =
        SubboardsOf(CopyDirectories(config));
    DosHandle handle = 0;
    const std::string users = config.dataDir + "USER.SL2";
    if (dos_.Open(DosText(BelowHome(dir_, users)), 0x42, &handle) != 0) {
      CopyRecordFile(users, FileKind::kUser, "");  // says why it cannot be copied
      return;
    }
    std::string why = TakeLock(handle);
    size_t copiedMembers = 0;
    if (why.empty()) {
      guardSince_ = Clock::now();
      guarded_ = true;
      CopyRecordFile(users, FileKind::kUser, "");
      guarded_ = false;
      for (; copiedMembers < subboards.size(); ++copiedMembers) {
        if (Stopped() || !GuardWithinHold()) break;
        CopyMessageBase(subboards[copiedMembers].first, subboards[copiedMembers].second, {".MBR"});
      }
      dos_.LockRegion(1, handle, 0, kFileHeaderSize);
    } else {
      err_ << "quillbar-tool: " << Shown(BelowHome(dir_, users)) << ": not copied: " << why << "\n";
      failed_ = true;
    }
    dos_.Close(handle);
    for (size_t i = 0; i < subboards.size() && !Stopped(); ++i) {
      // The member lists that the lock's time left, each under its own lock.
      CopyMessageBase(subboards[i].first, subboards[i].second,
                      i < copiedMembers
                          ? std::initializer_list<const char*>{".HDR", ".MSG"}
                          : std::initializer_list<const char*>{".HDR", ".MSG", ".MBR"});
    }
  }

  // Whether USER.SL2's lock may be held on; when not, it is given back (by the
  // caller's unlock) and the copy is consistent within each file only.
  bool GuardWithinHold() {
    std::chrono::duration<double> held = Clock::now() - guardSince_;
    if (held.count() <= options_.holdSeconds) return true;
    err_ << "quillbar-tool: USER.SL2's header lock was given back after "
         << Millis(Clock::now() - guardSince_)
         << ": holding it over every member list's copy would take longer than --hold "
         << Seconds(options_.holdSeconds)
         << " allows; the rest of the member lists are copied each under its own lock, so the "
            "copy is consistent within each file only\n";
    consistentLost_ = true;
    return false;
  }

  std::string CopyRecordFile(const std::string& dosPath, FileKind kind,
                             const std::string& subboard) {
    // Under the lock that the consistent copy holds, USER.SL2 is read as it is.
    std::string copy = CopyFile(BelowHome(dir_, dosPath), !guarded_);
    if (!copy.empty()) copies_.push_back({kind, copy, subboard});
    return copy;
  }

  // Takes the header lock as a node takes it, waiting for a node that holds it
  // for up to --wait.  Answers why it could not, empty when it is taken.
  std::string TakeLock(DosHandle handle) {
    const Clock::time_point until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(options_.waitSeconds));
    for (;;) {
      IoStatus s = dos_.LockRegion(0, handle, 0, kFileHeaderSize);
      if (s == 0) return std::string();
      if (s != dos_error::kLockViolation) {
        return "the header lock is refused (DOS error " + std::to_string(s) + ")";
      }
      if (hold_.caught() != 0) return "interrupted";
      if (Clock::now() >= until) {
        return "another node holds the header lock (waited " + Seconds(options_.waitSeconds) + ")";
      }
      // The platform's own wait hands the lock over the moment the node lets go;
      // a short pause where there is none.
      IoStatus waited = dos_error::kLockViolation;
      if (dos_.WaitForRegion(handle, 0, kFileHeaderSize, 2, &waited)) {
        if (waited == 0) return std::string();
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  bool MakeDirectories(const fs::path& dir, std::string* error) {
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path at = dir; at != dest_ && !fs::exists(at, ec); at = at.parent_path()) {
      missing.push_back(at);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (!host::MakeDirectory(it->string()) && errno != EEXIST) {
        *error = "cannot create " + it->string() + ": " + Errno();
        return false;
      }
      synced_.insert(it->parent_path().string());
    }
    synced_.insert(dir.string());
    return true;
  }

  // The subboards that the copied SUBBOARD.SL2 lists: name and path.
  std::vector<std::pair<std::string, std::string>> SubboardsOf(const std::string& copy) {
    std::vector<std::pair<std::string, std::string>> subboards;
    if (copy.empty()) return subboards;
    Findings ignored;
    RecordFileView directory(dos_, FileKind::kSubboardDir, copy);
    if (!directory.Open(copy, false, false, 0, ignored)) return subboards;
    directory.SetStopWhen([this] { return Stopped(); });
    Bitmap inTree(directory.records() + 1);
    WalkTree(directory, inTree, ignored, [&](int32_t, const uint8_t* r, int) {
      subboards.push_back(
          {KeyOf(directory, r), TextAt(r, kDirectoryPathOffset, kDirectoryPathMax)});
    });
    return subboards;
  }

  bool SyncDirectories() {
    bool ok = true;
    for (const std::string& dir : synced_) {
      if (!host::SyncDirectory(dir)) {
        err_ << "quillbar-tool: cannot sync the directory " << dir << ": " << Errno() << "\n";
        ok = false;
      }
    }
    return ok;
  }

  // The copy, checked file by file as check checks them in a BBS: member lists
  // against the copied USER.SL2 and their subboard's copied header.
  int CheckCopy() {
    Findings findings;
    std::vector<std::string> checked;
    for (const Missing& m : missing_) {
      findings.Add(Severity::kWarning, "missing", m.shown, 0,
                   "subboard " + m.subboard + " has no " + m.extension +
                       " file in the BBS: the backup holds none");
    }
    std::unique_ptr<RecordFileView> users;
    const bool usersCopied = std::any_of(copies_.begin(), copies_.end(),
                                         [](const Copy& c) { return c.kind == FileKind::kUser; });
    std::map<std::string, MemberContext> ranges;  // per subboard
    // The BBS's own accounts, read as they are now: a member the copy's USER.SL2
    // lacks but the BBS holds joined after USER.SL2 was copied.
    RecordFileView live(dos_, FileKind::kUser, Shown(liveUsers_));
    Findings ignoredLive;
    const bool haveLive = (!options_.consistent || consistentLost_) && !liveUsers_.empty() &&
                          live.Open(liveUsers_, false, false, 0, ignoredLive);
    if (haveLive) live.SetStopWhen([this] { return Stopped(); });
    for (const Copy& copy : copies_) {
      if (Stopped()) return 0;
      const std::string shown = Shown(copy.host);
      if (copy.kind == FileKind::kConfig) {
        ConfigValues config;
        if (ReadConfigFile(dos_, copy.host, shown, &config, findings)) {
          checked.push_back(shown + ": configuration, version " + std::to_string(config.version) +
                            ", " + std::to_string(config.nodeCount) + " node(s)");
        }
        continue;
      }
      auto view = std::make_unique<RecordFileView>(dos_, copy.kind, shown);
      if (!view->Open(copy.host, false, false, 0, findings)) continue;
      view->SetStopWhen([this] { return Stopped(); });
      MemberContext members;
      if (copy.kind == FileKind::kMbr) {
        members = ranges[copy.subboard];
        members.users = users.get();
        if (haveLive) members.laterUsers = &live;
        if (users == nullptr) {
          findings.Add(Severity::kNote, "orphans-unchecked", shown, 0,
                       usersCopied ? "members are not matched to accounts: the copied USER.SL2 "
                                     "is not sound"
                                   : "members are not matched to accounts: USER.SL2 was left "
                                     "out of the backup");
        }
      }
      FileCheck c = CheckRecordFile(*view, findings, members);
      checked.push_back(Summary(*view, c));
      if (copy.kind == FileKind::kUser && !c.structureDamaged()) users = std::move(view);
      if (copy.kind == FileKind::kHdr) {
        MemberContext& range = ranges[copy.subboard];
        range.haveRange = ReadMessageNumbers(*view, &range.firstMessage, &range.lastMessage);
        if (range.haveRange && range.firstMessage > range.lastMessage + 1) {
          findings.Add(Severity::kWarning, "message-range", shown, 0,
                       "firstMessage " + std::to_string(range.firstMessage) +
                           " lies beyond lastMessage " + std::to_string(range.lastMessage) +
                           " + 1");
        }
      }
    }
    if (Stopped()) return 0;
    int code = ExitCodeOf(findings);
    out_ << FormatFindings(findings, false, code, checked);
    return code;
  }

  bool Stopped() const { return hold_.caught() != 0; }

  // What DEST holds whole, whatever stopped the run: only files by their own
  // names, each copied whole; an unfinished copy bears the run's temporary name.
  std::string WholeFiles() const {
    return dest_.string() + " holds whole exactly the " + std::to_string(files_) +
           " file(s) listed above as copied (" + std::to_string(bytes_) +
           " bytes); no other file there has a BBS file's name (a leftover *.tmp-" +
           std::to_string(host::ProcessId()) + " is an unfinished copy, not part of the backup)";
  }

  int StoppedBySignal(const char* when) {
    err_ << "quillbar-tool: stopped by " << SignalName(hold_.caught()) << when << ": "
         << WholeFiles() << "\n";
    return exit_code::Stopped(hold_.caught());
  }

  int Finish() {
    if (Stopped()) return StoppedBySignal("");
    bool synced = SyncDirectories();
    if (Stopped()) return StoppedBySignal(" (the copy is not checked)");
    int code = CheckCopy();
    if (Stopped()) return StoppedBySignal(" during the copy's check (the copy is not checked)");
    if (failed_ || !synced) {
      out_ << "backup of " << dir_ << " in " << dest_.string() << " is INCOMPLETE: " << files_
           << " file(s), " << bytes_ << " bytes copied; what is missing is named above; "
           << WholeFiles() << "\n";
      return exit_code::kDamage;
    }
    if (consistentLost_) {
      out_ << "backup of " << dir_ << " in " << dest_.string() << ": " << files_ << " file(s), "
           << bytes_ << " bytes, copied and synced, but NOT consistent across files (named "
           << "above): each file is whole\n";
      return exit_code::kDamage;
    }
    out_ << "backup of " << dir_ << " in " << dest_.string() << ": " << files_ << " file(s), "
         << bytes_ << " bytes, copied and synced"
         << (options_.consistent ? ", USER.SL2 and the member lists consistent with each other"
                                 : "")
         << "\n";
    return code;
  }

  // Nothing could be copied: the directory made for the copy goes again.
  int Stop() {
    if (hold_.caught() != 0) return exit_code::Stopped(hold_.caught());
    if (madeDest_) host::RemoveEmptyDirectory(dest_.string());
    err_ << "quillbar-tool: nothing was copied\n";
    return exit_code::kUnreadable;
  }

  struct Missing {
    std::string shown, subboard, extension;
  };

  bool madeDest_;
  Dos& dos_;
  std::string dir_;
  fs::path home_, dest_;
  const SnapshotOptions& options_;
  std::ostream& out_;
  std::ostream& err_;
  SignalHold hold_;
  std::vector<Copy> copies_;
  std::vector<Missing> missing_;
  std::set<std::string> done_, synced_;
  bool failed_ = false;
  bool guarded_ = false;         // USER.SL2's lock is held by CopyConsistently
  bool consistentLost_ = false;  // it went back before every member list was copied
  Clock::time_point guardSince_;
  std::string liveUsers_;  // the BBS's own USER.SL2, for orphans of the copy
  int files_ = 0;
  int64_t bytes_ = 0;
};

}  // namespace

int RunSnapshot(Dos& dos, const std::string& dir, const std::string& dest,
                const SnapshotOptions& options, std::ostream& out, std::ostream& err) {
  auto refuse = [&](const std::string& why) {
    err << "quillbar-tool: " << dest << ": " << why << "\nnothing was copied\n";
    return exit_code::kUnreadable;
  };
  std::error_code ec;
  if (!fs::is_directory(dir, ec) || !FileExists(dos, BelowHome(dir, "CONFIG.SL2"))) {
    err << "quillbar-tool: " << dir << ": no BBS there: not a directory that holds CONFIG.SL2\n";
    return exit_code::kUnreadable;
  }
  // Neither DEST nor anything on its way may lie inside the BBS: the backup
  // never writes there.
  fs::path real = Resolved(dir);
  fs::path target = Resolved(dest);
  if (target == real || Inside(target, real)) {
    return refuse("lies inside the BBS directory " + dir + ": a backup writes nothing there");
  }
  FileInfo st;
  bool made = false;
  if (host::Stat(dest, &st)) {
    if (!st.directory) return refuse("exists and is not a directory");
    if (!fs::is_empty(dest, ec) || ec) {
      return refuse("is not empty: a backup goes into a new or empty directory");
    }
  } else if (!host::MakeDirectory(dest)) {
    return refuse("cannot create it: " + Errno());
  } else {
    made = true;
  }
  Snapshot snapshot(dos, dir, dest, made, options, out, err);
  return snapshot.Run();
}

}  // namespace qb::tool
