#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "tests/proof/foreign_node.h"

namespace qb::proof {

namespace {

constexpr int kFileHeader = 12;
constexpr int kTreeHeaderAt = 12;
constexpr int kStub = 6;
constexpr int kStubLink = 2;
constexpr int kLeft = 1;
constexpr int kRight = 5;
constexpr int kName = 17;
constexpr int kNameMax = 25;
constexpr int kDate1 = 43;
constexpr int kDate2 = 46;
constexpr int kLastRead = 49;
constexpr uint8_t kFree = 255;
constexpr int kGrowth = 16;

using Record = std::vector<uint8_t>;

int32_t Get32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}
void Put32(uint8_t* p, int32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}
int32_t Left(const Record& r) {
  return Get32(r.data() + kLeft);
}
int32_t Right(const Record& r) {
  return Get32(r.data() + kRight);
}
void SetLeft(Record& r, int32_t n) {
  Put32(r.data() + kLeft, n);
}
void SetRight(Record& r, int32_t n) {
  Put32(r.data() + kRight, n);
}

// The member comparator: the names byte by byte as unsigned values, the shorter
// first when it is a prefix of the other, no case folding.  0: the key sorts
// before the node, 1: equal, 2: after.
uint8_t CompareNames(const Record& key, const Record& node) {
  const size_t a = std::min<size_t>(key[kName], kNameMax),
               b = std::min<size_t>(node[kName], kNameMax);
  for (size_t i = 0; i < a && i < b; ++i) {
    const uint8_t x = key[kName + 1 + i], y = node[kName + 1 + i];
    if (x != y) return x < y ? 0 : 2;
  }
  return a == b ? 1 : (a < b ? 0 : 2);
}

void SetName(Record& r, const std::string& name) {
  const size_t n = std::min<size_t>(name.size(), kNameMax);
  r[kName] = static_cast<uint8_t>(n);
  std::memcpy(r.data() + kName + 1, name.data(), n);
}

// Today as the three bytes year mod 100, month, day.
void PutShortDate(uint8_t* p) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  p[0] = static_cast<uint8_t>((local.tm_year + 1900) % 100);
  p[1] = static_cast<uint8_t>(local.tm_mon + 1);
  p[2] = static_cast<uint8_t>(local.tm_mday);
}

}  // namespace

// One open record file as a node holds it: the header lock with its nesting count,
// the record size and data offset read at open, the working copy of the header.
// Every operation is the nodes' own, in their order of steps and writes.
class ForeignNode::Steps {
 public:
  explicit Steps(ForeignNode& node) : node_(node) {
    ReadFileHeader(header_);
    recordSize_ = static_cast<uint16_t>(header_[2] | (header_[3] << 8));
    dataOffset_ = Get32(header_ + 4);
    if (recordSize_ < kLastRead + 4) throw std::runtime_error("record size too small");
  }
  // Closing the file releases a lock still held, however deep the nesting.
  ~Steps() {
    if (lockCount_ > 0) SetLock(F_UNLCK);
  }
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  Record NewRecord() const { return Record(recordSize_, 0); }

  struct Search {
    int32_t found = 0, parent = 0;
    uint8_t answer = 0;
  };

  // No lock: the caller holds one when a change follows.
  Search TreeSearch(Record& key) {
    uint8_t tree[kFileHeader];
    ReadTreeHeader(tree);
    Search s;
    int32_t current = Get32(tree), last = 0;
    Record node;
    while (current != 0) {
      node = ReadRecord(current);
      s.answer = CompareNames(key, node);
      last = current;
      current = s.answer == 0 ? Left(node) : s.answer == 2 ? Right(node) : 0;
      if (s.answer != 1) s.parent = last;
    }
    s.found = last;
    if (s.answer == 1) key = node;
    return s;
  }

  // Writes: the allocation's, the new record, its parent's link, the tree header.
  int32_t TreeInsert(Record& record) {
    LockHeader();
    uint8_t tree[kFileHeader];
    ReadTreeHeader(tree);
    const Search s = TreeSearch(record);
    int32_t n = 0;
    if (s.answer != 1) {
      SetLeft(record, 0);
      SetRight(record, 0);
      n = AllocateRecord();
      WriteRecord(n, record, "insertion: new record");
      if (s.found != 0) {
        Record parent = ReadRecord(s.found);
        if (s.answer == 0) {
          SetLeft(parent, n);
        } else {
          SetRight(parent, n);
        }
        WriteRecord(s.found, parent, "insertion: parent's link");
      } else {
        Put32(tree, n);
      }
      Put32(tree + 8, Get32(tree + 8) + 1);
      WriteTreeHeader(tree, "insertion: tree header");
    }
    UnlockHeader();
    return n;
  }

