/*
 * Tells the kind of a BBS file from its name and gives access to its records once the header has
 * been judged. The kind chooses the key's place and the size bounds. RecordFileView::Open takes
 * the handle, then the header lock if asked, and ends in Load, which sets the size, record size,
 * data offset and record count that later reads rest on. RulesView hands the same view to the
 * on-disk rules as plain callbacks with a context pointer, so it has to be built after a
 * successful Open.
 */
#include "tools/examine/file_kinds.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "bbsfiles/member_list.h"
#include "bbsfiles/message_base.h"
#include "bbsfiles/subboards.h"
#include "bbsfiles/user_file.h"
#include "dosenv/bytes.h"
#include "store/free_list.h"
#include "tools/examine/host_paths.h"

namespace qb::tool {

namespace {

std::string Upper(std::string s) {
  // The cast to unsigned char matters for names with bytes above 127: toupper is undefined for
  // negative values other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string BaseName(const std::string& path) {
  // The colon is a separator too, so "C:USER.SL2" gives "USER.SL2".
  size_t cut = path.find_last_of("/\\:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

}  // namespace

std::string BackedUpName(const std::string& path) {
  size_t slash = path.find_last_of("/\\:");
  size_t from = slash == std::string::npos ? 0 : slash + 1;
  // The search runs on an upper-case copy of the same length, so the position fits the original:
  // "data/USER.SL2.bak-1" gives "data/USER.SL2". It starts after the last separator, so a
  // directory with ".bak-" in its name is left alone, and so is a name that begins with it.
  size_t bak = Upper(path).find(".BAK-", from);
  return bak == std::string::npos || bak == from ? path : path.substr(0, bak);
}

FileKind KindOfName(const std::string& path) {
  // A backup has the kind of the file it was made from: "general.mbr.bak-3" is a member list.
  std::string name = Upper(BaseName(BackedUpName(path)));
  if (name == "CONFIG.SL2") return FileKind::kConfig;
  if (name == "USER.SL2") return FileKind::kUser;
  if (name == "SUBBOARD.SL2") return FileKind::kSubboardDir;
  if (name == "FILEDIR.SL2") return FileKind::kFileDir;
  auto ends = [&](const char* ext) {
    // The name must be longer than the extension, so a file called just ".HDR" stays unknown.
    return name.size() > 4 && name.compare(name.size() - 4, 4, ext) == 0;
  };
  if (ends(".HDR")) return FileKind::kHdr;
  if (ends(".MSG")) return FileKind::kMsg;
  if (ends(".MBR")) return FileKind::kMbr;
  return FileKind::kUnknown;
}

const char* KindName(FileKind kind) {
  switch (kind) {
    case FileKind::kConfig:
      return "configuration";
    case FileKind::kUser:
      return "user file";
    case FileKind::kSubboardDir:
      return "subboard directory";
    case FileKind::kFileDir:
      return "file directory";
    case FileKind::kHdr:
      return "message-base header";
    case FileKind::kMsg:
      return "message file";
    case FileKind::kMbr:
      return "member list";
    case FileKind::kUnknown:
      break;
  }
  return "unknown";
}

bool IsKeyed(FileKind kind) {
  return kind == FileKind::kUser || kind == FileKind::kSubboardDir || kind == FileKind::kFileDir ||
         kind == FileKind::kMbr;
}

// Kinds without a key fall to the default and get the user file's offset, so the answer means
// something only where IsKeyed is true. The same holds for NameMax.
int KeyOffset(FileKind kind) {
  switch (kind) {
    case FileKind::kSubboardDir:
    case FileKind::kFileDir:
      return kDirectoryNameOffset;
    case FileKind::kMbr:
      return kMemberNameOffset;
    default:
      return kUserNameOffset;
  }
}

int NameMax(FileKind kind) {
  switch (kind) {
    case FileKind::kSubboardDir:
    case FileKind::kFileDir:
      return kDirectoryNameMax;
    case FileKind::kMbr:
      return kMemberNameMax;
    default:
      return kUserNameMax;
  }
}

RecordBounds BoundsOf(FileKind kind) {
  switch (kind) {
    case FileKind::kUser:
      return kUserFileBounds;  // the access attributes end at byte 217
    case FileKind::kSubboardDir:
      return kSubboardDirBounds;  // the loader reads up to byte 145
    case FileKind::kFileDir:
      return kFileDirBounds;  // and up to byte 158 in a file directory
    case FileKind::kMbr:
      return kMemberListBounds;  // lastRead ends at byte 52
    case FileKind::kHdr:
      // A message-base header keeps the subboard's own header in front of its records, so the data
      // may not begin before that ends.
      return {kFreeStubSize, kMaxRecordSize, kSubboardHeaderOffset + kSubboardHeaderSize};
    default:
      // 16 records must go out in one write of a 16-bit count.
      return {kFreeStubSize, kMaxRecordSize, kFileHeaderSize};
  }
}

RecordFileView::~RecordFileView() {
  Close();
}

bool RecordFileView::Open(const std::string& path, bool writable, bool lock, double waitSeconds,
                          Findings& findings) {
  // Lets one view be opened again for another path: the earlier handle and lock are given up
  // first.
  Close();
  Text dosPath = TextOf(path);
  if (path.size() > static_cast<size_t>(Text::kMax)) {
    findings.Add(Severity::kUnreadable, "unreadable", name_, 0, "path longer than 255 bytes");
    return false;
  }
  if (RefuseIfNotRegular(path, name_, findings)) return false;
  // Starts as a failure so that the read-only open below also runs when writing was not asked for.
  IoStatus status = 1;
  if (writable) {
    status = dos_.Open(dosPath, 0x42, &handle_);
    writable_ = status == 0;
  }
  // A file that refuses writing is still opened for reading; writable_ then stays false and
  // WriteBytes refuses.
  if (status != 0) status = dos_.Open(dosPath, 0x40, &handle_);
  if (status != 0) {
    // DOS errors 2 and 3 are "file not found" and "path not found".
    findings.Add(Severity::kUnreadable, status == 2 || status == 3 ? "missing" : "unreadable",
                 name_, 0, OpenProblem(path, status));
    return false;
  }
  open_ = true;
  // The lock is tried only on a handle open for writing. Without one the reading goes on with a
  // note, whereas a lock that is refused ends the open.
  if (lock && !writable_) {
    findings.Add(Severity::kNote, "not-locked", name_, 0,
                 "read without the header lock: the file is not writable here");
  } else if (lock && !Lock(waitSeconds, findings)) {
    Close();
    return false;
  }
  // When Load fails the handle stays open, and a lock that was taken stays held, until Close or
  // the destructor.
  return Load(findings);
}

bool RecordFileView::Load(Findings& findings) {
  // A load that fails leaves the count at zero, not at the number from an earlier load.
  records_ = 0;
  // The size has to be known before the first ReadBytes, which checks its range against size_.
  if (dos_.FileSize(handle_, &size_) != 0) {
    findings.Add(Severity::kUnreadable, "unreadable", name_, 0, "cannot tell the file's size");
    return false;
  }
  if (size_ < kFileHeaderSize) {
    findings.Add(Severity::kDamage, "truncated", name_, 0,
                 "file of " + NumberText(size_) + " bytes is shorter than its " +
                     NumberText(kFileHeaderSize) + "-byte header");
    return false;
  }
  if (!ReadBytes(0, header_, kFileHeaderSize)) {
    findings.Add(Severity::kUnreadable, "unreadable", name_, 0, "cannot read the header");
    return false;
  }
  recordSize_ = HeaderRecordSize(header_);
  dataOffset_ = HeaderDataOffset(header_);
  bool ok = true;
  const RecordBounds bounds = BoundsOf(kind_);
  const RecordSizeVerdict sized = CheckRecordSize(recordSize_, bounds);
  if (sized != RecordSizeVerdict::kWithin) {
    findings.Add(Severity::kDamage, "record-size", name_, 0,
                 "recordSize " + NumberText(recordSize_) + " is outside " +
                     NumberText(bounds.minRecordSize) + " to " + NumberText(bounds.maxRecordSize) +
                     ", what the utility can hold for a " + KindName(kind_));
    // Too small for the fields that are read: nothing more can be looked at.  Too
    // large for the utility's buffers: the records can still be walked.
    ok = sized == RecordSizeVerdict::kBeyondReader;
  }
  // Judged even when the record size was already found bad, so one load can report both.
  if (!DataOffsetWithin(dataOffset_, bounds)) {
    findings.Add(Severity::kDamage, "data-offset", name_, 0,
                 "dataOffset " + NumberText(dataOffset_) + " leaves no room for the " +
                     (IsKeyed(kind_) ? "tree header" : "file's own header") + " (at least " +
                     NumberText(bounds.minDataOffset) + ")");
    ok = false;
  } else if (dataOffset_ > size_) {
    findings.Add(Severity::kDamage, "truncated", name_, 0,
                 "file of " + NumberText(size_) + " bytes ends before its dataOffset " +
                     NumberText(dataOffset_));
    ok = false;
  }
  // A record size judged too small ends here and never reaches the division below; one judged too
  // large goes on.
  if (!ok) return false;
  if (IsKeyed(kind_) && !ReadBytes(kTreeHeaderOffset, tree_, kTreeHeaderSize)) return false;
  // With 1100 bytes, dataOffset 512 and recordSize 128, the 588 bytes of data make 4 records; the
  // 76 left over are noted as record 5.
  records_ = (size_ - dataOffset_) / recordSize_;
  int32_t partial = (size_ - dataOffset_) % recordSize_;
  if (partial != 0) {
    findings.Add(Severity::kNote, "partial-record", name_, records_ + 1,
                 "the last " + NumberText(partial) +
                     " bytes are a partial record; the BBS ignores them and grows the file over "
                     "them");
  }
  return true;
}

// Tries at least once, even with a wait of zero or less, then again every half second until the
// time is up. The steady clock keeps a change of the system time from stretching or cutting the
// wait.
bool RecordFileView::Lock(double waitSeconds, Findings& findings) {
  auto until =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, waitSeconds));
  for (;;) {
    IoStatus s = dos_.LockRegion(0, handle_, 0, kFileHeaderSize);
    if (s == 0) {
      locked_ = true;
      return true;
    }
    // DOS error 33 is a lock violation, which may pass when the holder lets go; another error is
    // reported at once without waiting.
    if (s != 33 || std::chrono::steady_clock::now() >= until) {
      findings.Add(
          Severity::kUnreadable, "locked", name_, 0,
          s == 33 ? "another node holds the header lock" +
                        std::string(waitSeconds > 0
                                        ? " (waited " +
                                              NumberText(static_cast<int64_t>(waitSeconds)) + " s)"
                                        : "")
                  : "the header lock is refused (DOS error " + NumberText(s) + ")");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

void RecordFileView::Unlock() {
  if (open_ && locked_) dos_.LockRegion(1, handle_, 0, kFileHeaderSize);
  locked_ = false;
}

void RecordFileView::Close() {
  if (!open_) return;
  // Must come before the handle is closed, since unlocking needs it.
  if (locked_) dos_.LockRegion(1, handle_, 0, kFileHeaderSize);
  dos_.Close(handle_);
  open_ = locked_ = writable_ = false;
}

int32_t RecordFileView::freeHead() const {
  // Answers from the header copy taken by Load, so a later change in the file is not seen until
  // the next load.
  return HeaderFreeHead(header_);
}

bool RecordFileView::ReadBytes(int32_t position, uint8_t* buffer, int32_t count) {
  if (beforeRead_) beforeRead_();
  // A stop gives the same false as a failed read; the caller cannot tell them apart from the
  // answer.
  if (stopWhen_ && stopWhen_()) return false;
  // The last test subtracts instead of adding, because position + count could overflow 32 bits
  // with numbers taken from a damaged file.
  if (position < 0 || count < 0 || position > size_ || count > size_ - position) return false;
  while (count > 0) {
    // ReadAt reports what it moved in 16 bits, so a large read goes in pieces: 130000 bytes are
    // read as 60000, 60000 and 10000.
    uint16_t chunk = static_cast<uint16_t>(std::min<int32_t>(count, 60000));
    uint16_t moved = 0;
    if (dos_.ReadAt(handle_, position, buffer, chunk, &moved) != 0 || moved != chunk) return false;
    position += chunk;
    buffer += chunk;
    count -= chunk;
  }
  return true;
}

bool RecordFileView::ReadRecord(int32_t n, uint8_t* buffer) {
  if (!InRange(n)) return false;
  // The buffer must hold recordSize_ bytes. Load lets through sizes above the kind's upper bound,
  // so a buffer of that bound can be too small.
  return ReadBytes(PositionOf(n), buffer, recordSize_);
}

bool RecordFileView::WriteBytes(int32_t position, const uint8_t* buffer, int32_t count) {
  // Unlike ReadBytes this does not compare with size_, so a write may go past the loaded end.
  // Size, record count and header copy are not updated; Load has to run again before new records
  // can be read.
  if (!writable_ || position < 0 || count < 0) return false;
  while (count > 0) {
    uint16_t chunk = static_cast<uint16_t>(std::min<int32_t>(count, 60000));
    uint16_t moved = 0;
    if (dos_.WriteAt(handle_, position, buffer, chunk, &moved) != 0 || moved != chunk) {
      // Pieces written before the failure stay in the file.
      return false;
    }
    position += chunk;
    buffer += chunk;
    count -= chunk;
  }
  return true;
}

bool RecordFileView::Commit() {
  return dos_.Commit(handle_) == 0;
}

// ---- The on-disk rules' view

RecordFileView& RulesView::FileOf(void* context) {
  // The context is the RulesView itself, put into source_ by the constructor.
  return static_cast<RulesView*>(context)->file_;
}
bool RulesView::InFile(void* context, RecordNumber n) {
  return FileOf(context).InRange(n);
}
int32_t RulesView::Records(void* context) {
  return FileOf(context).records();
}
RecordNumber RulesView::Root(void* context) {
  // Taken from the tree header copy, which Load fills for keyed kinds only.
  return GetI32(FileOf(context).treeHeader(), kTreeRootOffset);
}
bool RulesView::Read(void* context, RecordNumber n, int32_t count, uint8_t* bytes) {
  RecordFileView& file = FileOf(context);
  // The record number is tested before PositionOf computes a place from it; ReadBytes then tests
  // the count against the file's size.
  return file.InRange(n) && file.ReadBytes(file.PositionOf(n), bytes, count);
}
bool RulesView::LinkedNowhere(void* context, RecordNumber n) {
  RulesView& rules = *static_cast<RulesView*>(context);
  // Taken for the first proof only: most walks never need one.
  rules.piece_.resize(static_cast<size_t>(kScanRecords) * rules.source_.recordSize);
  return ProvedUnlinked(rules.source_, n,
                        ScanPiece{rules.piece_.data(), kScanRecords, kNoFarBlock, 0});
}

// The record size is copied into source_ here and does not follow a later Open. source_ also holds
// this object's address, so a copied RulesView would still call back into the first one.
RulesView::RulesView(RecordFileView& file)
    : file_(file),
      source_{this,
              file.recordSize(),
              InFile,
              Records,
              Root,
              Read,
              IsKeyed(file.kind()) ? LinkedNowhere : nullptr,
              nullptr,
              nullptr} {}

std::string KeyOf(const RecordFileView& file, const uint8_t* record) {
  return TextAt(record, KeyOffset(file.kind()), NameMax(file.kind()));
}

bool PlausibleKey(const RecordFileView& file, const uint8_t* record) {
  const uint8_t* key = record + KeyOffset(file.kind());
  // The first byte is the length. Testing it first keeps the scan below inside the name field,
  // even in a damaged record.
  if (key[0] == 0 || key[0] > NameMax(file.kind())) return false;
  // Control characters and 127 rule a key out, while bytes from 128 up pass, so names with
  // accented letters are accepted.
  return std::none_of(key + 1, key + 1 + key[0], [](uint8_t c) { return c < 32 || c == 127; });
}

bool ReadMessageNumbers(RecordFileView& hdr, int32_t* first, int32_t* last) {
  namespace f = subboard_header;
  // The two numbers lie side by side: one read of the bytes they take.
  constexpr int kSpan = f::kLastMessage + 4 - f::kFirstMessage;
  uint8_t numbers[kSpan];
  // Reads the file itself, not a copy kept by Load, so numbers changed since then are seen. When
  // the read fails both outputs keep their old values.
  if (!hdr.ReadBytes(kSubboardHeaderOffset + f::kFirstMessage, numbers, kSpan)) return false;
  *first = GetI32(numbers, 0);
  *last = GetI32(numbers, f::kLastMessage - f::kFirstMessage);
  return true;
}

}  // namespace qb::tool
