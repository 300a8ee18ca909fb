// The entry of the Windows program: the arguments from the Windows command line
// in the BBS's code page, the run on the Windows platform.
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "dosenv/runtime.h"
#include "dosenv/win/win_dos.h"

int main() {
  qb::WinDos::InstallBreakHandlers();
  qb::WinDos dos;
  const std::vector<std::string> args = qb::WinDos::CommandLineArguments();
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  qb::SetCommandLine(static_cast<int>(argv.size()), argv.data());
  return qb::RunProgram(dos, qb::DispatcherMain);
}
