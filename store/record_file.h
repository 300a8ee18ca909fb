// The record file: a BBS file of fixed-size records behind a 12-byte file header,
// opened in shared mode beside the other nodes, with the nestable header lock on
// bytes 0 to 11 by which all nodes serialise changes of a file's structure.
#pragma once

#include <cstdint>

#include "dosenv/dos.h"
#include "store/record_io.h"

namespace qb {

using RecordNumber = int32_t;  // from 1; 0 means none

constexpr int kFileHeaderSize = 12;
// 16 new records go out in one write whose count is 16 bits.
constexpr int kMaxRecordSize = 4095;

struct RecordFile {
  DosFile dosFile;
  uint8_t isOpen = 0;
  int16_t lockCount = 0;
  uint16_t recordSize = 0;
  int32_t dataOffset = 0;
  uint8_t header[kFileHeaderSize] = {};
  // The most records this handle has seen in the file (0: not asked yet).  A walk
  // through the tree's links that is longer than the file has records goes round
  // a cycle; the bound is learnt again only when a walk outgrows it.
  int32_t walkBound = 0;
};

// Set once at start-up by InitRecordFiles.
extern VersionNumber DosVersion;
// Published by the configuration: more than one node is configured.  Region locks
// are taken only while it is true.
extern bool Multinode;
extern RecordFile ClosedRecordFile;

// Start-up: learns DosVersion, clears Multinode and ClosedRecordFile, and resets
// the byte I/O's FileMode.
void InitRecordFiles();
// What the opener does with the file: works on its records (reads, grows or
// links them), or only holds it open, as a subboard's .HDR file (whose header
// lies at a fixed place) and its .MSG file are held.
enum class FileUse : uint8_t { kRecords, kOpenOnly };
// REQUIRES: the path of dosFile is set (AssignPath).  Answers false when DOS
// refused the open, when the header lock could not be had, or, for a file whose
// records are used, when the header names a record size or data offset no
// record can have (a line naming the file is printed for the last two); the
// file is then closed.  A file only held open takes such a header as it is,
// with recordSize and dataOffset 0: no record of it can be read or written.
bool OpenRecordFile(RecordFile& file, FileUse use = FileUse::kRecords);
// Releases a held header lock first.  A file written since its last commit is
// committed before it is closed, and a refused commit or close is the WRITE error;
// once the run is ending (the exit hooks) the close is only a close, its answer
// ignored, as whatever ended the run has already said what went wrong.
void CloseRecordFile(RecordFile& file);
// Answers true when the lock is held, one level deeper; false after the LOCK error
// line.  Only the step from 0 to 1 calls DOS.
bool LockHeader(RecordFile& file);
// Only the step from 1 to 0 calls DOS; with no lock held it does nothing.
void UnlockHeader(RecordFile& file);
// Up to 46 attempts with a 9-tick pause after each refusal; where the platform can
// wait for a lock, the pause after a refusal by another node's lock is that wait,
// and is itself the next attempt.  Ends the run with exit code 2 on DOS before 3.30
// (with Multinode set) and on the SHARE and handle failures.  Answers 0 at once
// when Multinode is false.
IoStatus LockRegionWithRetries(uint8_t action, DosHandle handle, uint32_t offset, uint32_t length);
// The file's data reaches the disk (on DOS 3.30 and later the commit call; before,
// the close of a duplicate handle).  DOS may take writes into its buffers and meet
// the disk's refusal only when it writes them out: a refused commit (a duplicate
// that cannot be had or closed) is the WRITE error line with its status, and the
// run ends with exit code 2.
void CommitFile(RecordFile& file);
// Commits the file if it is open and was written since it was opened or last
// committed; else does nothing.
void CommitWrites(RecordFile& file);

}  // namespace qb
