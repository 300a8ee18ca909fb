#include "tools/commands/repair_backup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <vector>

#include "store/record_file.h"
#include "tools/examine/bbs_layout.h"
#include "tools/examine/exit_codes.h"

namespace qb::tool {

namespace {

namespace host = platform;
using platform::FileInfo;
using platform::HostFile;

constexpr const char* kMarkerSuffix = ".repairing";
constexpr size_t kChunk = 1 << 16;  // a multiple of 8: see Checksum

std::string Errno() {
  return std::strerror(errno);
}

std::string Hex64(uint64_t v) {
  char buffer[17];
  for (int i = 15; i >= 0; --i, v >>= 4) buffer[i] = "0123456789abcdef"[v & 15];
  buffer[16] = 0;
  return buffer;
}

// A checksum of the bytes, continued from `sum`, eight bytes a step.  Every piece
// but the last of one file must be a multiple of 8 bytes long, so that the sum
// does not depend on how the file is cut into pieces.
uint64_t Checksum(uint64_t sum, const uint8_t* bytes, size_t count) {
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    uint64_t word = 0;
    for (int b = 7; b >= 0; --b) word = word << 8 | bytes[i + static_cast<size_t>(b)];
    sum = (sum ^ word) * 0x9e3779b97f4a7c15ull;
    sum ^= sum >> 29;
  }
  for (; i < count; ++i) sum = (sum ^ bytes[i]) * 0x100000001b3ull;
  return sum;
}
constexpr uint64_t kChecksumStart = 0xcbf29ce484222325ull;

std::string DirOf(const std::string& host) {
  size_t cut = host.find_last_of('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : host.substr(0, cut);
}
std::string BaseOf(const std::string& host) {
  size_t cut = host.find_last_of('/');
  return cut == std::string::npos ? host : host.substr(cut + 1);
}

// A new name in a directory lasts a power cut only once the directory is synced.
bool SyncDir(const std::string& host) {
  return host::SyncDirectory(DirOf(host));
}

// The checksum of a whole regular file of the given size, read through fd.
bool ChecksumOf(HostFile& file, int64_t size, uint64_t* sum) {
  FileInfo st;
  if (!file.Info(&st) || !st.regular || st.size != size) return false;
  std::vector<uint8_t> chunk(kChunk);
  *sum = kChecksumStart;
  for (int64_t at = 0; at < size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kChunk), size - at));
    if (!file.ReadAt(chunk.data(), n, at)) return false;
    *sum = Checksum(*sum, chunk.data(), n);
    at += static_cast<int64_t>(n);
  }
  return true;
}

// Gives `temp` the first free name of stem, stem-2, stem-3, ..., never in place
// of a file that has the name already.
bool TakeName(const std::string& temp, const std::string& stem, bool numbered, std::string* name) {
  for (int i = 1; i < 100; ++i) {
    *name = i == 1 ? stem : stem + "-" + NumberText(i);
    if (host::RenameNoReplace(temp, *name)) return true;
    if (errno != EEXIST || !numbered) return false;
  }
  errno = EEXIST;
  return false;
}

std::string Timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local = host::LocalTime(now);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local);
  return buffer;
}

std::string TempName(const std::string& stem) {
  return stem + ".tmp-" + NumberText(host::ProcessId());
}

std::string RestoreCommand(const std::string& path) {
  return "quillbar-tool repair --restore " + path;
}

}  // namespace

bool WriteBackup(RecordFileView& file, const std::string& host, const SignalHold& hold,
                 Backup* backup, std::string* error) {
  FileInfo st;
  if (!host::Stat(host, &st)) {
    *error = "cannot find " + host + " on the host: " + Errno();
    return false;
  }
  std::string began = Timestamp();
  std::string stem = host + ".bak-" + began;
  std::string temp = TempName(stem);
  HostFile fd = HostFile::CreateNew(temp, platform::Audience::kOwner);
  if (!fd.open()) {
    *error = "cannot create a backup beside " + host + ": " + Errno();
    return false;
  }
  auto fail = [&](const std::string& why) {
    fd.Close();
    host::RemoveFile(temp);
    *error = why;
    return false;
  };
  if (!fd.KeepFrom(st, false)) return fail("cannot set the backup's permissions");
  std::vector<uint8_t> chunk(kChunk);
  uint64_t sum = kChecksumStart;
  for (int32_t at = 0; at < file.size();) {
    if (hold.caught() != 0) return fail("interrupted");
    int32_t n = std::min<int32_t>(static_cast<int32_t>(chunk.size()), file.size() - at);
    if (!file.ReadBytes(at, chunk.data(), n)) return fail("cannot read " + file.name());
    if (!fd.Write(chunk.data(), static_cast<size_t>(n))) {
      return fail("cannot write the backup " + temp + ": " + Errno());
    }
    sum = Checksum(sum, chunk.data(), static_cast<size_t>(n));
    at += n;
  }
  if (!fd.Sync()) return fail("cannot sync the backup " + temp + ": " + Errno());
  // Read back from the copy itself: it must hold what was read from the file.
  uint64_t again = 0;
  if (!ChecksumOf(fd, file.size(), &again) || again != sum) {
    return fail("the backup " + temp + " does not read back as written");
  }
  if (!fd.Close()) {
    host::RemoveFile(temp);
    *error = "cannot write the backup " + temp;
    return false;
  }
  if (hold.caught() != 0) {
    host::RemoveFile(temp);
    *error = "interrupted";
    return false;
  }
  backup->size = file.size();
  backup->checksum = sum;
  backup->began = began;
  bool named = TakeName(temp, stem, true, &backup->path);
  std::string why = Errno();
  host::RemoveFile(temp);
  if (!named) {
    *error = "cannot name the backup beside " + host + ": " + why;
    return false;
  }
  if (!SyncDir(host)) {
    host::RemoveFile(backup->path);
    *error = "cannot sync the directory of " + host + ": " + Errno();
    return false;
  }
  return true;
}

