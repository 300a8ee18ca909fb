// The toolkit's entry on Windows (linked with -municode): the arguments from the
// Windows command line in the BBS's code page, as the utility takes them, and
// output in the bytes the Linux toolkit writes (no line ends turned into CR LF),
// so that a script or a JSON reader gets the same bytes from both.
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dosenv/win/win_dos.h"
#include "tools/platform/host.h"

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args = qb::WinDos::CommandLineArguments(argc, argv);
  static char name[] = "quillbar-tool";
  std::vector<char*> pointers = {name};
  for (std::string& a : args) pointers.push_back(a.data());
  const int count = static_cast<int>(pointers.size());
  pointers.push_back(nullptr);
  return qb::tool::platform::ToolMain(count, pointers.data());
}
