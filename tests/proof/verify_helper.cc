// An independent verifier: it shares no code with the store, so that a fault in
// the store's reading of a file cannot hide the same fault in its writing.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tests/proof/proof_support.h"

namespace qb::proof {

namespace {

constexpr int kHeaderSize = 12;
constexpr int kTreeEnd = 24;
constexpr int kNodeFields = 9;
constexpr int kKeyOffset = 17;
constexpr uint8_t kFree = 255;

int32_t I32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}

bool EndsWith(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = s[s.size() - tail.size() + i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != tail[i]) return false;
  }
  return true;
}

bool IsConfig(const std::string& path) {
  return EndsWith(path, "CONFIG.SL2");
}

// Reads the record framing and the tree of one file.
class Checker {
 public:
  Checker(const Bytes& bytes, int nameMax, FileCheck& out)
      : b_(bytes), nameMax_(nameMax), out_(out) {}

  void Run() {
    if (!Framing()) return;
    state_.assign(static_cast<size_t>(out_.records) + 1, kUnseen);
    if (nameMax_ > 0) Tree();
    FreeList();
    if (nameMax_ > 0) CountLeaks();
  }

 private:
  enum : uint8_t { kUnseen, kInTree, kOnFreeList };

  void Damage(const std::string& what) { out_.damage.push_back(what); }
  const uint8_t* Record(int32_t n) const {
    return b_.data() + dataOffset_ + static_cast<int64_t>(n - 1) * recordSize_;
  }
  bool InFile(int32_t n) const { return n >= 1 && n <= out_.records; }

  bool Framing() {
    if (b_.size() < kHeaderSize) return Damage("shorter than its header"), false;
    recordSize_ = static_cast<uint16_t>(b_[2] | (b_[3] << 8));
    dataOffset_ = I32(b_.data() + 4);
    const int minRecord = nameMax_ > 0 ? kKeyOffset + 1 + nameMax_ : 6;
    if (recordSize_ < minRecord || recordSize_ > 4095) {
      return Damage("record size " + std::to_string(recordSize_)), false;
    }
    if (dataOffset_ < (nameMax_ > 0 ? kTreeEnd : kHeaderSize)) {
      return Damage("data offset " + std::to_string(dataOffset_)), false;
    }
    if (static_cast<int64_t>(b_.size()) < dataOffset_) {
      return Damage("shorter than its data offset"), false;
    }
    out_.records =
        static_cast<int32_t>((static_cast<int64_t>(b_.size()) - dataOffset_) / recordSize_);
    return true;
  }

  std::string KeyOf(int32_t n) {
    const uint8_t* r = Record(n);
    int length = r[kKeyOffset];
    if (length > nameMax_) {
      Damage("key length " + std::to_string(length) + " in record " + std::to_string(n));
      length = nameMax_;
    }
    return std::string(reinterpret_cast<const char*>(r + kKeyOffset + 1),
                       static_cast<size_t>(length));
  }

  // In order, without recursion: a damaged file may hold a chain as long as itself.
  void Tree() {
    std::vector<int32_t> stack;
    int32_t current = I32(b_.data() + 12);
    std::string previous;
    bool first = true;
    while (current != 0 || !stack.empty()) {
      while (current != 0) {
        if (!InFile(current)) {
          Damage("link to record " + std::to_string(current) + " outside the file");
          break;
        }
        if (state_[static_cast<size_t>(current)] != kUnseen) {
          Damage("record " + std::to_string(current) + " reached twice in the tree");
          break;
        }
        state_[static_cast<size_t>(current)] = kInTree;
        stack.push_back(current);
        current = I32(Record(current) + 1);
      }
      if (stack.empty()) break;
      const int32_t n = stack.back();
      stack.pop_back();
      Visit(n, previous, first);
      current = I32(Record(n) + 5);
    }
    // In 64 bits: a damaged count may lie anywhere in the 32-bit range.
    out_.countDrift = static_cast<int64_t>(I32(b_.data() + 20)) - out_.treeNodes;
  }

