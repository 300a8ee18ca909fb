// The real binary on a copy of the independent sample BBS: usage, the
// configuration checks, VALIDATE and DELETE byte for byte, and the home
// directory found through ZOZUD and a mapped drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qb::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Tree = std::map<std::string, Bytes>;

const std::map<std::string, std::string> kNoZozud = {{"ZOZUD", ""}};
const char kUsageLines[] =
    "\r\nUsage:\r\n"
    "     QUILLBAR.EXE CATCHUP %U <subboard>\r\n"
    "     QUILLBAR.EXE CATCHUP %U _CURRENT\r\n"
    "     QUILLBAR.EXE CATCHUP %U _ALL\r\n"
    "     QUILLBAR.EXE JOIN %U <subboard>\r\n"
    "     QUILLBAR.EXE UNJOIN %U <subboard>\r\n"
    "     QUILLBAR.EXE VALIDATE %U <levelnumber>\r\n"
    "     QUILLBAR.EXE DELETE %U\r\n";
constexpr size_t kUserRecord = 256;
constexpr size_t kUserData = 24;

size_t UserAt(int record, size_t offset) {
  return kUserData + static_cast<size_t>(record - 1) * kUserRecord + offset;
}

// Every file below root, by its path relative to root.
Tree Snapshot(const std::string& root) {
  Tree tree;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) tree[fs::relative(e.path(), root).string()] = ReadHostFile(e.path());
  }
  return tree;
}

class E2eAccount : public ::testing::Test {
 protected:
  void SetUp() override { CopyTree(SampleBbsDir(), bbs_); }
  ProcessResult Run(const std::vector<std::string>& args) {
    return RunQuillbar(args, bbs_, kNoZozud);
  }
  std::string Path(const std::string& name) const { return bbs_ + "/" + name; }

  TempDir temp_;
  std::string bbs_ = temp_ / "bbs";
};

TEST_F(E2eAccount, UsageIsBannerThenTheNineLines) {
  for (auto args : {std::vector<std::string>{},
                    {"CATCHUP", "JOHN"},
                    {"delete", "A", "B"},
                    {"--version", "A"},
                    {"--HELP"},
                    {"-V"}}) {
    SCOPED_TRACE(args.size());
    ProcessResult r = Run(args);
    EXPECT_EQ(r.exitCode, 0);
    bool allCrLf = false;
    std::vector<std::string> lines = SplitCrLf(r.out, &allCrLf);
    EXPECT_TRUE(allCrLf);
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0].rfind("QUILLBAR", 0), 0u);
    EXPECT_EQ(r.out.substr(r.out.size() - (sizeof kUsageLines - 1)), kUsageLines);
    EXPECT_EQ(r.err, "");
  }
}

// A text file of the source tree.
std::string SourceText(const std::string& name) {
  const Bytes b = ReadHostFile(std::string(QB_SOURCE_DIR) + "/" + name);
  return std::string(b.begin(), b.end());
}

// The synopsis of quillbar(1) as man shows it, a line each: the words of .B and .I
// lines joined by blanks, a new line at each .br.
std::vector<std::string> ManualSynopsis() {
  const std::string page = SourceText("doc/quillbar.1");
  const size_t from = page.find(".SH SYNOPSIS\n");
  const size_t to = page.find("\n.SH ", from + 1);
  std::vector<std::string> lines(1);
  size_t at = from + 13;
  while (at < to) {
    const size_t end = page.find('\n', at);
    std::string line = page.substr(at, end - at);
    at = end + 1;
    if (line == ".br") {
      lines.emplace_back();
      continue;
    }
    if (line.rfind(".B ", 0) == 0 || line.rfind(".I ", 0) == 0) line = line.substr(3);
    for (size_t dash; (dash = line.find("\\-")) != std::string::npos;) line.erase(dash, 1);
    lines.back() += (lines.back().empty() ? "" : " ") + line;
  }
  return lines;
}

