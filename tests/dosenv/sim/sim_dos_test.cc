#include "dosenv/sim/sim_dos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb {
namespace {

using Step = SimDos::FileStep;
const std::vector<uint8_t> kTen = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

class SimDosTest : public ::testing::Test {
 protected:
  DosHandle OpenOk(const char* path) {
    DosHandle h = 0;
    EXPECT_EQ(sim.Open(path, kOpenReadWriteDenyNone, &h), 0) << path;
    return h;
  }
  std::vector<uint8_t> Read(DosHandle h, int32_t at, uint16_t count, IoStatus* status = nullptr) {
    std::vector<uint8_t> out(count);
    uint16_t moved = 0;
    IoStatus s = sim.ReadAt(h, at, out.data(), count, &moved);
    if (status != nullptr) *status = s;
    out.resize(moved);
    return out;
  }
  uint16_t Write(DosHandle h, int32_t at, const std::vector<uint8_t>& bytes) {
    uint16_t moved = 0;
    EXPECT_EQ(sim.WriteAt(h, at, bytes.data(), static_cast<uint16_t>(bytes.size()), &moved), 0);
    return moved;
  }
  int32_t Size(DosHandle h) {
    int32_t size = -1;
    EXPECT_EQ(sim.FileSize(h, &size), 0);
    return size;
  }
  SimDos sim;
};

TEST_F(SimDosTest, PathsAreCaseBlindWithEitherSeparator) {
  sim.AddFile("C:\\BBS\\USER.SL2", kTen);
  for (const char* alias : {"C:\\BBS\\USER.SL2", "c:/bbs/user.sl2", "C:/Bbs\\User.Sl2"}) {
    DosHandle h = OpenOk(alias);
    EXPECT_EQ(Read(h, 0, 10), kTen);
    int32_t size = 0;
    EXPECT_TRUE(sim.FindFile(alias, &size));
    EXPECT_EQ(size, 10);
    EXPECT_EQ(sim.Close(h), 0);
  }
  // The drive letter is part of the name; a missing file answers 2.
  DosHandle h = 0;
  for (const char* other : {"D:\\BBS\\USER.SL2", "\\BBS\\USER.SL2", "C:\\BBS\\USER.SL"}) {
    EXPECT_EQ(sim.Open(other, kOpenReadWriteDenyNone, &h), dos_error::kFileNotFound) << other;
    int32_t size = 0;
    EXPECT_FALSE(sim.FindFile(other, &size));
  }
}

TEST_F(SimDosTest, EachOpenKeepsItsOwnFileSize) {
  sim.AddFile("F.DAT", kTen);
  const DosHandle early = OpenOk("F.DAT");
  const DosHandle sibling = OpenOk("F.DAT");
  sim.ForeignWrite("F.DAT", 10, {10, 11, 12, 13});  // another node appends
  EXPECT_EQ(sim.FileBytes("F.DAT").size(), 14u);
  EXPECT_EQ(Size(early), 10);
  IoStatus status = 1;
  EXPECT_EQ(Read(early, 8, 4, &status).size(), 2u) << "short, although the file is longer";
  EXPECT_EQ(status, 0);
  const DosHandle late = OpenOk("F.DAT");
  EXPECT_EQ(Size(late), 14);
  EXPECT_EQ(Read(late, 8, 4).size(), 4u);

  // Writing through one handle raises only that open's size; a duplicate shares it.
  DosHandle dup = 0;
  ASSERT_EQ(sim.Duplicate(early, &dup), 0);
  EXPECT_EQ(Write(early, 12, {0xC, 0xD}), 2);
  EXPECT_EQ(Size(early), 14);
  EXPECT_EQ(Size(dup), 14);
  EXPECT_EQ(Size(sibling), 10);
  EXPECT_EQ(Write(late, 20, {1}), 1) << "a write past the end fills the gap";
  EXPECT_EQ(sim.FileBytes("F.DAT").size(), 21u);
  EXPECT_EQ(sim.FileBytes("F.DAT")[15], 0);
  EXPECT_EQ(Size(early), 14);
}

TEST_F(SimDosTest, RegionLocksConflictAcrossHandlesAndNodes) {
  sim.AddFile("U.SL2", kTen);
  const DosHandle a = OpenOk("U.SL2");
  const DosHandle b = OpenOk("U.SL2");
  ASSERT_EQ(sim.LockRegion(0, a, 0, 12), 0);
  struct Case {
    const char* name;
    uint8_t action;
    DosHandle handle;
    uint32_t offset, length;
    IoStatus status;
  };
  const Case cases[] = {
      {"other handle, overlapping", 0, b, 11, 4, 33},
      {"same handle, overlapping", 0, a, 4, 2, 33},
      {"other handle, adjacent", 0, b, 12, 4, 0},
      {"unlock through the wrong handle", 1, b, 0, 12, 33},
      {"unlock of a part", 1, a, 0, 6, 33},
      {"unlock of a range not locked", 1, a, 100, 1, 33},
      {"unlock exact", 1, a, 0, 12, 0},
      {"unlock twice", 1, a, 0, 12, 33},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sim.LockRegion(c.action, c.handle, c.offset, c.length), c.status) << c.name;
  }
  EXPECT_EQ(sim.HeldLocks(), 1);
  EXPECT_TRUE(sim.HoldsLock("u.sl2", 12, 4));
}

