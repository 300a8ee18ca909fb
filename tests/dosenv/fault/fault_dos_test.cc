#include "dosenv/fault/fault_dos.h"

#include <gtest/gtest.h>

#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"

namespace qb::testing {
namespace {

const Text kPath("F.DAT");

struct Opened {
  SimDos sim;
  FaultDos fault{sim};
  DosHandle h = 0;
  Opened() {
    sim.AddFile("F.DAT", std::vector<uint8_t>(10, 7));
    EXPECT_EQ(sim.Open(kPath, kOpenReadWriteDenyNone, &h), 0);
  }
  IoStatus Read(uint16_t* moved) {
    uint8_t b[4];
    return fault.ReadAt(h, 0, b, sizeof b, moved);
  }
};

TEST(FaultDos, FailsTheNthStepOnceOrFromThenOn) {
  struct Case {
    bool persistent;
    IoStatus status;
    std::vector<IoStatus> expected;  // five reads in turn
  } cases[] = {
      {false, 5, {0, 0, 5, 0, 0}},
      {true, 33, {0, 0, 33, 33, 33}},
      {false, 152, {0, 0, 152, 0, 0}},
      {true, 162, {0, 0, 162, 162, 162}},
  };
  for (const Case& c : cases) {
    Opened o;
    o.fault.FailNth(3, c.status, c.persistent, FaultDos::kReadStep);
    std::vector<IoStatus> got;
    for (int i = 0; i < 5; ++i) {
      uint16_t moved = 0;
      got.push_back(o.Read(&moved));
      EXPECT_EQ(moved, got.back() == 0 ? 4 : 0);
    }
    EXPECT_EQ(got, c.expected) << c.status;
    EXPECT_EQ(o.fault.StepsCounted(), 5);
    EXPECT_EQ(o.fault.FaultsInjected(), c.persistent ? 3 : 1);
  }
}

// The steps of a kind on one file, known by the path its handle was opened with
// (case-blind, / and \\ alike, also through a duplicate), fail as often as asked;
// an empty path stands for every file, and a later rule replaces the earlier one.
TEST(FaultDos, FailsTheStepsOfAFileByCountAndForEveryFile) {
  SimDos sim;
  FaultDos fault(sim);
  sim.AddFile("DIR\\A.DAT", std::vector<uint8_t>(10, 7));
  sim.AddFile("B.DAT", std::vector<uint8_t>(10, 7));
  DosHandle a = 0, b = 0, copy = 0;
  ASSERT_EQ(fault.Open("dir/a.dat", kOpenReadWriteDenyNone, &a), 0);
  ASSERT_EQ(fault.Open("B.DAT", kOpenReadWriteDenyNone, &b), 0);
  ASSERT_EQ(fault.Duplicate(a, &copy), 0);
  uint8_t byte = 0;
  uint16_t moved = 0;

  fault.FailSteps("DIR\\A.DAT", FaultDos::kReadStep, dos_error::kAccessDenied, 2);
  EXPECT_EQ(fault.ReadAt(b, 0, &byte, 1, &moved), 0) << "another file is not touched";
  for (DosHandle h : {a, copy}) EXPECT_EQ(fault.ReadAt(h, 0, &byte, 1, &moved), 5);
  EXPECT_EQ(fault.ReadAt(a, 0, &byte, 1, &moved), 0);
  EXPECT_EQ(moved, 1);

  fault.FailSteps("", FaultDos::kCommitStep, dos_error::kGeneralFailure, -1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fault.Commit(i % 2 ? a : b), dos_error::kGeneralFailure);
  fault.FailSteps("", FaultDos::kCommitStep, 0, 0);
  EXPECT_EQ(fault.Commit(a), 0);

  fault.FailSteps("B.DAT", FaultDos::kUnlockStep, 33, 1);
  EXPECT_EQ(fault.LockRegion(0, b, 0, 1), 0) << "a lock is no unlock";
  EXPECT_EQ(fault.LockRegion(1, b, 0, 1), 33);
  EXPECT_TRUE(sim.HoldsLock("B.DAT", 0, 1)) << "the refused unlock never reached the platform";
  EXPECT_EQ(fault.LockRegion(1, b, 0, 1), 0);

  fault.FailSteps("b.dat", FaultDos::kOpenStep | FaultDos::kCreateStep, 4, 1);
  fault.FailSteps("b.dat", FaultDos::kOpenStep | FaultDos::kCreateStep, 3, 1);
  DosHandle h = 0;
  EXPECT_EQ(fault.Create("B.DAT", &h), 3) << "the later rule";
  EXPECT_EQ(fault.Open("B.DAT", kOpenReadWriteDenyNone, &h), 0);
  EXPECT_EQ(fault.FaultsInjected(), 7);
  EXPECT_EQ(sim.CountSteps(SimDos::FileStep::kRead), 2) << "failed steps stop at the wrapper";
}

TEST(FaultDos, CountsOnlyTheStepsOfTheRule) {
  Opened o;
  o.fault.FailNth(1, 33, false, FaultDos::kLockStep);
  uint16_t moved = 0;
  EXPECT_EQ(o.Read(&moved), 0);
  EXPECT_EQ(o.fault.LockRegion(0, o.h, 0, 12), 33);
  EXPECT_EQ(o.fault.LockRegion(0, o.h, 0, 12), 0);
  EXPECT_EQ(o.fault.StepsCounted(), 2);
  EXPECT_TRUE(o.sim.HoldsLock("F.DAT", 0, 12));
}

TEST(FaultDos, ShortReadMovesNothingAndFullDiskTakesOnlyWhatOverwrites) {
  Opened o;
  o.fault.FailNth(1, 100, true, FaultDos::kReadStep | FaultDos::kWriteStep);
  uint16_t moved = 9;
  EXPECT_EQ(o.Read(&moved), 0);
  EXPECT_EQ(moved, 0);

  Opened w;
  w.fault.FailNth(1, 101, true, FaultDos::kWriteStep);
  const uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(w.fault.WriteAt(w.h, 2, bytes, 6, &moved), 0);  // inside the file: stored
  EXPECT_EQ(moved, 6);
  EXPECT_EQ(w.fault.FaultsInjected(), 0);
  EXPECT_EQ(w.fault.WriteAt(w.h, 7, bytes, 6, &moved), 0);  // grows: only 3 bytes fit
  EXPECT_EQ(moved, 3);
  EXPECT_EQ(w.fault.FaultsInjected(), 1);
  EXPECT_EQ(w.sim.FileBytes("F.DAT"), (std::vector<uint8_t>{7, 7, 1, 2, 3, 4, 5, 1, 2, 3}));
}

TEST(FaultDos, AFailedCloseStillClosesTheHandle) {
  Opened o;
  o.fault.FailNth(1, 162, false, FaultDos::kCloseStep);
  EXPECT_EQ(o.fault.Close(o.h), 162);
  EXPECT_EQ(o.sim.OpenHandles(), 0);
}

// A body that writes three times behind an exit hook of its own.
FaultDos* crashing = nullptr;
DosHandle crash_handle = 0;
bool hook_ran = false;
ExitHook saved_hook = nullptr;
void Hook() {
  ExitProcedure = saved_hook;
  hook_ran = true;
}
void ThreeWrites() {
  saved_hook = ExitProcedure;
  ExitProcedure = Hook;
  for (uint8_t i = 0; i < 3; ++i) {
    uint16_t moved = 0;
    crashing->WriteAt(crash_handle, i, &i, 1, &moved);
  }
}

TEST(FaultDos, CrashEndsTheRunAfterTheKthWriteWithoutExitHooks) {
  for (int k : {1, 2, 3, 0}) {
    Opened o;
    crashing = &o.fault;
    crash_handle = o.h;
    hook_ran = false;
    o.fault.CrashAfterWrite(k);
    RunProgram(o.fault, ThreeWrites);
    EXPECT_EQ(o.fault.Crashed(), k != 0);
    EXPECT_EQ(hook_ran, k == 0);
    const int written = k == 0 ? 3 : k;
    EXPECT_EQ(o.fault.Writes(), written);
    std::vector<uint8_t> expected(10, 7);
    for (int i = 0; i < written; ++i) expected[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    EXPECT_EQ(o.sim.FileBytes("F.DAT"), expected) << k;
    EXPECT_EQ(o.sim.OpenHandles(), 1);  // left for KillProcess
  }
}

}  // namespace
}  // namespace qb::testing
