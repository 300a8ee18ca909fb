#include "app/dispatcher.h"
#include "dosenv/host/host_dos.h"
#include "dosenv/runtime.h"

int main(int argc, char** argv) {
  qb::HostDos::InstallBreakHandlers();
  qb::HostDos dos;
  qb::SetCommandLine(argc - 1, argv + 1);
  return qb::RunProgram(dos, qb::DispatcherMain);
}