TEST_F(SimDosTest, ForeignLockClearsAsTheVirtualClockMoves) {
  sim.AddFile("U.SL2", kTen);
  const DosHandle h = OpenOk("U.SL2");
  sim.HoldForeignLock("u.sl2", 0, 12, 20);
  sim.HoldForeignLock("U.SL2", 100, 4, -1);
  EXPECT_EQ(sim.LockRegion(0, h, 6, 1), 33);
  EXPECT_EQ(sim.LockRegion(0, h, 12, 4), 0) << "outside the other node's range";
  sim.AdvanceTicks(19);
  EXPECT_EQ(sim.LockRegion(0, h, 0, 12), 33);
  sim.AdvanceTicks(1);
  EXPECT_EQ(sim.LockRegion(0, h, 0, 12), 0);
  sim.AdvanceTicks(1'000'000);
  EXPECT_EQ(sim.LockRegion(0, h, 100, 1), 33) << "held for ever";
}

TEST_F(SimDosTest, ClosingReleasesLocksOfThatOpenOnly) {
  sim.AddFile("U.SL2", kTen);
  const DosHandle h = OpenOk("U.SL2");
  ASSERT_EQ(sim.LockRegion(0, h, 0, 12), 0);
  // A second open of the same file (a size check) and a duplicate (a commit)
  // closed again leave the lock where it is.
  const DosHandle second = OpenOk("U.SL2");
  EXPECT_EQ(sim.Close(second), 0);
  DosHandle dup = 0;
  ASSERT_EQ(sim.Duplicate(h, &dup), 0);
  EXPECT_EQ(sim.Close(dup), 0);
  EXPECT_TRUE(sim.HoldsLock("U.SL2", 0, 12));
  EXPECT_EQ(sim.Close(h), 0);
  EXPECT_EQ(sim.HeldLocks(), 0);
  EXPECT_EQ(sim.OpenHandles(), 0);
  EXPECT_EQ(sim.Close(h), dos_error::kInvalidHandle);
  uint16_t moved = 0;
  uint8_t byte = 0;
  EXPECT_EQ(sim.ReadAt(h, 0, &byte, 1, &moved), dos_error::kInvalidHandle);
}

