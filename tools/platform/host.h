// Everything the toolkit asks of the host it runs on, beside what it reads and
// locks through the utility's own platform (dosenv/dos.h).  Two rooms stand behind
// it: platform/posix/ and platform/win/; each build takes the one of its host.
//
// Failures answer false (or an empty answer) and leave the reason in errno, as
// the C library's numbers (ENOENT, EEXIST, EACCES, ...), so that the commands
// word them and tell them apart the same way on every host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dosenv/dos.h"

namespace qb::tool::platform {

// What the toolkit needs to know of a file: its kind, its size, which file it is
// (two names of one file answer the same identity) and what a copy keeps of it.
struct FileInfo {
  bool regular = false;
  bool directory = false;
  bool link = false;  // a symbolic link (Linux) or a reparse point (Windows)
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t identity = 0;
  uint32_t permissions = 0;  // the rwx bits where the host has them
  int64_t accessedNs = 0, modifiedNs = 0;
};

// Who may read and write a file the toolkit creates: the backups only their owner
// (the sysop widens them to the original's own permissions), a marker anyone, a
// made BBS as the sysop's defaults allow.
enum class Audience { kOwner, kReadable, kDefault };

// One file of the host, open while this lives.
class HostFile {
 public:
  HostFile() = default;
  ~HostFile();
  HostFile(HostFile&& other) noexcept;
  HostFile& operator=(HostFile&& other) noexcept;
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  // A new file, for writing and reading back, that nothing had the name of; a
  // link of that name is refused.
  static HostFile CreateNew(const std::string& path, Audience audience);
  // An existing file for reading, never through a link in its last name when
  // refuseLink, never waiting on a device.
  static HostFile OpenForReading(const std::string& path, bool refuseLink);
  // An existing file for reading and writing, never waiting on a device.
  static HostFile OpenForWriting(const std::string& path);

  bool open() const { return handle_ != kNone; }
  // All of the bytes, whatever one call moves; a stop asked for by a signal
  // between two calls ends it when stopWhenAsked (errno EINTR).
  bool Write(const uint8_t* bytes, size_t count, bool stopWhenAsked = false);
  bool ReadAt(uint8_t* bytes, size_t count, int64_t at);
  bool WriteAt(const uint8_t* bytes, size_t count, int64_t at);
  // As much as one read gives, at most count bytes; -1 on failure.
  int64_t ReadSome(uint8_t* bytes, size_t count);
  bool Truncate(int64_t size);
  bool Sync();      // data and metadata on the disk
  bool SyncData();  // the data on the disk, as the utility commits
  bool Info(FileInfo* info);
  // What a copy keeps of its original: the permissions (no wider than the
  // original's) and, with times, the times of access and change.
  bool KeepFrom(const FileInfo& original, bool times);
  // The header lock (the region of the file header) as the nodes take it, tried
  // again for about waitSeconds.
  bool LockHeader(double waitSeconds);
  // Closed and its close checked; a HostFile that goes closes itself unchecked.
  bool Close();

 private:
  static constexpr intptr_t kNone = -1;
  explicit HostFile(intptr_t handle) : handle_(handle) {}
  intptr_t handle_ = kNone;
};

// A name's file; with followLinks false, a link is told as one, not followed.
bool Stat(const std::string& path, FileInfo* info, bool followLinks = true);
bool Exists(const std::string& path);
// Whether the toolkit's user may write the file (errno says why not).
bool MayWrite(const std::string& path);
bool MakeDirectory(const std::string& path);
bool RemoveEmptyDirectory(const std::string& path);
bool RemoveFile(const std::string& path);
// A new name, or a name removed, lasts a power cut only once its directory is
// synced; where the host keeps directories on the disk by itself, nothing to do.
bool SyncDirectory(const std::string& dir);
// Gives the file at `from` the name `to`, never in place of a file that has it
// (errno EEXIST); `from` is gone once the file has its new name.
bool RenameNoReplace(const std::string& from, const std::string& to);
// Puts the file at `from` in the place of the one named `to` at once: a reader
// finds the one or the other, never neither.
bool RenameReplace(const std::string& from, const std::string& to);
// The name by which the utility's platform opens a file the toolkit made (a
// backup's copy): on Linux its host path; on Windows, where a drive letter is a
// DOS node's drive, its path relative to the current folder where it has one.
std::string PathForDos(const std::string& path);
// The names in a directory, "." and ".." among them where the host lists them.
bool ListDirectory(const std::string& dir, std::vector<std::string>* names);
// The path with every link followed, absolute; empty when it cannot be resolved.
std::string RealPath(const std::string& path);
std::tm LocalTime(std::time_t when);
// The run's process number, by which a leftover of a killed run is told.
long ProcessId();
// Writes a line to the error output, safe to call from a stop handler.
void SayNow(const char* text);

// The stops a sysop or the host may ask for, by their Linux signal numbers, so
// that a stopped run ends with 128 + N on every host: Ctrl-C (and Ctrl-Break), a
// request to terminate (on Windows: the console closed, a logoff or a shutdown),
// and a hang-up of the terminal.
constexpr int kStopInterrupt = 2;
constexpr int kStopTerminate = 15;
constexpr int kStopHangup = 1;
// "SIGINT", "SIGTERM" or "SIGHUP".
const char* StopName(int stop);

// The stops are caught while one of these lives; the first that came is in
// caught().  While rewriting() is set, the sysop is told at once that the rewrite
// is finished first (and a stop the host would not wait for, such as a closing
// console on Windows, is held off until the rewrite is over).  The handling that
// was there before comes back when it goes; a stop that was ignored when the tool
// started stays ignored.  With restartCalls false, a stop ends a wait in a call
// (errno EINTR), so that a long write sequence can look at caught() between calls.
class StopHold {
 public:
  explicit StopHold(bool restartCalls = true);
  ~StopHold();
  StopHold(const StopHold&) = delete;
  StopHold& operator=(const StopHold&) = delete;
  int caught() const;  // the stop's number, 0 when none came
  void SetRewriting(bool rewriting);
  // The stop that came while the last hold lived, also one that came just before
  // it went.
  static int Last();

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// Ends the process as the stop would have ended it, so that the caller sees it;
// answers 128 + stop where the host has no such end.
int EndAsStopped(int stop);

// The utility's own platform of this host, through which the toolkit reads BBS
// files and takes their header locks as a node does.
std::unique_ptr<Dos> MakeHostDos();

// Where the Samba server of this host keeps its configuration, which check reads
// when it is there: none on Windows, which runs no Samba server (a BBS on a
// share that a Linux server gives is checked with that server's file named).
extern const char* const kSambaConfiguration;

// The toolkit's command line, which the room's entry (main, or wmain on Windows)
// hands on as the arguments' bytes.
int ToolMain(int argc, char** argv);

}  // namespace qb::tool::platform
