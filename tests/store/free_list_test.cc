#include "store/free_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/store/store_fixture.h"

namespace qb::testing {
namespace {

using FileStep = SimDos::FileStep;
using Lines = std::vector<std::string>;

const std::string kPath = kTestPath;
constexpr uint16_t kSize = 32;
constexpr size_t kData = 24;

size_t At(int32_t n) {
  return kData + static_cast<size_t>(n - 1) * kSize;
}

// Marks record n free with the link, in the file bytes.
void MakeFree(std::vector<uint8_t>& b, int32_t n, int32_t link) {
  b[At(n)] = 255;
  SetI32(b, At(n) + 2, link);
}

// Checks records first..last are the free records GrowFile makes, linked in turn
// and ending in `tail`.
void ExpectGrown(const std::vector<uint8_t>& b, int32_t first, int32_t last, int32_t tail) {
  ASSERT_GE(b.size(), At(last) + kSize);
  for (int32_t n = first; n <= last; ++n) {
    SCOPED_TRACE("record " + std::to_string(n));
    EXPECT_EQ(b[At(n)], 255);
    EXPECT_EQ(b[At(n) + 1], 0);
    EXPECT_EQ(GetI32At(b, At(n) + 2), n < last ? n + 1 : tail);
  }
}

TEST(FreeList, RecordPositionsAndCount) {
  SimDos sim;
  std::vector<uint8_t> bytes = RecordFileBytes(kSize, kData, 0, 3);
  bytes.resize(bytes.size() + 10);  // a partial record is not counted
  sim.AddFile(kPath, bytes);
  RunStore(sim, [] {
    if (!OpenTestFile()) return;
    EXPECT_EQ(RecordPosition(TestFile, 1), 24);
    EXPECT_EQ(RecordPosition(TestFile, 2), 56);
    EXPECT_EQ(RecordPosition(TestFile, 0), -1);
    EXPECT_EQ(RecordPosition(TestFile, -5), -1);
    EXPECT_EQ(RecordPosition(TestFile, 0x7FFFFFFF), -1) << "no 32-bit position holds it";
    EXPECT_EQ(RecordCount(TestFile), 3);
  });
  SimDos cut;  // a file that ends before its first record holds none
  std::vector<uint8_t> shortFile = RecordFileBytes(kSize, 200, 0, 0);
  shortFile.resize(100);
  cut.AddFile(kPath, shortFile);
  RunStore(cut, [] {
    if (!OpenTestFile()) return;
    EXPECT_EQ(RecordCount(TestFile), 0);
  });
}

// The first allocation of a header-only file makes records 1 to 16 in one write,
// commits them before the header names them, and answers 1.
TEST(FreeList, FirstAllocationGrowsTheFile) {
  SimDos sim;
  sim.AddFile(kPath, RecordFileBytes(kSize, kData, 0, 0));
  RecordNumber first = 0, second = 0;
  int code = RunStore(
      sim,
      [&] {
        if (!OpenTestFile()) return;
        LockHeader(TestFile);
        sim.fileLog.clear();
        first = AllocateRecord(TestFile);
        second = AllocateRecord(TestFile);
        UnlockHeader(TestFile);
      },
      true);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  std::vector<uint8_t> b = sim.FileBytes(kPath);
  EXPECT_EQ(b.size(), At(17));
  EXPECT_EQ(GetI32At(b, 8), 3);
  EXPECT_EQ(b[At(2)], 0) << "taken from the list";
  ExpectGrown(b, 3, 16, 0);
  EXPECT_EQ(b[At(1)], 255) << "not rewritten: the caller writes the whole record";
  EXPECT_EQ(b[0], 0x5A) << "reserved word kept";

  // One write of the 16 records, then the commit, then the header naming them.
  int block = -1, commit = -1, header = -1;
  for (size_t i = 0; i < sim.fileLog.size(); ++i) {
    const auto& call = sim.fileLog[i];
    if (call.step == FileStep::kWrite && call.count == 16 * kSize) {
      EXPECT_EQ(block, -1);
      EXPECT_EQ(call.position, 24);
      block = static_cast<int>(i);
    }
    if (call.step == FileStep::kCommit && commit < 0) commit = static_cast<int>(i);
    if (call.step == FileStep::kWrite && call.position == 0 && header < 0 && block >= 0) {
      header = static_cast<int>(i);
    }
  }
  EXPECT_GE(block, 0);
  EXPECT_GT(commit, block);
  EXPECT_GT(header, commit);
  EXPECT_EQ(sim.CountSteps(FileStep::kCommit), 1);
}

TEST(FreeList, TakingTheLastFreeRecordGrowsTheFile) {
  SimDos sim;
  std::vector<uint8_t> bytes = RecordFileBytes(kSize, kData, 3, 3);
  MakeFree(bytes, 3, 0);
  sim.AddFile(kPath, bytes);
  RecordNumber got = 0;
  int code = RunStore(sim, [&] {
    if (OpenTestFile()) got = AllocateRecord(TestFile);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(got, 3);
  std::vector<uint8_t> b = sim.FileBytes(kPath);
  EXPECT_EQ(b[At(3)], 0);
  EXPECT_EQ(GetI32At(b, 8), 4);
  ExpectGrown(b, 4, 19, 0);
  EXPECT_EQ(b.size(), At(20));
}

// New records go from the end of the last whole record, over a partial one, and
// behind records that another node appended after this handle was opened.
TEST(FreeList, GrowthGoesBehindTheLastWholeRecord) {
  struct Case {
    const char* name;
    size_t partialBytes;
    int foreignRecords;
    RecordNumber expected;
  } cases[] = {{"partial record at the end", 10, 0, 3},
               {"grown by another node", 0, 4, 7},
               {"both", 7, 4, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    std::vector<uint8_t> bytes = RecordFileBytes(kSize, kData, 0, 2);
    sim.AddFile(kPath, bytes);
    std::vector<uint8_t> foreign(c.foreignRecords * kSize + c.partialBytes, 0xCC);
    RecordNumber got = 0;
    int code = RunStore(sim, [&] {
      if (!OpenTestFile()) return;
      sim.ForeignWrite(kPath, static_cast<int32_t>(bytes.size()), foreign);
      got = AllocateRecord(TestFile);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(got, c.expected);
    std::vector<uint8_t> b = sim.FileBytes(kPath);
    EXPECT_EQ(b.size(), At(c.expected + 16));
    for (int n = 3; n < 3 + c.foreignRecords; ++n) EXPECT_EQ(b[At(n)], 0xCC) << n;
    ExpectGrown(b, c.expected + 1, c.expected + 15, 0);
    EXPECT_EQ(GetI32At(b, 8), c.expected + 1);
  }
}

TEST(FreeList, FreedRecordIsTheNextAllocated) {
  SimDos sim;
  std::vector<uint8_t> bytes = RecordFileBytes(kSize, kData, 4, 4);
  MakeFree(bytes, 4, 0);
  bytes[At(2) + 1] = 0x77;  // byte 1 of a record is kept by a free
  bytes[At(2) + 20] = 0x66;
  sim.AddFile(kPath, bytes);
  std::vector<uint8_t> afterFree;
  RecordNumber got = 0;
  int code = RunStore(sim, [&] {
    if (!OpenTestFile()) return;
    FreeRecord(TestFile, 2);
    afterFree = sim.FileBytes(kPath);
    LockHeader(TestFile);
    got = AllocateRecord(TestFile);
    UnlockHeader(TestFile);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(afterFree[At(2)], 255);
  EXPECT_EQ(afterFree[At(2) + 1], 0x77);
  EXPECT_EQ(GetI32At(afterFree, At(2) + 2), 4);
  EXPECT_EQ(afterFree[At(2) + 20], 0x66) << "the rest keeps its content";
  EXPECT_EQ(GetI32At(afterFree, 8), 2);
  EXPECT_EQ(got, 2);
  std::vector<uint8_t> b = sim.FileBytes(kPath);
  EXPECT_EQ(b[At(2)], 0);
  EXPECT_EQ(GetI32At(b, 8), 4);
  EXPECT_EQ(b.size(), bytes.size()) << "no growth: record 4 is still free";
}

// Frees that would damage the list or name no record change nothing.
TEST(FreeList, FreeChangesNothingItShouldNot) {
  struct Case {
    const char* name;
    RecordNumber n;
    bool foreignLock;
    bool headTaken;  // the head, record 4, is damaged: marked taken
    int code;
    Lines lines;
  } cases[] = {
      {"record 0 is no record", 0, false, false, 0, {}},
      {"already free", 4, false, false, 0, {}},
      {"beyond the file", 9, false, false, 2, {"READ Error 100 on file C:\\BBS\\TEST.SL2"}},
      {"negative", -2, false, false, 2, {"READ Error 100 on file C:\\BBS\\TEST.SL2"}},
      {"taken record the head names",
       4,
       false,
       true,
       2,
       {"Damaged free list on file C:\\BBS\\TEST.SL2"}},
      {"lock kept by another node", 2, true, false, 0, {"LOCK Error 33 on file C:\\BBS\\TEST.SL2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    std::vector<uint8_t> bytes = RecordFileBytes(kSize, kData, 4, 4);
    MakeFree(bytes, 4, 0);
    if (c.headTaken) bytes[At(4)] = 0;
    sim.AddFile(kPath, bytes);
    int code = RunStore(
        sim,
        [&] {
          if (!OpenTestFile()) return;
          if (c.foreignLock) sim.HoldForeignLock(kPath, 0, 12, -1);
          FreeRecord(TestFile, c.n);
        },
        true);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(sim.Lines(), c.lines);
    EXPECT_EQ(sim.FileBytes(kPath), bytes);
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
}

// An allocation that cannot trust the list ends the run before anything is written.
TEST(FreeList, DamagedListEndsTheRunUnchanged) {
  const Lines damaged = {"Damaged free list on file C:\\BBS\\TEST.SL2"};
  const Lines pastEnd = {"READ Error 100 on file C:\\BBS\\TEST.SL2"};
  struct Case {
    const char* name;
    RecordNumber head;
    RecordNumber link;  // of the head record, which is marked free unless live
    bool live;
    Lines lines;
  } cases[] = {
      {"head names a live record", 2, 0, true, damaged},
      {"head negative", -3, 0, true, pastEnd},
      {"head beyond the file", 99, 0, true, pastEnd},
      {"head in a partial record at the end", 5, 0, false, pastEnd},
      {"link outside the file", 2, 500, false, damaged},
      {"link negative", 2, -1, false, damaged},
      {"link back to itself", 2, 2, false, damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    std::vector<uint8_t> bytes = RecordFileBytes(kSize, kData, c.head, 4);
    bytes.resize(bytes.size() + 10);  // a file cut short inside record 5
    if (!c.live) MakeFree(bytes, c.head, c.link);
    sim.AddFile(kPath, bytes);
    int code = RunStore(
        sim,
        [] {
          if (!OpenTestFile()) return;
          LockHeader(TestFile);
          AllocateRecord(TestFile);
          ADD_FAILURE() << "allocated";
        },
        true);
    EXPECT_EQ(code, 2);
    EXPECT_EQ(sim.Lines(), c.lines);
    EXPECT_EQ(sim.FileBytes(kPath), bytes);
    EXPECT_EQ(sim.HeldLocks(), 0);
    EXPECT_EQ(sim.CountSteps(FileStep::kWrite), 0);
  }
}

TEST(FreeList, RecordsTooSmallForTheStubHaveNoFreeList) {
  SimDos sim;
  std::vector<uint8_t> bytes = RecordFileBytes(4, kData, 0, 2);
  sim.AddFile(kPath, bytes);
  int code = RunStore(sim, [] {
    if (OpenTestFile()) AllocateRecord(TestFile);
  });
  EXPECT_EQ(code, 2);
  EXPECT_EQ(sim.Lines(), Lines{"Damaged free list on file C:\\BBS\\TEST.SL2"});
  EXPECT_EQ(sim.FileBytes(kPath), bytes);
}

}  // namespace
}  // namespace qb::testing