// Classic locks belong to the program: the close of a second open or of a
// duplicate lets go of the lock the first handle took, and counts as dropped behind
// the program's back; the close of the locking handle itself does not count.
TEST_F(SimDosTest, ClassicLocksGoWithAnyCloseOfTheFile) {
  struct Case {
    const char* name;
    bool duplicate;
  } cases[] = {{"second open", false}, {"duplicate", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos classic;
    classic.SetClassicLocks(true);
    classic.AddFile("U.SL2", kTen);
    classic.AddFile("OTHER.SL2", kTen);
    DosHandle h = 0, other = 0, second = 0;
    ASSERT_EQ(classic.Open("U.SL2", kOpenReadWriteDenyNone, &h), 0);
    ASSERT_EQ(classic.LockRegion(0, h, 0, 12), 0);
    ASSERT_EQ(classic.Open("OTHER.SL2", kOpenReadWriteDenyNone, &other), 0);
    EXPECT_EQ(classic.Close(other), 0);
    EXPECT_TRUE(classic.HoldsLock("U.SL2", 0, 12)) << "another file's close";
    if (c.duplicate) {
      ASSERT_EQ(classic.Duplicate(h, &second), 0);
    } else {
      ASSERT_EQ(classic.Open("U.SL2", kOpenReadWriteDenyNone, &second), 0);
    }
    EXPECT_EQ(classic.Close(second), 0);
    EXPECT_EQ(classic.HeldLocks(), 0);
    EXPECT_EQ(classic.LocksDroppedByClose(), 1);
    EXPECT_EQ(classic.LockRegion(1, h, 0, 12), dos_error::kLockViolation) << "nothing to unlock";
    ASSERT_EQ(classic.LockRegion(0, h, 0, 12), 0);
    EXPECT_EQ(classic.Close(h), 0);
    EXPECT_EQ(classic.LocksDroppedByClose(), 1);
  }
}

TEST_F(SimDosTest, FullDiskStoresWhatFits) {
  sim.AddFile("A.DAT", kTen);
  sim.SetDiskCapacity(14);
  const DosHandle a = OpenOk("A.DAT");
  EXPECT_EQ(Write(a, 0, {9, 9, 9}), 3) << "overwriting takes no room";
  EXPECT_EQ(Write(a, 8, {1, 2, 3, 4, 5, 6, 7, 8}), 6);
  EXPECT_EQ(sim.FileBytes("A.DAT").size(), 14u);
  EXPECT_EQ(Write(a, 14, {1}), 0);
  EXPECT_EQ(Size(a), 14);
}

TEST_F(SimDosTest, CrashLosesWhatWasNotCommitted) {
  sim.AddFile("A.DAT", kTen);
  sim.AddFile("B.DAT", kTen);
  sim.AddFile("C.DAT", kTen);
  const DosHandle a = OpenOk("A.DAT");
  const DosHandle b = OpenOk("B.DAT");
  const DosHandle c = OpenOk("C.DAT");
  Write(a, 0, {0xAA});
  Write(b, 0, {0xBB});
  Write(c, 0, {0xCC});
  EXPECT_EQ(sim.Commit(a), 0);
  EXPECT_EQ(sim.Close(b), 0);  // closing writes the buffers out too
  Write(a, 10, {0xAA});        // after the commit
  ASSERT_EQ(sim.LockRegion(0, c, 0, 12), 0);
  sim.KillProcess();
  EXPECT_EQ(sim.OpenHandles(), 0);
  EXPECT_EQ(sim.HeldLocks(), 0);
  sim.DropUncommitted();
  EXPECT_EQ(sim.FileBytes("A.DAT")[0], 0xAA);
  EXPECT_EQ(sim.FileBytes("A.DAT").size(), 10u);
  EXPECT_EQ(sim.FileBytes("B.DAT")[0], 0xBB);
  EXPECT_EQ(sim.FileBytes("C.DAT"), kTen);
}

TEST_F(SimDosTest, CreateTruncatesAndAccessModeIsHonoured) {
  sim.AddFile("A.DAT", kTen);
  const DosHandle old = OpenOk("A.DAT");
  DosHandle h = 0;
  ASSERT_EQ(sim.Create("a.dat", &h), 0);
  EXPECT_EQ(Size(h), 0);
  EXPECT_EQ(Size(old), 10) << "an open from before keeps its size";
  EXPECT_EQ(Read(old, 0, 10).size(), 0u);
  ASSERT_EQ(sim.Create("NEW.DAT", &h), 0);
  EXPECT_TRUE(sim.HasFile("new.dat"));

  DosHandle ro = 0, wo = 0;
  ASSERT_EQ(sim.Open("A.DAT", 0x40, &ro), 0);
  ASSERT_EQ(sim.Open("A.DAT", 0x41, &wo), 0);
  uint16_t moved = 0;
  uint8_t byte = 1;
  EXPECT_EQ(sim.WriteAt(ro, 0, &byte, 1, &moved), dos_error::kAccessDenied);
  EXPECT_EQ(sim.ReadAt(wo, 0, &byte, 1, &moved), dos_error::kAccessDenied);
  EXPECT_EQ(sim.WriteAt(wo, 0, &byte, 1, &moved), 0);
}

TEST_F(SimDosTest, EveryClockReadingAndReleaseMovesOneTick) {
  const int64_t t0 = sim.Ticks();
  sim.ReadBiosClock();
  sim.ReadTickCounter();
  sim.GetTime();
  Registers r;
  r.ax = 0x1680;
  sim.Interrupt(0x2F, r);
  Registers idle;
  sim.Interrupt(0x28, idle);
  Registers version;
  version.ax = 0x3000;
  sim.Interrupt(0x21, version);  // not a release
  EXPECT_EQ(sim.Ticks() - t0, 5);
  EXPECT_EQ(sim.TimeSliceReleases(), 2);

  // Scripted readings come first, then the virtual clock again.
  sim.biosClockScript = {{0xFFFF, 1}};
  sim.tickCounterScript = {42};
  sim.hundredthsScript = {97};
  EXPECT_EQ(sim.ReadBiosClock().midnight, 1);
  EXPECT_EQ(sim.ReadTickCounter(), 42u);
  EXPECT_EQ(sim.GetTime().hundredths, 97);
  const uint32_t count = sim.ReadTickCounter();
  EXPECT_EQ(count, static_cast<uint32_t>(sim.Ticks() - 1));
}

TEST_F(SimDosTest, TimeOfDayAndMidnightFollowTheTicks) {
  sim.SetTimeOfDay(12, 30, 15);
  DosTime t = sim.GetTime();
  EXPECT_EQ(t.hour, 12);
  EXPECT_EQ(t.minute, 30);
  EXPECT_EQ(t.second, 15);
  // The hundredths step by about 5.5 per tick.
  const uint8_t h1 = sim.GetTime().hundredths;
  const uint8_t h2 = sim.GetTime().hundredths;
  EXPECT_EQ((h2 + 100 - h1) % 100 / 5, 1);

  sim.SetTimeOfDay(23, 59, 59);
  const BiosClockReading before = sim.ReadBiosClock();
  EXPECT_EQ(before.midnight, 0);
  sim.AdvanceTicks(40);
  const BiosClockReading after = sim.ReadBiosClock();
  EXPECT_EQ(after.midnight, 1);
  EXPECT_LT(after.ticksLow, 40);
  EXPECT_EQ(sim.ReadBiosClock().midnight, 0) << "the read cleared it";
  EXPECT_LT(sim.ReadTickCounter(), 50u);
}

TEST_F(SimDosTest, InterruptsAnswerAsPlainDosAndAreLogged) {
  sim.SetVersion({6, 22});
  struct Case {
    uint8_t number;
    uint16_t ax;
    uint16_t axAfter;
  };
  const Case cases[] = {
      {0x21, 0x2B01, 0x2BFF},  // no DESQview
      {0x2F, 0x1600, 0x1600},  // no Windows enhanced
      {0x2F, 0x4680, 0x4680},  // no Windows standard
      {0x21, 0xE400, 0xE400},  // no DoubleDOS
      {0x2F, 0x1680, 0x1680},  // release not supported
      {0x21, 0x3000, 0x1606},  // version 6.22
  };
  for (const auto& c : cases) {
    Registers r;
    r.ax = c.ax;
    sim.Interrupt(c.number, r);
    EXPECT_EQ(r.ax, c.axAfter) << std::hex << int(c.number) << " " << c.ax;
  }
  Registers v;
  v.ax = 0x3579;
  v.es = 0x1234;
  v.bx = 0x5678;
  sim.Interrupt(0x21, v);
  EXPECT_EQ(v.es, 0);
  EXPECT_EQ(v.bx, 0);

  sim.interruptHandler = [](uint8_t n, Registers& r) {
    if (n != 0x2F) return false;
    r.set_al(0);
    return true;
  };
  Registers w;
  w.ax = 0x1680;
  sim.Interrupt(0x2F, w);
  ASSERT_EQ(sim.interruptLog.size(), std::size(cases) + 2);
  EXPECT_EQ(sim.interruptLog.back().in.ax, 0x1680);
  EXPECT_EQ(sim.interruptLog.back().out.ax, 0x1600);
  EXPECT_EQ(sim.interruptLog[0].out.ax, 0x2BFF);
}

TEST_F(SimDosTest, SystemValuesAndConsole) {
  EXPECT_EQ(sim.GetVersion().major, 5);
  EXPECT_EQ(sim.GetVersion().minor, 0);
  EXPECT_EQ(sim.GetCurrentDrive(), 2);
  Text value;
  EXPECT_FALSE(sim.GetEnvironment("ZOZUD", &value));
  sim.SetEnvironment("ZOZUD", "C:\\BBS");
  ASSERT_TRUE(sim.GetEnvironment("ZOZUD", &value));
  EXPECT_TRUE(value.Equals("C:\\BBS"));
  sim.SetDate({1996, 2, 30});  // DOS refuses a day the month lacks
  EXPECT_EQ(sim.DateSets(), 0);
  sim.SetDate({1996, 2, 29});
  EXPECT_EQ(sim.GetDate().day, 29);

  const std::string out = "one\r\ntwo\r\n";
  sim.ConsoleWrite(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  EXPECT_EQ(sim.Output(), out);
  EXPECT_EQ(sim.Lines(), (std::vector<std::string>{"one", "two"}));
  sim.ClearOutput();
  EXPECT_TRUE(sim.Lines().empty());
  EXPECT_FALSE(sim.BreakRequested());
  sim.RequestBreak();
  EXPECT_TRUE(sim.BreakRequested());
  EXPECT_TRUE(sim.BreakRequested()) << "reading does not clear it";
}

bool reachedEnd = false;
void EndsEarly() {
  static_cast<SimDos&>(CurrentDos()).EndRun();
  reachedEnd = true;
}

TEST_F(SimDosTest, EndRunUnwindsToRunBody) {
  SetCurrentDos(&sim);
  sim.RunBody(EndsEarly);
  EXPECT_FALSE(reachedEnd);
}

}  // namespace
}  // namespace qb
