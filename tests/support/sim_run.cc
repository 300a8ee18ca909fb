#include <gtest/gtest.h>

#include "app/dispatcher.h"
#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/support/test_support.h"

namespace qb::testing {

int RunOnSim(SimDos& sim, const std::vector<std::string>& args, Dos* through) {
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  SetCommandLine(static_cast<int>(argv.size()), argv.data());
  const int code = RunProgram(through != nullptr ? *through : sim, DispatcherMain);
  EXPECT_EQ(sim.LocksDroppedByClose(), 0) << "a handle was closed under a lock it dropped";
  return code;
}

}  // namespace qb::testing