namespace {

// The marker's text: what a sysop who finds it reads first, then the lines that a
// restore reads.  doneAt is empty while the rewrite is under way.
std::string MarkerText(const std::string& host, const Backup& backup, const std::string& doneAt) {
  std::string file = BaseOf(host);
  std::string text =
      doneAt.empty()
          ? "# quillbar-tool: a repair of " + file + " began at " + backup.began +
                " and has not finished; the file may be half rebuilt.\n"
                "# Put the backup back with: " +
                RestoreCommand(file) + "\n"
          : "# quillbar-tool: a repair of " + file + " began at " + backup.began +
                "; its rewrite was done at " + doneAt +
                " and is on the disk: the file is whole.\n"
                "# Only this marker was left: remove it.  Putting the backup back would undo "
                "the repair and every change the nodes made since it began.\n";
  return text + "backup " + BaseOf(backup.path) + "\nsize " + NumberText(backup.size) +
         "\nchecksum " + Hex64(backup.checksum) + "\nstate " +
         (doneAt.empty() ? "rewriting" : "done") + "\n";
}

// A new file of that name holding the text, on the disk.
bool WriteSynced(const std::string& path, const std::string& text) {
  HostFile fd = HostFile::CreateNew(path, platform::Audience::kReadable);
  if (!fd.open()) return false;
  bool ok = fd.Write(reinterpret_cast<const uint8_t*>(text.data()), text.size()) && fd.Sync();
  return fd.Close() && ok;
}

}  // namespace

bool WriteMarker(const std::string& host, const Backup& backup, std::string* error) {
  std::string marker = host + kMarkerSuffix;
  std::string temp = TempName(marker);
  bool ok = WriteSynced(temp, MarkerText(host, backup, ""));
  std::string name;
  ok = ok && TakeName(temp, marker, false, &name);
  std::string why = Errno();
  host::RemoveFile(temp);
  if (!ok || !SyncDir(host)) {
    if (ok) host::RemoveFile(marker);
    *error = "cannot write the marker " + marker + ": " + why;
    return false;
  }
  return true;
}

bool MarkRewriteDone(const std::string& host, const Backup& backup, std::string* error) {
  std::string marker = host + kMarkerSuffix;
  std::string temp = TempName(marker);
  // A rename puts the new text in the old one's place at once: a reader finds the
  // one or the other, never neither.
  bool ok =
      WriteSynced(temp, MarkerText(host, backup, Timestamp())) && host::RenameReplace(temp, marker);
  std::string why = Errno();
  if (!ok) host::RemoveFile(temp);
  if (!ok || !SyncDir(host)) {
    *error = "cannot mark the rewrite done in " + marker + ": " + why;
    return false;
  }
  return true;
}

bool RemoveMarker(const std::string& host, std::string* error) {
  std::string marker = host + kMarkerSuffix;
  if ((!host::RemoveFile(marker) && errno != ENOENT) || !SyncDir(host)) {
    *error = "cannot remove the marker " + marker + ": " + Errno();
    return false;
  }
  return true;
}

