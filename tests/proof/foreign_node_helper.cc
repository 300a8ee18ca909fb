#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tests/proof/foreign_node.h"

namespace qb::proof {

namespace {

constexpr int kKey = 17;
constexpr int kKeyMax = 25;
constexpr int kLastRead = 49;
constexpr uint8_t kFree = 255;

int32_t Get32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}
void Put32(uint8_t* p, int32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// One change of the file under its header lock.
class Change {
 public:
  explicit Change(int fd) : fd_(fd) {
    Lock(F_WRLCK);
    Read(0, header_, 12);
    Read(12, tree_, 12);
    size_ = static_cast<uint16_t>(header_[2] | (header_[3] << 8));
    data_ = Get32(header_ + 4);
  }
  ~Change() { Lock(F_UNLCK); }

  std::vector<uint8_t> Record(int32_t n) {
    std::vector<uint8_t> r(size_);
    Read(Position(n), r.data(), size_);
    return r;
  }
  void Put(int32_t n, const std::vector<uint8_t>& r) { Write(Position(n), r.data(), size_); }
  static int32_t Left(const std::vector<uint8_t>& r) { return Get32(r.data() + 1); }
  static int32_t Right(const std::vector<uint8_t>& r) { return Get32(r.data() + 5); }
  static void SetLeft(std::vector<uint8_t>& r, int32_t n) { Put32(r.data() + 1, n); }
  static void SetRight(std::vector<uint8_t>& r, int32_t n) { Put32(r.data() + 5, n); }

  // Unsigned bytes, the shorter text first when it is a prefix of the other.
  static int Compare(const std::string& a, const std::vector<uint8_t>& r) {
    const std::string b(reinterpret_cast<const char*>(r.data() + kKey + 1),
                        std::min<size_t>(r[kKey], kKeyMax));
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      const auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
      if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
  }

  struct Found {
    int32_t node = 0, parent = 0;
    int side = 0;  // of the parent: -1 left, 1 right
  };
  Found Search(const std::string& name) {
    Found f;
    int32_t current = Get32(tree_);
    while (current != 0) {
      std::vector<uint8_t> r = Record(current);
      const int c = Compare(name, r);
      if (c == 0) {
        f.node = current;
        return f;
      }
      f.parent = current;
      f.side = c;
      current = c < 0 ? Left(r) : Right(r);
    }
    return f;
  }

  // Makes `child` take the place that `found` held below its parent.
  void Relink(const Found& f, int32_t child) {
    if (f.parent == 0) {
      Put32(tree_, child);
      return;
    }
    std::vector<uint8_t> p = Record(f.parent);
    if (f.side < 0) {
      SetLeft(p, child);
    } else {
      SetRight(p, child);
    }
    Put(f.parent, p);
  }

  int32_t Allocate() {
    int32_t n = FreeHead();
    if (n != 0) {
      std::vector<uint8_t> stub = Record(n);
      SetFreeHead(Get32(stub.data() + 2));
      stub[0] = 0;
      Write(Position(n), stub.data(), 6);
    }
    if (FreeHead() == 0) Grow();
    if (n == 0) {
      n = FreeHead();
      SetFreeHead(n + 1);
    }
    return n;
  }

  void Free(int32_t n) {
    std::vector<uint8_t> stub = Record(n);
    stub[0] = kFree;
    Put32(stub.data() + 2, FreeHead());
    Write(Position(n), stub.data(), 6);
    SetFreeHead(n);
  }

  void AddToCount(int delta) {
    Put32(tree_ + 8, Get32(tree_ + 8) + delta);
    Write(12, tree_, 12);
  }
  uint16_t RecordSize() const { return size_; }

 private:
  int32_t FreeHead() const { return Get32(header_ + 8); }
  void SetFreeHead(int32_t n) {
    Put32(header_ + 8, n);
    Write(0, header_, 12);
  }
  // Sixteen free records behind the last whole one, on the disk before the head
  // names them.
  void Grow() {
    struct stat st {};
    if (fstat(fd_, &st) != 0) throw std::runtime_error("fstat");
    const int32_t count = static_cast<int32_t>((st.st_size - data_) / size_);
    std::vector<uint8_t> block(static_cast<size_t>(16) * size_, 0);
    for (int i = 1; i <= 16; ++i) {
      uint8_t* r = block.data() + static_cast<size_t>(i - 1) * size_;
      r[0] = kFree;
      Put32(r + 2, i < 16 ? count + i + 1 : FreeHead());
    }
    Write(Position(count + 1), block.data(), block.size());
    fdatasync(fd_);
    SetFreeHead(count + 1);
  }
  off_t Position(int32_t n) const { return data_ + static_cast<off_t>(n - 1) * size_; }
  void Lock(short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 12;
    while (fcntl(fd_, F_OFD_SETLKW, &fl) != 0) {
      if (errno != EINTR) throw std::runtime_error("F_OFD_SETLKW");
    }
  }
  void Read(off_t at, uint8_t* p, size_t n) {
    if (pread(fd_, p, n, at) != static_cast<ssize_t>(n)) throw std::runtime_error("short read");
  }
  void Write(off_t at, const uint8_t* p, size_t n) {
    if (pwrite(fd_, p, n, at) != static_cast<ssize_t>(n)) throw std::runtime_error("short write");
  }

  int fd_;
  uint8_t header_[12];
  uint8_t tree_[12];
  uint16_t size_ = 0;
  int32_t data_ = 0;
};

}  // namespace

ForeignNode::ForeignNode(const std::string& hostPath) {
  fd_ = open(hostPath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open " + hostPath);
}

ForeignNode::~ForeignNode() {
  if (fd_ >= 0) close(fd_);
}

bool ForeignNode::Insert(const std::string& name, int32_t lastRead) {
  Change c(fd_);
  const Change::Found f = c.Search(name);
  if (f.node != 0) return false;
  const int32_t n = c.Allocate();
  std::vector<uint8_t> r(c.RecordSize(), 0);
  r[kKey] = static_cast<uint8_t>(name.size());
  std::memcpy(r.data() + kKey + 1, name.data(), name.size());
  Put32(r.data() + kLastRead, lastRead);
  c.Put(n, r);
  c.Relink(f, n);
  c.AddToCount(1);
  return true;
}

bool ForeignNode::Remove(const std::string& name) {
  Change c(fd_);
  const Change::Found f = c.Search(name);
  if (f.node == 0) return false;
  const std::vector<uint8_t> found = c.Record(f.node);
  const int32_t left = Change::Left(found), right = Change::Right(found);
  if (left == 0 || right == 0) {
    c.Relink(f, left != 0 ? left : right);
  } else {
    // The in-order predecessor S takes the node's place: S's parent first, then S,
    // then the node's parent, the order every node writes them in.
    int32_t s = left, p = f.node;
    std::vector<uint8_t> rs = c.Record(s);
    while (Change::Right(rs) != 0) {
      p = s;
      s = Change::Right(rs);
      rs = c.Record(s);
    }
    if (p != f.node) {
      std::vector<uint8_t> rp = c.Record(p);
      Change::SetRight(rp, Change::Left(rs));
      c.Put(p, rp);
      Change::SetLeft(rs, left);
    }
    Change::SetRight(rs, right);
    c.Put(s, rs);
    c.Relink(f, s);
  }
  c.AddToCount(-1);
  c.Free(f.node);
  return true;
}

}  // namespace qb::proof
