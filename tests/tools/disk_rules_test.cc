// The utility and `quillbar-tool check` read the same bytes of a record file by
// the same rules: each state below goes through the utility's allocation (which
// takes the head, or stops on "Damaged free list") and through check's walk of the
// free list (which names the head in a finding), and both must say the same.

#include "store/disk_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dosenv/sim/sim_dos.h"
#include "store/free_list.h"
#include "store/tree_index.h"
#include "tests/store/store_fixture.h"
#include "tools/examine/reader.h"

namespace qb::testing {
namespace {

constexpr uint16_t kSize = 128;  // a member list's record
constexpr int kNameOffset = 17;
constexpr int32_t kRecords = 16;

size_t At(int32_t n) {
  return kKeyedDataOffsetMin + static_cast<size_t>(n - 1) * kSize;
}

// Members D (record 1, the root), B (2, D's left) and F (3, D's right); records 4
// to 16 on the free list in order.
std::vector<uint8_t> MemberList() {
  std::vector<uint8_t> file = RecordFileBytes(kSize, kKeyedDataOffsetMin, 4, kRecords);
  SetI32(file, kTreeHeaderOffset + kTreeRootOffset, 1);
  SetI32(file, kTreeHeaderOffset + kTreeCountOffset, 3);
  const char names[] = "DBF";
  for (int32_t n = 1; n <= 3; ++n) {
    file[At(n) + kNameOffset] = 1;
    file[At(n) + kNameOffset + 1] = static_cast<uint8_t>(names[n - 1]);
  }
  SetI32(file, At(1) + kNodeLeftOffset, 2);
  SetI32(file, At(1) + kNodeRightOffset, 3);
  for (int32_t n = 4; n <= kRecords; ++n) {
    file[At(n)] = kFreeStatus;
    SetI32(file, At(n) + kFreeStubLinkOffset, n < kRecords ? n + 1 : 0);
  }
  return file;
}

std::string Name(HeadVerdict v) {
  switch (v) {
    case HeadVerdict::kFree:
      return "free";
    case HeadVerdict::kStoppedAllocation:
      return "stopped allocation";
    case HeadVerdict::kStoppedRelease:
      return "stopped release";
    case HeadVerdict::kDamaged:
      return "damaged";
  }
  return "?";
}

bool MayBeLinked(RecordFile& file, RecordNumber n) {
  return !RecordLinkedNowhere(file, n);
}

// The utility's decision, as the tree's insertion asks for it (keyed) or with no
// tree to consult, and the allocation that follows it: damage stops the run with
// the file unchanged; otherwise the head is handed out, and the list goes on at
// its link (a free head, an allocation) or is grown afresh (a release).
HeadVerdict UtilityVerdict(const std::vector<uint8_t>& file, bool keyed) {
  const TreeLinkCheck linked = keyed ? MayBeLinked : nullptr;
  const RecordNumber head = GetI32At(file, kHeaderFreeHeadOffset);
  const int32_t link = GetI32At(file, At(head) + kFreeStubLinkOffset);
  HeadVerdict verdict = HeadVerdict::kDamaged;
  {
    SimDos sim;
    sim.AddFile(kTestPath, file);
    RunStore(sim, [&] {
      if (!OpenTestFile() || !LockHeader(TestFile)) return;
      uint8_t stub[kFreeStubSize];
      ReadFreeStub(TestFile, stub, head);
      verdict = ClassifyFreeHead(RecordFileSource(TestFile, linked).rules, head, stub);
      UnlockHeader(TestFile);
    });
  }
  SimDos sim;
  sim.AddFile(kTestPath, file);
  RecordNumber taken = 0;
  const int code = RunStore(sim, [&] {
    if (OpenTestFile()) taken = AllocateRecord(TestFile, linked);
  });
  const std::vector<uint8_t> after = sim.FileBytes(kTestPath);
  if (verdict == HeadVerdict::kDamaged) {
    EXPECT_EQ(code, 2);
    EXPECT_EQ(sim.Lines(), std::vector<std::string>{"Damaged free list on file C:\\BBS\\TEST.SL2"});
    EXPECT_EQ(after, file);
    return verdict;
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(taken, head);
  const bool listGoesOn = verdict != HeadVerdict::kStoppedRelease && link != 0;
  EXPECT_EQ(GetI32At(after, kHeaderFreeHeadOffset), listGoesOn ? link : kRecords + 1);
  return verdict;
}

// check's walk of the tree and the free list, and what its findings say of the
// record `at` (0: the head).
HeadVerdict CheckVerdict(const std::vector<uint8_t>& file, tool::FileKind kind,
                         RecordNumber at = 0) {
  SimDos sim;
  sim.AddFile(kTestPath, file);
  tool::Findings findings;
  tool::RecordFileView view(sim, kind, "TEST");
  EXPECT_TRUE(view.Open(kTestPath, false, false, 0, findings));
  tool::Bitmap inTree(view.records() + 1);
  tool::Bitmap onFree(view.records() + 1);
  if (tool::IsKeyed(kind)) tool::WalkTree(view, inTree, findings, nullptr);
  tool::WalkFreeList(view, onFree, tool::IsKeyed(kind) ? &inTree : nullptr, findings, nullptr);
  const RecordNumber head = at != 0 ? at : view.freeHead();
  HeadVerdict verdict = HeadVerdict::kFree;
  for (const tool::Finding& f : findings.all()) {
    if (f.kind == "free-cycle") verdict = HeadVerdict::kDamaged;
    if (f.record != head) continue;
    if (f.kind == "interrupted-allocation") verdict = HeadVerdict::kStoppedAllocation;
    if (f.kind == "interrupted-release") verdict = HeadVerdict::kStoppedRelease;
    if (f.kind == "free-status" || f.kind == "free-linked") verdict = HeadVerdict::kDamaged;
  }
  return verdict;
}

// The file after one allocation by the utility, which takes its free head.
std::vector<uint8_t> AfterOneAllocation(const std::vector<uint8_t>& file, bool keyed) {
  SimDos sim;
  sim.AddFile(kTestPath, file);
  RecordNumber taken = 0;
  EXPECT_EQ(RunStore(sim,
                     [&] {
                       if (OpenTestFile())
                         taken = AllocateRecord(TestFile, keyed ? MayBeLinked : nullptr);
                     }),
            0);
  EXPECT_EQ(taken, GetI32At(file, kHeaderFreeHeadOffset));
  return sim.FileBytes(kTestPath);
}

// Records 13 to 16 as leaks that a stopped node left (status 0, the list ending
// before them), each linked by the one above it, from `linker` up; the lowest
// links `target`.
void LinkByLeaks(std::vector<uint8_t>& file, RecordNumber linker, RecordNumber target) {
  if (linker >= 13) {
    SetI32(file, At(linker - 1) + kFreeStubLinkOffset, 0);
    for (RecordNumber leak = linker; leak <= kRecords; ++leak) {
      file[At(leak)] = 0;
      if (leak > linker) SetI32(file, At(leak) + kNodeLeftOffset, leak - 1);
    }
  }
  if (linker != 0) SetI32(file, At(linker) + kNodeLeftOffset, target);
}

TEST(DiskRules, TheUtilityAndCheckDecideTheFreeListHeadAlike) {
  struct Case {
    const char* name;
    RecordNumber head;
    int status;    // written into the head's status byte (-1: left as it is)
    int32_t link;  // written into the head's link (-1: left as it is)
    // A record whose left link is made to name the head (0: none).  From 16 down,
    // leaks that a stopped node left (status 0, the list ending before them), each
    // linked by the one above it, and the lowest linking the head.
    RecordNumber linker;
    bool keyed;
    HeadVerdict expected;
  } cases[] = {
      {"a free head", 4, -1, -1, 0, true, HeadVerdict::kFree},
      {"taken, link to a free record", 4, 0, 5, 0, true, HeadVerdict::kStoppedAllocation},
      {"taken, link 0: the last free record", 4, 0, 0, 0, true, HeadVerdict::kStoppedAllocation},
      {"taken, linked only by a leak", 4, 0, 5, 16, true, HeadVerdict::kStoppedAllocation},
      {"taken, under three leaks", 4, 0, 5, 14, true, HeadVerdict::kStoppedAllocation},
      // Too deep to prove: the utility takes no record it cannot prove unused.
      {"taken, under four leaks", 4, 0, 5, 13, true, HeadVerdict::kDamaged},
      {"taken, link to a live node", 4, 0, 1, 0, true, HeadVerdict::kStoppedRelease},
      {"taken, link outside the file", 4, 0, 99, 0, true, HeadVerdict::kStoppedRelease},
      {"taken, link back to itself", 4, 0, 4, 0, true, HeadVerdict::kStoppedRelease},
      {"a live node of the tree", 2, -1, -1, 0, true, HeadVerdict::kDamaged},
      // Marked free in place by a node whose deletion could not unlink it.
      {"marked free, still linked from the tree", 3, 255, 4, 0, true, HeadVerdict::kDamaged},
      {"marked free, linked only by a leak", 4, -1, -1, 16, true, HeadVerdict::kFree},
      // Its key sorts nowhere near F, so a search by key does not find it; F's
      // left link names it all the same: it may still be in use.
      {"taken, its key elsewhere but linked from the tree", 4, 0, 5, 3, true,
       HeadVerdict::kDamaged},
      {"neither free nor taken", 4, 7, 5, 0, true, HeadVerdict::kDamaged},
      // With no tree to consult nothing proves the record unused.
      {"taken, in a file with no tree", 4, 0, 5, 0, false, HeadVerdict::kDamaged},
      {"a free head, in a file with no tree", 4, -1, -1, 0, false, HeadVerdict::kFree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = MemberList();
    SetI32(file, kHeaderFreeHeadOffset, c.head);
    if (c.status >= 0) file[At(c.head)] = static_cast<uint8_t>(c.status);
    if (c.link >= 0) SetI32(file, At(c.head) + kFreeStubLinkOffset, c.link);
    LinkByLeaks(file, c.linker, c.head);
    if (c.head == 4 && c.status == 0) {
      file[At(4) + kNameOffset] = 1;
      file[At(4) + kNameOffset + 1] = 'A';
    }
    const tool::FileKind kind = c.keyed ? tool::FileKind::kMbr : tool::FileKind::kUnknown;
    const HeadVerdict utility = UtilityVerdict(file, c.keyed);
    EXPECT_EQ(Name(utility), Name(c.expected));
    EXPECT_EQ(Name(CheckVerdict(file, kind)), Name(utility));
  }
}

// A node that releases a record onto a head it left half-taken writes the header
// naming the record, then the record's stub with the old head as its link: the
// half-taken record, status 0, lies behind a free one.  The utility judges it when
// the allocations have taken the records in front of it; check judges it where it
// lies, and both must say the same.
TEST(DiskRules, TheUtilityAndCheckDecideARecordBehindTheHeadAlike) {
  struct Case {
    const char* name;
    int status;           // record 5's status byte, behind the free head 4
    int32_t link;         // record 5's link
    RecordNumber linker;  // as for the head
    bool keyed;
    HeadVerdict expected;
  } cases[] = {
      {"taken, link to a free record", 0, 6, 0, true, HeadVerdict::kStoppedAllocation},
      {"taken, link 0", 0, 0, 0, true, HeadVerdict::kStoppedAllocation},
      {"taken, linked only by a leak", 0, 6, 16, true, HeadVerdict::kStoppedAllocation},
      // Taken by then, the record in front is no free record to go on at.
      {"taken, link to the record in front of it", 0, 4, 0, true, HeadVerdict::kStoppedRelease},
      {"taken, link to a live node", 0, 1, 0, true, HeadVerdict::kStoppedRelease},
      {"taken, under four leaks", 0, 6, 13, true, HeadVerdict::kDamaged},
      {"taken, linked from the tree", 0, 6, 3, true, HeadVerdict::kDamaged},
      {"neither free nor taken", 7, 6, 0, true, HeadVerdict::kDamaged},
      {"taken, in a file with no tree", 0, 6, 0, false, HeadVerdict::kDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> file = MemberList();
    file[At(5)] = static_cast<uint8_t>(c.status);
    SetI32(file, At(5) + kFreeStubLinkOffset, c.link);
    file[At(5) + kNameOffset] = 1;
    file[At(5) + kNameOffset + 1] = 'A';
    LinkByLeaks(file, c.linker, 5);
    const tool::FileKind kind = c.keyed ? tool::FileKind::kMbr : tool::FileKind::kUnknown;
    const HeadVerdict utility = UtilityVerdict(AfterOneAllocation(file, c.keyed), c.keyed);
    EXPECT_EQ(Name(utility), Name(c.expected));
    EXPECT_EQ(Name(CheckVerdict(file, kind, 5)), Name(utility));
  }
}

// Where a record lies, and the header's sizes, by the one rule.
TEST(DiskRules, RecordPositionsAndHeaderBounds) {
  EXPECT_EQ(RecordPositionIn(24, 128, 1), 24);
  EXPECT_EQ(RecordPositionIn(24, 128, 3), 24 + 256);
  EXPECT_EQ(RecordPositionIn(24, 128, 0), -1);
  EXPECT_EQ(RecordPositionIn(24, 128, -5), -1);
  EXPECT_EQ(RecordPositionIn(INT32_MAX - 4095, 4095, 1), INT32_MAX - 4095);
  EXPECT_EQ(RecordPositionIn(INT32_MAX - 4095, 4095, 2), -1);
  EXPECT_EQ(RecordPositionIn(24, 4095, 600000), -1);

  const RecordBounds members{56, 128, kKeyedDataOffsetMin};
  struct Case {
    uint16_t recordSize;
    int32_t dataOffset;
    RecordSizeVerdict size;
    bool offsetWithin;
    bool sound;  // as a record file of any kind
  } cases[] = {
      {128, 24, RecordSizeVerdict::kWithin, true, true},
      {56, 24, RecordSizeVerdict::kWithin, true, true},
      {55, 24, RecordSizeVerdict::kUnusable, true, true},
      {129, 24, RecordSizeVerdict::kBeyondReader, true, true},
      {4095, 24, RecordSizeVerdict::kBeyondReader, true, true},
      {4096, 24, RecordSizeVerdict::kUnusable, true, false},
      {0, 24, RecordSizeVerdict::kUnusable, true, false},
      {128, 23, RecordSizeVerdict::kWithin, false, true},
      {128, 11, RecordSizeVerdict::kWithin, false, false},
      {128, INT32_MAX - 100, RecordSizeVerdict::kWithin, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.recordSize) + " " + std::to_string(c.dataOffset));
    std::vector<uint8_t> header = RecordFileBytes(c.recordSize, 12, 0, 0);
    SetI32(header, kHeaderDataOffsetOffset, c.dataOffset);
    EXPECT_EQ(CheckRecordSize(c.recordSize, members), c.size);
    EXPECT_EQ(DataOffsetWithin(c.dataOffset, members), c.offsetWithin);
    EXPECT_EQ(HeaderIsSound(header.data(), kAnyRecordFile), c.sound);
  }
}

}  // namespace
}  // namespace qb::testing