// At the shell, --version and --help alone tell what the program is, in Linux's line
// ends: the package's version (the changelog's newest entry) and the manual's
// synopsis.  They open nothing, so they work anywhere.
TEST_F(E2eAccount, VersionAndHelpAtTheShell) {
  const std::string changelog = SourceText("packaging/changelog");
  const std::string version =
      changelog.substr(changelog.find('(') + 1, changelog.find(')') - changelog.find('(') - 1);
  TempDir nowhere;
  const ProcessResult v = RunQuillbar({"--version"}, nowhere.path(), kNoZozud);
  EXPECT_EQ(v.exitCode, 0);
  EXPECT_EQ(v.out.substr(0, v.out.find('\n')), "quillbar " + version);
  EXPECT_NE(v.out.find("QUILLBAR maintainers"), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("MIT licence"), std::string::npos) << v.out;
  EXPECT_EQ(v.out.find('\r'), std::string::npos);

  const ProcessResult h = RunQuillbar({"--help"}, nowhere.path(), kNoZozud);
  EXPECT_EQ(h.exitCode, 0);
  EXPECT_EQ(h.out.find('\r'), std::string::npos);
  std::vector<std::string> synopsis;
  for (size_t at = 0; at < h.out.size();) {
    const size_t end = h.out.find('\n', at);
    const std::string line = h.out.substr(at, end - at);
    if (line.rfind("quillbar ", 0) == 0) synopsis.push_back(line);
    at = end == std::string::npos ? end : end + 1;
  }
  EXPECT_EQ(synopsis, ManualSynopsis());
}

TEST_F(E2eAccount, NoConfigFile) {
  TempDir empty;
  for (auto args : {std::vector<std::string>{"DELETE", "JOHN"}, {"CATCHUP", "JOHN", "_ALL"}}) {
    ProcessResult r = RunQuillbar(args, empty.path(), kNoZozud);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "ERROR: Can't Open Config File!\r\n");
  }
}

