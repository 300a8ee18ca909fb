#include "store/tree_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dosenv/fault/fault_dos.h"
#include "dosenv/heap.h"
#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"
#include "store/free_list.h"
#include "tests/store/store_fixture.h"

namespace qb::testing {
namespace {

using FileStep = SimDos::FileStep;
using Lines = std::vector<std::string>;

const std::string kPath = kTestPath;

size_t At(int32_t n) {
  return 24 + static_cast<size_t>(n - 1) * kKeyedRecordSize;
}

struct Key {
  uint8_t bytes[kKeyedRecordSize] = {};
  explicit Key(char letter) { bytes[kKeyOffset] = static_cast<uint8_t>(letter); }
};

int RecordReads(const SimDos& sim) {
  return static_cast<int>(std::count_if(sim.fileLog.begin(), sim.fileLog.end(), [](auto& c) {
    return c.step == FileStep::kRead && c.count == kKeyedRecordSize;
  }));
}

// Positions of the writes in the log, in order.
std::vector<int32_t> WritePositions(const SimDos& sim) {
  std::vector<int32_t> out;
  for (auto& c : sim.fileLog) {
    if (c.step == FileStep::kWrite) out.push_back(c.position);
  }
  return out;
}

TEST(TreeIndex, InsertionBuildsTheTreeInInsertionOrder) {
  std::vector<uint8_t> one = KeyedFileWith("M");
  EXPECT_EQ(GetI32At(one, 12), 1);
  EXPECT_EQ(TreeCountField(one), 1);
  EXPECT_EQ(GetI32At(one, At(1) + 1), 0);
  EXPECT_EQ(GetI32At(one, At(1) + 5), 0);
  EXPECT_EQ(one[16], 0x11) << "reserved word of the tree header kept";

  std::vector<uint8_t> chain = KeyedFileWith("ABCDE");
  EXPECT_EQ(TreeShape(chain), "A(-,B(-,C(-,D(-,E))))");
  EXPECT_EQ(TreeCountField(chain), 5);
  SimDos sim;
  sim.AddFile(kPath, chain);
  RunStore(sim, [&] {
    if (!OpenTestFile()) return;
    sim.fileLog.clear();
    Key e('E');
    EXPECT_EQ(TreeSearch(TestFile, e.bytes, LetterComparator).answer, 1);
  });
  EXPECT_EQ(RecordReads(sim), 5) << "a search for the last key of a chain reads every record";

  EXPECT_EQ(TreeShape(KeyedFileWith("DBFACEG")), "D(B(A,C),F(E,G))");
}

TEST(TreeIndex, SearchAnswersFoundParentAndSide) {
  const std::vector<uint8_t> file = KeyedFileWith("DBFACEG");
  struct Case {
    char key;
    char found;   // letter of the record answered as found (0: none)
    char parent;  // letter of the parent (0: none)
    uint8_t answer;
  } cases[] = {{'D', 'D', 0, 1},   {'A', 'A', 'B', 1}, {'G', 'G', 'F', 1},
               {'H', 'G', 'G', 2}, {'0', 'A', 'A', 0}, {'b', 'G', 'G', 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(1, c.key));
    SimDos sim;
    sim.AddFile(kPath, file);
    RunStore(sim, [&] {
      if (!OpenTestFile()) return;
      Key key(c.key);
      TreeSearchResult r = TreeSearch(TestFile, key.bytes, LetterComparator);
      EXPECT_EQ(r.found, c.found ? RecordOf(file, c.found) : 0);
      EXPECT_EQ(r.parent, c.parent ? RecordOf(file, c.parent) : 0);
      EXPECT_EQ(r.answer, c.answer);
      if (c.answer == 1) {  // the stored record, links included
        EXPECT_EQ(0, std::memcmp(key.bytes, file.data() + At(r.found), kKeyedRecordSize));
      }
    });
  }
  SimDos empty;
  empty.AddFile(kPath, EmptyKeyedFile());
  RunStore(empty, [] {
    if (!OpenTestFile()) return;
    Key key('A');
    TreeSearchResult r = TreeSearch(TestFile, key.bytes, LetterComparator);
    EXPECT_EQ(r.found, 0);
    EXPECT_EQ(r.parent, 0);
    EXPECT_EQ(r.answer, 0);
  });
}

TEST(TreeIndex, InsertWritesRecordThenParentThenHeader) {
  SimDos sim;
  sim.AddFile(kPath, KeyedFileWith("DBF"));
  RecordNumber n = 0;
  RunStore(sim, [&] {
    if (!OpenTestFile()) return;
    sim.fileLog.clear();
    Key c('C');
    n = TreeInsert(TestFile, c.bytes, LetterComparator, 0);
  });
  EXPECT_EQ(n, 4);
  // The allocation (file header, then the stub), the new record, its parent B, the
  // tree header.
  EXPECT_EQ(WritePositions(sim),
            (std::vector<int32_t>{0, static_cast<int32_t>(At(4)), static_cast<int32_t>(At(4)),
                                  static_cast<int32_t>(At(2)), 12}));
  std::vector<uint8_t> b = sim.FileBytes(kPath);
  EXPECT_EQ(TreeShape(b), "D(B(-,C),F)");
  EXPECT_EQ(TreeCountField(b), 4);
}

TEST(TreeIndex, InsertingAPresentKeyChangesNothing) {
  const std::vector<uint8_t> file = KeyedFileWith("DBF");
  SimDos sim;
  sim.AddFile(kPath, file);
  RunStore(sim, [&] {
    if (!OpenTestFile()) return;
    Key d('D');
    d.bytes[12] = 0x99;
    EXPECT_EQ(TreeInsert(TestFile, d.bytes, LetterComparator, 0), 0);
    EXPECT_EQ(0, std::memcmp(d.bytes, file.data() + At(1), kKeyedRecordSize)) << "stored record";
  });
  EXPECT_EQ(sim.FileBytes(kPath), file);
  EXPECT_EQ(sim.CountSteps(FileStep::kWrite), 0);
}

// Every shape of deletion, checked by the links of the whole tree, the in-order
// walk, the node count and the record answered.
TEST(TreeIndex, DeletionKeepsTheTreeInOrder) {
  struct Case {
    const char* inserted;
    char key;
    const char* shape;
  } cases[] = {
      {"M", 'M', ""},                        // the only node
      {"DBF", 'B', "D(-,F)"},                // leaf on the left
      {"DBF", 'F', "D(B,-)"},                // leaf on the right
      {"DBA", 'B', "D(A,-)"},                // one child, left, of a left child
      {"DBC", 'B', "D(C,-)"},                // one child, right, of a left child
      {"DFE", 'F', "D(-,E)"},                // one child, left, of a right child
      {"DFG", 'F', "D(-,G)"},                // one child, right, of a right child
      {"DB", 'D', "B"},                      // root with a left child only
      {"DF", 'D', "F"},                      // root with a right child only
      {"DBF", 'D', "B(-,F)"},                // root, predecessor is the left child
      {"DBFA", 'D', "B(A,F)"},               // ... which keeps its own left subtree
      {"DBFAC", 'D', "C(B(A,-),F)"},         // root, predecessor deeper
      {"HDLBFE", 'H', "F(D(B,E),L)"},        // predecessor deeper with a left subtree
      {"MDQBF", 'D', "M(B(-,F),Q)"},         // inner node, predecessor is the left child
      {"MDQBCFE", 'D', "M(C(B,F(E,-)),Q)"},  // inner node, predecessor deeper
      {"MDQOPR", 'Q', "M(D,P(O,R))"},        // right child, predecessor deeper
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.inserted) + " without " + c.key);
    const std::vector<uint8_t> before = KeyedFileWith(c.inserted);
    SimDos sim;
    sim.AddFile(kPath, before);
    RecordNumber unlinked = 0;
    int code = RunStore(sim, [&] {
      if (!OpenTestFile()) return;
      Key key(c.key);
      unlinked = TreeDelete(TestFile, key.bytes, LetterComparator);
    });
    EXPECT_EQ(code, 0);
    std::vector<uint8_t> after = sim.FileBytes(kPath);
    EXPECT_EQ(unlinked, RecordOf(before, c.key));
    EXPECT_EQ(TreeShape(after), c.shape);
    std::string sorted = c.inserted;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(sorted.find(c.key), 1);
    EXPECT_EQ(InOrder(after), sorted);
    EXPECT_EQ(TreeCountField(after), TreeCountField(before) - 1);
    EXPECT_EQ(after.size(), before.size());
    EXPECT_EQ(GetI32At(after, 8), GetI32At(before, 8)) << "the free list is the caller's";
    EXPECT_EQ(
        0, std::memcmp(after.data() + At(unlinked), before.data() + At(unlinked), kKeyedRecordSize))
        << "the unlinked record keeps its links and content";
  }
}