  void Visit(int32_t n, std::string& previous, bool& first) {
    const uint8_t* r = Record(n);
    ++out_.treeNodes;
    if (r[0] == kFree) Damage("free record " + std::to_string(n) + " in the tree");
    std::string key = KeyOf(n);
    // Unsigned byte order, the shorter text first when it is a prefix.
    if (!first && !(std::lexicographical_compare(
                      previous.begin(), previous.end(), key.begin(), key.end(), [](char a, char c) {
                        return static_cast<uint8_t>(a) < static_cast<uint8_t>(c);
                      }))) {
      Damage("key \"" + key + "\" (record " + std::to_string(n) + ") out of order");
    }
    first = false;
    out_.content[key] = Bytes(r + kNodeFields, r + recordSize_);
    out_.recordOf[key] = n;
    previous = key;
  }

  // The head that a node leaves when it stops between marking the head's record
  // taken and moving the head on: status 0, no node of the tree (checked before),
  // a link to the end of the list or to a free record.  The next allocation takes
  // it again, so it is a member of the list, not damage.
  //
  // A release by a node onto such a head (the header naming the released record,
  // then its stub with status 255 and the old head as its link) puts the record in
  // front of it, and the allocations take it in its turn: behind the head, the same
  // record is sound too.  In its turn, the records in front of it are taken: a link
  // to one of them is no link to a free record.
  bool StoppedAllocationHead(int32_t n, const uint8_t* r) const {
    if (nameMax_ == 0 || r[0] != 0) return false;
    const int32_t next = I32(r + 2);
    if (next == 0) return true;
    return InFile(next) && next != n && Record(next)[0] == kFree &&
           state_[static_cast<size_t>(next)] != kOnFreeList;
  }

  // The head that a node leaves when it stops between the two writes of a release:
  // the header names the record, whose stub still holds status 0 and, where the
  // link belongs, bytes of its old tree links.  The next allocation takes it and
  // ends the list there, so the list ends with it and the records of the old list
  // are leaks, not damage.  Behind the head, where a node's release has put
  // records in front of it since, the same.  Called after StoppedAllocationHead.
  bool StoppedReleaseHead(const uint8_t* r) const { return nameMax_ > 0 && r[0] == 0; }

  void FreeList() {
    int32_t n = I32(b_.data() + 8);
    while (n != 0) {
      if (!InFile(n)) {
        Damage("free list links to record " + std::to_string(n) + " outside the file");
        return;
      }
      uint8_t& state = state_[static_cast<size_t>(n)];
      if (state == kInTree) return Damage("record " + std::to_string(n) + " in tree and free list");
      if (state == kOnFreeList) return Damage("free list runs in a circle at " + std::to_string(n));
      const uint8_t* r = Record(n);
      if (StoppedAllocationHead(n, r)) {
        out_.stoppedAllocationHead = true;
      } else if (StoppedReleaseHead(r)) {
        out_.stoppedReleaseHead = true;
        state = kOnFreeList;
        ++out_.freeListed;
        return;
      } else if (r[0] != kFree) {
        Damage("taken record " + std::to_string(n) + " on the free list");
      }
      state = kOnFreeList;
      ++out_.freeListed;
      n = I32(r + 2);
    }
  }

  void CountLeaks() {
    for (int32_t n = 1; n <= out_.records; ++n) {
      if (state_[static_cast<size_t>(n)] != kUnseen) continue;
      if (Record(n)[0] == kFree) {
        ++out_.leakedFree;
      } else {
        ++out_.leakedTaken;
      }
    }
  }

  const Bytes& b_;
  int nameMax_;
  FileCheck& out_;
  uint16_t recordSize_ = 0;
  int32_t dataOffset_ = 0;
  std::vector<uint8_t> state_;
};

std::string AsString(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// What tells two logical states apart, for the failure message.
std::string Difference(const std::string& path, const Bytes& now, const Bytes& then) {
  const int nameMax = NameMaxOf(path);
  if (nameMax == 0) return "bytes differ";
  FileCheck a = CheckRecordFile(now, nameMax), b = CheckRecordFile(then, nameMax);
  std::string out;
  for (auto& [key, bytes] : b.content) {
    auto it = a.content.find(key);
    if (it == a.content.end()) {
      out += " lost \"" + key + "\"";
    } else if (it->second != bytes) {
      out += " changed \"" + key + "\"";
    }
  }
  for (auto& [key, bytes] : a.content) {
    if (b.content.count(key) == 0) out += " gained \"" + key + "\"";
  }
  return out.empty() ? "framing differs" : out;
}

}  // namespace