// A configuration of another size or an older version stops every command with
// exit code 1 before any data file is touched.
TEST_F(E2eAccount, ConfigOfAnotherFormat) {
  const Bytes config = ReadHostFile(Path("CONFIG.SL2"));
  Bytes shorter(config.begin(), config.end() - 1);
  Bytes longer = config;
  longer.push_back(0);
  Bytes older = config;
  older[61] = 199;
  older[62] = 0;
  for (const Bytes& bad : {shorter, longer, older}) {
    SCOPED_TRACE(bad.size());
    WriteHostFile(Path("CONFIG.SL2"), bad);
    const Tree before = Snapshot(bbs_);
    ProcessResult r = Run({"VALIDATE", "ALICE_COOPER", "2"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Version mismatch -- Please run CONFIG program\r\n");
    EXPECT_EQ(Snapshot(bbs_), before);
  }
}

// VALIDATE changes bytes 202..217 of the current user's record, nothing else in
// the whole BBS.
TEST_F(E2eAccount, ValidateChangesOnlyTheAttributes) {
  Tree expected = Snapshot(bbs_);
  ProcessResult r = Run({"VALIDATE", "ALICE_COOPER", "12"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "User ALICE COOPER Validated to Access Level SYSOP OF THE WHOLE BBS.\r\n");
  Bytes& user = expected[std::string("DATA/USER.SL2")];
  for (size_t i = 0; i < 16; ++i) user[UserAt(3, 202 + i)] = static_cast<uint8_t>(0xC0 + i);
  EXPECT_EQ(Snapshot(bbs_), expected);

  r = Run({"VALIDATE", "ALICE_COOPER", "5"});
  EXPECT_EQ(r.out, "Access Level Is Undefined.\r\n");
  EXPECT_EQ(Snapshot(bbs_), expected);
}

// Standard output that refuses the result line (a full disk, a reader that has
// gone): the change is made, and the run ends with exit code 3, never 0.
TEST_F(E2eAccount, ALostResultLineEndsWithExitCode3) {
  const std::string quillbar = BinaryDir() + "/quillbar";
  // The shell prints the utility's exit code on the test's own output.
  const char* const scripts[] = {
      "\"$0\" DELETE JOHN_SMITH > /dev/full; echo $?",
      "exec 3>&1; ( sleep 0.2; \"$0\" DELETE JOHN_SMITH; echo $? >&3 ) | true; wait",
  };
  for (const char* script : scripts) {
    SCOPED_TRACE(script);
    CopyTree(SampleBbsDir(), bbs_);
    const Bytes before = ReadHostFile(Path("DATA/USER.SL2"));
    const ProcessResult r = RunProcess("/bin/sh", {"-c", script, quillbar}, bbs_, kNoZozud);
    EXPECT_EQ(r.out, "3\n") << r.err;
    EXPECT_NE(ReadHostFile(Path("DATA/USER.SL2")), before) << "the account is deleted";
  }
}

// The exit codes of a table's rows ("| 3 | ..."), from the README's line that starts
// it to the first line after it that is no row.
std::vector<std::string> ReadmeTableCodes(const std::string& opening) {
  std::ifstream readme(std::string(QB_SOURCE_DIR) + "/README.md");
  std::vector<std::string> codes;
  std::string line;
  bool found = false, inTable = false;
  while (std::getline(readme, line)) {
    if (!found) {
      found = line.find(opening) != std::string::npos;
      continue;
    }
    if (line.rfind("|", 0) != 0) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    const std::string code = line.substr(2, line.find(' ', 2) - 2);
    if (!code.empty() && std::isdigit(static_cast<unsigned char>(code[0]))) codes.push_back(code);
  }
  return codes;
}

// A script that reads the README's list of the exits that are not 0 meets every exit
// code the Linux binary gives (the DOS program's own 254 aside).
TEST(E2eReadme, TheListOfExitsForScriptsHoldsEveryExitCode) {
  const std::vector<std::string> listed = ReadmeTableCodes("Every exit that");
  const std::vector<std::string> all = ReadmeTableCodes("### Exit codes");
  ASSERT_FALSE(all.empty());
  for (const std::string& code : all) {
    if (code == "0" || code == "254") continue;
    EXPECT_NE(std::find(listed.begin(), listed.end(), code), listed.end()) << "exit " << code;
  }
}

// DELETE unlinks the account and puts its record at the head of the free list.
TEST_F(E2eAccount, DeleteFreesTheRecord) {
  const Tree before = Snapshot(bbs_);
  ProcessResult r = Run({"DELETE", "JOHN_SMITH"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "User JOHN SMITH Deleted.\r\n");
  r = Run({"DELETE", "JOHN_SMITH"});
  EXPECT_EQ(r.out, "Can't Delete User JOHN SMITH.\r\n");

  Tree after = Snapshot(bbs_);
  const Bytes user = after["DATA/USER.SL2"];
  const Bytes old = before.at("DATA/USER.SL2");
  EXPECT_EQ(user[8], 2);               // freeHead
  EXPECT_EQ(user[UserAt(2, 0)], 255);  // status
  EXPECT_EQ(user[UserAt(2, 2)], 7);    // link to the old head
  EXPECT_EQ(user[20], old[20] - 1);    // count
  EXPECT_EQ(user.size(), old.size());
  after.erase("DATA/USER.SL2");
  Tree others = before;
  others.erase("DATA/USER.SL2");
  EXPECT_EQ(after, others);  // the member lists keep the user's records
}

// The home directory through ZOZUD, as a DOS path on a mapped drive; the data
// directory is taken as stored in the configuration.
TEST(E2eHome, ZozudOnAMappedDrive) {
  struct Case {
    const char* name;
    const char* driveC;  // below the temporary directory
    const char* zozud;
    const char* dataDir;
    bool found;
  } cases[] = {
      {"directory", "", "C:\\BBS", "C:\\BBS\\DATA\\", true},
      {"directory with separator", "", "C:\\BBS\\", "C:\\BBS\\DATA\\", true},
      {"names in either case", "", "c:\\bbs", "c:\\bbs\\data\\", true},
      {"drive alone", "/bbs", "C:", "C:\\DATA\\", true},
      {"drive root", "/bbs", "C:\\", "C:DATA\\", true},
      {"unmapped drive", "", "D:\\BBS", "C:\\BBS\\DATA\\", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir temp;
    const std::string bbs = temp / "bbs";
    CopyTree(SampleBbsDir(), bbs);
    Bytes config = ReadHostFile(bbs + "/CONFIG.SL2");
    const std::string dataDir = c.dataDir;
    config[155] = static_cast<uint8_t>(dataDir.size());
    std::copy(dataDir.begin(), dataDir.end(), config.begin() + 156);
    WriteHostFile(bbs + "/CONFIG.SL2", config);
    fs::create_directories(temp / "elsewhere");

    ProcessResult r =
        RunQuillbar({"VALIDATE", "ALICE_COOPER", "3"}, temp / "elsewhere",
                    {{"ZOZUD", c.zozud}, {"QUILLBAR_DRIVE_C", temp.path() + c.driveC}});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.found ? "User ALICE COOPER Validated to Access Level REGULAR.\r\n"
                             : "ERROR: Can't Open Config File!\r\n");
    EXPECT_EQ(ReadHostFile(bbs + "/DATA/USER.SL2")[UserAt(3, 202)], c.found ? 0x30 : 0x10);
  }
}

}  // namespace
}  // namespace qb::testing
