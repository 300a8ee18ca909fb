// quillbar-tool: the sysop's toolkit beside the utility.  It makes BBS
// directories (the demo, or one from a description), shows what a BBS file holds,
// checks a BBS or a file without changing anything, and repairs a damaged tree or
// free list.  The utility's own command line stays exactly the BBS's.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/commands/backup.h"
#include "tools/commands/check.h"
#include "tools/commands/dump.h"
#include "tools/commands/make.h"
#include "tools/commands/repair.h"
#include "tools/commands/smb_conf.h"
#include "tools/examine/bbs_layout.h"
#include "tools/examine/exit_codes.h"
#include "tools/examine/json_layout.h"
#include "tools/platform/host.h"

namespace {

using qb::tool::CheckSubject;
using qb::tool::ReportError;
using qb::tool::SubjectProblem;

namespace exit_code = qb::tool::exit_code;
constexpr int kUsage = exit_code::kUsage;

const char kHelp[] =
    "usage: quillbar-tool COMMAND [OPTIONS] ARGUMENTS\n"
    "\n"
    "The sysop's toolkit for the BBS files that quillbar changes.\n"
    "\n"
    "commands:\n"
    "  demo [--nodes N] DIR make the demo BBS in DIR (two nodes, or N; --nodes 1 for a\n"
    "                       DOS emulator without region locks)\n"
    "  make [--nodes N] FILE DIR\n"
    "                       make the BBS that the TOML description FILE describes in DIR\n"
    "  dump [--json] [--bbs DIR] FILE\n"
    "                       show a BBS file: headers, records in tree order, free list,\n"
    "                       the tree's shape\n"
    "  check [--json] [--bbs DIR] [--wait SECONDS] [--hold SECONDS]\n"
    "        [--smb-conf FILE|--no-smb-conf] DIR|FILE\n"
    "                       verify a whole BBS (DIR holds CONFIG.SL2) or one file without\n"
    "                       changing anything; exit 0 clean, 1 warnings only, 2 damage,\n"
    "                       3 unreadable.  A Samba share that holds the files and lets\n"
    "                       clients cache them or skip the locks is a warning (FILE, or\n"
    "                       /etc/samba/smb.conf when it is there)\n"
    "  repair [--yes] [--drop-orphans] [--free-leaks] [--bbs DIR] [--wait SECONDS]\n"
    "        [--hold SECONDS] FILE\n"
    "                       rebuild a damaged tree and free list under the header lock,\n"
    "                       after a backup copy FILE.bak-YYYYMMDD-HHMMSS; without --yes\n"
    "                       only tell what would change\n"
    "  backup [--wait SECONDS] [--hold SECONDS] [--consistent] DIR DEST\n"
    "                       copy every data file of the BBS in DIR into DEST (new or\n"
    "                       empty, not inside DIR) beside the running nodes, each record\n"
    "                       file whole under its header lock, synced; then check the\n"
    "                       copy.  Exit codes as check's; 2 also when a file could not\n"
    "                       be copied, 3 when nothing was.  --consistent: USER.SL2's\n"
    "                       lock held over the member lists' copies (within --hold),\n"
    "                       so that the copy is consistent across files\n"
    "  repair --restore [--wait SECONDS] FILE\n"
    "                       after a repair that died in its rewrite (FILE.repairing is\n"
    "                       there): put the backup it names back, under the header lock\n"
    "  help                 this text\n"
    "  --version, -V        the version of quillbar-tool\n"
    "\n"
    "--bbs DIR names the BBS a single file belongs to (default: the nearest directory\n"
    "above the file that holds CONFIG.SL2).  --wait is how long to wait for a header\n"
    "lock that another node holds (default 25 seconds); --hold how long check,\n"
    "repair or backup may hold one (default 10 seconds; then check gives the lock\n"
    "back and says so, repair gives it back before its rewrite and changes nothing,\n"
    "backup gives it back and leaves that file out rather than copy it torn).\n"
    "--json\n"
    "writes one JSON object of a versioned layout (JSON OUTPUT in quillbar-tool(1)).\n"
    "Paths stored in the BBS files are DOS paths; a drive X: is the directory named\n"
    "by QUILLBAR_DRIVE_X.\n"
    "See quillbar-tool(1).\n";

// QUILLBAR_SMB_CONF names the Samba configuration that check reads unless told
// otherwise (empty: none), for a server whose configuration lies elsewhere and for
// tests that must not read the machine's own.
std::string DefaultSmbConf() {
  const char* named = std::getenv("QUILLBAR_SMB_CONF");
  return named != nullptr ? named : qb::tool::platform::kSambaConfiguration;
}

int UsageError(const std::string& message) {
  std::cerr << "quillbar-tool: " << message << "\n(quillbar-tool help shows the commands)\n";
  return kUsage;
}

struct Arguments {
  std::vector<std::string> positional;
  bool json = false, yes = false, dropOrphans = false, freeLeaks = false, restore = false;
  bool consistent = false;
  std::string bbs;
  double wait = 25;
  double hold = 10;
  std::string smbConf;
  bool smbConfGiven = false;
  bool noSmbConf = false;
  int nodes = 0;  // demo, make: the BBS's node count, 0 for the description's
};

// The commands an option goes with (at most three).
struct OptionFor {
  const char* name;
  const char* commands[3];
};

// Empty when the option goes with the command, else the complaint.
std::string Allowed(const std::string& command, const OptionFor& option) {
  for (const char* c : option.commands) {
    if (c != nullptr && command == c) return std::string();
  }
  return std::string(option.name) + " does not go with " + command;
}

// The options that stand alone, and what each turns on.
struct Flag {
  OptionFor option;
  bool Arguments::*on;
};
constexpr Flag kFlags[] = {
    {{"--json", {"dump", "check"}}, &Arguments::json},
    {{"--yes", {"repair"}}, &Arguments::yes},
    {{"--drop-orphans", {"repair"}}, &Arguments::dropOrphans},
    {{"--restore", {"repair"}}, &Arguments::restore},
    {{"--consistent", {"backup"}}, &Arguments::consistent},
    {{"--free-leaks", {"repair"}}, &Arguments::freeLeaks},
    {{"--no-smb-conf", {"check"}}, &Arguments::noSmbConf},
};

// Whether arg is a flag; if so it is set, and *problem says whether it goes with
// the command.
bool ParseFlag(const std::string& command, const std::string& arg, Arguments* a,
               std::string* problem) {
  for (const Flag& flag : kFlags) {
    if (arg != flag.option.name) continue;
    *problem = Allowed(command, flag.option);
    a->*flag.on = true;
    return true;
  }
  return false;
}

// --nodes N: 1 to 32767.
bool ParseNodes(const std::string& value, int* nodes) {
  char* end = nullptr;
  long n = std::strtol(value.c_str(), &end, 10);
  if (end == value.c_str() || *end != '\0' || n < 1 || n > 32767) return false;
  *nodes = static_cast<int>(n);
  return true;
}

// --wait and --hold: 0 to 3600 seconds.
bool ParseSeconds(const std::string& value, double* seconds) {
  char* end = nullptr;
  *seconds = std::strtod(value.c_str(), &end);
  return !(end == value.c_str() || *end != '\0' || !(*seconds >= 0) || *seconds > 3600);
}

// An option with a value: answers whether arg is one; a value that is not good
// is the answer in *error, whether the option goes with the command in *problem.
bool ParseValued(const std::string& command, const std::string& arg, const std::string& value,
                 Arguments* a, std::string* problem, std::string* error) {
  if (arg == "--smb-conf") {
    *problem = Allowed(command, {"--smb-conf", {"check"}});
    a->smbConf = value;
    a->smbConfGiven = true;
  } else if (arg == "--nodes") {
    *problem = Allowed(command, {"--nodes", {"demo", "make"}});
    if (!ParseNodes(value, &a->nodes)) *error = "--nodes needs a number of nodes from 1 to 32767";
  } else if (arg == "--bbs") {
    *problem = Allowed(command, {"--bbs", {"dump", "check", "repair"}});
    a->bbs = value;
  } else if (arg == "--wait" || arg == "--hold") {
    *problem =
        Allowed(command, {arg == "--wait" ? "--wait" : "--hold", {"check", "repair", "backup"}});
    if (!ParseSeconds(value, arg == "--wait" ? &a->wait : &a->hold)) {
      *error = arg + " needs a number of seconds from 0 to 3600";
    }
  } else {
    return false;
  }
  return true;
}

bool TakesValue(const std::string& arg) {
  return arg == "--smb-conf" || arg == "--nodes" || arg == "--bbs" || arg == "--wait" ||
         arg == "--hold";
}

// Options that do not go together, whatever the command.
std::string Conflict(const Arguments& a) {
  if (a.noSmbConf && a.smbConfGiven) return "--smb-conf does not go with --no-smb-conf";
  if (a.restore && (a.yes || a.dropOrphans || a.freeLeaks)) {
    return "--restore goes with no other repair option";
  }
  return std::string();
}

// Answers an error message, empty when the options are good for the command.
std::string Parse(const std::string& command, int argc, char** argv, Arguments* a) {
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string problem, error;
    if (arg == "--") {
      for (++i; i < argc; ++i) a->positional.push_back(argv[i]);
      break;
    }
    if (TakesValue(arg)) {
      if (i + 1 >= argc) return arg + " needs a value";
      ParseValued(command, arg, argv[++i], a, &problem, &error);
      if (!error.empty()) return error;
    } else if (!ParseFlag(command, arg, a, &problem)) {
      if (arg.size() > 1 && arg[0] == '-') return "unknown option " + arg;
      a->positional.push_back(arg);
    }
    if (!problem.empty()) return problem;
  }
  return Conflict(*a);
}

