// What the host programs (Linux, Windows) answer at the shell to the usual two
// options, --version and --help, each given alone.  The BBS never passes them, so
// every other command line, an option among others included, keeps the usage text
// the BBS's own tools print.  Only the host programs' entries include this: the DOS
// program knows no options.
#ifndef QB_APP_SHELL_OPTIONS_H
#define QB_APP_SHELL_OPTIONS_H

#include <cstring>
#include <string>

namespace qb {

// The text for the arguments after the program's name, its lines ending in
// `newline`; empty where they are a command for the dispatcher.
inline std::string ShellOptionText(int count, const char* const* args, const char* newline) {
  static const char kVersion[] =
      "quillbar " QB_VERSION
      "\n"
      "Copyright (c) 2026 QUILLBAR maintainers\n"
      "MIT licence: free to use, copy, change and pass on, without warranty.\n";
  static const char kHelp[] =
      "quillbar CATCHUP user subboard | _CURRENT | _ALL\n"
      "quillbar JOIN user subboard\n"
      "quillbar UNJOIN user subboard\n"
      "quillbar VALIDATE user level\n"
      "quillbar DELETE user\n"
      "quillbar --version | --help\n"
      "\n"
      "user is the caller's name with underscores for blanks; level is 1 to 12.\n"
      "See quillbar(1).\n";
  if (count != 1) return "";
  const char* text = std::strcmp(args[0], "--version") == 0 ? kVersion
                     : std::strcmp(args[0], "--help") == 0  ? kHelp
                                                            : nullptr;
  std::string out;
  for (const char* c = text; c != nullptr && *c != '\0'; ++c) {
    if (*c == '\n') {
      out += newline;
    } else {
      out += *c;
    }
  }
  return out;
}

}  // namespace qb

#endif  // QB_APP_SHELL_OPTIONS_H
