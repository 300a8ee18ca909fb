#include <string>

#include "app/dispatcher.h"
#include "app/shell_options.h"
#include "dosenv/host/host_dos.h"
#include "dosenv/runtime.h"

int main(int argc, char** argv) {
  qb::HostDos::InstallBreakHandlers();
  qb::HostDos dos;
  const std::string text = qb::ShellOptionText(argc - 1, argv + 1, "\n");
  if (!text.empty()) {
    dos.ConsoleWrite(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return 0;
  }
  qb::SetCommandLine(argc - 1, argv + 1);
  return qb::RunProgram(dos, qb::DispatcherMain);
}
