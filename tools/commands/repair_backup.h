// What makes a repair all or nothing: the backup copy that is whole by the time it
// has its name, the marker beside the file while its records are being rewritten,
// the signals held over that rewrite, and putting a backup back when a repair died
// in the middle (SIGKILL, a power cut).
//
// On the host, beside FILE:
//   FILE.bak-YYYYMMDD-HHMMSS[-N]  the backup; written as ...tmp-PID, synced, read
//                                 back and compared before it takes this name
//   FILE.repairing                the marker, there from before the first write of
//                                 the rewrite until the file is whole again; it
//                                 names the backup, its size and its checksum, and
//                                 says, once the rewrite is on the disk, that it was
//                                 done (so that a marker left by a repair stopped at
//                                 its removal undoes nothing)
#pragma once

#include <cstdint>
#include <string>

#include "tools/examine/reader.h"
#include "tools/platform/host.h"

namespace qb::tool {

// The stops held over a repair: a stop that comes is in caught(); while
// rewriting, the sysop is told at once that the rewrite is finished first.
using SignalHold = platform::StopHold;

// "SIGINT", "SIGTERM" or "SIGHUP".
inline const char* SignalName(int signal) {
  return platform::StopName(signal);
}

struct Backup {
  std::string path;  // on the host
  int64_t size = 0;
  uint64_t checksum = 0;
  std::string began;  // when the repair that wrote it began (YYYYMMDD-HHMMSS)
};

// Copies the file's bytes, read under the header lock, to a new file beside it
// that nothing else is named: host.bak-YYYYMMDD-HHMMSS, with -2, -3, ... when
// taken.  The copy gets the original's permissions, never wider ones.  A signal
// that comes on the way abandons it (false, *error "interrupted").
bool WriteBackup(RecordFileView& file, const std::string& host, const SignalHold& hold,
                 Backup* backup, std::string* error);

// The marker: written whole under its name before the rewrite's first write;
// replaced whole, once the rewrite is on the disk, by one that says the rewrite
// was done (synced, so that it lasts a power cut); then removed.
bool WriteMarker(const std::string& host, const Backup& backup, std::string* error);
bool MarkRewriteDone(const std::string& host, const Backup& backup, std::string* error);
bool RemoveMarker(const std::string& host, std::string* error);

// kFound: a repair died in its rewrite; kDone: its rewrite was done and only the
// marker was left.
enum class MarkerState { kNone, kFound, kDone, kUnreadable };
// The backup a marker beside the file names (its path beside the file), and the
// marker's whole text, by which a restore tells it from a later one.
MarkerState ReadMarker(const std::string& host, Backup* backup, std::string* text = nullptr);

// When a repair of the file died in its rewrite: the finding that says so and how
// to restore (damage); when only its marker was left after the rewrite, a warning
// to remove it.  Answers what the marker said.
MarkerState NoteInterruptedRepair(const std::string& path, const std::string& shown,
                                  Findings& findings);

// repair --restore: puts the backup that the marker names back into the file.
// The backup is opened once (a regular file beside the file, never through a
// symbolic link); under the header lock the marker and the backup must still be
// the ones checked before the wait, and the backup's bytes, read once from the
// descriptor into memory, must give the marker's size and checksum: those very
// bytes are written.  Then the marker is removed.  Exit codes: 0 restored, 2
// nothing to restore (no marker, or one whose rewrite was done) or the backup is
// not whole, 3 the file cannot be opened or locked, or was restored or repaired
// while the restore waited for the lock; 128 + N when signal N came during the
// restore (held until it was done).
int RestoreFromBackup(const std::string& path, double waitSeconds, std::string* out);

}  // namespace qb::tool
