#include "bbsfiles/member_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bbsfiles/config.h"
#include "bbsfiles/message_base.h"
#include "bbsfiles/subboards.h"
#include "bbsfiles/user_file.h"
#include "dosenv/bytes.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/bbsfiles/bbsfiles_run.h"
#include "tests/support/between_steps.h"

namespace qb::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using FileStep = SimDos::FileStep;

const char kMbr[] = "MSG\\GENERAL.MBR";
constexpr size_t kRecord = 128;
constexpr size_t kData = 24;

// GENERAL's members: JOHN SMITH 1 (lastRead 57, the root), SYSOP 2 (120),
// ZED ZULU 3 (0), ALICE COOPER 4 (3); records 5 to 16 free.
int RunOnGeneral(SimDos& sim, std::function<void()> body) {
  return RunBbsfiles(sim, [&] {
    InitMessageBase();
    InitMemberList();
    ASSERT_TRUE(OpenConfig(kConfigFileBit));
    LoadSubboards(DirectoryKind::kSubboards);
    ASSERT_TRUE(OpenMessageBase(Text("GENERAL"), ActiveBase, StandardBaseFlags));
    body();
  });
}

const uint8_t* RecordAt(const Bytes& file, int32_t n) {
  return file.data() + kData + static_cast<size_t>(n - 1) * kRecord;
}

// The names in tree order; a link outside the file or a walk longer than the
// file shows as "?" and ends the walk.
std::vector<std::string> InOrder(const Bytes& file) {
  const int32_t records = static_cast<int32_t>((file.size() - kData) / kRecord);
  auto link = [&](int32_t n, size_t field) {
    return I32At(file, kData + static_cast<size_t>(n - 1) * kRecord + field);
  };
  std::vector<std::string> names;
  std::vector<int32_t> stack;
  int32_t n = I32At(file, 12);
  for (int32_t steps = 0; n != 0 || !stack.empty(); ++steps) {
    if (n < 0 || n > records || steps > records) {
      names.push_back("?");
      break;
    }
    if (n != 0) {
      stack.push_back(n);
      n = link(n, 1);
      continue;
    }
    n = stack.back();
    stack.pop_back();
    const uint8_t* r = RecordAt(file, n);
    names.emplace_back(reinterpret_cast<const char*>(r + 18), r[17]);
    n = link(n, 5);
  }
  return names;
}

// A user record as USER.SL2 holds it, with the name as stored.
Bytes UserRecord(const std::string& name) {
  Bytes u(kUserRecordMax, 0xAA);
  u[kUserNameOffset] = static_cast<uint8_t>(name.size());
  std::memcpy(u.data() + kUserNameOffset + 1, name.data(), name.size());
  return u;
}

TEST(MemberList, FindMemberUpcasesAndCutsTheName) {
  builder::Bbs bbs = builder::SampleBbs();
  builder::Member longName;
  longName.name = "ABCDEFGHIJKLMNOPQRSTUVWXY";
  longName.lastRead = 9;
  bbs.subboards[0].members.push_back(longName);  // record 5
  builder::Member lower;
  lower.name = "bob lowercase";
  bbs.subboards[0].members.push_back(lower);  // record 6
  struct Case {
    const char* name;
    RecordNumber record;
  } cases[] = {
      {"JOHN SMITH", 1},
      {"john smith", 1},
      {"Alice Cooper", 4},
      {"abcdefghijklmnopqrstuvwxyZZZ", 5},  // looked up by 25 characters
      {"ABCDEFGHIJKLMNOPQRSTUVWX", 0},
      {"bob lowercase", 0},  // stored in lower case: never found
      {"JOHN SMIT", 0},
      {"", 0},
  };
  SimDos sim;
  WriteFixture(sim, bbs);
  RunOnGeneral(sim, [&] {
    const Bytes file = sim.FileBytes(kMbr);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      uint8_t buffer[kMemberRecordSize];
      std::memset(buffer, 0xEE, sizeof buffer);
      RecordNumber n = -1;
      FindMember(Text(c.name), buffer, n);
      EXPECT_EQ(n, c.record);
      if (c.record == 0) {
        EXPECT_EQ(Bytes(buffer, buffer + kRecord), Bytes(kRecord, 0xEE));
      } else {
        EXPECT_EQ(0, std::memcmp(buffer, RecordAt(file, c.record), kRecord));
      }
    }
    CloseMessageBase(ActiveBase);
    RecordNumber n = -1;
    FindMember(Text("JOHN SMITH"), CurrentMember, n);
    EXPECT_EQ(n, 0);  // .MBR not open
  });
}