  // The unlinked record is left as it is, for FreeRecord.  With two children the
  // in-order predecessor S takes the node's place: S's parent (when it is not the
  // node), S, the node's parent, the tree header.
  void TreeDelete(Record& key) {
    LockHeader();
    uint8_t tree[kFileHeader];
    ReadTreeHeader(tree);
    const Search s = TreeSearch(key);
    if (s.answer == 1) {
      const int32_t found = s.found, l = Left(key), r = Right(key);
      auto relink = [&](int32_t child) {
        if (s.parent == 0) {
          Put32(tree, child);
          return;
        }
        Record a = ReadRecord(s.parent);
        if (Left(a) == found) {
          SetLeft(a, child);
        } else {
          SetRight(a, child);
        }
        WriteRecord(s.parent, a, "deletion: parent's link");
      };
      if (l == 0 || r == 0) {
        relink(l != 0 ? l : r);
      } else {
        Record a = ReadRecord(l);
        int32_t predecessor = l, above = found;
        while (Right(a) != 0) {
          above = predecessor;
          predecessor = Right(a);
          a = ReadRecord(predecessor);
        }
        if (above != found) {
          Record b = ReadRecord(above);
          SetRight(b, Left(a));
          WriteRecord(above, b, "deletion: predecessor's parent");
        }
        SetRight(a, r);
        if (predecessor != l) SetLeft(a, l);
        WriteRecord(predecessor, a, "deletion: predecessor");
        relink(predecessor);
      }
      Put32(tree + 8, Get32(tree + 8) - 1);
      WriteTreeHeader(tree, "deletion: tree header");
    }
    UnlockHeader();
  }

  // Its own lock.  The header names the record before the record's stub is free.
  void FreeRecord(int32_t n) {
    LockHeader();
    ReadFileHeader(header_);
    const int32_t oldHead = FreeHead();
    SetFreeHead(n);
    WriteFileHeader("release: header");
    uint8_t stub[kStub];
    ReadFreeStub(stub, n);
    stub[0] = kFree;
    Put32(stub + kStubLink, oldHead);
    WriteFreeStub(stub, n, "release: stub");
    UnlockHeader();
  }

  Record ReadRecord(int32_t n) {
    Record r(recordSize_);
    Read(Position(n), r.data(), recordSize_);
    return r;
  }

 private:
  // With the caller's lock.  The head's record is marked taken before the header
  // moves the head on; a list that runs empty grows at once.
  int32_t AllocateRecord() {
    ReadFileHeader(header_);
    int32_t n = FreeHead();
    if (n != 0) {
      uint8_t stub[kStub];
      ReadFreeStub(stub, n);
      stub[0] = 0;
      WriteFreeStub(stub, n, "allocation: status byte");
      SetFreeHead(Get32(stub + kStubLink));
      WriteFileHeader("allocation: header");
    }
    if (FreeHead() == 0) GrowFile();
    if (n == 0) {
      ReadFileHeader(header_);
      n = FreeHead();
      SetFreeHead(n + 1);
      WriteFileHeader("allocation: header after growth");
    }
    return n;
  }

  // With the caller's lock.  Sixteen free records behind the last whole one, in one
  // write committed before the header names the first of them; the last links to
  // the former head.
  void GrowFile() {
    Record block(static_cast<size_t>(kGrowth) * recordSize_, 0);
    ReadFileHeader(header_);  // the host's pread and fstat always see the true size
    const int32_t n = RecordCount();
    for (int i = 1; i <= kGrowth; ++i) {
      uint8_t* r = block.data() + static_cast<size_t>(i - 1) * recordSize_;
      r[0] = kFree;
      r[1] = 0;
      Put32(r + kStubLink, i < kGrowth ? n + i + 1 : FreeHead());
    }
    node_.Write(Position(n + 1), block.data(), block.size(), "growth: 16 free records");
    fdatasync(node_.fd_);
    SetFreeHead(n + 1);
    WriteFileHeader("growth: header");
  }

