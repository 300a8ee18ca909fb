// Byte-range reads and writes of shared BBS files, with the retries that ride out
// other nodes' locks and sharing conflicts, the resynchronisation of a file size
// that another node has changed behind this handle, and the error line that ends
// the run when a failure persists.
#pragma once

#include <cstdint>

#include "dosenv/dos.h"
#include "dosenv/text.h"

namespace qb {

// Longest DOS path text a file name may have.
constexpr int kMaxPathLength = 79;
// The bytes a record file's header lock holds: 0 to 11.
constexpr int32_t kHeaderLockLength = 12;

// A DOS file: handle, open flag and the path set for it before it was opened.
struct DosFile {
  DosHandle handle = 0;
  bool open = false;
  bool pathTooLong = false;  // the path given did not fit: every open fails
  Text path;                 // at most kMaxPathLength characters
  // This program holds the file's header lock (set by the record-file layer):
  // no node changes the file's structure or grows it meanwhile.  regionLocked: and
  // DOS was asked to lock it, through this handle.  The second handle that
  // ResyncFileSize opened under that lock is kept open until it is given back.
  bool headerLocked = false;
  bool regionLocked = false;
  bool secondOpen = false;
  DosHandle second = 0;
  // Written since it was opened or last committed: DOS may hold the bytes in its
  // buffers, and a disk that refuses them (a write-protected one) says so only when
  // they are written out, at the commit or the close.
  bool unsaved = false;
};

enum class FileErrorKind : uint8_t { kLock, kUnlock, kRead, kWrite };

// A refused step is retried after a pause of this many ticks...
constexpr int16_t kRetryPauseTicks = 9;
// ...until it has failed this many times with 5 or 33 (about 60 seconds).
constexpr int kMaxSharingFailures = 121;

// The process-wide open mode used by every open; the configuration sets it to
// read-write, deny none (kOpenReadWriteDenyNone) at start-up.
extern uint8_t FileMode;

// Resets FileMode to the runtime's default (2, read-write, compatibility sharing).
// InitRecordFiles calls it.
void InitRecordIo();

// Sets the path of a closed file.  A path longer than kMaxPathLength is never cut
// (that would name another file): the file is marked so that its opens fail with
// "path not found".  Answers false in that case.
bool AssignPath(DosFile& file, const Text& path);
// Opens the file at its path in FileMode; answers the DOS status.
IoStatus OpenDosFile(DosFile& file);
IoStatus CreateDosFile(DosFile& file);
// Answers the status of the close; the callers that only read ignore it.
IoStatus CloseDosFile(DosFile& file);

// REQUIRES: nothing; a file that is not open gives status 103.
// On a failure that survives the retries the READ (WRITE) error line is printed
// and the run ends with exit code 2: these return only on success.
// A negative position lies beyond any file: a read there is short (100, after the
// one resynchronisation), a write stores nothing (101).  The host is not called.
void ReadBytes(DosFile& file, uint8_t* buffer, int32_t position, uint16_t count);
// ReadBytes into a far block (heap.h), from its start.
void ReadFarBytes(DosFile& file, FarRef block, int32_t position, uint16_t count);
void WriteBytes(DosFile& file, const uint8_t* buffer, int32_t position, uint16_t count);
// ReadBytes for a range that may lie past the end of the file: false, with nothing
// printed, where it still does after the one resynchronisation; every other
// failure ends the run as in ReadBytes.
bool ReadBytesIfThere(DosFile& file, uint8_t* buffer, int32_t position, uint16_t count);
// Brings this handle's idea of the file size up to the true size.  Without the
// header lock it writes nothing: another node may be writing records behind this
// handle's end at that very moment, and a copy written back would put stale bytes
// over them.  The handle is then replaced by a fresh one on the same path (which
// sees the true size; no lock hangs on the old one), and kept as it was when that
// open fails.  Under the header lock, where this handle must go on holding the
// lock, the bytes behind its end are copied through a second handle and written
// back through it (in pieces, whatever the gap): nobody grows the file meanwhile.
// A failed size query or close ends the run through the general fatal stop.
// While the file's region lock is held the second handle stays open (and serves
// every later resynchronisation under that lock): where region locks are the host's
// classic process-owned locks, as some emulators make them, closing any handle of
// the file would let go of the lock.  CloseSecondHandle closes it once the lock has
// been given back; CloseDosFile closes it too.
void ResyncFileSize(DosFile& file);
void CloseSecondHandle(DosFile& file);
Text FileNameOf(const DosFile& file);
// "<KIND> Error <status> on file <path>"; ends the run for READ and WRITE.
void ReportFileError(const DosFile& file, FileErrorKind kind, IoStatus status);
// "Damaged <part> on file <path>": a file whose framing no record can have.  Only
// prints the line; the caller fails its operation or ends the run.
void ReportDamage(const DosFile& file, const char* part);

}  // namespace qb
