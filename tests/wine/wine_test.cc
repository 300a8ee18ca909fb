// The Windows programs under Wine beside the Linux ones: the tests of the portable
// layers and of the Windows platform built for Windows; the same command lines on
// copies of the same BBSes through quillbar.exe and the Linux binary (the same
// output bytes, exit codes and files); and the header lock between a Windows
// process and a Linux one, both ways.  Wine runs headless in a prefix of its own,
// made in a temporary directory and stopped at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace qb::testing {
namespace {

std::string FindProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::string WinDir() {
  return QB_WIN_DIR;
}

// A Windows program of the build, as a Windows path under Wine's Z: drive.
std::string WinProgram(const std::string& name) {
  return WinDir() + "/" + name;
}

// One Wine prefix for the test program: made at the first use, its server
// stopped and its directory removed at the end.
class Wine {
 public:
  static Wine* Get() {
    if (instance_ == nullptr) instance_ = new Wine;
    return instance_;
  }
  // Stops the prefix's server if a test made one.
  static void StopIfStarted() {
    if (instance_ != nullptr) instance_->Stop();
  }
  // Why the tests cannot run here, or empty.
  const std::string& missing() const { return missing_; }

  std::map<std::string, std::string> Env(std::map<std::string, std::string> more = {}) const {
    more["WINEPREFIX"] = prefix_;
    more["WINEDEBUG"] = "-all";
    more["WINEDLLOVERRIDES"] = "mscoree,mshtml=";  // no installer prompts for .NET or HTML
    more["DISPLAY"] = "";
    return more;
  }
  ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                    const std::string& cwd, std::map<std::string, std::string> env = {},
                    double seconds = 120) const {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    return RunProcess(wine_, all, cwd, Env(std::move(env)), seconds);
  }
  StartedProcess Start(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd) const {
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    return StartProcess(wine_, all, cwd, Env());
  }
  void Stop() {
    if (prefix_.empty()) return;
    RunProcess(wineserver_, {"-k"}, "", Env(), 30);
    std::error_code ec;
    fs::remove_all(fs::path(prefix_).parent_path(), ec);
    prefix_.clear();
  }

 private:
  Wine() {
    wine_ = FindProgram("wine");
    wineserver_ = FindProgram("wineserver");
    if (wine_.empty() || wineserver_.empty()) {
      missing_ = "Wine is not installed (scripts/install-deps installs wine)";
      return;
    }
    if (!fs::exists(WinProgram("quillbar.exe")) || !fs::exists(WinProgram("store_test.exe"))) {
      missing_ =
          "the Windows programs are not in this build (they need mingw-w64; "
          "scripts/install-deps installs it)";
      return;
    }
    char dir[] = "/tmp/qb-wine-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
      missing_ = "no temporary directory for the Wine prefix";
      return;
    }
    prefix_ = std::string(dir) + "/prefix";
    fs::create_directories(prefix_);
    // The prefix's own server, kept until Stop, and the first start, which makes
    // the prefix (a few seconds) and the services that stay with the server: both
    // with nothing of the test's open, since whatever they hold open outlives the
    // program that started them, and a test waits for the end of its output.
    const std::string quiet = "exec \"$0\" \"$@\" </dev/null >/dev/null 2>&1";
    RunProcess("/bin/sh", {"-c", quiet, wineserver_, "-p"}, "", Env(), 30);
    RunProcess("/bin/sh", {"-c", quiet, wine_, WinProgram("quillbar.exe")}, dir, Env(), 300);
    const ProcessResult r = Run(WinProgram("quillbar.exe"), {}, dir);
    if (r.exitCode != 0) missing_ = "Wine could not start a program: " + r.err;
  }
  static inline Wine* instance_ = nullptr;
  std::string wine_, wineserver_, prefix_, missing_;
};

class WineEnvironment : public ::testing::Environment {
 public:
  void TearDown() override { Wine::StopIfStarted(); }
};
const auto* const kWineEnvironment = ::testing::AddGlobalTestEnvironment(new WineEnvironment);

#define SKIP_WITHOUT_WINE()                                                      \
  do {                                                                           \
    if (!Wine::Get()->missing().empty()) GTEST_SKIP() << Wine::Get()->missing(); \
  } while (0)

// ---- The portable layers' and the Windows platform's tests, as Windows programs.