FileCheck CheckRecordFile(const Bytes& bytes, int nameMax) {
  FileCheck out;
  Checker(bytes, nameMax, out).Run();
  return out;
}

int NameMaxOf(const std::string& path) {
  if (EndsWith(path, "USER.SL2") || EndsWith(path, ".MBR")) return 25;
  if (EndsWith(path, "SUBBOARD.SL2")) return 8;
  return 0;
}

std::string Logical(const std::string& path, const Bytes& bytes) {
  const int nameMax = NameMaxOf(path);
  if (nameMax == 0) return AsString(bytes.data(), bytes.size());
  FileCheck check = CheckRecordFile(bytes, nameMax);
  if (!check.Sound() || bytes.size() < kTreeEnd)
    return "damaged:" + AsString(bytes.data(), bytes.size());
  // The header's sizes and reserved words, then every key with its contents.
  std::string out = AsString(bytes.data(), 8) + AsString(bytes.data() + 16, 4);
  for (auto& [key, content] : check.content) {
    out += key + '\x01' + AsString(content.data(), content.size()) + '\x02';
  }
  return out;
}

std::string DeepPredecessor(const Bytes& bytes, int nameMax, const std::string& key) {
  const FileCheck check = CheckRecordFile(bytes, nameMax);
  auto it = check.recordOf.find(key);
  if (!check.Sound() || it == check.recordOf.end()) return "";
  const int32_t recordSize = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
  const int32_t dataOffset = I32(bytes.data() + 4);
  auto record = [&](int32_t n) { return bytes.data() + dataOffset + (n - 1) * recordSize; };
  const int32_t found = it->second;
  int32_t s = I32(record(found) + 1);
  if (s == 0 || I32(record(found) + 5) == 0) return "";
  int32_t parent = found;
  while (I32(record(s) + 5) != 0) {
    parent = s;
    s = I32(record(s) + 5);
  }
  if (parent == found) return "";
  const uint8_t* r = record(s);
  return std::string(reinterpret_cast<const char*>(r + kKeyOffset + 1), r[kKeyOffset]);
}

std::string LogicalWithout(const std::string& path, const Bytes& bytes, const std::string& key) {
  FileCheck check = CheckRecordFile(bytes, NameMaxOf(path));
  std::string out = AsString(bytes.data(), 8) + AsString(bytes.data() + 16, 4);
  check.content.erase(key);
  for (auto& [k, content] : check.content) {
    out += k + '\x01' + AsString(content.data(), content.size()) + '\x02';
  }
  return out;
}

Verdict Judge(const Files& now, const std::vector<const Files*>& allowed, const AlsoAllowed& also) {
  Verdict v;
  for (auto& [path, bytes] : now) {
    if (!IsConfig(path)) {
      FileCheck c = CheckRecordFile(bytes, NameMaxOf(path));
      for (auto& d : c.damage) v.damage.push_back(path + ": " + d);
      v.leaked += c.Leaked();
      v.countDrift += std::abs(c.countDrift);
    }
    const std::string logical = Logical(path, bytes);
    bool matched = false;
    for (const Files* a : allowed) {
      auto it = a->find(path);
      if (it != a->end() && Logical(path, it->second) == logical) matched = true;
    }
    auto further = also.find(path);
    if (!matched && further != also.end()) {
      for (auto& state : further->second) {
        if (state == logical) {
          matched = true;
          ++v.alsoAllowedMatches;
        }
      }
    }
    if (!matched && !allowed.empty()) {
      auto it = allowed.front()->find(path);
      v.damage.push_back(path + ": neither of the allowed states (against the first:" +
                         (it == allowed.front()->end() ? std::string(" new file")
                                                       : Difference(path, bytes, it->second)) +
                         ")");
    }
  }
  for (const Files* a : allowed) {
    for (auto& [path, bytes] : *a) {
      if (now.count(path) == 0) v.damage.push_back(path + ": missing");
    }
    break;
  }
  return v;
}

}  // namespace qb::proof
