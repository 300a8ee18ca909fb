// The kinds of BBS file by name and what each may hold, and one record file
// read as a sysop's inspector reads it: every size, offset and link taken from
// the file is checked by the on-disk rules before it is used, and reads never
// leave the file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dosenv/dos.h"
#include "store/disk_rules.h"
#include "store/record_file.h"
#include "store/tree_index.h"
#include "tools/examine/findings.h"

namespace qb::tool {

enum class FileKind { kConfig, kUser, kSubboardDir, kFileDir, kHdr, kMsg, kMbr, kUnknown };
// By the file's name, case-blind; a backup NAME.bak-... that repair wrote is of
// the kind of NAME.
FileKind KindOfName(const std::string& path);
// The name of the file a backup was made of (the path itself when it is none).
std::string BackedUpName(const std::string& path);
const char* KindName(FileKind kind);
bool IsKeyed(FileKind kind);
int KeyOffset(FileKind kind);  // where the key text lies in a record
int NameMax(FileKind kind);    // the key text's longest length
// The record sizes the utility can hold and needs for the fields it reads, and
// the least data offset that leaves room for the headers before the records.
RecordBounds BoundsOf(FileKind kind);

// One record file opened through the platform seam (on the host: DOS path
// conventions, OFD locks).  Reads never leave the file.
class RecordFileView {
 public:
  RecordFileView(Dos& dos, FileKind kind, std::string shownName)
      : dos_(dos), kind_(kind), name_(std::move(shownName)) {}
  ~RecordFileView();
  RecordFileView(const RecordFileView&) = delete;
  RecordFileView& operator=(const RecordFileView&) = delete;

  // Opens (read-write when asked and allowed, else read-only) and, when lock is
  // set, takes the header lock, retrying for about waitSeconds.  Reads and checks
  // the header; answers false with a finding when the file cannot be used at all.
  bool Open(const std::string& path, bool writable, bool lock, double waitSeconds,
            Findings& findings);
  // Re-reads size and header (after the lock, after a repair).
  bool Load(Findings& findings);
  // Takes the header lock of the open file, retrying for about waitSeconds; false
  // with a finding (kind "locked") when another node holds it that long.
  bool Lock(double waitSeconds, Findings& findings);
  void Unlock();  // the file stays open
  void Close();

  FileKind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  bool writable() const { return writable_; }
  bool locked() const { return locked_; }
  int32_t size() const { return size_; }
  uint16_t recordSize() const { return recordSize_; }
  int32_t dataOffset() const { return dataOffset_; }
  int32_t freeHead() const;
  const uint8_t* header() const { return header_; }    // kFileHeaderSize bytes
  const uint8_t* treeHeader() const { return tree_; }  // kTreeHeaderSize bytes (keyed files)
  int32_t records() const { return records_; }         // whole records in the file
  bool InRange(int32_t n) const { return n >= 1 && n <= records_; }
  // Where record n starts (RecordPositionIn: -1 for none).
  int32_t PositionOf(int32_t n) const { return RecordPositionIn(dataOffset_, recordSize_, n); }

  // REQUIRES: InRange(n); buffer of recordSize bytes.
  bool ReadRecord(int32_t n, uint8_t* buffer);
  bool ReadBytes(int32_t position, uint8_t* buffer, int32_t count);
  // Called before every read (a check's clock: it gives a lock back between two
  // reads, however slow each step of a walk is).
  void SetBeforeRead(std::function<void()> hook) { beforeRead_ = std::move(hook); }
  // Once `stop` answers true every read fails, so that a walk of any length ends
  // at its next read (a stopped run does not finish a check nobody waits for).
  void SetStopWhen(std::function<bool()> stop) { stopWhen_ = std::move(stop); }
  bool WriteBytes(int32_t position, const uint8_t* buffer, int32_t count);
  bool Commit();

 private:
  Dos& dos_;
  FileKind kind_;
  std::string name_;
  DosHandle handle_ = 0;
  bool open_ = false;
  bool writable_ = false;
  bool locked_ = false;
  int32_t size_ = 0;
  uint16_t recordSize_ = 0;
  int32_t dataOffset_ = 0;
  int32_t records_ = 0;
  uint8_t header_[kFileHeaderSize] = {};
  uint8_t tree_[kTreeHeaderSize] = {};
  std::function<void()> beforeRead_;
  std::function<bool()> stopWhen_;
};

// The on-disk rules' view of an open file: reads that never leave it, and, in a
// keyed file, the proof that no link of the tree names a record (ProvedUnlinked,
// a scan of every record, as the utility makes it before it takes a taken head).
class RulesView {
 public:
  explicit RulesView(RecordFileView& file);
  RulesView(const RulesView&) = delete;
  RulesView& operator=(const RulesView&) = delete;
  const RecordSource& source() const { return source_; }

 private:
  static RecordFileView& FileOf(void* context);
  static bool InFile(void* context, RecordNumber n);
  static int32_t Records(void* context);
  static RecordNumber Root(void* context);
  static bool Read(void* context, RecordNumber n, int32_t count, uint8_t* bytes);
  static bool LinkedNowhere(void* context, RecordNumber n);
  RecordFileView& file_;
  std::vector<uint8_t> piece_;  // kScanRecords records, once a proof is asked for
  RecordSource source_;
};

// A .HDR file's firstMessage and lastMessage; false when the file cannot give them.
bool ReadMessageNumbers(RecordFileView& hdr, int32_t* first, int32_t* last);

std::string KeyOf(const RecordFileView& file, const uint8_t* record);
// Whether a record outside the tree holds a name that its file's kind can hold
// (not empty, no longer than the file's names, no control characters): only such
// a record is a lost member, user or subboard, which repair links back in.  A
// record taken by an allocation that never wrote it (a full disk) holds none.
bool PlausibleKey(const RecordFileView& file, const uint8_t* record);

}  // namespace qb::tool
