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
};

// Set once at start-up by InitRecordFiles.
extern VersionNumber DosVersion;
// Published by the configuration: more than one node is configured.  Region locks
// are taken only while it is true.
extern bool Multinode;
extern RecordFile ClosedRecordFile;

void InitRecordFiles();
// REQUIRES: the path of dosFile is set (AssignPath).  Answers false when DOS
// refused the open, when the header lock could not be had, or when the header
// names a record size or data offset no record can have (a line naming the file
// is printed for the last two); the file is then closed.
bool OpenRecordFile(RecordFile& file);
void CloseRecordFile(RecordFile& file);  // releases a held header lock first
bool LockHeader(RecordFile& file);
void UnlockHeader(RecordFile& file);
IoStatus LockRegion(uint8_t action, DosHandle handle, uint32_t offset, uint32_t length);
void CommitFile(RecordFile& file);

}  // namespace qb