// A new member: status 0, new leaf links, zeros in the unused bytes, the name as
// the user record stores it, today's date twice, lastRead 0.
TEST(MemberList, AddMemberWritesTheNewRecord) {
  SimDos sim;
  WriteFixture(sim, builder::SampleBbs());
  sim.SetDate({2005, 1, 2});
  const Bytes user = UserRecord("New Person");
  RecordNumber added = -1, again = -1;
  uint8_t existing[kMemberRecordSize];
  RunOnGeneral(sim, [&] {
    uint8_t buffer[kMemberRecordSize];
    AddMember(user.data(), buffer, added);
    const Bytes before = sim.FileBytes(kMbr);
    AddMember(UserRecord("SYSOP").data(), existing, again);
    EXPECT_EQ(sim.FileBytes(kMbr), before);
  });
  EXPECT_EQ(added, 5);  // the head of the free list
  EXPECT_EQ(again, 0);
  EXPECT_EQ(GetI32(existing, kMemberLastReadOffset), 120);  // SYSOP's record
  const Bytes file = sim.FileBytes(kMbr);
  Bytes expected(kRecord, 0);
  const std::string name = "New Person";
  expected[17] = static_cast<uint8_t>(name.size());
  std::memcpy(expected.data() + 18, name.data(), name.size());
  for (size_t at : {43u, 46u}) {
    expected[at] = 5;
    expected[at + 1] = 1;
    expected[at + 2] = 2;
  }
  EXPECT_EQ(Bytes(RecordAt(file, 5), RecordAt(file, 5) + kRecord), expected);
  EXPECT_EQ(InOrder(file), (std::vector<std::string>{"ALICE COOPER", "JOHN SMITH", "New Person",
                                                     "SYSOP", "ZED ZULU"}));
}

TEST(MemberList, GetShortDate) {
  struct Case {
    DosDate date;
    Bytes field;
  } cases[] = {
      {{2005, 1, 2}, {5, 1, 2}},
      {{1994, 3, 15}, {94, 3, 15}},
      {{2000, 12, 31}, {0, 12, 31}},
      {{2003, 7, 9}, {3, 7, 9}},
  };
  for (const Case& c : cases) {
    SimDos sim;
    sim.SetDate(c.date);
    uint8_t field[3] = {};
    RunBbsfiles(sim, [&] { GetShortDate(field); });
    EXPECT_EQ(Bytes(field, field + 3), c.field) << c.date.year;
  }
}

