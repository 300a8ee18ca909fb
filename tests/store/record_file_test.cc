#include "store/record_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dosenv/fault/fault_dos.h"
#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"
#include "dosenv/timed_waits.h"
#include "store/free_list.h"
#include "tests/store/store_fixture.h"

namespace qb::testing {
namespace {

using Step = SimDos::FileStep;
using Lines = std::vector<std::string>;

const std::string kPath = kTestPath;
const char* const kLockLine = "LOCK Error 33 on file C:\\BBS\\TEST.SL2";

std::vector<uint8_t> SoundFile() {
  return RecordFileBytes(32, 24, 0, 2);
}

TEST(RecordFile, SingleNodeOnlyCountsLocks) {
  SimDos sim;
  sim.SetVersion({2, 10});  // not even the version gate is reached
  sim.AddFile(kPath, SoundFile());
  int code = RunStore(sim, [] {
    if (!OpenTestFile()) return;
    EXPECT_TRUE(LockHeader(TestFile));
    EXPECT_TRUE(LockHeader(TestFile));
    EXPECT_EQ(TestFile.lockCount, 2);
    UnlockHeader(TestFile);
    UnlockHeader(TestFile);
    UnlockHeader(TestFile);
    EXPECT_EQ(TestFile.lockCount, 0);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sim.CountSteps(Step::kLock) + sim.CountSteps(Step::kUnlock), 0);
  EXPECT_TRUE(sim.Lines().empty());
}

// DOS sees one lock, taken at the step from 0 to 1 and released at the step from 1
// to 0; a close releases a lock of any depth with one call.
TEST(RecordFile, NestedHeaderLockCallsDosOnlyAtTheOuterSteps) {
  SimDos sim;
  sim.AddFile(kPath, SoundFile());
  int code = RunStore(
      sim,
      [&] {
        if (!OpenTestFile()) return;
        const int opened = sim.CountSteps(Step::kLock);  // the open reads the header under the lock
        LockHeader(TestFile);
        LockHeader(TestFile);
        UnlockHeader(TestFile);
        EXPECT_EQ(sim.CountSteps(Step::kLock), opened + 1);
        EXPECT_EQ(sim.HeldLocks(), 1);
        UnlockHeader(TestFile);
        EXPECT_EQ(sim.HeldLocks(), 0);
        UnlockHeader(TestFile);  // nothing held: nothing called
        const int unlocks = sim.CountSteps(Step::kUnlock);
        for (int i = 0; i < 3; ++i) LockHeader(TestFile);
        CloseRecordFile(TestFile);
        EXPECT_EQ(sim.CountSteps(Step::kUnlock), unlocks + 1);
        EXPECT_EQ(TestFile.isOpen, 0);
        EXPECT_EQ(TestFile.lockCount, 0);
        const size_t calls = sim.fileLog.size();
        CloseRecordFile(TestFile);
        EXPECT_EQ(sim.fileLog.size(), calls);
      },
      true);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sim.HeldLocks(), 0);
  EXPECT_EQ(sim.OpenHandles(), 0);
}

TEST(RecordFile, MultinodeNeedsDos330) {
  struct Case {
    VersionNumber version;
    bool proceeds;
  } cases[] = {{{3, 10}, false}, {{3, 20}, false}, {{3, 30}, true},
               {{4, 0}, true},   {{5, 0}, true},   {{7, 10}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor));
    SimDos sim;
    sim.SetVersion(c.version);
    sim.AddFile(kPath, SoundFile());
    int code = RunStore(
        sim, [] { OpenTestFile(); }, true);
    if (c.proceeds) {
      EXPECT_EQ(code, 0);
      EXPECT_TRUE(sim.Lines().empty());
      EXPECT_EQ(sim.CountSteps(Step::kLock), 1);
    } else {
      EXPECT_EQ(code, 2);
      EXPECT_EQ(sim.Lines(), Lines{"DOS 3.3 or higher is required for running multinode systems."});
      EXPECT_EQ(sim.CountSteps(Step::kLock), 0);
    }
  }
}

// Failures that no retry can mend stop the run after one attempt and no pause.
TEST(RecordFile, ShareAndHandleFailuresStopTheRun) {
  struct Case {
    IoStatus status;
    const char* line;
  } cases[] = {{1, "Share not detected.  Load SHARE.EXE or equivalent."},
               {6, "Invalid file handle"},
               {36, "SHARE buffer overflow"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SimDos sim;
    sim.AddFile(kPath, SoundFile());
    int64_t waited = 0;
    FaultDos fault(sim);
    int code = RunStore(
        fault,
        [&] {
          if (!OpenTestFile()) return;
          fault.FailSteps(kPath, FaultDos::kLockStep, c.status, -1);
          waited = sim.Ticks();
          LockHeader(TestFile);
          ADD_FAILURE() << "the run goes on";
        },
        true);
    waited = sim.Ticks() - waited;
    EXPECT_EQ(code, 2);
    EXPECT_EQ(sim.Lines(), (Lines{"", c.line}));
    // The open's and this one, which stops at the wrapper.
    EXPECT_EQ(sim.CountSteps(Step::kLock) + fault.FaultsInjected(), 2);
    EXPECT_EQ(waited, 0);
    EXPECT_EQ(sim.OpenHandles(), 0);
  }
}

// A lock another node keeps is tried 46 times with a 9-tick pause after each; a
// refusal that clears in time is ridden out silently.
TEST(RecordFile, RetriesARefusedLock) {
  struct Case {
    const char* name;
    int refusals;  // -1: another node keeps the lock for ever
    int attempts;
    bool locked;
  } cases[] = {{"clears after 20 pauses", 20, 21, true}, {"held for ever", -1, 46, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    sim.AddFile(kPath, SoundFile());
    int64_t waited = 0;
    int attempts = 0;
    FaultDos fault(sim);
    // Lock attempts: those that reach the simulation and those the wrapper refuses.
    auto lockSteps = [&] { return sim.CountSteps(Step::kLock) + fault.FaultsInjected(); };
    int code = RunStore(
        fault,
        [&] {
          if (!OpenTestFile()) return;
          if (c.refusals < 0) {
            sim.HoldForeignLock(kPath, 0, 12, -1);
          } else {
            fault.FailSteps(kPath, FaultDos::kLockStep, 33, c.refusals);
          }
          const int before = lockSteps();
          waited = sim.Ticks();
          EXPECT_EQ(LockHeader(TestFile), c.locked);
          waited = sim.Ticks() - waited;
          attempts = lockSteps() - before;
          EXPECT_EQ(TestFile.lockCount, c.locked ? 1 : 0);
          UnlockHeader(TestFile);
        },
        true);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(attempts, c.attempts);
    const int pauses = c.attempts - (c.locked ? 1 : 0);
    ExpectPausesOf9Ticks(waited, pauses);
    EXPECT_EQ(sim.Lines(), c.locked ? Lines{} : Lines{kLockLine});
    EXPECT_EQ(sim.CountSteps(Step::kUnlock), c.locked ? 2 : 1) << "no unlock of a lock never had";
  }
}

// A platform that can wait for a refused lock itself: each wait lasts its ticks on
// the virtual clock, and the one numbered `grantAt` takes the lock (0: none does).
class WaitingSim : public SimDos {
 public:
  bool WaitForRegion(DosHandle handle, uint32_t offset, uint32_t length, int16_t ticks,
                     IoStatus* status) override {
    waits.push_back({offset, length, ticks});
    if (static_cast<int>(waits.size()) == grantAt) {
      AdvanceTicks(1);
      *status = SimDos::LockRegion(0, handle, offset, length);
    } else {
      AdvanceTicks(ticks);
      *status = dos_error::kLockViolation;
    }
    return true;
  }
  struct Wait {
    uint32_t offset, length;
    int16_t ticks;
  };
  std::vector<Wait> waits;
  int grantAt = 0;
};

// Where the platform waits for the lock, each pause but the last is that wait and
// is itself the next attempt: still 46 attempts at most, the last refusal still
// followed by its pause.  A timing method without pauses, and a refusal other than
// another node's lock, make no wait.
TEST(RecordFile, APlatformThatWaitsForTheLockWaitsInPlaceOfThePause) {
  struct Case {
    const char* name;
    IoStatus refusal;
    uint8_t timingMethod;
    int grantAt;  // the wait that takes the lock; 0: the lock is kept for ever
    int waits;
    int lockSteps;  // lock calls made on the simulation: attempts, and the lock a wait takes
    int pauses;
  } cases[] = {
      {"let go in the third wait", 33, 2, 3, 3, 2, 0},
      {"kept for ever", 33, 2, 0, 45, 1, 1},
      {"no pauses: timing method 3", 33, 3, 0, 0, 46, 0},
      {"refused for another reason", 5, 2, 0, 0, 46, 46},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool locked = c.grantAt != 0;
    WaitingSim sim;
    sim.grantAt = c.grantAt;
    sim.AddFile(kPath, SoundFile());
    int lockSteps = 0;
    int64_t waited = 0;
    FaultDos fault(sim);
    auto attempts = [&] { return sim.CountSteps(Step::kLock) + fault.FaultsInjected(); };
    int code = RunStore(
        fault,
        [&] {
          if (!OpenTestFile()) return;
          TimingMethod = c.timingMethod;
          fault.FailSteps(kPath, FaultDos::kLockStep, c.refusal, locked ? 1 : -1);
          const int before = attempts();
          waited = sim.Ticks();
          EXPECT_EQ(LockHeader(TestFile), locked);
          waited = sim.Ticks() - waited;
          lockSteps = attempts() - before;
          EXPECT_EQ(sim.HoldsLock(kPath, 0, 12), locked) << "exactly the header's bytes";
          EXPECT_EQ(TestFile.lockCount, locked ? 1 : 0);
          UnlockHeader(TestFile);
        },
        true);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(static_cast<int>(sim.waits.size()), c.waits);
    EXPECT_EQ(lockSteps, c.lockSteps);
    for (const WaitingSim::Wait& w : sim.waits) {
      EXPECT_EQ(w.offset, 0u);
      EXPECT_EQ(w.length, 12u);
      EXPECT_EQ(w.ticks, 9);
    }
    const int64_t byWaits = locked ? 9 * (c.waits - 1) + 1 : 9 * c.waits;
    ExpectPausesOf9Ticks(waited - byWaits, c.pauses);
    EXPECT_EQ(sim.Lines(), locked ? Lines{}
                                  : Lines{"LOCK Error " + std::to_string(c.refusal) +
                                          " on file C:\\BBS\\TEST.SL2"});
  }
}

TEST(RecordFile, OpenReadsTheHeaderUnderItsLock) {
  SimDos sim;
  std::vector<uint8_t> bytes = RecordFileBytes(300, 140, 7, 1);
  sim.AddFile(kPath, bytes);
  int code = RunStore(
      sim,
      [&] {
        TestFile.recordSize = 99;  // an owner's preset is replaced from the file
        if (!OpenTestFile()) return;
        EXPECT_EQ(TestFile.recordSize, 300);
        EXPECT_EQ(TestFile.dataOffset, 140);
        EXPECT_EQ(std::vector<uint8_t>(TestFile.header, TestFile.header + 12),
                  std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12));
        EXPECT_EQ(TestFile.isOpen, 1);
        EXPECT_EQ(TestFile.lockCount, 0);
        EXPECT_EQ(sim.HeldLocks(), 0);
      },
      true);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sim.CountSteps(Step::kLock), 1);
  EXPECT_EQ(sim.CountSteps(Step::kUnlock), 1);
}

// An open that cannot work with the file fails, closed, with no lock left behind.
TEST(RecordFile, OpenFailsOnFilesItCannotWorkWith) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;  // empty: no such file
    bool foreignLock;
    Lines lines;
  } cases[] = {
      {"no such file", {}, false, {}},
      {"header lock kept by another node", SoundFile(), true, {kLockLine}},
      {"record size 0",
       RecordFileBytes(0, 24, 0, 0),
       false,
       {"Damaged header on file C:\\BBS\\TEST.SL2"}},
      {"record size above 4095",
       RecordFileBytes(4096, 24, 0, 1),
       false,
       {"Damaged header on file C:\\BBS\\TEST.SL2"}},
      {"data offset inside the header",
       RecordFileBytes(32, 11, 0, 1),
       false,
       {"Damaged header on file C:\\BBS\\TEST.SL2"}},
      {"negative data offset",
       [] {
         auto b = RecordFileBytes(32, 24, 0, 1);
         SetI32(b, 4, -8);
         return b;
       }(),
       false,
       {"Damaged header on file C:\\BBS\\TEST.SL2"}},
      {"data offset beyond 32-bit positions",
       [] {
         auto b = RecordFileBytes(256, 24, 0, 1);
         SetI32(b, 4, 0x7FFFFF80);
         return b;
       }(),
       false,
       {"Damaged header on file C:\\BBS\\TEST.SL2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    if (!c.bytes.empty()) sim.AddFile(kPath, c.bytes);
    if (c.foreignLock) sim.HoldForeignLock(kPath, 0, 12, -1);
    bool opened = true;
    int handles = -1;
    int code = RunStore(
        sim,
        [&] {
          AssignPath(TestFile.dosFile, Text(kTestPath));
          opened = OpenRecordFile(TestFile);
          handles = sim.OpenHandles();
          EXPECT_EQ(TestFile.isOpen, 0);
          EXPECT_EQ(TestFile.lockCount, 0);
        },
        true);
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(opened);
    EXPECT_EQ(handles, 0);
    EXPECT_EQ(sim.HeldLocks(), 0);
    EXPECT_EQ(sim.Lines(), c.lines);
    if (!c.bytes.empty()) {
      EXPECT_EQ(sim.FileBytes(kPath), c.bytes);
    }
  }
}

// A file only held open takes a header no record could have, silently, and then
// has no records: its record size and data offset are 0.
TEST(RecordFile, FileHeldOpenTakesAnyHeader) {
  const std::vector<uint8_t> headers[] = {
      RecordFileBytes(0, 24, 0, 0), RecordFileBytes(4096, 24, 0, 1), RecordFileBytes(32, 11, 0, 1)};
  for (const std::vector<uint8_t>& bytes : headers) {
    SimDos sim;
    sim.AddFile(kPath, bytes);
    int code = RunStore(
        sim,
        [&] {
          AssignPath(TestFile.dosFile, Text(kTestPath));
          EXPECT_TRUE(OpenRecordFile(TestFile, FileUse::kOpenOnly));
          EXPECT_EQ(TestFile.recordSize, 0);
          EXPECT_EQ(TestFile.dataOffset, 0);
          EXPECT_EQ(RecordCount(TestFile), 0);
          CloseRecordFile(TestFile);
        },
        true);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sim.Lines(), Lines{});
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
}

TEST(RecordFile, FileShorterThanItsHeaderEndsTheRun) {
  SimDos sim;
  sim.AddFile(kPath, {0, 0, 32, 0, 24});
  int code = RunStore(
      sim, [] { OpenTestFile(); }, true);
  EXPECT_EQ(code, 2);
  EXPECT_EQ(sim.Lines(), Lines{"READ Error 100 on file C:\\BBS\\TEST.SL2"});
  EXPECT_EQ(sim.HeldLocks(), 0) << "the exit hook's close released the lock";
  EXPECT_EQ(sim.OpenHandles(), 0);
}

TEST(RecordFile, CommitReachesTheDisk) {
  struct Case {
    VersionNumber version;
    int commits;
    int closes;  // of the duplicate
  } cases[] = {{{3, 30}, 1, 0}, {{6, 22}, 1, 0}, {{3, 20}, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.version.major) + "." + std::to_string(c.version.minor));
    SimDos sim;
    sim.SetVersion(c.version);
    sim.AddFile(kPath, SoundFile());
    int code = RunStore(sim, [&] {
      if (!OpenTestFile()) return;
      const uint8_t record[32] = {7, 7, 7};
      WriteRecord(TestFile, 3, record);
      const int closes = sim.CountSteps(Step::kClose);
      CommitFile(TestFile);
      EXPECT_EQ(sim.CountSteps(Step::kCommit), c.commits);
      EXPECT_EQ(sim.CountSteps(Step::kClose) - closes, c.closes);
      EXPECT_EQ(sim.OpenHandles(), 1) << "the file's own handle stays open";
      if (c.commits == 1) {
        sim.DropUncommitted();
        EXPECT_EQ(sim.FileBytes(kPath).size(), 24u + 3 * 32);
      }
    });
    EXPECT_EQ(code, 0);
  }
}

