#include "tools/examine/walks.h"

#include <deque>
#include <string>
#include <vector>

#include "dosenv/bytes.h"
#include "dosenv/text.h"
#include "store/free_list.h"

namespace qb::tool {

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

// A walk's marks in a bitmap of the records it reached.
WalkMarks MarksOf(Bitmap& reached) {
  return {&reached, [](void* context, RecordNumber n) {
            Bitmap& bits = *static_cast<Bitmap*>(context);
            const bool before = bits.Get(n);
            bits.Set(n);
            return before;
          }};
}

}  // namespace

namespace {

// What a walk of the tree checks on its way: each link before it is followed (in
// the file, no cycle, no free record), and each node in tree order (the keys
// sorted), with the shape it adds up.
struct TreeWalkChecks {
  TreeWalkChecks(RecordFileView& f, Bitmap& tree, Findings& found, const NodeVisitor& v)
      : file(f), inTree(tree), findings(found), visit(v) {}

  RecordFileView& file;
  Bitmap& inTree;
  Findings& findings;
  const NodeVisitor& visit;
  const RulesView rules{file};
  const WalkMarks marks = MarksOf(inTree);
  std::vector<uint8_t> record = std::vector<uint8_t>(file.recordSize());
  int32_t held = 0;  // the record the buffer holds
  TreeShape shape;
  Text previous;
  bool havePrevious = false;

  void Damage(const char* kind, int32_t at, const std::string& message) {
    findings.Add(Severity::kDamage, kind, file.name(), at, message);
    shape.damaged = true;
  }

  // Marks record n and answers whether the link to it may be followed.
  bool Follow(int32_t n, int32_t from, const char* side) {
    const WalkVerdict step = WalkStep(rules.source(), n, 0, &marks);
    if (step == WalkVerdict::kEnd) return false;
    std::string where = from == 0 ? std::string("the tree header's root")
                                  : "record " + NumberText(from) + "'s " + side + " link";
    if (step == WalkVerdict::kOutsideFile) {
      Damage("link-range", from,
             where + " names record " + NumberText(n) + ", which lies outside the file (" +
                 NumberText(file.records()) + " records)");
      return false;
    }
    if (step == WalkVerdict::kCycle) {
      Damage("cycle", from,
             where + " leads back to record " + NumberText(n) +
                 ", which the tree already holds (a cycle or a record linked twice)");
      return false;
    }
    held = n;
    if (!file.ReadRecord(n, record.data())) return false;
    if (record[0] == kFreeStatus) {
      Damage("free-linked", n,
             "record " + NumberText(n) + " is linked in the tree (" + where + ") but marked free");
      return false;
    }
    return true;
  }

  // The node in the buffer, at its depth, in tree order.
  void Visit(int32_t n, int depth) {
    ++shape.nodes;
    shape.depthSum += depth;
    if (depth > shape.height) {
      shape.height = depth;
      shape.deepest = n;
    }
    Text key = GetText(record.data(), KeyOffset(file.kind()), NameMax(file.kind()));
    if (havePrevious && CompareTexts(previous, key) >= 0) {
      Damage("unsorted", n,
             "record " + NumberText(n) + " (" + Printable(KeyOf(file, record.data())) +
                 ") comes after " +
                 Printable(std::string(reinterpret_cast<const char*>(previous.Bytes()),
                                       static_cast<size_t>(previous.Length()))) +
                 " in tree order: a search cannot find it");
    }
    previous = key;
    havePrevious = true;
    if (visit) visit(n, record.data(), depth);
  }

  // The count is written last in every change of the tree, so a node that stops
  // just before leaves it one off; the nodes only add to it and take from it,
  // nothing is decided by it, and repair sets it again.
  void CheckCount() {
    int32_t count = GetI32(file.treeHeader(), kTreeCountOffset);
    if (count == shape.nodes) return;
    findings.Add(Severity::kWarning, "count", file.name(), 0,
                 "the tree header counts " + NumberText(count) + " nodes; the tree holds " +
                     NumberText(shape.nodes) +
                     " (a change that stopped before its last write leaves the count off; "
                     "nothing is decided by it, and repair sets it)");
  }
};

}  // namespace

TreeShape WalkTree(RecordFileView& file, Bitmap& inTree, Findings& findings,
                   const NodeVisitor& visit) {
  TreeWalkChecks checks(file, inTree, findings, visit);
  auto follow = [&](int32_t n, int32_t from, const char* side) {
    return checks.Follow(n, from, side);
  };
  auto visitNode = [&](int32_t n, int depth) { checks.Visit(n, depth); };
  if (!InOrder(file, checks.record, checks.held, inTree, follow, visitNode)) {
    findings.Add(Severity::kNote, "walk-changed", file.name(), 0,
                 "the tree changed while the check read it without the lock; the rest of the "
                 "walk is skipped: check again when the BBS is quiet");
  }
  checks.CheckCount();
  return checks.shape;
}

void WalkMarked(RecordFileView& file, const Bitmap& inTree, const NodeVisitor& visit) {
  std::vector<uint8_t> record(file.recordSize());
  Bitmap seen(file.records() + 1);
  int32_t held = 0;
  const RulesView rules(file);
  const WalkMarks marks = MarksOf(seen);
  auto follow = [&](int32_t n, int32_t, const char*) {
    const WalkVerdict step = WalkStep(rules.source(), n, 0, &marks);
    if (step != WalkVerdict::kFollow || !inTree.Get(n)) return false;
    held = n;
    return file.ReadRecord(n, record.data()) && record[0] != kFreeStatus;
  };
  InOrder(file, record, held, seen, follow,
          [&](int32_t n, int depth) { visit(n, record.data(), depth); });
}

