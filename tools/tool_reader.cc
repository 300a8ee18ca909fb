#include "tools/tool_reader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <thread>

#include "bbsfiles/member_list.h"
#include "bbsfiles/message_base.h"
#include "bbsfiles/subboards.h"
#include "bbsfiles/user_file.h"
#include "dosenv/bytes.h"
#include "dosenv/host/host_path.h"
#include "dosenv/text.h"
#include "store/free_list.h"

namespace qb::tool {

namespace {

Text ToText(const std::string& s) {
  return Text(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string BaseName(const std::string& path) {
  size_t cut = path.find_last_of("/\\:");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string Num(int64_t v) {
  return std::to_string(v);
}

}  // namespace

const char* SeverityName(Severity s) {
  switch (s) {
    case Severity::kNote:
      return "note";
    case Severity::kWarning:
      return "warning";
    case Severity::kDamage:
      return "damage";
    case Severity::kUnreadable:
      return "unreadable";
  }
  return "?";
}

void Findings::Add(Severity s, const std::string& kind, const std::string& file, int32_t record,
                   const std::string& message) {
  ++bySeverity_[static_cast<int>(s)];
  kinds_.insert(kind);
  auto at = perKind_.find({file, kind});
  size_t& named = named_[static_cast<int>(s)];
  if (at == perKind_.end() && named >= kNamedPairs) {
    PerKind& g = perKind_[{group_, kind}];
    g.grouped = true;
    ++g.count;
    g.worstOmitted = std::max(g.worstOmitted, s);
    return;
  }
  if (at == perKind_.end()) {
    at = perKind_.emplace(std::make_pair(file, kind), PerKind()).first;
    ++named;
  }
  PerKind& k = at->second;
  if (++k.count > kShownPerKind) {
    k.worstOmitted = std::max(k.worstOmitted, s);
    return;
  }
  kept_.push_back({s, kind, file, record, message});
  if (sink_) sink_(kept_.back());
}

Severity Findings::Worst() const {
  for (int s = 3; s > 0; --s) {
    if (bySeverity_[s] > 0) return static_cast<Severity>(s);
  }
  return Severity::kNote;
}

bool Findings::Has(const std::string& kind) const {
  return kinds_.count(kind) != 0;
}

int64_t Findings::Count(Severity atLeast) const {
  int64_t n = 0;
  for (int s = static_cast<int>(atLeast); s <= 3; ++s) n += bySeverity_[s];
  return n;
}

std::vector<Findings::Omitted> Findings::omitted() const {
  std::vector<Omitted> list;
  for (const auto& [key, k] : perKind_) {
    int64_t shown = k.grouped ? 0 : kShownPerKind;
    if (k.count > shown) list.push_back({key.first, key.second, k.worstOmitted, k.count - shown});
  }
  return list;
}

std::string BackedUpName(const std::string& path) {
  size_t slash = path.find_last_of("/\\:");
  size_t from = slash == std::string::npos ? 0 : slash + 1;
  size_t bak = Upper(path).find(".BAK-", from);
  return bak == std::string::npos || bak == from ? path : path.substr(0, bak);
}

bool HostPathOf(const std::string& path, std::string* host, std::string* error) {
  if (path.size() > static_cast<size_t>(Text::kMax) || host::MapDosPath(ToText(path), host) != 0) {
    *error = "cannot find " + path + " on the host";
    return false;
  }
  struct stat st;
  if (stat(host->c_str(), &st) == 0) return true;
  std::string found;
  if (host::ResolveCaseBlind(*host, host::LastComponent::kMustExist, &found) == 0) {
    *host = found;
    return true;
  }
  *error = "cannot find " + *host + " on the host: " + std::strerror(errno);
  return false;
}

bool RefuseIfNotRegular(const std::string& path, const std::string& shown, Findings& findings) {
  std::string host, error;
  struct stat st;
  // What cannot be found is reported by the open that follows.
  if (!HostPathOf(path, &host, &error) && (path.size() > static_cast<size_t>(Text::kMax) ||
                                           host::MapDosPath(ToText(path), &host) != 0)) {
    return false;
  }
  if (stat(host.c_str(), &st) != 0) {
    // A name that is there but leads nowhere (a loop of symbolic links, a
    // directory that may not be searched): said as dump says it of the file named.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    findings.Add(Severity::kUnreadable, "unreadable", shown, 0, std::strerror(errno));
    return true;
  }
  if (S_ISREG(st.st_mode)) return false;
  findings.Add(Severity::kUnreadable, "not-regular", shown, 0, "not a regular file");
  return true;
}

FileKind KindOfName(const std::string& path) {
  std::string name = Upper(BaseName(BackedUpName(path)));
  if (name == "CONFIG.SL2") return FileKind::kConfig;
  if (name == "USER.SL2") return FileKind::kUser;
  if (name == "SUBBOARD.SL2") return FileKind::kSubboardDir;
  if (name == "FILEDIR.SL2") return FileKind::kFileDir;
  auto ends = [&](const char* ext) {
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

uint16_t MinRecordSize(FileKind kind) {
  switch (kind) {
    case FileKind::kUser:
      return kUserRecordMin;  // the access attributes end at byte 217
    case FileKind::kSubboardDir:
      return kSubboardRecordMin;  // the loader reads up to byte 145
    case FileKind::kFileDir:
      return kFileDirRecordMin;  // and up to byte 158 in a file directory
    case FileKind::kMbr:
      return kMemberRecordMin;  // lastRead ends at byte 52
    default:
      return kFreeStubSize;
  }
}

uint16_t MaxRecordSize(FileKind kind) {
  switch (kind) {
    case FileKind::kUser:
      return kUserRecordMax;
    case FileKind::kSubboardDir:
    case FileKind::kFileDir:
      return kDirectoryRecordMax;
    case FileKind::kMbr:
      return kMemberRecordSize;
    default:
      return kMaxRecordSize;  // 16 records must go out in one write of a 16-bit count
  }
}

int32_t MinDataOffset(FileKind kind) {
  if (IsKeyed(kind)) return kKeyedDataOffsetMin;
  if (kind == FileKind::kHdr) return kSubboardHeaderOffset + kSubboardHeaderSize;
  return kFileHeaderSize;
}

std::string UnmappedDrive(const std::string& dosPath) {
  if (dosPath.size() < 2 || dosPath[1] != ':' ||
      !std::isalpha(static_cast<unsigned char>(dosPath[0]))) {
    return std::string();
  }
  char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(dosPath[0])));
  std::string variable = std::string("QUILLBAR_DRIVE_") + letter;
  const char* value = std::getenv(variable.c_str());
  if (value != nullptr && *value != '\0') return std::string();
  return std::string("drive ") + letter + ": is not mapped (set " + variable + ")";
}

std::string OpenProblem(const std::string& dosPath, IoStatus status) {
  if (status == 2 || status == 3) {
    std::string drive = UnmappedDrive(dosPath);
    return drive.empty() ? "no such file or directory" : drive;
  }
  if (status == 5) return "permission denied";
  return "cannot open the file (DOS error " + Num(status) + ")";
}

// ---- RecordFileView

RecordFileView::~RecordFileView() {
  Close();
}

bool RecordFileView::Open(const std::string& path, bool writable, bool lock, double waitSeconds,
                          Findings& findings) {
  Close();
  Text dosPath = ToText(path);
  if (path.size() > static_cast<size_t>(Text::kMax)) {
    findings.Add(Severity::kUnreadable, "unreadable", name_, 0, "path longer than 255 bytes");
    return false;
  }
  if (RefuseIfNotRegular(path, name_, findings)) return false;
  IoStatus status = 1;
  if (writable) {
    status = dos_.Open(dosPath, 0x42, &handle_);
    writable_ = status == 0;
  }
  if (status != 0) status = dos_.Open(dosPath, 0x40, &handle_);
  if (status != 0) {
    findings.Add(Severity::kUnreadable, status == 2 || status == 3 ? "missing" : "unreadable",
                 name_, 0, OpenProblem(path, status));
    return false;
  }
  open_ = true;
  if (lock) {
    if (!writable_) {
      findings.Add(Severity::kNote, "not-locked", name_, 0,
                   "read without the header lock: the file is not writable here");
    } else {
      auto until = std::chrono::steady_clock::now() +
                   std::chrono::duration<double>(std::max(0.0, waitSeconds));
      for (;;) {
        IoStatus s = dos_.LockRegion(0, handle_, 0, kFileHeaderSize);
        if (s == 0) {
          locked_ = true;
          break;
        }
        if (s != 33 || std::chrono::steady_clock::now() >= until) {
          findings.Add(
              Severity::kUnreadable, "locked", name_, 0,
              s == 33 ? "another node holds the header lock" +
                            std::string(waitSeconds > 0
                                            ? " (waited " + Num(static_cast<int64_t>(waitSeconds)) +
                                                  " s)"
                                            : "")
                      : "the header lock is refused (DOS error " + Num(s) + ")");
          Close();
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    }
  }
  return Load(findings);
}

bool RecordFileView::Load(Findings& findings) {
  records_ = 0;
  if (dos_.FileSize(handle_, &size_) != 0) {
    findings.Add(Severity::kUnreadable, "unreadable", name_, 0, "cannot tell the file's size");
    return false;
  }
  if (size_ < kFileHeaderSize) {
    findings.Add(Severity::kDamage, "truncated", name_, 0,
                 "file of " + Num(size_) + " bytes is shorter than its " + Num(kFileHeaderSize) +
                     "-byte header");
    return false;
  }
  if (!ReadBytes(0, header_, kFileHeaderSize)) {
    findings.Add(Severity::kUnreadable, "unreadable", name_, 0, "cannot read the header");
    return false;
  }
  recordSize_ = HeaderRecordSize(header_);
  dataOffset_ = HeaderDataOffset(header_);
  bool ok = true;
  if (recordSize_ < MinRecordSize(kind_) || recordSize_ > MaxRecordSize(kind_)) {
    findings.Add(Severity::kDamage, "record-size", name_, 0,
                 "recordSize " + Num(recordSize_) + " is outside " + Num(MinRecordSize(kind_)) +
                     " to " + Num(MaxRecordSize(kind_)) + ", what the utility can hold for a " +
                     KindName(kind_));
    // Too small for the fields that are read: nothing more can be looked at.  Too
    // large for the utility's buffers: the records can still be walked.
    ok = recordSize_ >= MinRecordSize(kind_) && recordSize_ <= kMaxRecordSize;
  }
  if (dataOffset_ < MinDataOffset(kind_)) {
    findings.Add(Severity::kDamage, "data-offset", name_, 0,
                 "dataOffset " + Num(dataOffset_) + " leaves no room for the " +
                     (IsKeyed(kind_) ? "tree header" : "file's own header") + " (at least " +
                     Num(MinDataOffset(kind_)) + ")");
    ok = false;
  } else if (dataOffset_ > size_) {
    findings.Add(Severity::kDamage, "truncated", name_, 0,
                 "file of " + Num(size_) + " bytes ends before its dataOffset " + Num(dataOffset_));
    ok = false;
  }
  if (!ok) return false;
  if (IsKeyed(kind_) && !ReadBytes(kTreeHeaderOffset, tree_, kTreeHeaderSize)) return false;
  records_ = (size_ - dataOffset_) / recordSize_;
  int32_t partial = (size_ - dataOffset_) % recordSize_;
  if (partial != 0) {
    findings.Add(Severity::kNote, "partial-record", name_, records_ + 1,
                 "the last " + Num(partial) +
                     " bytes are a partial record; the BBS ignores them and grows the file over "
                     "them");
  }
  return true;
}

void RecordFileView::Unlock() {
  if (open_ && locked_) dos_.LockRegion(1, handle_, 0, kFileHeaderSize);
  locked_ = false;
}

void RecordFileView::Close() {
  if (!open_) return;
  if (locked_) dos_.LockRegion(1, handle_, 0, kFileHeaderSize);
  dos_.Close(handle_);
  open_ = locked_ = writable_ = false;
}

int32_t RecordFileView::freeHead() const {
  return HeaderFreeHead(header_);
}

bool RecordFileView::ReadBytes(int32_t position, uint8_t* buffer, int32_t count) {
  if (beforeRead_) beforeRead_();
  if (position < 0 || count < 0 || position > size_ || count > size_ - position) return false;
  while (count > 0) {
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
  return ReadBytes(dataOffset_ + (n - 1) * recordSize_, buffer, recordSize_);
}

bool RecordFileView::WriteBytes(int32_t position, const uint8_t* buffer, int32_t count) {
  if (!writable_ || position < 0 || count < 0) return false;
  while (count > 0) {
    uint16_t chunk = static_cast<uint16_t>(std::min<int32_t>(count, 60000));
    uint16_t moved = 0;
    if (dos_.WriteAt(handle_, position, buffer, chunk, &moved) != 0 || moved != chunk) {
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

// ---- Walks

std::string KeyOf(const RecordFileView& file, const uint8_t* record) {
  return TextAt(record, KeyOffset(file.kind()), NameMax(file.kind()));
}

bool PlausibleKey(const RecordFileView& file, const uint8_t* record) {
  const uint8_t* key = record + KeyOffset(file.kind());
  if (key[0] == 0 || key[0] > NameMax(file.kind())) return false;
  return std::none_of(key + 1, key + 1 + key[0], [](uint8_t c) { return c < 32 || c == 127; });
}

namespace {

// The path from the root to the node an in-order walk stands on, in memory that
// does not grow with the tree's depth but by one bit a level: the way each level
// was reached (left or right), the record of every kSpan-th level, and the records
// of the lowest levels.  A level above those is found again by following the
// stored ways down from the level held above it, at most kSpan reads, which the
// walk pays only once for every kSpan levels it climbs or descends.
class WalkPath {
 public:
  static constexpr int32_t kSpan = 4096;
  int32_t depth() const { return depth_; }
  void Push(int32_t n, bool right) {
    ++depth_;
    size_t word = static_cast<size_t>(depth_) / 64;
    if (word >= ways_.size()) ways_.resize(word + 1, 0);
    uint64_t bit = uint64_t{1} << (depth_ & 63);
    ways_[word] = right ? ways_[word] | bit : ways_[word] & ~bit;
    if ((depth_ - 1) % kSpan == 0) marks_.push_back(n);
    if (low_.empty()) lowBase_ = depth_;
    low_.push_back(n);
    if (low_.size() > 2 * static_cast<size_t>(kSpan)) {
      low_.erase(low_.begin(), low_.begin() + kSpan);
      lowBase_ += kSpan;
    }
  }
  // The record at the lowest level; 0 when it cannot be found again (childOf, a
  // read of a record's link, answers 0 for a link the walk did not take).
  template <typename ChildOf>
  int32_t Top(ChildOf&& childOf) {
    if (depth_ == 0) return 0;
    if (low_.empty()) {
      lowBase_ = (depth_ - 1) / kSpan * kSpan + 1;
      int32_t n = marks_[static_cast<size_t>((lowBase_ - 1) / kSpan)];
      low_.push_back(n);
      for (int32_t level = lowBase_ + 1; level <= depth_; ++level) {
        n = childOf(n, Way(level));
        if (n == 0) return low_.clear(), 0;
        low_.push_back(n);
      }
    }
    return low_.back();
  }
  int32_t Top() const { return low_.empty() ? 0 : low_.back(); }
  // Climbs to the lowest level whose left subtree the walk has just finished;
  // false when there is none (the walk is over).
  bool PopToPending() {
    bool found = false;
    while (depth_ > 1 && !found) {
      found = !Way(depth_);
      --depth_;
    }
    if (!found) depth_ = 0;
    marks_.resize(depth_ == 0 ? 0 : static_cast<size_t>((depth_ - 1) / kSpan + 1));
    if (depth_ >= lowBase_ && !low_.empty()) {
      low_.resize(static_cast<size_t>(depth_ - lowBase_ + 1));
    } else {
      low_.clear();
    }
    return found;
  }

 private:
  bool Way(int32_t level) const {
    return (ways_[static_cast<size_t>(level) / 64] >> (level & 63)) & 1;
  }
  int32_t depth_ = 0;
  std::vector<uint64_t> ways_;  // bit d: level d was reached by a right link
  std::vector<int32_t> marks_;  // levels 1, 1 + kSpan, 1 + 2 kSpan, ...
  std::vector<int32_t> low_;    // levels lowBase_ to depth_
  int32_t lowBase_ = 1;
};

// The in-order loop of both walks.  follow(n, from, side) takes a link or refuses
// it: when it takes one it has marked record n in `reached`, read it into
// `record` and set `held` to n.  Answers false when a record on the path could
// not be found again (the file changed under the walk).
template <typename Follow, typename Visit>
bool InOrder(RecordFileView& file, std::vector<uint8_t>& record, int32_t& held,
             const Bitmap& reached, Follow&& follow, Visit&& visit) {
  WalkPath path;
  auto descendLeft = [&]() {
    while (follow(NodeLeft(record.data()), path.Top(), "left")) path.Push(held, false);
  };
  if (follow(GetI32(file.treeHeader(), kTreeRootOffset), 0, "root")) {
    path.Push(held, false);
    descendLeft();
  }
  std::vector<uint8_t> step(file.recordSize());
  auto childOf = [&](int32_t n, bool right) {
    if (!file.ReadRecord(n, step.data())) return int32_t{0};
    int32_t child = right ? NodeRight(step.data()) : NodeLeft(step.data());
    return file.InRange(child) && reached.Get(child) ? child : 0;
  };
  while (path.depth() > 0) {
    int32_t n = path.Top(childOf);
    if (n == 0) return false;
    if (held != n && !file.ReadRecord(n, record.data())) return true;
    held = n;
    visit(n, path.depth());
    if (follow(NodeRight(record.data()), n, "right")) {
      path.Push(held, true);
      descendLeft();
    } else if (!path.PopToPending()) {
      break;
    }
  }
  return true;
}

}  // namespace

TreeShape WalkTree(RecordFileView& file, Bitmap& inTree, Findings& findings,
                   const NodeVisitor& visit) {
  TreeShape shape;
  std::vector<uint8_t> record(file.recordSize());
  const std::string& name = file.name();
  const int keyOffset = KeyOffset(file.kind());
  const int nameMax = NameMax(file.kind());
  int32_t held = 0;  // the record the buffer holds
  // Marks and answers whether the link may be followed.
  auto follow = [&](int32_t n, int32_t from, const char* side) {
    if (n == 0) return false;
    std::string where = from == 0 ? std::string("the tree header's root")
                                  : "record " + Num(from) + "'s " + side + " link";
    if (!file.InRange(n)) {
      findings.Add(
          Severity::kDamage, "link-range", name, from,
          where + " " + Num(n) + " lies outside the file (" + Num(file.records()) + " records)");
      shape.damaged = true;
      return false;
    }
    if (inTree.Get(n)) {
      findings.Add(Severity::kDamage, "cycle", name, from,
                   where + " leads back to record " + Num(n) +
                       ", which the tree already holds (a cycle or a record linked twice)");
      shape.damaged = true;
      return false;
    }
    inTree.Set(n);
    held = n;
    if (!file.ReadRecord(n, record.data())) return false;
    if (record[0] == kFreeStatus) {
      findings.Add(Severity::kDamage, "free-linked", name, n,
                   "record " + Num(n) + " is linked in the tree (" + where + ") but marked free");
      shape.damaged = true;
      return false;
    }
    return true;
  };

  Text previous;
  bool havePrevious = false;
  auto visitNode = [&](int32_t n, int depth) {
    ++shape.nodes;
    shape.depthSum += depth;
    if (depth > shape.height) {
      shape.height = depth;
      shape.deepest = n;
    }
    Text key = GetText(record.data(), keyOffset, nameMax);
    if (havePrevious && CompareTexts(previous, key) >= 0) {
      findings.Add(Severity::kDamage, "unsorted", name, n,
                   "record " + Num(n) + " (" + Printable(KeyOf(file, record.data())) +
                       ") comes after " +
                       Printable(std::string(reinterpret_cast<const char*>(previous.Bytes()),
                                             static_cast<size_t>(previous.Length()))) +
                       " in tree order: a search cannot find it");
      shape.damaged = true;
    }
    previous = key;
    havePrevious = true;
    if (visit) visit(n, record.data(), depth);
  };

  if (!InOrder(file, record, held, inTree, follow, visitNode)) {
    findings.Add(Severity::kNote, "walk-changed", name, 0,
                 "the tree changed while the check read it without the lock; the rest of the "
                 "walk is skipped: check again when the BBS is quiet");
  }

  // The count is written last in every change of the tree, so a node that stops
  // just before leaves it one off; the nodes only add to it and take from it,
  // nothing is decided by it, and repair sets it again.
  int32_t count = GetI32(file.treeHeader(), kTreeCountOffset);
  if (count != shape.nodes) {
    findings.Add(Severity::kWarning, "count", name, 0,
                 "the tree header counts " + Num(count) + " nodes; the tree holds " +
                     Num(shape.nodes) +
                     " (a change that stopped before its last write leaves the count off; "
                     "nothing is decided by it, and repair sets it)");
  }
  return shape;
}

void WalkMarked(RecordFileView& file, const Bitmap& inTree, const NodeVisitor& visit) {
  std::vector<uint8_t> record(file.recordSize());
  Bitmap seen(file.records() + 1);
  int32_t held = 0;
  auto follow = [&](int32_t n, int32_t, const char*) {
    if (!file.InRange(n) || !inTree.Get(n) || seen.Get(n)) return false;
    seen.Set(n);
    held = n;
    return file.ReadRecord(n, record.data()) && record[0] != kFreeStatus;
  };
  InOrder(file, record, held, seen, follow,
          [&](int32_t n, int depth) { visit(n, record.data(), depth); });
}

namespace {

// What a node leaves at the head of the free list when it stops between two
// writes of its own: a record with status 0 that is in no tree (a search for its
// key does not find it).
enum class StoppedHead { kNone, kAllocation, kRelease };

// Between the two writes of an allocation (the head's status byte already 0, the
// header not yet moved on) the record's link ends the list or names a free record,
// so the next allocation simply takes it again.  Between the two writes of a
// release (the header naming the record, its free stub not yet written) the link
// is what the record's tree links left there: the next allocation takes the record
// and ends the list with it.  Only keyed files have records released.
StoppedHead HeadLeftByStoppedNode(RecordFileView& file, int32_t head, const uint8_t* stub) {
  if (stub[0] != 0) return StoppedHead::kNone;
  if (IsKeyed(file.kind())) {
    std::vector<uint8_t> record(file.recordSize());
    if (!file.ReadRecord(head, record.data()) ||
        SearchByName(file, KeyOf(file, record.data())) == head) {
      return StoppedHead::kNone;
    }
  }
  int32_t link = GetI32(stub, kFreeStubLinkOffset);
  if (link == 0) return StoppedHead::kAllocation;
  uint8_t status = 0;
  if (link != head && file.InRange(link) &&
      file.ReadBytes(file.dataOffset() + (link - 1) * file.recordSize(), &status, 1) &&
      status == kFreeStatus) {
    return StoppedHead::kAllocation;
  }
  return IsKeyed(file.kind()) ? StoppedHead::kRelease : StoppedHead::kNone;
}

}  // namespace

FreeListShape WalkFreeList(RecordFileView& file, Bitmap& onFree, const Bitmap* inTree,
                           Findings& findings, const FreeVisitor& visit) {
  FreeListShape shape;
  const std::string& name = file.name();
  int32_t n = file.freeHead();
  int32_t from = 0;
  uint8_t stub[kFreeStubSize];
  while (n != 0) {
    std::string where =
        from == 0 ? std::string("freeHead") : "the free-list link of record " + Num(from);
    if (!file.InRange(n)) {
      findings.Add(
          Severity::kDamage, "free-range", name, from,
          where + " " + Num(n) + " lies outside the file (" + Num(file.records()) + " records)");
      shape.damaged = true;
      break;
    }
    if (onFree.Get(n)) {
      findings.Add(Severity::kDamage, "free-cycle", name, from,
                   where + " leads back to record " + Num(n) + ": the free list is a cycle");
      shape.damaged = true;
      break;
    }
    onFree.Set(n);
    ++shape.length;
    if (!file.ReadBytes(file.dataOffset() + (n - 1) * file.recordSize(), stub, kFreeStubSize))
      break;
    const StoppedHead left = from == 0 ? HeadLeftByStoppedNode(file, n, stub) : StoppedHead::kNone;
    if (inTree != nullptr && inTree->Get(n)) {
      findings.Add(Severity::kDamage, "free-linked", name, n,
                   "record " + Num(n) + " is on the free list and linked in the tree");
      shape.damaged = true;
    } else if (left == StoppedHead::kAllocation) {
      findings.Add(Severity::kWarning, "interrupted-allocation", name, n,
                   "freeHead names record " + Num(n) +
                       ", which a node was taking from the free list when it stopped (status 0, "
                       "in no tree): the next allocation takes it again");
    } else if (left == StoppedHead::kRelease) {
      findings.Add(Severity::kWarning, "interrupted-release", name, n,
                   "freeHead names record " + Num(n) +
                       ", which a node was releasing when it stopped (status 0, in no tree, its "
                       "link " +
                       Num(GetI32(stub, kFreeStubLinkOffset)) +
                       " left from its tree links): the next allocation takes it and the list "
                       "ends there; the records of the old list are leaks that `repair "
                       "--free-leaks` returns");
      if (visit) visit(n);
      break;
    } else if (stub[0] != kFreeStatus) {
      findings.Add(Severity::kDamage, "free-status", name, n,
                   "record " + Num(n) + " is on the free list but not marked free (status " +
                       Num(stub[0]) + ")");
      shape.damaged = true;
    }
    if (visit) visit(n);
    from = n;
    n = GetI32(stub, kFreeStubLinkOffset);
  }
  return shape;
}

bool TakenByStoppedAllocation(const RecordFileView& file, const uint8_t* record,
                              const Bitmap& onFree) {
  int32_t link = GetI32(record, kFreeStubLinkOffset);
  return record[0] == 0 && file.InRange(link) && onFree.Get(link);
}

bool LostRecord(const RecordFileView& file, const uint8_t* record, const Bitmap& onFree) {
  return PlausibleKey(file, record) && !TakenByStoppedAllocation(file, record, onFree);
}

std::vector<int32_t> LongestPath(RecordFileView& file, const TreeShape& shape, size_t ends,
                                 bool* cut) {
  std::vector<int32_t> path;
  std::deque<int32_t> tail;  // the last `ends` once the path is too long to keep whole
  *cut = false;
  if (shape.deepest == 0) return path;
  std::vector<uint8_t> record(file.recordSize());
  if (!file.ReadRecord(shape.deepest, record.data())) return path;
  Text key = GetText(record.data(), KeyOffset(file.kind()), NameMax(file.kind()));
  int32_t n = GetI32(file.treeHeader(), kTreeRootOffset);
  for (int32_t length = 0; file.InRange(n) && length < shape.height; ++length) {
    if (path.size() < 4 * ends) {
      path.push_back(n);
    } else {
      tail.push_back(n);
      if (tail.size() > ends) tail.pop_front();
      *cut = true;
    }
    if (n == shape.deepest || !file.ReadRecord(n, record.data())) break;
    int c = CompareTexts(key, GetText(record.data(), KeyOffset(file.kind()), NameMax(file.kind())));
    if (c == 0) break;
    n = c < 0 ? NodeLeft(record.data()) : NodeRight(record.data());
  }
  if (*cut) {
    path.resize(ends);
    path.insert(path.end(), tail.begin(), tail.end());
  }
  return path;
}

int32_t SearchByName(RecordFileView& file, const std::string& name) {
  Text key = ToText(name);
  key.Truncate(NameMax(file.kind()));
  std::vector<uint8_t> record(file.recordSize());
  int32_t n = GetI32(file.treeHeader(), kTreeRootOffset);
  // A sound tree is searched in at most records() steps; more means a cycle.
  for (int32_t steps = 0; n != 0 && steps <= file.records(); ++steps) {
    if (!file.ReadRecord(n, record.data())) return 0;
    int c = CompareTexts(key, GetText(record.data(), KeyOffset(file.kind()), NameMax(file.kind())));
    if (c == 0) return n;
    n = c < 0 ? NodeLeft(record.data()) : NodeRight(record.data());
  }
  return 0;
}

bool ReadMessageNumbers(RecordFileView& hdr, int32_t* first, int32_t* last) {
  namespace f = subboard_header;
  // The two numbers lie side by side: one read of the bytes they take.
  constexpr int kSpan = f::kLastMessage + 4 - f::kFirstMessage;
  uint8_t numbers[kSpan];
  if (!hdr.ReadBytes(kSubboardHeaderOffset + f::kFirstMessage, numbers, kSpan)) return false;
  *first = GetI32(numbers, 0);
  *last = GetI32(numbers, f::kLastMessage - f::kFirstMessage);
  return true;
}

std::string Hex(const uint8_t* bytes, int count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < count; ++i) {
    s += kDigits[bytes[i] >> 4];
    s += kDigits[bytes[i] & 15];
  }
  return s;
}

int32_t I32At(const uint8_t* p, int off) {
  return GetI32(p, off);
}

std::string TextAt(const uint8_t* p, int off, int max) {
  Text t = GetText(p, off, max);
  return std::string(reinterpret_cast<const char*>(t.Bytes()), static_cast<size_t>(t.Length()));
}

std::string Printable(const std::string& text) {
  std::string s;
  for (unsigned char c : text) {
    if (c < 32 || c == 127) {
      static const char kDigits[] = "0123456789abcdef";
      s += "\\x";
      s += kDigits[c >> 4];
      s += kDigits[c & 15];
    } else {
      s += static_cast<char>(c);
    }
  }
  return s;
}

}  // namespace qb::tool