MarkerState ReadMarker(const std::string& host, Backup* backup, std::string* markerText) {
  std::string marker = host + kMarkerSuffix;
  FileInfo st;
  if (!host::Stat(marker, &st, false)) return MarkerState::kNone;
  HostFile fd = HostFile::OpenForReading(marker, true);
  if (!fd.open()) return MarkerState::kUnreadable;
  uint8_t buffer[4096];
  int64_t n = 0;
  bool regular = fd.Info(&st) && st.regular;
  if (regular) n = fd.ReadSome(buffer, sizeof buffer);
  fd.Close();
  if (!regular || n <= 0) return MarkerState::kUnreadable;
  std::string text(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
  if (markerText != nullptr) *markerText = text;
  std::string name, size, sum, state = "rewriting";  // a marker without a state line: rewriting
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    auto value = [&](const char* key, std::string* into) {
      size_t k = std::strlen(key);
      if (line.compare(0, k, key) == 0) *into = line.substr(k);
    };
    value("backup ", &name);
    value("size ", &size);
    value("checksum ", &sum);
    value("state ", &state);
  }
  // Only a name beside the file: a marker never sends a restore elsewhere.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
      size.empty() || size.size() > 12 ||
      size.find_first_not_of("0123456789") != std::string::npos || sum.size() != 16 ||
      sum.find_first_not_of("0123456789abcdef") != std::string::npos ||
      (state != "rewriting" && state != "done")) {
    return MarkerState::kUnreadable;
  }
  std::string dir = DirOf(host);
  backup->path = (dir == "/" ? "" : dir) + "/" + name;
  backup->size = std::stoll(size);
  backup->checksum = std::stoull(sum, nullptr, 16);
  return state == "done" ? MarkerState::kDone : MarkerState::kFound;
}

MarkerState NoteInterruptedRepair(const std::string& path, const std::string& shown,
                                  Findings& findings) {
  std::string host, error;
  if (!HostPathOf(path, &host, &error)) return MarkerState::kNone;
  Backup backup;
  MarkerState state = ReadMarker(host, &backup);
  std::string marker = BaseOf(host) + kMarkerSuffix;
  switch (state) {
    case MarkerState::kNone:
      break;
    case MarkerState::kFound:
      findings.Add(Severity::kDamage, "interrupted-repair", shown, 0,
                   "a repair of this file was interrupted in its rewrite (" + marker +
                       " names the backup " + BaseOf(backup.path) +
                       "): the tree may be half rebuilt; `" + RestoreCommand(shown) +
                       "` puts the backup back (changes made since the repair began are undone)");
      break;
    case MarkerState::kDone:
      findings.Add(Severity::kWarning, "repair-marker-left", shown, 0,
                   "a repair of this file finished its rewrite but stopped before it removed its "
                   "marker " +
                       marker +
                       ": the file is whole; remove the marker (`quillbar-tool repair --yes " +
                       shown +
                       "` removes it too); its backup is not to be put back, which would undo the "
                       "repair and every change made since");
      break;
    case MarkerState::kUnreadable:
      findings.Add(Severity::kDamage, "interrupted-repair", shown, 0,
                   "a repair of this file was interrupted, and its marker " + marker +
                       " cannot be read: put the newest backup beside the file back by hand");
      break;
  }
  return state;
}