// Each program once as it is, and the file layers' once more with each other kind
// of lock the simulation has (classic process-owned ones, and Windows' mandatory
// ones), as on Linux.
TEST(WineUnits, EveryLayersTestsPassAsWindowsPrograms) {
  SKIP_WITHOUT_WINE();
  TempDir work;
  struct Case {
    const char* program;
    const char* locks;
  } cases[] = {
      {"dosenv_test.exe", ""},
      {"store_test.exe", ""},
      {"bbsfiles_test.exe", ""},
      {"app_test.exe", ""},
      {"store_test.exe", "classic"},
      {"bbsfiles_test.exe", "classic"},
      {"app_test.exe", "classic"},
      {"store_test.exe", "mandatory"},
      {"bbsfiles_test.exe", "mandatory"},
      {"app_test.exe", "mandatory"},
  };
  for (const Case& c : cases) {
    const ProcessResult r =
        Wine::Get()->Run(WinProgram(c.program), {}, work.path(), {{"QB_SIM_LOCKS", c.locks}});
    const std::string what = std::string(c.program) + " " + c.locks;
    EXPECT_EQ(r.exitCode, 0) << what << "\n"
                             << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
    EXPECT_NE(r.out.find("[  PASSED  ]"), std::string::npos) << what;
    EXPECT_EQ(r.out.find("[  FAILED  ]"), std::string::npos) << what;
  }
}

// ---- The same command lines through both programs.

// Every file below a directory, by its path relative to it, with its bytes.
std::map<std::string, std::vector<uint8_t>> Tree(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = ReadHostFile(e.path());
  }
  return files;
}

struct Run {
  std::vector<std::string> args;
  std::string cwd = ".";  // below the case's folder
  std::map<std::string, std::string> linuxEnv = {};
  std::map<std::string, std::string> windowsEnv = {};
};

// Runs each command line in turn in its own copy of `bbs` for each program, and
// compares what each run printed, its exit code, and every file after it.
void SameAsTheLinuxBinary(const std::string& bbs, const std::vector<Run>& runs,
                          const std::string& what) {
  TempDir work;
  const std::string lin = work / "linux", win = work / "windows";
  CopyTree(bbs, lin);
  CopyTree(bbs, win);
  for (const Run& run : runs) {
    std::string line;
    for (const std::string& a : run.args) line += " " + a;
    const ProcessResult l = RunQuillbar(run.args, lin + "/" + run.cwd, run.linuxEnv);
    const ProcessResult w =
        Wine::Get()->Run(WinProgram("quillbar.exe"), run.args, win + "/" + run.cwd, run.windowsEnv);
    EXPECT_EQ(w.out, l.out) << what << ":" << line;
    EXPECT_EQ(w.exitCode, l.exitCode) << what << ":" << line;
    EXPECT_TRUE(Tree(win) == Tree(lin)) << what << ":" << line << ": the files differ";
  }
}

std::string MakeDemo(const TempDir& dir) {
  const ProcessResult r = RunProcess(BinaryDir() + "/quillbar-tool", {"demo", "demo"}, dir.path());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return dir / "demo";
}

// The command line reaches the program as the BBS's code page 437 characters,
// whatever Windows' own code page; a character that code page lacks is '?', never
// a look-alike letter.
TEST(WineUnits, ArgumentsArriveInTheBbsCodePage) {
  SKIP_WITHOUT_WINE();
  TempDir dir;
  const std::string bbs = MakeDemo(dir);
  struct Case {
    const char* name;  // UTF-8, as Linux hands it to Wine
    const char* seen;  // code page 437
  } cases[] = {{"JOS\xc3\x89", "JOS\x90"}, {"\xc5\x81UKASZ", "?UKASZ"}, {"\xe2\x96\x91", "\xb0"}};
  for (const Case& c : cases) {
    const ProcessResult r = Wine::Get()->Run(
        WinProgram("quillbar.exe"), {"CATCHUP", c.name, "GENERAL"}, bbs, {{"LC_ALL", "C.UTF-8"}});
    EXPECT_EQ(r.out, std::string("User ") + c.seen + " Is Not A Member Of Subboard GENERAL.\r\n")
        << c.name;
  }
}

