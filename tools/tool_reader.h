// Reading BBS files as a sysop's inspector must: every size, offset and link taken
// from the file is checked against what the file holds before it is used, so a
// damaged, truncated or hostile file gives findings, never a crash, a hang or a
// read outside the file.  Memory stays at a few bits per record (which records the
// tree and the free list reach, which way each level of a walk's path went) and a
// few thousand record numbers, however deep the tree.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dosenv/dos.h"
#include "store/disk_rules.h"
#include "store/record_file.h"
#include "store/tree_index.h"

namespace qb::tool {

enum class Severity { kNote = 0, kWarning = 1, kDamage = 2, kUnreadable = 3 };
const char* SeverityName(Severity s);

struct Finding {
  Severity severity = Severity::kNote;
  std::string kind;  // stable word for scripts: "cycle", "leak", "record-size", ...
  std::string file;  // as shown to the sysop
  int32_t record = 0;
  std::string message;
};

// Collects findings with memory that does not grow with the file nor with the
// number of files: the first kShownPerKind findings of each kind in each file are
// kept in full (and handed to the sink, when one is set, as they come), the rest
// only counted; once kNamedPairs pairs of file and kind of one severity have been
// named, the findings of that severity in further files are only counted, by
// kind, under the group's name (a directory of a million subboards gives a
// million files; a warning in each of them does not hide the damage in one).
class Findings {
 public:
  using Sink = std::function<void(const Finding&)>;
  void SetSink(Sink sink) { sink_ = std::move(sink); }
  // The name under which findings of further files are counted.
  void SetGroup(std::string group) { group_ = std::move(group); }
  void Add(Severity s, const std::string& kind, const std::string& file, int32_t record,
           const std::string& message);
  Severity Worst() const;
  bool Has(const std::string& kind) const;
  // Every finding of that severity or worse, counted ones included.
  int64_t Count(Severity atLeast) const;
  int64_t CountOf(Severity s) const { return bySeverity_[static_cast<int>(s)]; }
  const std::vector<Finding>& all() const { return kept_; }  // the kept ones
  struct Omitted {
    std::string file, kind;
    Severity severity;  // the worst of those counted
    int64_t count;
  };
  // Per file and kind, how many findings were counted beyond the kept ones.
  std::vector<Omitted> omitted() const;
  static constexpr int kShownPerKind = 20;
  static constexpr size_t kNamedPairs = 200;

 private:
  struct PerKind {
    int64_t count = 0;
    Severity worstOmitted = Severity::kNote;
    bool grouped = false;  // counted under a group's name: none kept
  };
  std::vector<Finding> kept_;
  std::map<std::pair<std::string, std::string>, PerKind> perKind_;  // (file or group, kind)
  size_t named_[4] = {};  // pairs of a file and a kind, by severity
  std::set<std::string> kinds_;
  std::string group_ = "further files";
  int64_t bySeverity_[4] = {};
  Sink sink_;
};

// Where a BBS file (a DOS path: drive, backslashes, any case) lies on the host.
bool HostPathOf(const std::string& path, std::string* host, std::string* error);

// When something other than a regular file (a pipe, a device, a directory) lies
// where the path (a DOS path: drive, backslashes, any case) names a file, adds
// the finding "not a regular file" (unreadable) and answers true: opening or
// reading such a thing can block for ever or never end.
bool RefuseIfNotRegular(const std::string& path, const std::string& shown, Findings& findings);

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
// The record sizes the utility can hold and needs for the fields it reads.
uint16_t MinRecordSize(FileKind kind);
uint16_t MaxRecordSize(FileKind kind);
int32_t MinDataOffset(FileKind kind);
// The three as the on-disk rules take them.
RecordBounds BoundsOf(FileKind kind);

// "drive C: is not mapped (set QUILLBAR_DRIVE_C)" for a DOS path on a drive that
// no variable maps; empty otherwise.
std::string UnmappedDrive(const std::string& dosPath);
// Why an open of the path failed with the DOS status, in the sysop's words.
std::string OpenProblem(const std::string& dosPath, IoStatus status);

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
  std::vector<uint8_t> piece_;  // kScanRecords records
  RecordSource source_;
};