// --help, -h, help, --version and -V answer at once, whatever else is given.
bool AnsweredAtOnce(const std::string& command, int argc, char** argv) {
  bool help = command == "help";
  for (int i = 1; i < argc; ++i) {
    help = help || std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h";
  }
  if (help) {
    std::cout << kHelp;
    return true;
  }
  if (command == "--version" || command == "-V") {
    std::cout << "quillbar-tool " QB_VERSION
                 "\n"
                 "Copyright (c) 2026 QUILLBAR maintainers\n"
                 "MIT licence: free to use, copy, change and pass on, without warranty.\n";
    return true;
  }
  return false;
}

// What a command was not given, or empty when it has its n arguments.
std::string WantArguments(const std::string& command, const Arguments& a, size_t n,
                          const char* what) {
  return a.positional.size() == n ? std::string() : command + " needs " + what;
}

// Makes a BBS from a description's text, or says why it cannot.
int MakeFrom(const std::string& text, const std::string& name, const std::string& dir, int nodes,
             const char* after) {
  qb::tool::Description description;
  std::string error;
  if (!qb::tool::ParseDescription(text, name, &description, &error)) {
    std::cerr << "quillbar-tool: " << error << "\n" << after;
    return exit_code::kNotMade;
  }
  return qb::tool::RunMake(description, dir, nodes);
}