TEST(WineDifferential, TheDemoBbsCommandAfterCommand) {
  SKIP_WITHOUT_WINE();
  TempDir dir;
  SameAsTheLinuxBinary(MakeDemo(dir),
                       {{{"JOIN", "ALICE_COOPER", "GAMES"}},
                        {{"CATCHUP", "ALICE_COOPER", "_ALL"}},
                        {{"CATCHUP", "SYSOP", "_CURRENT"}},
                        {{"UNJOIN", "ALICE_COOPER", "GAMES"}},
                        {{"VALIDATE", "X", "5"}},
                        {{"VALIDATE", "X", "13"}},
                        {{"DELETE", "BOB_SMITH"}},
                        {{"JOIN", "X", "TE"}},
                        {{"catchup", "sysop", "tech"}},
                        {{"LIST", "A", "B"}},
                        {{}}},
                       "demo");
}

// At the shell, --version and --help alone give the Linux binary's text in Windows'
// line ends; any other command line keeps the usage text, as the BBS's tools print it.
TEST(WineDifferential, VersionAndHelpAreTheLinuxBinarysInWindowsLineEnds) {
  SKIP_WITHOUT_WINE();
  TempDir dir;
  for (const char* option : {"--version", "--help"}) {
    const ProcessResult l = RunQuillbar({option}, dir.path(), {});
    const ProcessResult w = Wine::Get()->Run(WinProgram("quillbar.exe"), {option}, dir.path());
    std::string crlf;
    for (char c : l.out) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    EXPECT_EQ(w.out, crlf) << option;
    EXPECT_EQ(w.exitCode, 0) << option;
  }
}

// Each case on a fresh copy of the sample BBS (several nodes, so every change is
// made under the header locks).
TEST(WineDifferential, TheSampleBbsCaseByCase) {
  SKIP_WITHOUT_WINE();
  const std::vector<std::vector<std::string>> cases = {
      {"CATCHUP", "JOHN_SMITH", "GENERAL"},
      {"CATCHUP", "JOHN_SMITH", "_ALL"},
      {"CATCHUP", "NOBODY", "GENERAL"},
      {"CATCHUP", "JOHN_SMITH", "NOSUCH"},
      {"JOIN", "ALICE_COOPER", "GAMES"},
      {"JOIN", "A", "GENIUS"},
      {"JOIN", "A", "NEWS"},
      {"UNJOIN", "ALICE_COOPER", "GENERAL"},
      {"UNJOIN", "ALICE_COOPER", "TECH"},
      {"VALIDATE", "ALICE", "12"},
      {"VALIDATE", "ALICE", "$C"},
      {"VALIDATE", "ALICE", "99999"},
      {"DELETE", "ZED_ZULU"},
      {"DELETE", "NOBODY"},
      {"CATCHUP", "JOHN_SMITH"},
      {"DELETE", "A", "B"},
  };
  for (const auto& args : cases) SameAsTheLinuxBinary(SampleBbsDir(), {{args}}, "sample");
}

// The BBS found through ZOZUD and a mapped drive from another folder, and names
// longer than DOS's taken as DOS cuts them.
TEST(WineDifferential, DrivesHomeAndLongNames) {
  SKIP_WITHOUT_WINE();
  TempDir dir;
  const std::string demo = MakeDemo(dir);
  TempDir top;
  CopyTree(demo, top / "BBS12345");
  fs::create_directories(top / "ELSEWHERE");
  SameAsTheLinuxBinary(
      top.path(),
      {{{"CATCHUP", "SYSOP", "GENERAL"},
        "ELSEWHERE",
        {{"ZOZUD", "C:\\BBS1234567"}},
        {{"ZOZUD", "C:\\BBS1234567"}}},
       {{"DELETE", "BOB_SMITH"}, "BBS12345", {{"ZOZUD", "D:\\"}}, {{"ZOZUD", "D:\\"}}}},
      "without a mapping");
  TempDir work;
  CopyTree(top.path(), work / "linux");
  CopyTree(top.path(), work / "windows");
  for (const char* args : {"CATCHUP SYSOP GENERAL", "JOIN ALICE_COOPER GAMES"}) {
    std::vector<std::string> argv;
    for (size_t s = 0, e; s < std::string(args).size(); s = e + 1) {
      e = std::string(args).find(' ', s);
      if (e == std::string::npos) e = std::string(args).size();
      argv.push_back(std::string(args).substr(s, e - s));
    }
    const ProcessResult l =
        RunQuillbar(argv, work / "linux/ELSEWHERE",
                    {{"ZOZUD", "C:\\BBS1234567"}, {"QUILLBAR_DRIVE_C", work / "linux"}});
    const ProcessResult w = Wine::Get()->Run(
        WinProgram("quillbar.exe"), argv, work / "windows/ELSEWHERE",
        {{"ZOZUD", "C:\\BBS1234567"}, {"QUILLBAR_DRIVE_C", "Z:" + work / "windows"}});
    EXPECT_EQ(w.out, l.out) << args;
    EXPECT_EQ(w.exitCode, l.exitCode) << args;
  }
  EXPECT_TRUE(Tree(work / "windows") == Tree(work / "linux"));
}

