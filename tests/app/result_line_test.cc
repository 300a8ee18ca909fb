// What a result line may say: a change is reported only once DOS has written it
// out, a line that standard output refuses ends the run with its own exit code,
// and a Ctrl-Break that comes while a change is made lets its line out first.
#include "app/result_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dosenv/fault/fault_dos.h"
#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/support/test_support.h"
#include "tools/builder/bbs_builder.h"

namespace qb::testing {
namespace {

using Step = SimDos::FileStep;
using Lines = std::vector<std::string>;
using Args = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// The sample; on DOS before 3.30 with one node, as only then does it run there.
void WriteSample(SimDos& sim, int16_t nodeCount = builder::SampleBbs().nodeCount) {
  builder::Bbs bbs = builder::SampleBbs();
  bbs.nodeCount = nodeCount;
  std::string error;
  ASSERT_TRUE(builder::WriteBbs(sim, "", bbs, &error)) << error;
  sim.ClearOutput();
  sim.fileLog.clear();
}

struct Change {
  Args args;
  const char* file;  // the file the change writes
  const char* line;  // the line that reports it
};

const Change kChanges[] = {
    {{"CATCHUP", "JOHN_SMITH", "GENERAL"},
     "MSG\\GENERAL.MBR",
     "User JOHN SMITH Updated On Subboard GENERAL."},
    {{"CATCHUP", "JOHN_SMITH", "_ALL"},
     "MSG\\GENERAL.MBR",
     "User JOHN SMITH Updated On Subboard GENERAL."},
    {{"JOIN", "ALICE_COOPER", "GAMES"},
     "MSG\\GAMES.MBR",
     "User ALICE COOPER Joined To Subboard GAMES."},
    {{"UNJOIN", "ALICE_COOPER", "GENERAL"},
     "MSG\\GENERAL.MBR",
     "User ALICE COOPER Unjoined From Subboard GENERAL."},
    {{"VALIDATE", "ALICE_COOPER", "2"},
     "DATA\\USER.SL2",
     "User ALICE COOPER Validated to Access Level VALIDATED."},
    {{"DELETE", "JOHN_SMITH"}, "DATA\\USER.SL2", "User JOHN SMITH Deleted."},
};

std::string Describe(const Args& args) {
  std::string s;
  for (const std::string& a : args) s += a + " ";
  return s;
}

// The sample as each change finds it: the line it prints when all goes well.
TEST(ResultLine, EachChangeOfTheTableReportsItself) {
  for (const Change& c : kChanges) {
    SCOPED_TRACE(Describe(c.args));
    SimDos sim;
    WriteSample(sim);
    const Bytes before = sim.FileBytes(c.file);
    EXPECT_EQ(RunOnSim(sim, c.args), 0);
    EXPECT_EQ(sim.Lines().at(0), c.line);
    EXPECT_NE(sim.FileBytes(c.file), before) << "the change writes this file";
  }
}

// A disk that takes the writes into DOS's buffers and refuses them only when they
// go out to it (a write-protected floppy): the commit before the line (on DOS
// before 3.30 the close of a duplicate handle) meets the refusal, and the run ends
// with the file's WRITE error instead of a line saying that the change was made.
TEST(ResultLine, AChangeTheDiskRefusesIsTheWriteErrorNotItsLine) {
  const VersionNumber versions[] = {{5, 0}, {3, 20}};
  for (const VersionNumber v : versions) {
    for (const Change& c : kChanges) {
      SCOPED_TRACE(Describe(c.args) + "on DOS " + std::to_string(v.major) + "." +
                   std::to_string(v.minor));
      SimDos sim;
      WriteSample(sim, v.major < 4 ? 1 : 2);
      sim.SetVersion(v);
      FaultDos fault(sim);
      // Critical error 0, write protect, failed back as 150.
      fault.FailSteps("", FaultDos::kCommitStep | FaultDos::kCloseStep, 150, -1);
      EXPECT_EQ(RunOnSim(sim, c.args, &fault), 2);
      EXPECT_EQ(sim.Lines(), Lines{std::string("WRITE Error 150 on file ") + c.file});
      EXPECT_EQ(sim.HeldLocks(), 0);
    }
  }
}

// A JOIN closes the subboard's files before its line: a close that DOS refuses
// after the member file was written is the WRITE error too, and no joined line.
TEST(ResultLine, ARefusedCloseAfterAWriteIsTheWriteError) {
  SimDos sim;
  WriteSample(sim);
  FaultDos fault(sim);
  fault.FailSteps("MSG\\GAMES.MBR", FaultDos::kCloseStep, 150, -1);
  EXPECT_EQ(RunOnSim(sim, {"JOIN", "ALICE_COOPER", "GAMES"}, &fault), 2);
  EXPECT_EQ(sim.Lines(), Lines{"WRITE Error 150 on file MSG\\GAMES.MBR"});
  EXPECT_EQ(sim.HeldLocks(), 0);
}

// The commit the line waits for is the file's own, and comes after its last write.
TEST(ResultLine, TheWrittenFileIsCommittedAfterItsLastWrite) {
  for (const Change& c : kChanges) {
    SCOPED_TRACE(Describe(c.args));
    SimDos sim;
    WriteSample(sim);
    ASSERT_EQ(RunOnSim(sim, c.args), 0);
    int lastWrite = -1;
    int lastCommit = -1;
    for (size_t i = 0; i < sim.fileLog.size(); ++i) {
      if (sim.fileLog[i].path != c.file) continue;
      if (sim.fileLog[i].step == Step::kWrite) lastWrite = static_cast<int>(i);
      if (sim.fileLog[i].step == Step::kCommit) lastCommit = static_cast<int>(i);
    }
    EXPECT_GT(lastCommit, lastWrite);
  }
}

// Standard output that refuses a line (a full disk, a critical error on its drive,
// a reader gone) ends the run there with exit code 3: the change whose line was
// lost was made and is on the disk, nothing after it is done.
TEST(ResultLine, ALineStandardOutputRefusesEndsTheRunWith3) {
  const IoStatus refusals[] = {dos_error::kShortWrite, 152, dos_error::kInvalidHandle};
  for (const IoStatus refusal : refusals) {
    SCOPED_TRACE(refusal);
    SimDos sim;
    WriteSample(sim);
    const Bytes techBefore = sim.FileBytes("MSG\\TECH.MBR");
    FaultDos fault(sim);
    fault.FailSteps("", FaultDos::kConsoleStep, refusal, 1);
    EXPECT_EQ(RunOnSim(sim, {"CATCHUP", "JOHN_SMITH", "_ALL"}, &fault), kLineNotWritten);
    EXPECT_EQ(sim.Output(), "");
    EXPECT_NE(sim.FileBytes("MSG\\GENERAL.MBR"), Bytes{}) << "the first change stays made";
    EXPECT_EQ(sim.FileBytes("MSG\\TECH.MBR"), techBefore) << "nothing after the lost line";
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
}

// Ctrl-Break while a change is being made: the change is made whole, its line
// goes out, and then the run ends with the caret-C line and 255, before the next.
class BreakAtFirstWrite : public SimDos {
 public:
  explicit BreakAtFirstWrite(std::string path) : path_(std::move(path)) {}
  IoStatus WriteAt(DosHandle handle, int32_t position, const uint8_t* buffer, uint16_t count,
                   uint16_t* moved) override {
    const IoStatus status = SimDos::WriteAt(handle, position, buffer, count, moved);
    if (armed_ && fileLog.back().path == path_) {
      armed_ = false;
      RequestBreak();
    }
    return status;
  }
  void Arm() { armed_ = true; }

 private:
  std::string path_;
  bool armed_ = false;
};

TEST(ResultLine, CtrlBreakDuringAChangeLetsItsLineOutFirst) {
  BreakAtFirstWrite sim("MSG\\GENERAL.MBR");
  WriteSample(sim);
  const Bytes techBefore = sim.FileBytes("MSG\\TECH.MBR");
  sim.Arm();
  EXPECT_EQ(RunOnSim(sim, {"CATCHUP", "JOHN_SMITH", "_ALL"}), 255);
  EXPECT_EQ(sim.Lines(), (Lines{"User JOHN SMITH Updated On Subboard GENERAL.", "^C"}));
  EXPECT_EQ(sim.FileBytes("MSG\\TECH.MBR"), techBefore);
  EXPECT_EQ(sim.HeldLocks(), 0);
}

}  // namespace
}  // namespace qb::testing
