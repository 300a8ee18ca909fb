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
//                                 names the backup, its size and its checksum
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "tools/tool_reader.h"

namespace qb::tool {

// SIGINT, SIGTERM and SIGHUP are caught while one of these lives; a signal that
// came is in caught().  While rewriting() is set, the handler tells the sysop at
// once that the rewrite is finished first.  The handlers that were there before
// come back when it goes; a signal that was ignored when the tool started stays
// ignored.
class SignalHold {
 public:
  SignalHold();
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;
  int caught() const;  // the signal's number, 0 when none came
  void SetRewriting(bool rewriting);

 private:
  struct sigaction old_[3];
};

// "SIGINT", "SIGTERM" or "SIGHUP".
const char* SignalName(int signal);

struct Backup {
  std::string path;  // on the host
  int64_t size = 0;
  uint64_t checksum = 0;
};

// Copies the file's bytes, read under the header lock, to a new file beside it
// that nothing else is named: host.bak-YYYYMMDD-HHMMSS, with -2, -3, ... when
// taken.  The copy gets the original's permissions, never wider ones.  A signal
// that comes on the way abandons it (false, *error "interrupted").
bool WriteBackup(RecordFileView& file, const std::string& host, const SignalHold& hold,
                 Backup* backup, std::string* error);

// The marker: written whole under its name before the rewrite's first write, and
// removed once the rewrite is on the disk.
bool WriteMarker(const std::string& host, const Backup& backup, std::string* error);
bool RemoveMarker(const std::string& host, std::string* error);

enum class MarkerState { kNone, kFound, kUnreadable };
// The backup a marker beside the file names (its path beside the file).
MarkerState ReadMarker(const std::string& host, Backup* backup);

// When a repair of the file died in its rewrite: the finding that says so and how
// to restore (damage).  Answers whether there was one.
bool NoteInterruptedRepair(const std::string& path, const std::string& shown, Findings& findings);

// repair --restore: puts the backup that the marker names back into the file,
// under the header lock, after checking that the backup is whole; then removes the
// marker.  Exit codes: 0 restored, 2 nothing to restore or the backup is not
// whole, 3 the file cannot be opened or locked, 128 + N when signal N came during
// the restore (held until it was done).
int RestoreFromBackup(const std::string& path, double waitSeconds, std::string* out);

}  // namespace qb::tool