// ---- The header lock between a Windows process and a Linux one.

// What the utility does to USER.SL2's bytes while another node holds its lock.
struct LockedRun {
  ProcessResult result;
  bool unchangedWhileHeld = false;
};

// A Windows node under Wine holding USER.SL2's header lock for `ms`.
class WindowsHolder {
 public:
  WindowsHolder(const std::string& bbs, int ms) {
    started_ = Wine::Get()->Start(WinProgram("qbwinlock.exe"),
                                  {"DATA\\USER.SL2", std::to_string(ms)}, bbs);
    std::string got;
    char c;
    while (got.find('\n') == std::string::npos && read(started_.out, &c, 1) == 1) got += c;
    holding_ = got.rfind("locked", 0) == 0;
  }
  ~WindowsHolder() {
    if (started_.pid > 0) kill(started_.pid, SIGKILL);
    FinishProcess(started_, 30);
  }
  bool holding() const { return holding_; }

 private:
  StartedProcess started_;
  bool holding_ = false;
};

std::string ValidatedLine() {
  return "User X Validated to Access Level REGULAR.\r\n";
}

TEST(WineLocks, ALinuxNodesLockMakesTheWindowsProgramWaitThenGoOn) {
  SKIP_WITHOUT_WINE();
  TempDir dir;
  const std::string bbs = MakeDemo(dir);
  const std::vector<uint8_t> before = ReadHostFile(bbs + "/DATA/USER.SL2");
  auto holder = std::make_unique<HeaderLockHolder>(bbs + "/DATA/USER.SL2", F_OFD_SETLK);
  ASSERT_TRUE(holder->holding());
  const StartedProcess run =
      Wine::Get()->Start(WinProgram("quillbar.exe"), {"VALIDATE", "X", "5"}, bbs);
  sleep(2);
  EXPECT_EQ(ReadHostFile(bbs + "/DATA/USER.SL2"), before) << "changed under another node's lock";
  holder->Release();
  const ProcessResult r = FinishProcess(run, 60);
  EXPECT_EQ(r.out, ValidatedLine());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(ReadHostFile(bbs + "/DATA/USER.SL2"), before);
}

// Ctrl-C (Wine hands a SIGINT to the program as the console's Ctrl-C event) ends
// a wait for a lock at once, as Ctrl-Break ends the DOS program: the caret-C line,
// exit code 255, the file as it was.
TEST(WineLocks, CtrlCEndsAWaitForALockWithTheCaretCLine) {
  SKIP_WITHOUT_WINE();
  TempDir dir;
  const std::string bbs = MakeDemo(dir);
  const std::vector<uint8_t> before = ReadHostFile(bbs + "/DATA/USER.SL2");
  HeaderLockHolder holder(bbs + "/DATA/USER.SL2", F_OFD_SETLK);
  ASSERT_TRUE(holder.holding());
  const StartedProcess run =
      Wine::Get()->Start(WinProgram("quillbar.exe"), {"VALIDATE", "X", "5"}, bbs);
  sleep(2);
  kill(run.pid, SIGINT);
  const ProcessResult r = FinishProcess(run, 20);
  EXPECT_EQ(r.out, "^C\r\n");
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_EQ(ReadHostFile(bbs + "/DATA/USER.SL2"), before);
}

