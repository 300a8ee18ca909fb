// A whole command of the utility run on the sweep BBS with one of its files
// replaced by fuzzed bytes: the run ends through its own lines, never outside a
// file or a buffer, and the files it was not given damaged stay sound.
#include <cstdint>
#include <vector>

#include "dosenv/sim/sim_dos.h"
#include "tests/proof/proof_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 64 * 1024) return 0;
  using namespace qb::proof;
  const auto& commands = SweepCommands();
  const std::string& command = commands[data[0] % commands.size()];
  const Files& files = SweepFiles();
  auto target = files.begin();
  std::advance(target, data[1] % files.size());
  Files given = files;
  given[target->first] = Bytes(data + 2, data + size);
  qb::SimDos sim;
  Load(sim, given);
  sim.SetDiskCapacity(1 << 20);  // a write far behind the end fails as on a full disk
  RunUtility(sim, Words(command));
  Files now = Snapshot(sim, given);
  now.erase(target->first);
  if (!Judge(now, {}).Sound()) __builtin_trap();
  return 0;
}