  int32_t RecordCount() {
    struct stat st {};
    if (fstat(node_.fd_, &st) != 0) throw std::runtime_error("fstat");
    if (st.st_size <= dataOffset_) return 0;
    return static_cast<int32_t>((st.st_size - dataOffset_) / recordSize_);
  }

  void LockHeader() {
    if (lockCount_++ == 0) SetLock(F_WRLCK);
  }
  void UnlockHeader() {
    if (lockCount_ > 0 && --lockCount_ == 0) SetLock(F_UNLCK);
  }
  // The nodes wait for the header lock; this node waits without a limit.
  void SetLock(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = kFileHeader;
    while (fcntl(node_.fd_, F_OFD_SETLKW, &fl) != 0) {
      if (errno != EINTR) throw std::runtime_error("F_OFD_SETLKW");
    }
  }

  void ReadFileHeader(uint8_t* to) {
    LockHeader();
    Read(0, to, kFileHeader);
    UnlockHeader();
  }
  void WriteFileHeader(const char* what) {
    LockHeader();
    node_.Write(0, header_, kFileHeader, what);
    UnlockHeader();
  }
  void ReadTreeHeader(uint8_t* to) { Read(kTreeHeaderAt, to, kFileHeader); }
  void WriteTreeHeader(const uint8_t* tree, const char* what) {
    node_.Write(kTreeHeaderAt, tree, kFileHeader, what);
  }
  void ReadFreeStub(uint8_t* to, int32_t n) { Read(Position(n), to, kStub); }
  void WriteFreeStub(const uint8_t* stub, int32_t n, const char* what) {
    node_.Write(Position(n), stub, kStub, what);
  }
  void WriteRecord(int32_t n, const Record& r, const char* what) {
    node_.Write(Position(n), r.data(), recordSize_, what);
  }

  int32_t FreeHead() const { return Get32(header_ + 8); }
  void SetFreeHead(int32_t n) { Put32(header_ + 8, n); }
  int64_t Position(int32_t n) const {
    return dataOffset_ + static_cast<int64_t>(n - 1) * recordSize_;
  }
  void Read(int64_t at, uint8_t* p, size_t n) {
    if (pread(node_.fd_, p, n, at) != static_cast<ssize_t>(n))
      throw std::runtime_error("short read");
  }

  ForeignNode& node_;
  int lockCount_ = 0;
  uint8_t header_[kFileHeader] = {};
  uint16_t recordSize_ = 0;
  int32_t dataOffset_ = 0;
};

ForeignNode::ForeignNode(const std::string& hostPath) {
  fd_ = open(hostPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open " + hostPath);
}

ForeignNode::~ForeignNode() {
  if (fd_ >= 0) close(fd_);
}

void ForeignNode::Write(int64_t at, const uint8_t* bytes, size_t count, const char* what) {
  if (pwrite(fd_, bytes, count, at) != static_cast<ssize_t>(count)) {
    throw std::runtime_error("short write");
  }
  if (log_ != nullptr) log_->push_back(what);
  if (budget_ > 0 && --budget_ == 0) _exit(kForeignNodeStopped);
  if (pause_ > 0 && --pause_ == 0) raise(SIGSTOP);
}

bool ForeignNode::Insert(const std::string& name, int32_t lastRead) {
  Steps f(*this);
  Record r = f.NewRecord();
  SetName(r, name);
  PutShortDate(r.data() + kDate1);
  PutShortDate(r.data() + kDate2);
  Put32(r.data() + kLastRead, lastRead);
  return f.TreeInsert(r) != 0;
}

// Only this node removes its own members, so the record that the search without
// the lock finds is the one that the deletion under the lock unlinks.
bool ForeignNode::Remove(const std::string& name) {
  Steps f(*this);
  Record key = f.NewRecord();
  SetName(key, name);
  for (size_t i = 1; i <= key[kName]; ++i) {
    if (key[kName + i] >= 'a' && key[kName + i] <= 'z') key[kName + i] -= 32;
  }
  Steps::Search s;
  try {
    s = f.TreeSearch(key);
  } catch (const std::runtime_error&) {
    throw SearchMetAFreedRecord();
  }
  if (s.answer != 1) return false;
  Record found = f.ReadRecord(s.found);
  f.TreeDelete(found);
  f.FreeRecord(s.found);
  return true;
}

}  // namespace qb::proof
