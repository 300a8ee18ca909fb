// The entry of the Windows program: the arguments from the Windows command line
// in the BBS's code page, the run on the Windows platform.
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/shell_options.h"
#include "dosenv/runtime.h"
#include "dosenv/win/win_dos.h"

// The wide entry (linked with -municode): the arguments in UTF-16, not through the
// machine's ANSI code page, which would lose what it lacks.
int wmain(int argc, wchar_t** argv) {
  qb::WinDos::InstallBreakHandlers();
  qb::WinDos dos;
  const std::vector<std::string> args = qb::WinDos::CommandLineArguments(argc, argv);
  std::vector<const char*> tail;
  for (const std::string& a : args) tail.push_back(a.c_str());
  const std::string text = qb::ShellOptionText(static_cast<int>(tail.size()), tail.data(), "\r\n");
  if (!text.empty()) {
    dos.ConsoleWrite(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    return 0;
  }
  qb::SetCommandLine(static_cast<int>(tail.size()), tail.data());
  return qb::RunProgram(dos, qb::DispatcherMain);
}
