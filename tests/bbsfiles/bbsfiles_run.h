// Runs a piece of a program on the simulation after the start-up of the layers
// the BBS-file modules stand on, and writes fixture BBS directories onto it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "bbsfiles/config.h"
#include "bbsfiles/subboards.h"
#include "bbsfiles/user_file.h"
#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"
#include "dosenv/timed_waits.h"
#include "store/record_file.h"
#include "tools/builder/bbs_builder.h"

namespace qb::testing {

// The entries of the SubboardList, in its order, each with a copy of it.
inline std::vector<std::pair<FarRef, SubboardEntry>> ListEntries() {
  std::vector<std::pair<FarRef, SubboardEntry>> list;
  for (FarRef at = SubboardList; at != kNoFarBlock; at = list.back().second.next) {
    list.emplace_back(at, SubboardEntry());
    GetSubboard(at, list.back().second);
  }
  return list;
}

// A copy of the entry FindSubboard answers for the name; a failure when none.
inline SubboardEntry Named(const char* name) {
  SubboardEntry e{};
  const FarRef at = FindSubboard(Text(name));
  EXPECT_NE(at, kNoFarBlock) << name;
  if (at != kNoFarBlock) GetSubboard(at, e);
  return e;
}

inline std::function<void()>& BbsfilesBody() {
  static std::function<void()> body;
  return body;
}

// Start-up as the utility runs it up to the user file, then body; answers the
// exit code.  Every end of the run goes through the exit-hook chain.  The run speaks
// to `through` (a fault wrapper over sim) when one is given.
inline int RunBbsfiles(SimDos& sim, std::function<void()> body, Dos* through = nullptr) {
  BbsfilesBody() = std::move(body);
  const int code = RunProgram(through != nullptr ? *through : sim, [] {
    InitTimedWaits();
    InitRecordFiles();
    InitConfig();
    InitUserFile();
    BbsfilesBody()();
  });
  EXPECT_EQ(sim.LocksDroppedByClose(), 0) << "a handle was closed under a lock it dropped";
  return code;
}

// Writes the BBS with CONFIG.SL2 in the directory home ("" for the current one).
inline void WriteFixture(SimDos& sim, const builder::Bbs& bbs, const std::string& home = "") {
  std::string error;
  ASSERT_TRUE(builder::WriteBbs(sim, home, bbs, &error)) << error;
  sim.ClearOutput();
  sim.fileLog.clear();
}

inline void PutI16At(std::vector<uint8_t>& b, size_t at, int16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
}
inline void PutI32At(std::vector<uint8_t>& b, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}
inline int32_t I32At(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
      (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24));
}

}  // namespace qb::testing