int RunDemoCommand(const Arguments& a) {
  std::string problem = WantArguments("demo", a, 1, "a directory");
  if (!problem.empty()) return UsageError(problem);
  return MakeFrom(qb::tool::kDemoDescription, "demo.toml", a.positional[0], a.nodes, "");
}

int RunMakeCommand(const Arguments& a) {
  std::string problem = WantArguments("make", a, 2, "a description file and a directory");
  if (!problem.empty()) return UsageError(problem);
  std::ifstream in(a.positional[0], std::ios::binary);
  if (!in) {
    std::cerr << "quillbar-tool: cannot read " << a.positional[0] << "\n";
    return exit_code::kNotMade;
  }
  std::stringstream text;
  text << in.rdbuf();
  return MakeFrom(text.str(), a.positional[0], a.positional[1], a.nodes, "nothing was made\n");
}

int RunBackupCommand(qb::Dos& host, const Arguments& a) {
  std::string problem =
      WantArguments("backup", a, 2, "a BBS directory and a directory for the copy");
  if (!problem.empty()) return UsageError(problem);
  SubjectProblem subject = CheckSubject(a.positional[0], "", /*directoryAllowed=*/true);
  if (!subject.message.empty()) {
    return ReportError(std::cout, std::cerr, false, "backup", subject.kind, subject.file,
                       subject.message, subject.exitCode);
  }
  qb::tool::SnapshotOptions options;
  options.waitSeconds = a.wait;
  options.holdSeconds = a.hold;
  options.consistent = a.consistent;
  return qb::tool::RunSnapshot(host, a.positional[0], a.positional[1], options, std::cout,
                               std::cerr);
}