TEST(WineLocks, AWindowsNodesLockMakesTheLinuxBinaryWaitThenGoOn) {
  SKIP_WITHOUT_WINE();
  TempDir dir;
  const std::string bbs = MakeDemo(dir);
  const auto start = std::chrono::steady_clock::now();
  WindowsHolder holder(bbs, 2500);
  ASSERT_TRUE(holder.holding());
  const ProcessResult r = RunQuillbar({"VALIDATE", "X", "5"}, bbs);
  EXPECT_EQ(r.out, ValidatedLine());
  EXPECT_EQ(r.exitCode, 0);
  // It went on only once the Windows node had let go.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

TEST(WineLocks, AWindowsNodesLockRefusesALinuxNodesAndTheOtherWayRound) {
  SKIP_WITHOUT_WINE();
  TempDir dir;
  const std::string bbs = MakeDemo(dir);
  {
    WindowsHolder first(bbs, 1500);
    ASSERT_TRUE(first.holding());
    HeaderLockHolder second(bbs + "/DATA/USER.SL2", F_OFD_SETLK);
    EXPECT_FALSE(second.holding());
  }
  HeaderLockHolder first(bbs + "/DATA/USER.SL2", F_OFD_SETLK);
  ASSERT_TRUE(first.holding());
  WindowsHolder second(bbs, 0);
  EXPECT_FALSE(second.holding());
}

// A lock held past the whole retry time (about 25 seconds): the LOCK line, and
// the command leaves the file as it was.
TEST(WineLockTimeout, HeldPastTheRetryTimeBothWaysIsTheLockLine) {
  SKIP_WITHOUT_WINE();
  TempDir dir;
  const std::string bbs = MakeDemo(dir);
  const std::string windowsNodes = dir / "copy";
  CopyTree(bbs, windowsNodes);
  const std::string lockLine = "LOCK Error 33 on file DATA\\USER.SL2\r\n";
  const std::vector<uint8_t> before = ReadHostFile(bbs + "/DATA/USER.SL2");
  // Both ways at once, each on its own copy, so that the test waits the time once.
  HeaderLockHolder linuxNode(bbs + "/DATA/USER.SL2", F_OFD_SETLK);
  ASSERT_TRUE(linuxNode.holding());
  WindowsHolder windowsNode(windowsNodes, 60000);
  ASSERT_TRUE(windowsNode.holding());
  const StartedProcess onWine =
      Wine::Get()->Start(WinProgram("quillbar.exe"), {"VALIDATE", "X", "5"}, bbs);
  const ProcessResult onLinux = RunQuillbar({"VALIDATE", "X", "5"}, windowsNodes);
  const ProcessResult wine = FinishProcess(onWine, 120);
  for (const ProcessResult* r : {&wine, &onLinux}) {
    EXPECT_EQ(r->out.substr(0, lockLine.size()), lockLine);
    EXPECT_EQ(r->exitCode, 0);
  }
  EXPECT_EQ(ReadHostFile(bbs + "/DATA/USER.SL2"), before);
  EXPECT_EQ(ReadHostFile(windowsNodes + "/DATA/USER.SL2"), before);
}

// ---- The release.

TEST(WineRelease, TheArchiveHoldsTheProgramAndItsReadMeWithWindowsLineEnds) {
  const std::string zip = WinDir() + "/QUILLBAR-WIN64.ZIP";
  const std::string unzip = FindProgram("unzip");
  if (!fs::exists(zip) || unzip.empty())
    GTEST_SKIP() << "no QUILLBAR-WIN64.ZIP in this build, or no unzip";
  const ProcessResult names = RunProcess(unzip, {"-Z1", zip}, "");
  EXPECT_NE(names.out.find("quillbar.exe\n"), std::string::npos) << names.out;
  EXPECT_NE(names.out.find("README.TXT\n"), std::string::npos) << names.out;
  if (fs::exists(std::string(QB_SOURCE_DIR) + "/LICENSE")) {
    EXPECT_NE(names.out.find("LICENSE.TXT\n"), std::string::npos) << names.out;
  }
  const ProcessResult program = RunProcess(unzip, {"-p", zip, "quillbar.exe"}, "");
  const std::vector<uint8_t> built = ReadHostFile(WinProgram("quillbar.exe"));
  EXPECT_TRUE(program.out == std::string(built.begin(), built.end()));
  const std::string text = RunProcess(unzip, {"-p", zip, "README.TXT"}, "").out;
  size_t lines = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n') continue;
    EXPECT_TRUE(i > 0 && text[i - 1] == '\r') << "a line without CR at byte " << i;
    ++lines;
  }
  EXPECT_GT(lines, 50u);
  for (const char* needed :
       {"share=true", "file access tries", "QUILLBAR_DRIVE_C", "schtasks", "Exit codes"}) {
    EXPECT_NE(text.find(needed), std::string::npos) << needed;
  }
}

}  // namespace
}  // namespace qb::testing