class Bitmap {
 public:
  explicit Bitmap(int32_t n = 0) : bits_(static_cast<size_t>(n) / 64 + 1, 0) {}
  bool Get(int32_t n) const { return (bits_[Word(n)] >> (n & 63)) & 1; }
  void Set(int32_t n) { bits_[Word(n)] |= uint64_t{1} << (n & 63); }

 private:
  static size_t Word(int32_t n) { return static_cast<size_t>(n) >> 6; }
  std::vector<uint64_t> bits_;
};

struct TreeShape {
  int32_t nodes = 0;
  int32_t height = 0;  // nodes on the longest path from the root
  int64_t depthSum = 0;
  int32_t deepest = 0;  // the last node of a longest path
  bool damaged = false;
};

// Walks the tree in order from the root in the tree header.  A link outside the
// file, back to a record the walk has reached, or to a free record is a finding
// and is not followed.  visit gets each node's number, record and depth (root 1).
// Also checks the order of the keys and the header's count.  The walk keeps no
// stack as deep as the tree: one bit a level tells which way the path went, and
// the records on it are found again from every 4096th level when needed.
using NodeVisitor = std::function<void(int32_t n, const uint8_t* record, int depth)>;
TreeShape WalkTree(RecordFileView& file, Bitmap& inTree, Findings& findings,
                   const NodeVisitor& visit);
// The nodes that a WalkTree marked in `inTree`, again in tree order, through the
// links between them only (a second pass that needs no list of what the first
// found).  Stops early when the file no longer links them as it did.
void WalkMarked(RecordFileView& file, const Bitmap& inTree, const NodeVisitor& visit);

struct FreeListShape {
  int32_t length = 0;
  bool damaged = false;
};
// Follows the free list from the header's freeHead; stops at a link outside the
// file or at a record met before.  inTree, when given, marks records that are
// also linked in the tree.
using FreeVisitor = std::function<void(int32_t n)>;
FreeListShape WalkFreeList(RecordFileView& file, Bitmap& onFree, const Bitmap* inTree,
                           Findings& findings, const FreeVisitor& visit);

// Whether a record that neither the tree nor the free list reaches is one that a
// node's allocation took from the free list and stopped before writing: its status
// byte 0 (the allocation's first write) and its free-list link naming a record on
// the free list (the head the allocation's second write made of it, or one that a
// release put in front of it since).  Its other bytes are then those of a freed
// record, not a member, user or subboard the tree lost.  REQUIRES: onFree holds
// the free list's records; record holds recordSize bytes.
bool TakenByStoppedAllocation(const RecordFileView& file, const uint8_t* record,
                              const Bitmap& onFree);
// A leak that repair links back and check calls a lost record: a record in use
// with a name its file can hold, which no step of the free list explains.
bool LostRecord(const RecordFileView& file, const uint8_t* record, const Bitmap& onFree);

// The longest path of the tree, root first, found again by searching the deepest
// node's key (as many reads as the path is long).  A path longer than 4 × ends
// comes as its first and last `ends` records only (a chain of ten million records
// is not worth ten million numbers), and *cut says so.
std::vector<int32_t> LongestPath(RecordFileView& file, const TreeShape& shape, size_t ends,
                                 bool* cut);

// Bounds-checked search of a keyed file by key text; 0 when absent or when the
// walk meets a bad link.
int32_t SearchByName(RecordFileView& file, const std::string& name);

// A .HDR file's firstMessage and lastMessage; false when the file cannot give them.
bool ReadMessageNumbers(RecordFileView& hdr, int32_t* first, int32_t* last);

std::string KeyOf(const RecordFileView& file, const uint8_t* record);
// Whether a record outside the tree holds a name that its file's kind can hold
// (not empty, no longer than the file's names, no control characters): only such
// a record is a lost member, user or subboard, which repair links back in.  A
// record taken by an allocation that never wrote it (a full disk) holds none.
bool PlausibleKey(const RecordFileView& file, const uint8_t* record);
std::string Hex(const uint8_t* bytes, int count);
int32_t I32At(const uint8_t* p, int off);
std::string TextAt(const uint8_t* p, int off, int max);
std::string Printable(const std::string& text);  // control bytes as \xNN

}  // namespace qb::tool