qb::tool::RepairOptions RepairOptionsOf(const Arguments& a) {
  qb::tool::RepairOptions options;
  options.check.json = a.json;
  options.check.home = a.bbs;
  options.check.waitSeconds = a.wait;
  options.check.holdSeconds = a.hold;
  // A file that QUILLBAR_SMB_CONF names is named as much as one --smb-conf names.
  const char* fromEnvironment = std::getenv("QUILLBAR_SMB_CONF");
  options.check.smbConfNamed =
      !a.smbConf.empty() || (fromEnvironment != nullptr && *fromEnvironment != '\0');
  options.check.smbConf = a.noSmbConf ? "" : (a.smbConf.empty() ? DefaultSmbConf() : a.smbConf);
  options.yes = a.yes;
  options.dropOrphans = a.dropOrphans;
  options.freeLeaks = a.freeLeaks;
  options.restore = a.restore;
  return options;
}

// The report on standard output, its error lines on standard error.
void PrintRepairReport(const std::string& out) {
  for (size_t at = 0; at < out.size();) {
    size_t end = std::min(out.find('\n', at), out.size() - 1) + 1;
    std::string_view line(out.data() + at, end - at);
    (line.starts_with("quillbar-tool: ") ? std::cerr : std::cout) << line;
    at = end;
  }
}

// dump, check and repair: one file (check also a whole BBS) that must be there.
int RunInspection(qb::Dos& host, const std::string& command, const Arguments& a) {
  const char* what = command == "check" ? "a directory or a file" : "a file";
  std::string problem = WantArguments(command, a, 1, what);
  if (!problem.empty()) return UsageError(problem);
  SubjectProblem subject =
      CheckSubject(a.positional[0], a.bbs, /*directoryAllowed=*/command == "check");
  if (!subject.message.empty()) {
    return ReportError(std::cout, std::cerr, a.json, command.c_str(), subject.kind, subject.file,
                       subject.message, subject.exitCode);
  }
  if (command == "dump") {
    qb::tool::DumpOptions options;
    options.json = a.json;
    options.home = a.bbs;
    return qb::tool::RunDump(host, a.positional[0], options, std::cout, std::cerr);
  }
  const qb::tool::RepairOptions options = RepairOptionsOf(a);
  if (command == "check")
    return qb::tool::RunCheck(host, a.positional[0], options.check, std::cout);
  std::string out;
  int code = qb::tool::RunRepair(host, a.positional[0], options, &out);
  PrintRepairReport(out);
  return code;
}

int Main(int argc, char** argv) {
  if (argc < 2) return UsageError("no command given");
  const std::string command = argv[1];
  if (AnsweredAtOnce(command, argc, argv)) return exit_code::kClean;
  Arguments a;
  std::string problem = Parse(command, argc, argv, &a);
  if (!problem.empty()) return UsageError(problem);
  std::unique_ptr<qb::Dos> platform = qb::tool::platform::MakeHostDos();
  if (command == "demo") return RunDemoCommand(a);
  if (command == "make") return RunMakeCommand(a);
  if (command == "backup") return RunBackupCommand(*platform, a);
  if (command == "dump" || command == "check" || command == "repair") {
    return RunInspection(*platform, command, a);
  }
  return UsageError("unknown command " + command);
}

}  // namespace

int qb::tool::platform::ToolMain(int argc, char** argv) {
  return Main(argc, argv);
}
