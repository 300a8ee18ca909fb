// Another node's change landing between two of this program's file steps: right
// after one chosen read, on the simulation, whatever the program does next.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "dosenv/fault/fault_dos.h"
#include "dosenv/sim/sim_dos.h"

namespace qb::testing {

class BetweenSteps : public FaultDos {
 public:
  explicit BetweenSteps(SimDos& sim) : FaultDos(sim) {}

  // After the program's next read for which `when` answers true (given the read's
  // position and how many reads came before it since this call), `then` runs
  // once.
  void AfterRead(std::function<bool(int32_t position, int readsBefore)> when,
                 std::function<void()> then) {
    when_ = std::move(when);
    then_ = std::move(then);
    reads_ = 0;
  }

  IoStatus ReadAt(DosHandle handle, int32_t position, uint8_t* buffer, uint16_t count,
                  uint16_t* moved) override {
    const IoStatus status = FaultDos::ReadAt(handle, position, buffer, count, moved);
    if (then_ && when_(position, reads_++)) {
      std::function<void()> then = std::move(then_);
      then_ = nullptr;
      then();
    }
    return status;
  }

 private:
  std::function<bool(int32_t, int)> when_;
  std::function<void()> then_;
  int reads_ = 0;
};

}  // namespace qb::testing