// Where region locks are the host's classic locks (a close of any handle of the
// file lets go of them), the second handle through which a size is resynchronised
// under the header lock stays open until the lock is given back: the lock is held
// from the first to the last step of the change, and the unlock finds it.  A
// second resynchronisation under the same lock uses the same second handle.  Under
// DOS's own locks the same holds.
TEST(RecordFile, ResyncUnderTheHeaderLockKeepsTheLock) {
  struct Case {
    const char* name;
    bool classic;
    bool grow;  // an allocation that grows the file; else a read of an appended record
  } cases[] = {
      {"classic locks, growth", true, true},
      {"classic locks, read of an appended record", true, false},
      {"DOS's locks, growth", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    sim.SetClassicLocks(c.classic);
    sim.AddFile(kPath, SoundFile());
    int code = RunStore(
        sim,
        [&] {
          if (!OpenTestFile()) return;
          ASSERT_TRUE(LockHeader(TestFile));
          // Another node appended two records after this handle was opened.
          sim.ForeignWrite(kPath, static_cast<int32_t>(SoundFile().size()),
                           std::vector<uint8_t>(64, 0x33));
          const int opens = sim.CountSteps(Step::kOpen, kPath);
          for (int round = 0; round < 2; ++round) {
            if (c.grow) {
              GrowFile(TestFile, 16);
            } else {
              uint8_t record[32];
              ReadRecord(TestFile, 4, record);
              ResyncFileSize(TestFile.dosFile);
            }
            EXPECT_TRUE(sim.HoldsLock(kPath, 0, 12)) << "round " << round;
          }
          EXPECT_EQ(sim.CountSteps(Step::kOpen, kPath) - opens, 1) << "one second handle";
          EXPECT_EQ(sim.OpenHandles(), 2);
          UnlockHeader(TestFile);
          EXPECT_EQ(sim.OpenHandles(), 1) << "the second handle goes with the lock";
        },
        true);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sim.LocksDroppedByClose(), 0);
    EXPECT_EQ(sim.Lines(), std::vector<std::string>{});
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
}

}  // namespace
}  // namespace qb::testing