// lastRead is written only when it changes; the answer says whether the value
// is stored.
TEST(MemberList, SetLastReadWritesOnlyAChange) {
  struct Case {
    const char* member;
    int32_t value;
    int writes;
  } cases[] = {
      {"JOHN SMITH", 120, 1},
      {"SYSOP", 120, 0},  // already there
      {"ZED ZULU", -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    SimDos sim;
    WriteFixture(sim, builder::SampleBbs());
    bool stored = false;
    RecordNumber n = 0;
    RunOnGeneral(sim, [&] {
      FindMember(Text(c.member), CurrentMember, CurrentMemberNumber);
      n = CurrentMemberNumber;
      sim.fileLog.clear();
      stored = SetLastRead(c.value);
    });
    EXPECT_TRUE(stored);
    EXPECT_EQ(sim.CountSteps(FileStep::kWrite, kMbr), c.writes);
    EXPECT_EQ(I32At(sim.FileBytes(kMbr), kData + static_cast<size_t>(n - 1) * kRecord + 49),
              c.value);
    EXPECT_TRUE(sim.Lines().empty());
  }
}

// Nothing is written, and false answered, when there is no current member, when
// another node holds the lock, or when the record no longer holds the member by
// the time the lock is had.
TEST(MemberList, SetLastReadStoresNothingItCannotStandBy) {
  struct Case {
    const char* name;
    std::function<void(SimDos&)> meanwhile;  // between the search and SetLastRead
    bool found;
    RecordNumber currentAfter;
    std::vector<std::string> lines;
  } cases[] = {
      {"no current member", [](SimDos&) {}, false, 0, {}},
      {"lock held by another node",
       [](SimDos& sim) { sim.HoldForeignLock(kMbr, 0, 12, -1); },
       true,
       1,
       {"LOCK Error 33 on file MSG\\GENERAL.MBR"}},
      {"member removed and its record freed",
       [](SimDos& sim) {
         sim.ForeignWrite(kMbr, kData, {255, 0, 0, 7, 0, 0, 0});
       },
       true,
       0,
       {}},
      {"record reused for another member",
       [](SimDos& sim) {
         sim.ForeignWrite(kMbr, kData + 17, {3, 'B', 'O', 'B'});
       },
       true,
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    WriteFixture(sim, builder::SampleBbs());
    bool stored = true;
    RecordNumber after = -1;
    RunOnGeneral(sim, [&] {
      FindMember(Text(c.found ? "JOHN SMITH" : "NOBODY"), CurrentMember, CurrentMemberNumber);
      c.meanwhile(sim);
      sim.fileLog.clear();
      stored = SetLastRead(120);
      after = CurrentMemberNumber;
    });
    EXPECT_FALSE(stored);
    EXPECT_EQ(after, c.currentAfter);
    EXPECT_EQ(sim.CountSteps(FileStep::kWrite, kMbr), 0);
    EXPECT_EQ(sim.Lines(), c.lines);
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
}

// Removing unlinks the member of exactly that name and frees exactly its record
// (a member whose stored name differs in case is another account's).  When the unlink
// cannot have the lock, nothing may be freed, even though the lock comes free
// in time for the free (a refused lock costs about 550 ticks).
TEST(MemberList, RemoveMember) {
  struct Case {
    const char* name;
    int64_t lockTicks;  // another node holds the .MBR header lock: 0 not, -1 for ever
    bool removed;
    std::vector<std::string> after;
  } cases[] = {
      {"ALICE COOPER", 0, true, {"JOHN SMITH", "SYSOP", "ZED ZULU"}},
      // Found by the upper-cased search, but stored under another name.
      {"alice cooper", 0, false, {"ALICE COOPER", "JOHN SMITH", "SYSOP", "ZED ZULU"}},
      {"JOHN SMITH", 0, true, {"ALICE COOPER", "SYSOP", "ZED ZULU"}},
      {"NOBODY", 0, false, {"ALICE COOPER", "JOHN SMITH", "SYSOP", "ZED ZULU"}},
      {"JOHN SMITH", -1, false, {"ALICE COOPER", "JOHN SMITH", "SYSOP", "ZED ZULU"}},
      {"SYSOP", 700, false, {"ALICE COOPER", "JOHN SMITH", "SYSOP", "ZED ZULU"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " lock " + std::to_string(c.lockTicks));
    SimDos sim;
    WriteFixture(sim, builder::SampleBbs());
    const Bytes before = sim.FileBytes(kMbr);
    bool removed = !c.removed;
    RecordNumber current = -1;
    RunOnGeneral(sim, [&] {
      FindMember(Text(c.name), CurrentMember, CurrentMemberNumber);
      if (c.lockTicks != 0) sim.HoldForeignLock(kMbr, 0, 12, c.lockTicks);
      removed = RemoveMember(Text(c.name));
      current = CurrentMemberNumber;
    });
    EXPECT_EQ(removed, c.removed);
    const Bytes file = sim.FileBytes(kMbr);
    EXPECT_EQ(InOrder(file), c.after);
    if (c.removed) {
      const RecordNumber freed = I32At(file, 8);
      EXPECT_EQ(RecordAt(file, freed)[0], 255);
      EXPECT_EQ(I32At(file, kData + static_cast<size_t>(freed - 1) * kRecord + 2), 5);
      EXPECT_EQ(current, 0);
    } else {
      EXPECT_EQ(file, before);
    }
    EXPECT_EQ(sim.Lines().size(), c.lockTicks != 0 ? 1u : 0u);
  }
}

// Another node deletes JOHN SMITH, the root (two children), while a search without
// the lock has just read the tree header: the root it was told of is now free, and
// its left link is the free list's link shifted by a byte, far past the end of the
// file; or a third node has begun to take the freed record again (its status set
// to 0, as the BBS's nodes mark the stub before they write the record).  The
// search follows neither: it searches again under the lock and finds ALICE COOPER
// at the new root, with nothing printed.
TEST(MemberList, SearchThatMeetsARecordJustFreedSearchesAgainUnderTheLock) {
  for (const uint8_t status : {uint8_t{255}, uint8_t{0}}) {
    SCOPED_TRACE(status == 255 ? "freed" : "freed and being taken again");
    SimDos sim;
    WriteFixture(sim, builder::SampleBbs());
    const Bytes before = sim.FileBytes(kMbr);
    ASSERT_EQ(I32At(before, 12), 1);                       // JOHN SMITH is the root
    ASSERT_EQ(I32At(before, kData + 1), 4);                // ALICE COOPER its left child
    ASSERT_EQ(I32At(before, kData + 3 * kRecord + 5), 0);  // with no right child
    ASSERT_EQ(I32At(before, 8), 5);                        // the free list starts at 5
    auto deleteRootElsewhere = [&] {
      Bytes alice(RecordAt(before, 4), RecordAt(before, 4) + kRecord);
      PutI32At(alice, 5, I32At(before, kData + 5));  // takes JOHN SMITH's right subtree
      sim.ForeignWrite(kMbr, kData + 3 * kRecord, alice);
      Bytes tree(before.begin() + 12, before.begin() + 24);
      PutI32At(tree, 0, 4);
      PutI32At(tree, 8, I32At(tree, 8) - 1);
      sim.ForeignWrite(kMbr, 12, tree);
      Bytes header(before.begin(), before.begin() + 12);
      PutI32At(header, 8, 1);
      sim.ForeignWrite(kMbr, 0, header);
      Bytes stub = {status, before[kData + 1], 0, 0, 0, 0};
      PutI32At(stub, 2, 5);
      sim.ForeignWrite(kMbr, kData, stub);
    };
    BetweenSteps other(sim);
    RecordNumber n = -1;
    uint8_t buffer[kMemberRecordSize] = {};
    bool known = false;
    const int code = RunBbsfiles(
        sim,
        [&] {
          InitMessageBase();
          InitMemberList();
          ASSERT_TRUE(OpenConfig(kConfigFileBit));
          LoadSubboards(DirectoryKind::kSubboards);
          ASSERT_TRUE(OpenMessageBase(Text("GENERAL"), ActiveBase, StandardBaseFlags));
          other.AfterRead([](int32_t position, int) { return position == 12; },
                          deleteRootElsewhere);
          known = FindMemberSurely(Text("ALICE COOPER"), buffer, n);
        },
        &other);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(sim.Lines().empty());
    EXPECT_TRUE(known);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(MemberName(buffer), Text("ALICE COOPER"));
    EXPECT_EQ(sim.CountSteps(FileStep::kWrite, kMbr), 0);
  }
}

TEST(MemberList, RecordZeroTouchesNoFile) {
  SimDos sim;
  WriteFixture(sim, builder::SampleBbs());
  RunOnGeneral(sim, [&] {
    uint8_t buffer[kMemberRecordSize] = {1, 2, 3};
    sim.fileLog.clear();
    ReadMember(0, buffer);
    WriteMember(0, buffer);
    EXPECT_TRUE(sim.fileLog.empty());
    EXPECT_EQ(buffer[0], 1);
    // A write of the current member's record is followed by its copy in memory.
    FindMember(Text("SYSOP"), CurrentMember, CurrentMemberNumber);
    uint8_t record[kMemberRecordSize];
    std::memcpy(record, CurrentMember, sizeof record);
    PutI32(record, kMemberLastReadOffset, 7);
    WriteMember(CurrentMemberNumber, record);
    EXPECT_EQ(GetI32(CurrentMember, kMemberLastReadOffset), 7);
  });
}

}  // namespace
}  // namespace qb::testing
