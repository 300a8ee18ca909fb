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

// A DOS file: handle, open flag and the path set for it before it was opened.
struct DosFile {
  DosHandle handle = 0;
  bool open = false;
  bool pathTooLong = false;  // the path given did not fit: every open fails
  Text path;                 // at most kMaxPathLength characters
};

enum class FileErrorKind : uint8_t { kLock, kUnlock, kRead, kWrite };

// The process-wide open mode used by every open; the configuration sets it to
// read-write, deny none (kOpenReadWriteDenyNone) at start-up.
extern uint8_t FileMode;

// Sets the path of a closed file.  A path longer than kMaxPathLength is never cut
// (that would name another file): the file is marked so that its opens fail with
// "path not found".  Answers false in that case.
bool AssignPath(DosFile& file, const Text& path);
// Opens the file at its path in FileMode; answers the DOS status.
IoStatus OpenDosFile(DosFile& file);
IoStatus CreateDosFile(DosFile& file);
void CloseDosFile(DosFile& file);  // errors of the close are ignored

// REQUIRES: nothing; a file that is not open gives status 103.
// On a failure that survives the retries the READ (WRITE) error line is printed
// and the run ends with exit code 2: these return only on success.
void ReadBytes(DosFile& file, uint8_t* buffer, int32_t position, uint16_t count);
void WriteBytes(DosFile& file, const uint8_t* buffer, int32_t position, uint16_t count);
// Brings this handle's idea of the file size up to the true size.
void ResyncFileSize(DosFile& file);
Text FileNameOf(const DosFile& file);
// "<KIND> Error <status> on file <path>"; ends the run for READ and WRITE.
void ReportFileError(const DosFile& file, FileErrorKind kind, IoStatus status);

}  // namespace qb
