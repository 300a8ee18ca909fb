// A crash after every write of every command, with and without the loss of what
// was written since the last commit: the files stay sound (records may leak; no
// record is half changed), no lock outlives the process, and the next run of the
// same command brings the BBS to what a clean run makes.  The one record a crash
// may unlink is the predecessor that a deletion with two children is moving (see
// DeepPredecessor): it stays in the file, where a repair can link it again.
#include <gtest/gtest.h>

#include <filesystem>

#include "dosenv/fault/fault_dos.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/proof/sweep.h"
#include "tests/support/test_support.h"

namespace qb::proof {
namespace {

TEST(CrashSweep, EveryWriteOfEveryCommand) {
  int crashPoints = 0, leaked = 0, torn = 0;
  int64_t drift = 0;
  for (const std::string& command : SweepCommands()) {
    const CleanRun clean = Clean(command, SweepFiles());
    ASSERT_EQ(clean.exitCode, 0) << command << Join(clean.lines);
    RecordFigure("steps " + command + " " + std::to_string(clean.fileSteps) + " " +
                 std::to_string(clean.writes));
    for (int k = 1; k <= clean.writes; ++k) {
      for (bool dropUncommitted : {false, true}) {
        SCOPED_TRACE(command + ", crash after write " + std::to_string(k) +
                     (dropUncommitted ? ", uncommitted data lost" : ""));
        SimDos sim;
        Load(sim, SweepFiles());
        FaultDos crashing(sim);
        crashing.CrashAfterWrite(k);
        RunUtility(crashing, Words(command));
        ASSERT_TRUE(crashing.Crashed());
        sim.KillProcess();
        if (dropUncommitted) sim.DropUncommitted();
        ++crashPoints;

        Verdict v =
            Judge(Snapshot(sim, SweepFiles()), {&clean.before, &clean.after}, clean.tornBefore);
        EXPECT_TRUE(v.Sound()) << Join(v.damage);
        leaked += v.leaked;
        drift += v.countDrift;
        torn += v.alsoAllowedMatches;

        EXPECT_EQ(RerunFinishes(sim, command, clean), "");
      }
    }
  }
  RecordFigure("crash-points " + std::to_string(crashPoints) + " leaked " + std::to_string(leaked) +
               " count-drift " + std::to_string(drift) + " torn-deletions " + std::to_string(torn));
}

// The independent sample BBS under the commands that the figures script times on
// the host: each ends well and leaves the files sound; the DOS file steps it took
// go beside the host's system calls in the figures.
TEST(CrashSweep, SampleBbsCommandsLeaveItSound) {
  namespace fs = std::filesystem;
  Files sample;
  const fs::path root = qb::testing::SampleBbsDir();
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() == ".md") continue;
    std::string dos = fs::relative(e.path(), root).string();
    for (char& c : dos) {
      if (c == '/') c = '\\';
    }
    sample[dos] = qb::testing::ReadHostFile(e.path().string());
  }
  for (const char* command :
       {"CATCHUP ALICE_COOPER GENERAL", "CATCHUP ALICE_COOPER _ALL", "JOIN ALICE_COOPER GAMES",
        "UNJOIN ALICE_COOPER GENERAL", "VALIDATE ALICE_COOPER 3", "DELETE ZED_ZULU"}) {
    SimDos sim;
    Load(sim, sample);
    FaultDos counting(sim);
    EXPECT_EQ(RunUtility(counting, Words(command)), 0) << command;
    Verdict v = Judge(Snapshot(sim, sample), {});
    EXPECT_TRUE(v.Sound()) << command << Join(v.damage);
    EXPECT_EQ(v.leaked, 0) << command;
    RecordFigure(std::string("sample-steps ") + command + "|" +
                 std::to_string(counting.StepsCounted()));
  }
}

}  // namespace
}  // namespace qb::proof