// Two-children deletions write the parent of S (when it is not the deleted node),
// S, the deleted node's parent, then the tree header.
TEST(TreeIndex, TwoChildDeletionWritesInOrder) {
  struct Case {
    const char* inserted;
    char key;
    const char* written;  // letters of the records written, in order, before the header
  } cases[] = {{"MDQBCFE", 'D', "BCM"}, {"MDQBF", 'D', "BM"}, {"DBFAC", 'D', "BC"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.inserted) + " without " + c.key);
    const std::vector<uint8_t> before = KeyedFileWith(c.inserted);
    SimDos sim;
    sim.AddFile(kPath, before);
    RunStore(sim, [&] {
      if (!OpenTestFile()) return;
      sim.fileLog.clear();
      Key key(c.key);
      TreeDelete(TestFile, key.bytes, LetterComparator);
    });
    std::vector<int32_t> expected;
    for (const char* l = c.written; *l; ++l) {
      expected.push_back(static_cast<int32_t>(At(RecordOf(before, *l))));
    }
    expected.push_back(12);
    EXPECT_EQ(WritePositions(sim), expected);
  }
}

TEST(TreeIndex, ChangesThatFindNothingToDoWriteNothing) {
  const std::vector<uint8_t> file = KeyedFileWith("DBF");
  struct Case {
    const char* name;
    bool foreignLock;
    bool insert;
    char key;
    Lines lines;
  } cases[] = {
      {"delete of an absent key", false, false, 'X', {}},
      {"delete without the lock", true, false, 'B', {"LOCK Error 33 on file C:\\BBS\\TEST.SL2"}},
      {"insert without the lock", true, true, 'X', {"LOCK Error 33 on file C:\\BBS\\TEST.SL2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    sim.AddFile(kPath, file);
    RecordNumber answer = -1;
    int code = RunStore(
        sim,
        [&] {
          if (!OpenTestFile()) return;
          if (c.foreignLock) sim.HoldForeignLock(kPath, 0, 12, -1);
          Key key(c.key);
          answer = c.insert ? TreeInsert(TestFile, key.bytes, LetterComparator, 0)
                            : TreeDelete(TestFile, key.bytes, LetterComparator);
          EXPECT_EQ(TestFile.lockCount, 0);
        },
        true);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(sim.Lines(), c.lines);
    EXPECT_EQ(sim.FileBytes(kPath), file);
    EXPECT_EQ(sim.CountSteps(FileStep::kWrite), 0);
  }
}

// Damaged trees end the run with a line naming the file, never a hang or a write;
// a search here is made under the header lock, as a caller that must know makes it.
TEST(TreeIndex, DamagedTreesEndTheRunUnchanged) {
  const Lines damaged = {"Damaged tree on file C:\\BBS\\TEST.SL2"};
  const Lines pastEnd = {"READ Error 100 on file C:\\BBS\\TEST.SL2"};
  // DBF: D is record 1, B record 2, F record 3.
  struct Case {
    const char* name;
    size_t offset;  // of a 32-bit field to break, or of the 16-bit record size
    int32_t value;
    char key;
    bool remove;  // TreeDelete of the key, else TreeSearch for it
    Lines lines;
  } cases[] = {
      {"left link back to the root", At(2) + 1, 1, 'A', false, damaged},
      {"right link back to the parent", At(2) + 5, 1, 'C', false, damaged},
      {"cycle in the predecessor walk", At(2) + 5, 2, 'D', true, damaged},
      // Links that the deletion would keep, leading back to the deleted record or
      // up the tree: the record would stay linked, or the links run in a circle.
      {"only child the record itself", At(2) + 5, 2, 'B', true, damaged},
      {"only child the record's parent", At(2) + 1, 1, 'B', true, damaged},
      {"right subtree the record itself", At(1) + 5, 1, 'D', true, damaged},
      {"predecessor's left subtree the record", At(2) + 1, 1, 'D', true, damaged},
      {"link beyond the file", At(2) + 5, 99, 'C', false, pastEnd},
      {"negative link", At(2) + 5, -7, 'C', true, pastEnd},
      {"negative root", 12, -1, 'C', false, pastEnd},
      {"records too small for the links", 2, 8, 'C', false, damaged},
      {"records over the tree header", 4, 12, 'C', true, damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = KeyedFileWith("DBF");
    if (c.offset == 2) {
      file[2] = static_cast<uint8_t>(c.value);
    } else {
      SetI32(file, c.offset, c.value);
    }
    SimDos sim;
    sim.AddFile(kPath, file);
    int code = RunStore(
        sim,
        [&] {
          if (!OpenTestFile()) return;
          Key key(c.key);
          if (c.remove) {
            TreeDelete(TestFile, key.bytes, LetterComparator);
          } else {
            ASSERT_TRUE(LockHeader(TestFile));
            TreeSearch(TestFile, key.bytes, LetterComparator);
          }
          ADD_FAILURE() << "went on";
        },
        true);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(sim.Lines(), c.lines);
    EXPECT_EQ(sim.FileBytes(kPath), file);
    EXPECT_EQ(sim.CountSteps(FileStep::kWrite), 0);
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
}

// Without the lock another node may have freed a record on the way, or begun to
// take it again, and then its links are the free list's: a search that meets a
// free record or a link past the end of the file knows nothing, and answers a miss
// with nothing printed; under the lock the same file is damage (above).
TEST(TreeIndex, AnUnlockedSearchThatMeetsWhatAnotherNodeFreedAnswersAMiss) {
  // DBF: D is record 1, B record 2, F record 3; C hangs nowhere yet.
  struct Case {
    const char* name;
    size_t offset;  // of a byte or 32-bit field to break
    int32_t value;
    bool byte;
  } cases[] = {
      {"free record on the way", At(2), 255, true},
      {"link beyond the file", At(2) + 5, 99, false},
      {"negative link", At(2) + 5, -7, false},
      {"negative root", 12, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = KeyedFileWith("DBF");
    SetI32(file, At(2) + 5, 0);
    if (c.byte) {
      file[c.offset] = static_cast<uint8_t>(c.value);
    } else {
      SetI32(file, c.offset, c.value);
    }
    SimDos sim;
    sim.AddFile(kPath, file);
    TreeSearchResult result;
    result.found = -1;
    int code = RunStore(
        sim,
        [&] {
          if (!OpenTestFile()) return;
          Key key('C');
          result = TreeSearch(TestFile, key.bytes, LetterComparator);
        },
        true);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(sim.Lines().empty());
    EXPECT_EQ(result.found, 0);
    EXPECT_EQ(result.parent, 0);
    EXPECT_NE(result.answer, kKeyMatch);
  }
}

// Exhausted memory ends a change with the general fatal stop before its first
// write: whichever buffer the heap refuses, the file is as it was and no lock is
// left.  The insertions grow the file, so the growth block is among the buffers.
TEST(TreeIndex, ExhaustedMemoryStopsAChangeWithTheFileAsItWas) {
  std::vector<uint8_t> lastFree = KeyedFileWith("MDQBCFE");
  SetI32(lastFree, 8, 16);  // the last of the 16 records, its link 0
  std::vector<uint8_t> noneFree = lastFree;
  SetI32(noneFree, 8, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    bool insert;
    char key;
  } cases[] = {
      {"insertion taking the last free record", lastFree, true, 'Z'},
      {"insertion into a file without free records", noneFree, true, 'Z'},
      {"two-children deletion", KeyedFileWith("MDQBCFE"), false, 'D'},
      {"one-child deletion", KeyedFileWith("MDQBCFE"), false, 'F'},
  };
  for (const Case& c : cases) {
    for (int takes = 0;; ++takes) {
      SCOPED_TRACE(std::string(c.name) + ", heap refusing after " + std::to_string(takes));
      ASSERT_LT(takes, 8) << "a change that never ends";
      SimDos sim;
      sim.AddFile(kPath, c.file);
      int code = RunStore(
          sim,
          [&] {
            if (!OpenTestFile()) return;
            Key key(c.key);
            LimitHeapTakes(takes);
            if (c.insert) {
              TreeInsert(TestFile, key.bytes, LetterComparator, 0);
            } else {
              TreeDelete(TestFile, key.bytes, LetterComparator);
            }
          },
          true);
      LimitHeapTakes(-1);
      EXPECT_EQ(sim.HeldLocks(), 0);
      if (code == 0) {
        EXPECT_NE(sim.FileBytes(kPath), c.file);
        break;
      }
      EXPECT_EQ(code, 203);
      ASSERT_EQ(sim.Lines().size(), 1u);
      EXPECT_EQ(sim.Lines()[0].rfind("Runtime error 203 at ", 0), 0u) << sim.Lines()[0];
      EXPECT_EQ(sim.FileBytes(kPath), c.file);
      EXPECT_EQ(sim.CountSteps(FileStep::kWrite), 0);
    }
  }
}

// Every read of a change, failed in turn and from then on: the run ends with the
// READ line and the file as it was, never half changed.  The unfailed run makes
// the change.
void ExpectFailedReadsChangeNothing(const std::vector<uint8_t>& before,
                                    const std::function<void()>& change) {
  auto run = [&](int failAt, SimDos& sim) {
    sim.AddFile(kPath, before);
    FaultDos fault(sim);
    fault.FailNth(failAt, 162, true, FaultDos::kReadStep);
    const int code = RunStore(
        fault,
        [&] {
          if (OpenTestFile()) change();
        },
        true);
    EXPECT_EQ(sim.HeldLocks(), 0);
    return std::make_pair(code, fault.StepsCounted());
  };
  SimDos clean;
  const auto [cleanCode, reads] = run(0, clean);
  EXPECT_EQ(cleanCode, 0);
  EXPECT_NE(clean.FileBytes(kPath), before);
  for (int n = 1; n <= reads; ++n) {
    SCOPED_TRACE("read " + std::to_string(n) + " of " + std::to_string(reads) + " failed");
    SimDos sim;
    EXPECT_EQ(run(n, sim).first, 2);
    EXPECT_EQ(sim.Lines(), Lines{"READ Error 162 on file C:\\BBS\\TEST.SL2"});
    EXPECT_EQ(sim.FileBytes(kPath), before);
  }
}

TEST(TreeIndex, AFailedReadLeavesTheFileAsItWas) {
  // MDQBCFE: M(D(B(-,C),F(E,-)),Q); the allocation takes record 8, whose link is 9.
  const std::vector<uint8_t> tree = KeyedFileWith("MDQBCFE");
  std::vector<uint8_t> lastFree = tree;
  SetI32(lastFree, 8, 16);  // the last of the 16 records, its link 0
  std::vector<uint8_t> noneFree = tree;
  SetI32(noneFree, 8, 0);
  struct Case {
    const char* name;
    const std::vector<uint8_t>& file;
    bool insert;
    char key;
  } cases[] = {
      {"insertion", tree, true, 'A'},
      {"insertion taking the last free record", lastFree, true, 'Z'},
      {"insertion into a file without free records", noneFree, true, 'Z'},
      {"leaf", tree, false, 'C'},
      {"one child", tree, false, 'B'},
      {"two children, predecessor deeper", tree, false, 'D'},
      {"two children at the root", tree, false, 'M'},
  };
  for (const Case& c : cases) {
    for (bool frees : {false, true}) {
      if (c.insert && frees) continue;
      SCOPED_TRACE(std::string(c.name) + (frees ? ", freed" : ""));
      ExpectFailedReadsChangeNothing(c.file, [&] {
        Key key(c.key);
        if (c.insert) {
          TreeInsert(TestFile, key.bytes, LetterComparator, 0);
        } else if (frees) {
          TreeDeleteAndFree(TestFile, key.bytes, LetterComparator);
        } else {
          TreeDelete(TestFile, key.bytes, LetterComparator);
        }
      });
    }
  }
}

// A node that stops between marking the head's record taken and moving the head on
// leaves the head on a record with status 0 that is no node of the tree; the next
// insertion takes that record.  Any other taken head is damage.
TEST(TreeIndex, InsertTakesTheHeadLeftByAStoppedAllocation) {
  // DBF: D is record 1, B record 2, F record 3; the free list runs 4, 5, ..., 16.
  const Lines damaged = {"Damaged free list on file C:\\BBS\\TEST.SL2"};
  struct Case {
    const char* name;
    RecordNumber head;
    int32_t link;   // written into the head's stub
    char staleKey;  // left in the head's record from its former use (0: none)
    RecordNumber answer;
    RecordNumber headAfter;
  } cases[] = {
      {"record of a former node", 4, 5, 'C', 4, 5},
      {"stale key present in another node", 4, 5, 'D', 4, 5},
      {"the last free record", 4, 0, 0, 4, 17},
      {"head on a live node", 2, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = KeyedFileWith("DBF");
    SetI32(file, 8, c.head);
    if (c.head != 2) {  // the live node keeps its fields; its link reads as 0
      file[At(c.head)] = 0;
      SetI32(file, At(c.head) + 2, c.link);
      file[At(c.head) + kKeyOffset] = static_cast<uint8_t>(c.staleKey);
    }
    SimDos sim;
    sim.AddFile(kPath, file);
    RecordNumber n = -1;
    int code = RunStore(
        sim,
        [&] {
          if (!OpenTestFile()) return;
          Key key('C');
          n = TreeInsert(TestFile, key.bytes, LetterComparator, 0);
        },
        true);
    EXPECT_EQ(sim.HeldLocks(), 0);
    if (c.answer == 0) {
      EXPECT_EQ(code, 2);
      EXPECT_EQ(sim.Lines(), damaged);
      EXPECT_EQ(sim.FileBytes(kPath), file);
      continue;
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sim.Lines(), Lines{});
    EXPECT_EQ(n, c.answer);
    std::vector<uint8_t> after = sim.FileBytes(kPath);
    EXPECT_EQ(GetI32At(after, 8), c.headAfter);
    EXPECT_EQ(TreeShape(after), "D(B(-,C),F)");
    EXPECT_EQ(RecordOf(after, 'C'), c.answer);
    EXPECT_EQ(TreeCountField(after), 4);
  }
}

// A node releases a record by naming it in the header first and writing its free
// stub second.  Stopped in between, it leaves the head on a record with status 0
// that is no node of the tree and whose link bytes are still part of its old tree
// links.  The insertion takes that record and never follows the link: the list
// ends with it and is grown afresh, and the records of the old list leak.
TEST(TreeIndex, InsertTakesTheHeadLeftByAStoppedRelease) {
  // DBFAC: D 1, B 2, F 3, A 4, C 5, free 6 to 16.  B is unlinked (A takes its
  // place) and the header names it; its links, left 4 and right 5, stay.
  std::vector<uint8_t> released = KeyedFileWith("DBFAC");
  {
    SimDos sim;
    sim.AddFile(kPath, released);
    RunStore(sim, [] {
      if (!OpenTestFile()) return;
      Key b('B');
      TreeDelete(TestFile, b.bytes, LetterComparator);
    });
    released = sim.FileBytes(kPath);
  }
  ASSERT_EQ(TreeShape(released), "D(A(-,C),F)");
  SetI32(released, 8, 2);
  struct Case {
    const char* name;
    int32_t link;  // the head's link bytes; 0: as the release left them
  } cases[] = {
      {"link outside the file (a right link of 5)", 0},
      {"link to a live node", 1},
      {"link back to itself", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = released;
    if (c.link != 0) {
      SetI32(file, At(2) + 2, c.link);
    } else {
      ASSERT_EQ(GetI32At(file, At(2) + 2), 5 << 24);
    }
    SimDos sim;
    sim.AddFile(kPath, file);
    RecordNumber n = -1;
    int code = RunStore(
        sim,
        [&] {
          if (!OpenTestFile()) return;
          Key key('E');
          n = TreeInsert(TestFile, key.bytes, LetterComparator, 0);
        },
        true);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sim.Lines(), Lines{});
    EXPECT_EQ(sim.HeldLocks(), 0);
    EXPECT_EQ(n, 2);
    const std::vector<uint8_t> after = sim.FileBytes(kPath);
    EXPECT_EQ(TreeShape(after), "D(A(-,C),F(E,-))");
    EXPECT_EQ(TreeCountField(after), 5);
    // The list is the 16 records of the growth, ending with 0.
    ASSERT_EQ(after.size(), At(33));
    EXPECT_EQ(GetI32At(after, 8), 17);
    EXPECT_EQ(GetI32At(after, At(32) + 2), 0);
    // The old list's records are left as they were: leaks, not reused.
    EXPECT_TRUE(std::equal(file.begin() + static_cast<ptrdiff_t>(At(6)), file.end(),
                           after.begin() + static_cast<ptrdiff_t>(At(6))));
  }
}

// A record marked free that the tree still links (a node freed it after a
// deletion that could not unlink it) is damage wherever a change would use it: an
// insertion does not write over it as the free list's head, and a deletion does
// not move it into another record's place.  The run ends with the file unchanged.
TEST(TreeIndex, AFreeRecordTheTreeStillLinksIsNeitherHandedOutNorMoved) {
  const Lines freeList = {"Damaged free list on file C:\\BBS\\TEST.SL2"};
  const Lines tree = {"Damaged tree on file C:\\BBS\\TEST.SL2"};
  // MDQBCFE: M(D(B(-,C),F(E,-)),Q), records M 1, D 2, Q 3, B 4, C 5, F 6, E 7.
  struct Case {
    const char* name;
    char marked;  // the record marked free in place
    bool heads;   // and named by the header as the free list's head
    bool insert;
    char key;
    Lines lines;
  } cases[] = {
      {"head of the list, a leaf", 'Q', true, true, 'A', freeList},
      {"head of the list, an inner node", 'D', true, true, 'Z', freeList},
      {"the predecessor, deeper", 'C', false, false, 'D', tree},
      {"the predecessor, the left child", 'D', false, false, 'M', tree},
      {"the predecessor's parent", 'D', false, false, 'M', tree},
      {"the only child, moving up", 'E', false, false, 'F', tree},
      {"the right subtree, taken over", 'Q', false, false, 'M', tree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = KeyedFileWith("MDQBCFE");
    const int32_t marked = RecordOf(file, c.marked);
    file[At(marked)] = 255;
    if (c.heads) SetI32(file, 8, marked);
    SimDos sim;
    sim.AddFile(kPath, file);
    int code = RunStore(
        sim,
        [&] {
          if (!OpenTestFile()) return;
          Key key(c.key);
          if (c.insert) {
            TreeInsert(TestFile, key.bytes, LetterComparator, 0);
          } else {
            TreeDeleteAndFree(TestFile, key.bytes, LetterComparator);
          }
          ADD_FAILURE() << "went on";
        },
        true);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(sim.Lines(), c.lines);
    EXPECT_EQ(sim.FileBytes(kPath), file);
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
}

// A release on a head that a stopped node left half-taken (status 0, in no tree)
// marks that head free again before it links the released record in front of it:
// the list then holds free records only, as every reader of it expects.  A head
// that may be in use, or any other status, is damage, and nothing is written.
TEST(TreeIndex, AReleaseSettlesAHeadLeftHalfTaken) {
  // DBFAC: D 1, B 2, F 3, A 4, C 5; the list runs 6, 7, ..., 16.  C is deleted.
  const Lines damaged = {"Damaged free list on file C:\\BBS\\TEST.SL2"};
  struct Case {
    const char* name;
    int status;       // written into record 6, the head
    int32_t link;     // its link
    bool tree;        // freed by the tree's deletion (it proves the head unused)
    int32_t settled;  // the head's link afterwards; -1: refused
  } cases[] = {
      {"stopped allocation", 0, 7, true, 7},
      {"stopped allocation of the last free record", 0, 0, true, 0},
      {"stopped release: its link is what its tree links left", 0, 3, true, 0},
      {"no tree to prove it unused", 0, 7, false, -1},
      {"neither free nor taken", 9, 7, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = KeyedFileWith("DBFAC");
    file[At(6)] = static_cast<uint8_t>(c.status);
    SetI32(file, At(6) + 2, c.link);
    SimDos sim;
    sim.AddFile(kPath, file);
    std::vector<uint8_t> unlinked;
    int code = RunStore(
        sim,
        [&] {
          if (!OpenTestFile()) return;
          Key key('C');
          if (c.tree) {
            TreeDeleteAndFree(TestFile, key.bytes, LetterComparator);
          } else {
            FreeRecord(TestFile, TreeDelete(TestFile, key.bytes, LetterComparator));
          }
        },
        true);
    EXPECT_EQ(sim.HeldLocks(), 0);
    const std::vector<uint8_t> after = sim.FileBytes(kPath);
    if (c.settled < 0) {
      EXPECT_EQ(code, 2);
      EXPECT_EQ(sim.Lines(), damaged);
      EXPECT_EQ(after[At(5)], 0) << "C stays taken";
      EXPECT_EQ(GetI32At(after, 8), 6);
      EXPECT_EQ(std::vector<uint8_t>(after.begin() + At(6), after.end()),
                std::vector<uint8_t>(file.begin() + At(6), file.end()));
      continue;
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(TreeShape(after), "D(B(A,-),F)");
    EXPECT_EQ(GetI32At(after, 8), 5);
    EXPECT_EQ(after[At(5)], 255);
    EXPECT_EQ(GetI32At(after, At(5) + 2), 6);
    EXPECT_EQ(after[At(6)], 255);
    EXPECT_EQ(GetI32At(after, At(6) + 2), c.settled);
  }
}

// The proof that nothing else links a record it frees reads the file in pieces as
// large as one read moves, and a pass serves every record one level of the proof
// asks after: for a record that two leaks still link (a stopped node's leftovers),
// one pass finds the two, and one more proves them both linked nowhere.
TEST(TreeIndex, TheProofReadsTheFileInFewPasses) {
  // 20 letters make records 1 to 20, the growths 32 records; L (record 12) is a
  // leaf.  The list is made to end at 30, so that 31 and 32 are leaks, each with a
  // left link to L.
  std::vector<uint8_t> file = KeyedFileWith("JEOBGLTACDFHIKMNPQRS");
  const int32_t l = RecordOf(file, 'L');
  ASSERT_EQ(file.size(), At(33));
  SetI32(file, At(30) + 2, 0);
  for (int32_t leak : {31, 32}) {
    file[At(leak)] = 0;
    SetI32(file, At(leak) + 1, l);
  }
  SimDos sim;
  sim.AddFile(kPath, file);
  int code = RunStore(
      sim,
      [&] {
        if (!OpenTestFile()) return;
        Key key('L');
        sim.fileLog.clear();
        EXPECT_EQ(TreeDeleteAndFree(TestFile, key.bytes, LetterComparator), l);
      },
      true);
  EXPECT_EQ(code, 0);
  std::vector<int32_t> scans;  // the reads of more than one record: the passes
  for (auto& c : sim.fileLog) {
    if (c.step == FileStep::kRead && c.count > kKeyedRecordSize) scans.push_back(c.count);
  }
  EXPECT_EQ(scans, (std::vector<int32_t>{32 * kKeyedRecordSize, 32 * kKeyedRecordSize}));
  EXPECT_EQ(RecordOf(sim.FileBytes(kPath), 'L'), 0);
}

// Where the heap holds no piece as large as one read moves (the DOS program's data
// segment), the proof reads the file into far blocks of as many records and
// searches them there: every piece read once, and a link met in the last piece
// counts as in the first.  The file is made to hold 9,000 records, three far
// pieces; record 9,000 holds U, hung as T's right child, and also links L: a
// second link of the tree, so that the deletion of L is refused with nothing
// written, and without that link L goes.
TEST(TreeIndex, TheProofInFarPiecesSeesTheWholeFile) {
  constexpr int32_t kRecords = 9000;
  constexpr int32_t kFarRecords = static_cast<int32_t>(kFarBlockMax / kKeyedRecordSize);
  std::vector<uint8_t> sound = KeyedFileWith("JEOBGLTACDFHIKMNPQRS");
  const int32_t l = RecordOf(sound, 'L');
  const int32_t t = RecordOf(sound, 'T');
  SetI32(sound, 8, 0);  // no free list: the records behind are in use, linked nowhere
  sound.resize(At(kRecords + 1), 0);
  SetI32(sound, At(t) + 5, kRecords);
  sound[At(kRecords) + kKeyOffset] = 'U';
  std::vector<uint8_t> damaged = sound;
  SetI32(damaged, At(kRecords) + 1, l);
  struct Case {
    const char* name;
    size_t heapBytes;  // 0: as much as the heap holds
    const std::vector<uint8_t>& file;
    bool refused;
  } cases[] = {
      {"a heap piece, sound", 0, sound, false},
      {"far pieces, sound", 4096, sound, false},
      {"a heap piece, a second link in the last piece", 0, damaged, true},
      {"far pieces, a second link in the last piece", 4096, damaged, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    sim.AddFile(kPath, c.file);
    int code = RunStore(
        sim,
        [&] {
          if (!OpenTestFile()) return;
          Key key('L');
          LimitHeapBytes(c.heapBytes);
          sim.fileLog.clear();
          TreeDeleteAndFree(TestFile, key.bytes, LetterComparator);
        },
        true);
    LimitHeapBytes(0);
    std::vector<int32_t> scans;  // the reads of more than one record: the pieces
    for (auto& step : sim.fileLog) {
      if (step.step == FileStep::kRead && step.count > kKeyedRecordSize) {
        scans.push_back(step.count / kKeyedRecordSize);
      }
    }
    const int32_t piece = c.heapBytes == 0 ? 0xFFFF / kKeyedRecordSize : kFarRecords;
    std::vector<int32_t> pieces;
    for (int32_t first = 1; first <= kRecords; first += piece) {
      pieces.push_back(std::min(piece, kRecords - first + 1));
    }
    // One pass a level of the proof, each over the whole file in its pieces: the
    // sound file in one, the damaged one in a pass for each record the proof follows.
    ASSERT_FALSE(scans.empty());
    ASSERT_EQ(scans.size() % pieces.size(), 0u);
    EXPECT_EQ(scans.size() / pieces.size(), c.refused ? 5u : 1u);
    for (size_t at = 0; at < scans.size(); at += pieces.size()) {
      EXPECT_EQ(
          std::vector<int32_t>(scans.begin() + static_cast<std::ptrdiff_t>(at),
                               scans.begin() + static_cast<std::ptrdiff_t>(at + pieces.size())),
          pieces);
    }
    if (c.refused) {
      EXPECT_EQ(code, 2);
      EXPECT_EQ(sim.FileBytes(kPath), c.file);
      EXPECT_EQ(sim.CountSteps(FileStep::kWrite), 0);
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(RecordOf(sim.FileBytes(kPath), 'L'), 0);
    }
  }
}

}  // namespace
}  // namespace qb::testing
