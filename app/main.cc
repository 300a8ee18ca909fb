#include <cstring>

#include "app/dispatcher.h"
#include "dosenv/host/host_dos.h"
#include "dosenv/runtime.h"

namespace {

// A sysop at the shell asks the program what it is with the usual two options; the
// BBS never passes them, so every other command line, an option among others
// included, keeps the usage text the BBS's own tools print.
const char kVersion[] = "quillbar " QB_VERSION
                        "\n"
                        "Copyright (c) 2026 QUILLBAR maintainers\n"
                        "MIT licence: free to use, copy, change and pass on, without warranty.\n";
const char kHelp[] =
    "quillbar CATCHUP user subboard | _CURRENT | _ALL\n"
    "quillbar JOIN user subboard\n"
    "quillbar UNJOIN user subboard\n"
    "quillbar VALIDATE user level\n"
    "quillbar DELETE user\n"
    "quillbar --version | --help\n"
    "\n"
    "user is the caller's name with underscores for blanks; level is 1 to 12.\n"
    "See quillbar(1).\n";

const char* OptionText(int argc, char** argv) {
  if (argc != 2) return nullptr;
  if (std::strcmp(argv[1], "--version") == 0) return kVersion;
  if (std::strcmp(argv[1], "--help") == 0) return kHelp;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  qb::HostDos::InstallBreakHandlers();
  qb::HostDos dos;
  if (const char* text = OptionText(argc, argv)) {
    dos.ConsoleWrite(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    return 0;
  }
  qb::SetCommandLine(argc - 1, argv + 1);
  return qb::RunProgram(dos, qb::DispatcherMain);
}
