// For every command and every status a DOS step can fail with: fail the n-th file
// step, once or from then on, for n = 1, 2, ... until a run meets no fault.  Each
// run ends in success or in its error line and exit code, with the files unchanged
// or validly changed, and the same command run again afterwards finishes the work.
#include <gtest/gtest.h>

#include "dosenv/fault/fault_dos.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/proof/sweep.h"

namespace qb::proof {
namespace {

struct FaultKind {
  IoStatus status;
  unsigned steps;
  const char* what;
};
const FaultKind kFaults[] = {
    {5, FaultDos::kAllFileSteps, "access denied"},
    {33, FaultDos::kAllFileSteps, "lock violation"},
    {100, FaultDos::kReadStep, "short read"},
    {101, FaultDos::kWriteStep, "disk full"},
    {152, FaultDos::kAllFileSteps, "drive not ready"},
    {162, FaultDos::kAllFileSteps, "general failure"},
};

TEST(FaultSweep, EveryStepOfEveryCommandFailsInTurn) {
  int runs = 0, injected = 0, leaked = 0, torn = 0;
  for (const std::string& command : SweepCommands()) {
    const CleanRun clean = Clean(command, SweepFiles());
    for (const FaultKind& fault : kFaults) {
      for (bool persistent : {false, true}) {
        for (int n = 1;; ++n) {
          SCOPED_TRACE(command + ": " + fault.what + (persistent ? " from" : " at") + " step " +
                       std::to_string(n));
          SimDos sim;
          Load(sim, SweepFiles());
          FaultDos failing(sim);
          failing.FailNth(n, fault.status, persistent, fault.steps);
          const int code = RunUtility(failing, Words(command));
          if (failing.StepsCounted() < n) break;  // the run met no fault
          ++runs;
          injected += failing.FaultsInjected();
          const std::vector<std::string> lines = sim.Lines();

          EXPECT_EQ(UnexpectedLines(lines, clean, command), "") << Join(lines);
          EXPECT_TRUE(ExitCodeFits(code, lines)) << code << Join(lines);

          const Files now = Snapshot(sim, SweepFiles());
          Verdict v = Judge(now, {&clean.before, &clean.after}, clean.tornBefore);
          EXPECT_TRUE(v.Sound()) << Join(lines) << Join(v.damage);
          leaked += v.leaked;
          torn += v.alsoAllowedMatches;
          // The lines of a clean run promise the clean run's files.
          if (lines == clean.lines) {
            Verdict promised = Judge(now, {&clean.after});
            EXPECT_TRUE(promised.Sound()) << Join(promised.damage);
          }

          // The process ends (the files it left open close, their locks go), and
          // the command, run again without faults, finishes the work.
          EXPECT_EQ(RerunFinishes(sim, command, clean), "");
        }
      }
    }
  }
  RecordFigure("fault-runs " + std::to_string(runs) + " injected " + std::to_string(injected) +
               " leaked " + std::to_string(leaked) + " torn-deletions " + std::to_string(torn));
}

}  // namespace
}  // namespace qb::proof