namespace {

// The backup and the file a restore opens, closed when it goes.
struct Descriptors {
  HostFile from, to;
};

// A step of a restore either lets the run go on (nullopt) or ends it with this exit
// code, its lines in *out.
using Outcome = std::optional<int>;

// Only a marker of a rewrite that was interrupted names a backup to put back.
Outcome FindMarkedBackup(const std::string& path, const std::string& host,
                         const std::string& marker, Backup* backup, std::string* checked,
                         std::string* out) {
  switch (ReadMarker(host, backup, checked)) {
    case MarkerState::kNone:
      *out = "quillbar-tool: " + path + ": no interrupted repair to undo (no " + marker +
             " beside it); nothing changed\n";
      return exit_code::kDamage;
    case MarkerState::kUnreadable:
      *out = "quillbar-tool: " + path + ": the marker " + marker +
             " cannot be read; nothing changed\n";
      return exit_code::kDamage;
    case MarkerState::kDone:
      *out = "quillbar-tool: " + path + ": the repair's rewrite was done (" + marker +
             " says so) and only its marker was left: the file is whole, and putting the backup "
             "back would undo the repair and every change made since; remove " +
             marker + "; nothing changed\n";
      return exit_code::kDamage;
    case MarkerState::kFound:
      break;
  }
  return std::nullopt;
}

std::string NotWholeLine(const std::string& path, const Backup& backup) {
  return "quillbar-tool: " + path + ": the backup " + backup.path +
         " is not whole (not the size and checksum the marker gives); nothing changed\n";
}

// The backup is opened once, and only as a regular file beside the file, of the
// size the marker gives; then the file itself, for writing.
Outcome OpenBackupAndFile(const std::string& path, const std::string& host, const Backup& backup,
                          Descriptors& fd, FileInfo* opened, std::string* out) {
  fd.from = HostFile::OpenForReading(backup.path, true);
  if (!fd.from.open() || !fd.from.Info(opened) || !opened->regular) {
    *out = "quillbar-tool: " + path + ": the backup " + backup.path +
           (!fd.from.open() && errno == ENOENT ? std::string(" is missing")
                                               : " is not a regular file beside it (a symbolic "
                                                 "link, a directory or a device)") +
           "; nothing changed\n";
    return exit_code::kDamage;
  }
  if (opened->size != backup.size) {
    *out = NotWholeLine(path, backup);
    return exit_code::kDamage;
  }
  fd.to = HostFile::OpenForWriting(host);
  FileInfo st;
  if (!fd.to.open() || !fd.to.Info(&st) || !st.regular) {
    *out = "quillbar-tool: " + path + ": cannot open the file for writing" +
           (!fd.to.open() ? ": " + Errno() : std::string(": not a regular file")) + "\n";
    return exit_code::kUnreadable;
  }
  return std::nullopt;
}

// Under the lock: another restore or a repair may have been first while this one
// waited.  Only the marker and the backup that were checked are acted on.
Outcome RefuseChangedMeanwhile(const std::string& path, const std::string& host,
                               const std::string& marker, const Backup& backup,
                               const std::string& checked, const FileInfo& opened,
                               std::string* out) {
  Backup now;
  std::string text;
  FileInfo named;
  if (ReadMarker(host, &now, &text) != MarkerState::kFound || text != checked ||
      !host::Stat(backup.path, &named, false) || named.device != opened.device ||
      named.identity != opened.identity) {
    *out = "quillbar-tool: " + path +
           ": the file was restored or repaired meanwhile (while this restore waited for the "
           "header lock, " +
           marker + " went or changed, or its backup did); nothing changed\n";
    return exit_code::kUnreadable;
  }
  return std::nullopt;
}

// The very bytes that are written, read once and checked.
bool ReadWholeBackup(HostFile& from, const Backup& backup, std::vector<uint8_t>* bytes) {
  FileInfo opened;
  bytes->resize(static_cast<size_t>(backup.size));
  return from.Info(&opened) && opened.size == backup.size &&
         from.ReadAt(bytes->data(), bytes->size(), 0) &&
         Checksum(kChecksumStart, bytes->data(), bytes->size()) == backup.checksum;
}

// Writes the backup's bytes over the file with no signal let through, then removes
// the marker and lets the header lock go.
int WriteBackBytes(const std::string& path, const std::string& host, const Backup& backup,
                   const std::vector<uint8_t>& bytes, Descriptors& fd, std::string* out) {
  SignalHold hold;
  hold.SetRewriting(true);
  bool ok = fd.to.WriteAt(bytes.data(), bytes.size(), 0) && fd.to.Truncate(backup.size) &&
            fd.to.SyncData();
  std::string why = Errno();
  if (!ok) {
    // The marker stays: the restore can be run again.
    *out = "quillbar-tool: " + path + ": cannot write the file: " + why +
           "; the marker stays, run the restore again\n";
    return exit_code::kUnreadable;
  }
  std::string error;
  bool removed = RemoveMarker(host, &error);
  fd.to.Close();  // releases the header lock
  *out = "restored " + path + " from " + backup.path +
         ": the file is as it was before the interrupted repair (changes the nodes made since "
         "it began are undone); the backup stays\n";
  if (!removed) out->append("quillbar-tool: " + error + "\n");
  if (hold.caught() != 0) {
    out->append(std::string("stopped by ") + SignalName(hold.caught()) +
                " after the restore was done\n");
    return exit_code::Stopped(hold.caught());
  }
  return removed ? exit_code::kClean : exit_code::kDamage;
}

}  // namespace

int RestoreFromBackup(const std::string& path, double waitSeconds, std::string* out) {
  std::string host, error;
  if (!HostPathOf(path, &host, &error)) {
    *out = "quillbar-tool: " + error + "\n";
    return exit_code::kUnreadable;
  }
  const std::string marker = BaseOf(host) + kMarkerSuffix;
  Backup backup;
  std::string checked;  // the marker's text as it was checked
  if (Outcome end = FindMarkedBackup(path, host, marker, &backup, &checked, out)) return *end;
  Descriptors fd;
  FileInfo opened;
  if (Outcome end = OpenBackupAndFile(path, host, backup, fd, &opened, out)) return *end;
  if (!fd.to.LockHeader(waitSeconds)) {
    *out = "quillbar-tool: " + path + ": another node holds the header lock; nothing changed\n";
    return exit_code::kUnreadable;
  }
  if (Outcome end = RefuseChangedMeanwhile(path, host, marker, backup, checked, opened, out))
    return *end;
  std::vector<uint8_t> bytes;
  if (!ReadWholeBackup(fd.from, backup, &bytes)) {
    *out = NotWholeLine(path, backup);
    return exit_code::kDamage;
  }
  return WriteBackBytes(path, host, backup, bytes, fd, out);
}

}  // namespace qb::tool
