#include "store/record_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dosenv/fault/fault_dos.h"
#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/store/store_fixture.h"
#include "tests/support/between_steps.h"

namespace qb::testing {
namespace {

using Step = SimDos::FileStep;

const std::string kPath = kTestPath;
const std::vector<uint8_t> kTenBytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

DosFile OpenPlain() {
  DosFile file;
  AssignPath(file, Text(kTestPath));
  EXPECT_EQ(OpenDosFile(file), 0);
  return file;
}

// A step that succeeded prints nothing and the run ends with 0; a lasting failure
// prints its one error line and ends the run with exit code 2.
void ExpectOutcome(const SimDos& sim, int code, const char* line) {
  if (line == nullptr) {
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(sim.Lines().empty());
  } else {
    EXPECT_EQ(code, 2);
    EXPECT_EQ(sim.Lines(), std::vector<std::string>{line});
  }
}

// Sharing conflicts are retried after 9-tick pauses until 121 have failed; every
// other failure is reported at once.  The run ends with exit code 2 on a lasting one.
TEST(RecordIo, RetriesSharingConflictsAndReportsLastingFailures) {
  struct Case {
    const char* name;
    bool write;
    IoStatus status;
    int times;  // -1: for ever
    int expectedSteps;
    int expectedPauses;
    const char* line;  // nullptr: nothing printed, success
  } cases[] = {
      {"read refused by a lock for 20 pauses", false, 33, 20, 21, 20, nullptr},
      {"write refused by sharing for 20 pauses", true, 5, 20, 21, 20, nullptr},
      {"read refused for ever", false, 33, -1, 121, 121, "READ Error 33 on file C:\\BBS\\TEST.SL2"},
      {"write refused for ever", true, 5, -1, 121, 121, "WRITE Error 5 on file C:\\BBS\\TEST.SL2"},
      {"critical error on a read", false, 162, 1, 1, 0, "READ Error 162 on file C:\\BBS\\TEST.SL2"},
      {"invalid handle on a write", true, 6, 1, 1, 0, "WRITE Error 6 on file C:\\BBS\\TEST.SL2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    sim.AddFile(kPath, kTenBytes);
    FaultDos fault(sim);
    fault.FailSteps(kPath, c.write ? FaultDos::kWriteStep : FaultDos::kReadStep, c.status, c.times);
    int64_t before = sim.Ticks();
    int code = RunStore(fault, [&] {
      DosFile file = OpenPlain();
      uint8_t buffer[4] = {9, 9, 9, 9};
      if (c.write) {
        WriteBytes(file, buffer, 2, 4);
      } else {
        ReadBytes(file, buffer, 2, 4);
        EXPECT_EQ(buffer[0], 3);
      }
      CloseDosFile(file);
    });
    int64_t waited = sim.Ticks() - before;
    // The refused steps stop at the wrapper; the others reach the simulation.
    EXPECT_EQ(sim.CountSteps(c.write ? Step::kWrite : Step::kRead, kPath) + fault.FaultsInjected(),
              c.expectedSteps);
    ExpectPausesOf9Ticks(waited, c.expectedPauses);
    ExpectOutcome(sim, code, c.line);
  }
}

TEST(RecordIo, DiskFullWriteFailsAtOnce) {
  SimDos sim;
  sim.AddFile(kPath, kTenBytes);
  sim.SetDiskCapacity(12);
  int code = RunStore(sim, [] {
    DosFile file = OpenPlain();
    const uint8_t bytes[8] = {};
    WriteBytes(file, bytes, 8, 8);
  });
  EXPECT_EQ(code, 2);
  EXPECT_EQ(sim.Lines(), std::vector<std::string>{"WRITE Error 101 on file C:\\BBS\\TEST.SL2"});
  EXPECT_EQ(sim.CountSteps(Step::kWrite, kPath), 1);
}

// Files that were never opened and positions that no file has reach no host call.
TEST(RecordIo, StepsThatCannotBeMadeAreReportedWithoutHostCalls) {
  struct Case {
    const char* name;
    bool open;
    bool write;
    int32_t position;
    const char* line;
  } cases[] = {
      {"read on a file never opened", false, false, 0, "READ Error 103 on file C:\\BBS\\TEST.SL2"},
      {"write on a file never opened", false, true, 0, "WRITE Error 103 on file C:\\BBS\\TEST.SL2"},
      {"read at a negative position", true, false, -16, "READ Error 100 on file C:\\BBS\\TEST.SL2"},
      {"write at a negative position", true, true, -16,
       "WRITE Error 101 on file C:\\BBS\\TEST.SL2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    sim.AddFile(kPath, kTenBytes);
    int code = RunStore(sim, [&] {
      DosFile file;
      AssignPath(file, Text(kTestPath));
      if (c.open) OpenDosFile(file);
      uint8_t buffer[4] = {};
      if (c.write) {
        WriteBytes(file, buffer, c.position, 4);
      } else {
        ReadBytes(file, buffer, c.position, 4);
      }
    });
    EXPECT_EQ(code, 2);
    EXPECT_EQ(sim.Lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(sim.CountSteps(Step::kRead, kPath), 0);
    EXPECT_EQ(sim.CountSteps(Step::kWrite, kPath), 0);
    EXPECT_EQ(sim.FileBytes(kPath), kTenBytes);
  }
}

// A handle opened before another node appended sees the old size: the first short
// read resynchronises it once, silently; a range beyond the true end stays short.
// Without the header lock the handle is replaced by a fresh one and nothing is
// written; under it the tail is copied through a second handle and written back.
TEST(RecordIo, ShortReadResynchronisesOnce) {
  struct Case {
    const char* name;
    bool locked;
    bool append;
    bool secondOpenFails;
    int reads;   // both attempts, and any copy of the gap through the second handle
    int writes;  // the copy of the gap back through ours
    const char* line;
  } cases[] = {
      {"record another node appended", false, true, false, 2, 0, nullptr},
      {"appended, under the header lock", true, true, false, 3, 1, nullptr},
      {"beyond the true end", false, false, false, 2, 0,
       "READ Error 100 on file C:\\BBS\\TEST.SL2"},
      {"beyond it, under the lock", true, false, false, 2, 0,
       "READ Error 100 on file C:\\BBS\\TEST.SL2"},
      {"second handle refused", false, true, true, 2, 0,
       "READ Error 100 on file C:\\BBS\\TEST.SL2"},
      {"refused under the lock", true, true, true, 2, 0,
       "READ Error 100 on file C:\\BBS\\TEST.SL2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    sim.AddFile(kPath, kTenBytes);
    const std::vector<uint8_t> appended = {21, 22, 23, 24, 25, 26};
    FaultDos fault(sim);
    int code = RunStore(fault, [&] {
      DosFile file = OpenPlain();
      file.headerLocked = c.locked;
      if (c.append) sim.ForeignWrite(kPath, 10, appended);
      if (c.secondOpenFails) fault.FailSteps(kPath, FaultDos::kOpenStep, 5, 1);
      uint8_t buffer[6] = {};
      ReadBytes(file, buffer, 10, 6);
      EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), appended);
      CloseDosFile(file);
    });
    EXPECT_EQ(sim.CountSteps(Step::kRead, kPath), c.reads);
    EXPECT_EQ(sim.CountSteps(Step::kWrite, kPath), c.writes);
    EXPECT_EQ(sim.CountSteps(Step::kOpen, kPath) + fault.FaultsInjected(), 2);
    if (c.line == nullptr) {
      EXPECT_EQ(sim.OpenHandles(), 0);  // the old handle was closed
    }
    std::vector<uint8_t> whole = kTenBytes;
    if (c.append) whole.insert(whole.end(), appended.begin(), appended.end());
    EXPECT_EQ(sim.FileBytes(kPath), whole);
    ExpectOutcome(sim, code, c.line);
  }
}

// Without the header lock another node may write behind this handle's end while
// it catches up (a new member's record in space it has just added): catching up
// writes nothing, so what that node wrote stays.
TEST(RecordIo, ResyncWithoutTheLockWritesNothingOverAnotherNode) {
  SimDos sim;
  sim.AddFile(kPath, kTenBytes);
  const std::vector<uint8_t> grown(6, 0xFF);              // free records another node added
  const std::vector<uint8_t> taken = {1, 2, 3, 4, 5, 6};  // and then took
  BetweenSteps other(sim);
  int code = RunStore(other, [&] {
    DosFile file = OpenPlain();
    sim.ForeignWrite(kPath, 10, grown);
    other.AfterRead([](int32_t, int readsBefore) { return readsBefore == 1; },
                    [&] { sim.ForeignWrite(kPath, 10, taken); });
    uint8_t buffer[6] = {};
    ReadBytes(file, buffer, 10, 6);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), grown);
    CloseDosFile(file);
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sim.CountSteps(Step::kWrite, kPath), 0);
  std::vector<uint8_t> whole = kTenBytes;
  whole.insert(whole.end(), taken.begin(), taken.end());
  EXPECT_EQ(sim.FileBytes(kPath), whole);
  EXPECT_EQ(sim.OpenHandles(), 0);
}

// A gap larger than one 16-bit count: under the lock it is copied in pieces, and
// without it the fresh handle sees it whole; the content stays as it was.
TEST(RecordIo, ResyncCatchesUpAGapOfAnySize) {
  for (bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "under the header lock" : "without it");
    SimDos sim;
    sim.AddFile(kPath, kTenBytes);
    std::vector<uint8_t> gap(200000);
    for (size_t i = 0; i < gap.size(); ++i) gap[i] = static_cast<uint8_t>(i * 7 + 1);
    int32_t sizeAfter = 0;
    int code = RunStore(sim, [&] {
      DosFile file = OpenPlain();
      file.headerLocked = locked;
      sim.ForeignWrite(kPath, 10, gap);
      ResyncFileSize(file);
      CurrentDos().FileSize(file.handle, &sizeAfter);
      uint8_t none[1];
      ReadBytes(file, none, 200010, 0);  // a count of 0 at the end succeeds
      CloseDosFile(file);
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sizeAfter, 200010);
    std::vector<uint8_t> whole = kTenBytes;
    whole.insert(whole.end(), gap.begin(), gap.end());
    EXPECT_EQ(sim.FileBytes(kPath), whole);
    EXPECT_EQ(sim.CountSteps(Step::kWrite, kPath), locked ? 49 : 0);
    EXPECT_EQ(sim.OpenHandles(), 0);
  }
}

TEST(RecordIo, PathTooLongIsNeverCutAndNeverOpened) {
  SimDos sim;
  std::string longPath = "C:\\" + std::string(73, 'A') + "\\X.SL2";  // 82 characters
  std::string cut = longPath.substr(0, 79);
  sim.AddFile(cut, kTenBytes);
  IoStatus status = 0;
  bool assigned = true;
  Text kept;
  RunStore(sim, [&] {
    DosFile file;
    assigned = AssignPath(file, Text(longPath.c_str()));
    status = OpenDosFile(file);
    kept = FileNameOf(file);
  });
  EXPECT_FALSE(assigned);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept.Bytes()), kept.Length()), longPath);
  EXPECT_EQ(sim.CountSteps(Step::kOpen), 0);
}

TEST(RecordIo, LockAndUnlockErrorLinesLetTheRunGoOn) {
  SimDos sim;
  int code = RunStore(sim, [] {
    DosFile file;
    AssignPath(file, Text("C:\\BBS\\USER.SL2"));
    ReportFileError(file, FileErrorKind::kLock, 33);
    ReportFileError(file, FileErrorKind::kUnlock, 158);
    WriteLine("went on");
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(sim.Output(),
            "LOCK Error 33 on file C:\\BBS\\USER.SL2\r\nUNLOCK Error 158 on file "
            "C:\\BBS\\USER.SL2\r\nwent on\r\n");
}

}  // namespace
}  // namespace qb::testing