FreeListShape WalkFreeList(RecordFileView& file, Bitmap& onFree, const Bitmap* inTree,
                           Findings& findings, const FreeVisitor& visit) {
  FreeListShape shape;
  const std::string& name = file.name();
  int32_t n = file.freeHead();
  int32_t from = 0;
  uint8_t stub[kFreeStubSize];
  const RulesView rules(file);
  const WalkMarks marks = MarksOf(onFree);
  // Each proof reads the whole file: a list of taken records is judged only so far.
  constexpr int kListProofs = 64;
  int proofs = 0;
  for (;;) {
    const WalkVerdict step = WalkStep(rules.source(), n, 0, &marks);
    if (step == WalkVerdict::kEnd) break;
    std::string where =
        from == 0 ? std::string("freeHead") : "the free-list link of record " + NumberText(from);
    if (step == WalkVerdict::kOutsideFile) {
      findings.Add(Severity::kDamage, "free-range", name, from,
                   where + " names record " + NumberText(n) + ", which lies outside the file (" +
                       NumberText(file.records()) + " records)");
      shape.damaged = true;
      break;
    }
    if (step == WalkVerdict::kCycle) {
      findings.Add(Severity::kDamage, "free-cycle", name, from,
                   where + " leads back to record " + NumberText(n) + ": the free list is a cycle");
      shape.damaged = true;
      break;
    }
    ++shape.length;
    if (!file.ReadBytes(file.PositionOf(n), stub, kFreeStubSize)) break;
    // Each record is judged as the allocation judges it when it is the head: the
    // head now, a record behind it once the records in front are taken.  A free
    // record behind the head is proved by the tree's walk alone (the rule's proof
    // reads the whole file); a taken one, which only a release onto a head that a
    // stopped node left half-taken puts there, by the rule, within a bound.
    const int32_t link = GetI32(stub, kFreeStubLinkOffset);
    const bool judged = from == 0 || (stub[0] == 0 && ++proofs <= kListProofs);
    const HeadVerdict left = judged ? ClassifyListedRecord(rules.source(), n, stub,
                                                           file.InRange(link) && onFree.Get(link))
                                    : HeadVerdict::kDamaged;
    const std::string which = from == 0 ? "freeHead names record " + NumberText(n) + ", which"
                                        : "record " + NumberText(n) + ", behind record " +
                                              NumberText(from) + " on the free list, is one";
    const std::string taker = from == 0 ? "the next allocation"
                                        : "a release has put record " + NumberText(from) +
                                              " in front of it since, and the allocation that "
                                              "comes to it";
    if (inTree != nullptr && inTree->Get(n)) {
      findings.Add(Severity::kDamage, "free-linked", name, n,
                   "record " + NumberText(n) + " is on the free list and linked in the tree");
      shape.damaged = true;
    } else if (left == HeadVerdict::kStoppedAllocation) {
      findings.Add(Severity::kWarning, "interrupted-allocation", name, n,
                   which +
                       " a node was taking from the free list when it stopped (status 0, "
                       "in no tree): " +
                       taker + " takes it again");
    } else if (left == HeadVerdict::kStoppedRelease) {
      findings.Add(
          Severity::kWarning, "interrupted-release", name, n,
          which +
              " a node was releasing when it stopped (status 0, in no tree, its "
              "link " +
              NumberText(link) + " left from its tree links): " + taker +
              " takes it and the list ends there; the records of the old list are leaks that "
              "`repair --free-leaks` returns");
      if (visit) visit(n);
      break;
    } else if (from == 0 && left == HeadVerdict::kDamaged && stub[0] == kFreeStatus) {
      findings.Add(Severity::kDamage, "free-linked", name, n,
                   "freeHead names record " + NumberText(n) +
                       ", which is marked free but linked from a record that is not proved "
                       "unused: the next allocation refuses it");
      shape.damaged = true;
    } else if (stub[0] != kFreeStatus) {
      findings.Add(
          Severity::kDamage, "free-status", name, n,
          "record " + NumberText(n) + " is on the free list but not marked free (status " +
              NumberText(stub[0]) + ")" +
              (judged || stub[0] != 0 ? ""
                                      : "; check proves at most " + NumberText(kListProofs) +
                                            " such records of one list"));
      shape.damaged = true;
    }
    if (visit) visit(n);
    from = n;
    n = link;
  }
  return shape;
}

bool TakenByStoppedAllocation(const RecordFileView& file, const uint8_t* record,
                              const Bitmap& onFree) {
  const int32_t link = GetI32(record, kFreeStubLinkOffset);
  return qb::TakenByStoppedAllocation(record, file.InRange(link) && onFree.Get(link));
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
  Text key = TextOf(name);
  key.Truncate(NameMax(file.kind()));
  std::vector<uint8_t> record(file.recordSize());
  int32_t n = GetI32(file.treeHeader(), kTreeRootOffset);
  const RulesView rules(file);
  for (int32_t steps = 1; WalkStep(rules.source(), n, steps, nullptr) == WalkVerdict::kFollow;
       ++steps) {
    if (!file.ReadRecord(n, record.data())) return 0;
    int c = CompareTexts(key, GetText(record.data(), KeyOffset(file.kind()), NameMax(file.kind())));
    if (c == 0) return n;
    n = c < 0 ? NodeLeft(record.data()) : NodeRight(record.data());
  }
  return 0;
}

}  // namespace qb::tool
