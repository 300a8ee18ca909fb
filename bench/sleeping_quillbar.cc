// The utility as the contention benchmark runs it for its "sleep" rows: the same
// entry over a host that does not wait for a refused lock, so that the run pauses
// and tries again, as where no wait exists.  Built only with the benchmarks.
#include "app/dispatcher.h"
#include "dosenv/host/host_dos.h"
#include "dosenv/runtime.h"

int main(int argc, char** argv) {
  qb::HostDos::InstallBreakHandlers();
  qb::HostDos dos;
  dos.SetSleepingPause(true);
  qb::SetCommandLine(argc - 1, argv + 1);
  return qb::RunProgram(dos, qb::DispatcherMain);
}
