// QUILLBAR.EXE in a real DOS emulator, run headless by the test and stopped by its
// process id: the same command lines over the same single-node BBS files as the
// Linux binary, with the same output bytes, exit code and files; and what only a
// DOS shows: the SHARE stop of a multinode BBS without region locks, the end of
// memory, the resident console interface's calls, the DOS answers themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bbsfiles/config.h"
#include "dosenv/host/host_dos.h"
#include "store/tree_index.h"
#include "tests/dos/dos_cases.h"
#include "tests/dos/dosbox_run.h"
#include "tests/support/test_support.h"
#include "tools/bbs_builder.h"

namespace qb::testing {
namespace {

namespace fs = std::filesystem;

// The table: every case once with the Linux binary and once in the emulator, each
// on its own copy of the same files.
TEST(DosBox, SameBytesAsTheLinuxBinary) {
  QB_REQUIRE_DOSBOX();
  TempDir temp;
  const std::string hostRoot = temp / "host";
  const std::string dosRoot = temp / "dos";
  const std::vector<Case> cases = Cases();
  std::vector<ProcessResult> host;
  // The stand-in stays resident for the whole batch, unarmed but for its cases.
  std::vector<std::string> batch = {"C:\\QBDEVICE.COM N"};
  fs::create_directories(dosRoot + "/OUT");
  CopyTestProgram("QBDEVICE.COM", dosRoot);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string folder = Folder(i);
    const std::string bbs = folder + (c.zozud ? "/BBS" : "");
    c.make(hostRoot + "/" + bbs);
    if (HasFatalFailure()) return;
    CopyTree(hostRoot + "/" + folder, dosRoot + "/" + folder);
    const std::string zozud = c.zozud ? "C:\\" + folder + "\\BBS" : "";
    host.push_back(
        RunOnLinux(c, hostRoot + "/" + folder, {{"ZOZUD", zozud}, {"QUILLBAR_DRIVE_C", hostRoot}}));
    const int code = host.back().exitCode;
    const std::string out = "C:\\OUT\\" + folder;
    if (c.zozud) batch.push_back("SET ZOZUD=" + zozud);
    batch.push_back("CD \\" + folder);
    if (c.standIn != nullptr) batch.push_back(std::string("C:\\QBDEVICE.COM ") + c.standIn);
    batch.push_back("C:\\QUILLBAR.EXE" + Joined(c.args) + " > " + out + ".TXT");
    // IF ERRORLEVEL n is "at least n": the code is n when n holds and n + 1 does not.
    batch.push_back("IF ERRORLEVEL " + std::to_string(code) + " ECHO y > " + out + ".GE");
    batch.push_back("IF ERRORLEVEL " + std::to_string(code + 1) + " ECHO y > " + out + ".GT");
    if (c.standIn != nullptr) batch.push_back("C:\\QBDEVICE.COM L > NUL");
    if (c.zozud) batch.push_back("SET ZOZUD=");
  }
  RunDosBox(dosRoot, batch);
  if (HasFatalFailure()) return;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string folder = Folder(i);
    SCOPED_TRACE(folder + ": " + c.what + ":" + Joined(c.args));
    const std::string out = dosRoot + "/OUT/" + folder;
    EXPECT_EQ(ReadText(out + ".TXT"), host[i].out);
    EXPECT_EQ(ReadText(out + ".GE"), "y\r\n") << "exit code below " << host[i].exitCode;
    if (host[i].exitCode < 255) {
      EXPECT_EQ(ReadText(out + ".GT"), "") << "exit code above " << host[i].exitCode;
    }
    EXPECT_TRUE(Snapshot(hostRoot + "/" + folder) == Snapshot(dosRoot + "/" + folder))
        << "the files differ";
  }
}

// A multinode BBS where DOS has no region locks: the first lock attempt is the
// SHARE stop, exit code 2, and no file is changed, whichever file it is on.  Under a
// DOS before 3.30 the version stop comes first, also with exit code 2.
TEST(DosBox, MultinodeWithoutRegionLocksIsTheShareStop) {
  QB_REQUIRE_DOSBOX();
  TempDir temp;
  const std::string root = temp / "dos";
  CopyTree(SampleBbsDir(), root);
  fs::create_directories(root + "/OUT");
  const Tree before = Snapshot(root);
  struct Run {
    const char* name;
    const char* version;
    const char* command;
    const char* out;
  };
  const Run runs[] = {
      {"JOIN", "5 0", "JOIN ALICE_COOPER GAMES",
       "\r\nShare not detected.  Load SHARE.EXE or equivalent.\r\n"},
      {"CATCHUP", "5 0", "CATCHUP JOHN_SMITH GENERAL",
       "\r\nShare not detected.  Load SHARE.EXE or equivalent.\r\n"},
      {"OLDDOS", "3 20", "JOIN ALICE_COOPER GAMES",
       "DOS 3.3 or higher is required for running multinode systems.\r\n"},
  };
  std::vector<std::string> batch;
  for (const Run& r : runs) {
    const std::string out = std::string("OUT\\") + r.name;
    batch.push_back(std::string("VER SET ") + r.version);
    batch.push_back(std::string("QUILLBAR.EXE ") + r.command + " > " + out + ".TXT");
    batch.push_back("IF ERRORLEVEL 2 ECHO y > " + out + ".GE");
    batch.push_back("IF ERRORLEVEL 3 ECHO y > " + out + ".GT");
  }
  RunDosBox(root, batch);
  if (HasFatalFailure()) return;
  Tree after = Snapshot(root);
  for (const char* made : {"RUN.BAT", "QUILLBAR.EXE"}) after.erase(made);
  for (const Run& r : runs) {
    SCOPED_TRACE(r.name);
    const std::string out = std::string("OUT/") + r.name;
    EXPECT_EQ(ReadText(root + "/" + out + ".TXT"), r.out);
    EXPECT_EQ(ReadText(root + "/" + out + ".GE"), "y\r\n");
    EXPECT_EQ(ReadText(root + "/" + out + ".GT"), "");
    for (const char* ext : {".TXT", ".GE", ".GT"}) after.erase(out + ext);
  }
  EXPECT_TRUE(after == before) << "a file was changed";
}

// What the emulator's DOS answers to the utility's own platform code: the version,
// the multitasker tests in their order (none answers), the release call that is
// not supported and so is taken once, then the DOS idle call alone, and 9-tick
// waits by each clock that take their 9 ticks (10 with the tick the wait starts on).
TEST(DosBox, TheEmulatorsAnswers) {
  QB_REQUIRE_DOSBOX();
  TempDir temp;
  const std::string root = temp / "dos";
  fs::create_directories(root);
  CopyTestProgram("QBPROBE.EXE", root);
  RunDosBox(root, {"QBPROBE.EXE > PROBE.TXT"});
  if (HasFatalFailure()) return;
  const std::vector<std::string> lines = SplitCrLf(ReadText(root + "/PROBE.TXT"));
  const std::vector<std::string> calls = {
      "VERSION 5.0",
      "INT 21 AX=2B01 -> AX=2BFF",  // the DESQview date is refused: AL = FFh
      "INT 2F AX=1600 -> AX=1600",  // no enhanced-mode Windows: AL = 00h
      "INT 2F AX=4680 -> AX=4680",  // no real or standard mode: AX is not 0000h
      "INT 21 AX=E400 -> AX=E400",  // no DoubleDOS: AL = 00h
      "KIND 0",
      "RELEASE",
      "INT 2F AX=1680 -> AX=1680",  // not supported: AL is not 00h ...
      "INT 28 AX=0000 -> AX=0000",  // ... so DOS idle, and from now on only that
      "RELEASE",
      "INT 28 AX=0000 -> AX=0000",
  };
  ASSERT_EQ(lines.size(), calls.size() + 3) << ReadText(root + "/PROBE.TXT");
  for (size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(lines[i], calls[i]);
  for (int method = 0; method < 3; ++method) {
    const std::string line = lines[calls.size() + static_cast<size_t>(method)];
    const std::string prefix = "PAUSE 9 METHOD " + std::to_string(method) + " TICKS ";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
    const int ticks = std::stoi(line.substr(prefix.size()));
    // Method 1 counts 49 hundredths of the DOS time, which the emulator steps in
    // about 5.5-hundredth strides: 9 ticks or one either side of them.
    EXPECT_GE(ticks, method == 1 ? 8 : 9) << line;
    EXPECT_LE(ticks, method == 1 ? 11 : 10) << line;
  }
}

// The resident console interface: with the marker in the vector of INT 79h the
// utility queries it once at start-up (AX = 00C7h, CX = 0000h) and calls it no
// more, the exit included; without the marker it never calls INT 7Eh.  Output to
// the screen goes through the video BIOS, the same bytes that redirected output
// gets through DOS.
TEST(DosBox, ResidentConsoleInterfaceAndTheScreen) {
  QB_REQUIRE_DOSBOX();
  TempDir temp;
  const std::string root = temp / "dos";
  SingleNode(root);
  CopyTestProgram("QBDEVICE.COM", root);
  RunDosBox(
      root,
      {"QBDEVICE.COM N", "QUILLBAR.EXE CATCHUP JOHN_SMITH GENERAL", "QBDEVICE.COM D > NOMARK.BIN",
       "QBDEVICE.COM", "QUILLBAR.EXE CATCHUP JOHN_SMITH _ALL", "QBDEVICE.COM D > CALLS.BIN",
       "QBDEVICE.COM V > SCREEN.BIN", "QUILLBAR.EXE CATCHUP JOHN_SMITH _ALL > FILE.TXT"});
  if (HasFatalFailure()) return;
  EXPECT_EQ(ReadHostFile(root + "/NOMARK.BIN"), Bytes{});
  // One record of AX, BX, CX, DX (little-endian words) per call.
  const Bytes query = {0xC7, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(ReadHostFile(root + "/CALLS.BIN"), query);
  const std::string file = ReadText(root + "/FILE.TXT");
  EXPECT_NE(file.find("Updated On Subboard TECH."), std::string::npos) << file;
  EXPECT_EQ(ReadText(root + "/SCREEN.BIN"), file);
}

// Paragraphs that DOS must give QUILLBAR.EXE to load it, from its EXE header:
// the PSP, the image and the memory the header asks for beyond it.
int LoadParagraphs() {
  const Bytes h = ReadHostFile(QB_DOS_EXE);
  auto word = [&](size_t at) { return h.at(at) | h.at(at + 1) << 8; };
  const int lastPage = word(2), pages = word(4), header = word(8) * 16, minAlloc = word(10);
  const int image = (lastPage != 0 ? (pages - 1) * 512 + lastPage : pages * 512) - header;
  return 0x10 + (image + 15) / 16 + minAlloc;
}

// Four hexadecimal digits, as the test programs read a count of paragraphs.
std::string Hex(int paragraphs) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", paragraphs & 0xFFFF);
  return hex;
}

// A subboard list larger than the memory DOS has left: the fatal stop for exhausted
// memory, its number as the exit code, and no file changed.
TEST(DosBox, SubboardListBeyondMemoryIsRuntimeError203) {
  QB_REQUIRE_DOSBOX();
  TempDir temp;
  const std::string root = temp / "dos";
  Built(root, ManySubboards(200));
  if (HasFatalFailure()) return;
  CopyTestProgram("QBDEVICE.COM", root);
  const Tree before = Snapshot(root);
  std::vector<std::string> batch = {"QBDEVICE.COM M " + Hex(LoadParagraphs() + 0x200)};
  for (const char* run : {"CATCHUP M _ALL", "JOIN M B001"}) {
    const std::string out = std::string("C:\\") + run[0];
    batch.push_back(std::string("QUILLBAR.EXE ") + run + " > " + out + ".TXT");
    batch.push_back("IF ERRORLEVEL 203 ECHO y > " + out + ".GE");
    batch.push_back("IF ERRORLEVEL 204 ECHO y > " + out + ".GT");
  }
  RunDosBox(root, batch);
  if (HasFatalFailure()) return;
  Tree after = Snapshot(root);
  for (const char* made : {"RUN.BAT", "QUILLBAR.EXE"}) after.erase(made);
  for (const char* run : {"C", "J"}) {
    SCOPED_TRACE(run);
    EXPECT_EQ(ReadText(root + "/" + run + ".TXT"), "Runtime error 203 at LoadSubboards.\r\n");
    EXPECT_EQ(ReadText(root + "/" + run + ".GE"), "y\r\n");
    EXPECT_EQ(ReadText(root + "/" + run + ".GT"), "");
    for (const char* ext : {".TXT", ".GE", ".GT"}) after.erase(std::string(run) + ext);
  }
  EXPECT_TRUE(after == before) << "a file was changed";
}

// DOS with just the memory to load the program and about a kilobyte more: the
// usage text still comes, and a command stops with Runtime error 203 before it
// writes anything.
TEST(DosBox, NoFreeMemoryIsRuntimeError203) {
  QB_REQUIRE_DOSBOX();
  TempDir temp;
  const std::string root = temp / "dos";
  SingleNode(root);
  CopyTestProgram("QBDEVICE.COM", root);
  const Tree before = Snapshot(root);
  RunDosBox(root, {"QBDEVICE.COM M " + Hex(LoadParagraphs() + 0x40), "QUILLBAR.EXE > U.TXT",
                   "QUILLBAR.EXE JOIN A GAMES > J.TXT", "IF ERRORLEVEL 203 ECHO y > J.GE",
                   "IF ERRORLEVEL 204 ECHO y > J.GT"});
  if (HasFatalFailure()) return;
  EXPECT_EQ(ReadText(root + "/U.TXT").rfind("QUILLBAR", 0), 0u) << ReadText(root + "/U.TXT");
  EXPECT_EQ(ReadText(root + "/J.TXT").rfind("Runtime error 203 at ", 0), 0u)
      << ReadText(root + "/J.TXT");
  EXPECT_EQ(ReadText(root + "/J.GE"), "y\r\n");
  EXPECT_EQ(ReadText(root + "/J.GT"), "");
  Tree after = Snapshot(root);
  for (const char* made : {"RUN.BAT", "QUILLBAR.EXE", "U.TXT", "J.TXT", "J.GE", "J.GT"}) {
    after.erase(made);
  }
  EXPECT_TRUE(after == before) << "a file was changed";
}

// One command line on a BBS made by `make`: the Linux binary on one copy, then
// QUILLBAR.EXE in the emulator on another after the batch lines `before`; the two
// must print the same bytes, end with the same code and leave the same files.
void SameAsTheLinuxBinary(const std::function<void(const std::string&)>& make,
                          const std::vector<std::string>& args,
                          const std::vector<std::string>& before,
                          const std::vector<std::string>& programs) {
  TempDir temp;
  const std::string hostRoot = temp / "host";
  const std::string root = temp / "dos";
  make(hostRoot);
  if (::testing::Test::HasFatalFailure()) return;
  CopyTree(hostRoot, root);
  const ProcessResult host =
      RunQuillbar(args, hostRoot, {{"ZOZUD", ""}, {"QUILLBAR_DRIVE_C", hostRoot}});
  for (const std::string& p : programs) CopyTestProgram(p, root);
  std::vector<std::string> batch = before;
  batch.push_back("QUILLBAR.EXE" + Joined(args) + " > OUT.TXT");
  batch.push_back("IF ERRORLEVEL " + std::to_string(host.exitCode) + " ECHO y > OUT.GE");
  batch.push_back("IF ERRORLEVEL " + std::to_string(host.exitCode + 1) + " ECHO y > OUT.GT");
  RunDosBox(root, batch);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_EQ(ReadText(root + "/OUT.TXT"), host.out);
  EXPECT_EQ(ReadText(root + "/OUT.GE"), "y\r\n") << "exit code below " << host.exitCode;
  EXPECT_EQ(ReadText(root + "/OUT.GT"), "") << "exit code above " << host.exitCode;
  Tree after = Snapshot(root);
  for (const char* made : {"RUN.BAT", "QUILLBAR.EXE", "OUT.TXT", "OUT.GE", "OUT.GT"}) {
    after.erase(made);
  }
  for (const std::string& p : programs) after.erase(p);
  EXPECT_TRUE(after == Snapshot(hostRoot)) << "the files differ";
}

// The far blocks over the emulator's DOS: every byte kept in blocks of 1 byte to
// the largest, the data segment still growing beside them, blocks until DOS has no
// more, and all of the memory back with DOS once they are given back.
TEST(DosBox, FarBlocks) {
  QB_REQUIRE_DOSBOX();
  TempDir temp;
  const std::string root = temp / "dos";
  fs::create_directories(root);
  CopyTestProgram("QBFAR.EXE", root);
  RunDosBox(root, {"QBFAR.EXE > FAR.TXT", "QBFAR.EXE R > ROOM.TXT"});
  if (HasFatalFailure()) return;
  EXPECT_EQ(ReadText(root + "/FAR.TXT"),
            "NEAR GROWS YES\r\nBYTES KEPT YES\r\nALL GIVEN BACK YES\r\nMEMORY ENDS YES\r\n"
            "ALL GIVEN BACK YES\r\n");
  // Far blocks until DOS has none left never take the data segment's room.
  EXPECT_EQ(ReadText(root + "/ROOM.TXT"), "MEMORY ENDS YES\r\nNEAR GROWS TO ITS END YES\r\n");
}

// DOS loads the program where its start fits: into a hole in low memory just as
// large as the start, below a small resident block, the run still has all the
// memory above.
TEST(DosBox, RunsWhereverDosLoadsIt) {
  QB_REQUIRE_DOSBOX();
  // Room beside the start for the copy of the environment that DOS puts first.
  const std::string hole = Hex(LoadParagraphs() + 0x30);
  SameAsTheLinuxBinary(SingleNode, {"JOIN", "ALICE_COOPER", "GAMES"}, {"QBHOLE.COM " + hole},
                       {"QBHOLE.COM"});
}

// With 550 KB free, 2,000 subboards of the sample's record sizes load, and a JOIN
// that grows the member file of the last one changes what the Linux binary changes.
TEST(DosBox, TwoThousandSubboardsIn550KB) {
  QB_REQUIRE_DOSBOX();
  constexpr int kFreeParagraphs = 550 * 1024 / 16;
  SameAsTheLinuxBinary([](const std::string& d) { Built(d, ManySubboards(2000, 1999, 0)); },
                       {"JOIN", "M", "B1999"}, {"QBDEVICE.COM M " + Hex(kFreeParagraphs)},
                       {"QBDEVICE.COM"});
}

// ---- The release for DOS sysops: QUILLBAR.ZIP.

// Skips the test where the build makes no DOS program; where it does, the archive
// must be beside it.
#define QB_REQUIRE_ARCHIVE()                                                       \
  do {                                                                             \
    if (!HostFileExists(QB_DOS_EXE))                                               \
      GTEST_SKIP() << "QUILLBAR.EXE is not in this build (it needs g++-multilib; " \
                      "the sanitizer build leaves it out)";                        \
    ASSERT_TRUE(HostFileExists(QB_DOS_ZIP)) << "the build made no QUILLBAR.ZIP";   \
  } while (0)

// The archive unpacked into dir.
void Unpack(const std::string& dir) {
  fs::create_directories(dir);
  const ProcessResult r = RunProcess(QB_CMAKE, {"-E", "tar", "xf", QB_DOS_ZIP}, dir, {}, 60);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
}

// A name DOS can hold: one to eight characters, then at most a dot and three.
bool DosName(const std::string& name) {
  const size_t dot = name.find('.');
  const std::string base = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  auto plain = [](const std::string& part) {
    for (char c : part) {
      if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    }
    return true;
  };
  return !base.empty() && base.size() <= 8 && ext.size() <= 3 && plain(base) && plain(ext) &&
         (dot == std::string::npos || !ext.empty());
}

// The lines of a text a DOS editor shows as written: printable ASCII, each line
// ended by CR LF, at most `columns` characters.
std::vector<std::string> DosTextLines(const std::string& file, size_t columns) {
  const std::string text = ReadText(file);
  bool allCrLf = false;
  std::vector<std::string> lines = SplitCrLf(text, &allCrLf);
  EXPECT_TRUE(allCrLf) << file << ": a line not ended by CR LF";
  EXPECT_TRUE(text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") << file;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), columns) << file << " line " << i + 1;
    for (char c : lines[i]) {
      EXPECT_TRUE(c >= 32 && c <= 126) << file << " line " << i + 1 << ": byte " << int(c);
    }
  }
  return lines;
}

// The archive holds the program, its documentation and its description under DOS
// names, the texts as DOS shows them, the program the build made.
TEST(DosRelease, ArchiveHoldsTheProgramAndItsTexts) {
  QB_REQUIRE_ARCHIVE();
  TempDir temp;
  const std::string dir = temp / "zip";
  Unpack(dir);
  if (HasFatalFailure()) return;
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"FILE_ID.DIZ", "QUILLBAR.DOC", "QUILLBAR.EXE"}));
  for (const std::string& n : names) EXPECT_TRUE(DosName(n)) << n;
  EXPECT_TRUE(ReadHostFile(dir + "/QUILLBAR.EXE") == ReadHostFile(QB_DOS_EXE));
  const std::vector<std::string> diz = DosTextLines(dir + "/FILE_ID.DIZ", 45);
  EXPECT_LE(diz.size(), 10u);
  const std::vector<std::string> doc = DosTextLines(dir + "/QUILLBAR.DOC", 79);
  std::string all;
  for (const std::string& l : doc) all += l + "\n";
  // What a sysop must find in it.
  for (const char* part :
       {"CONFIG.SL2", "ZOZUD", "QUILLBAR.EXE JOIN %U", "203", "150 + n", "386", "8.3", "share=true",
        "file access tries=3", "126 characters", "53 KB", "full host disk"}) {
    EXPECT_NE(all.find(part), std::string::npos) << part;
  }
}

// The documentation's own example batch file, cut out of QUILLBAR.DOC, on a BBS in
// the emulator with the unpacked program: a JOIN shows its line, a broken
// configuration goes to the log, as the Linux binary prints them.
TEST(DosRelease, TheDocumentedBatchFileRuns) {
  QB_REQUIRE_DOSBOX();
  QB_REQUIRE_ARCHIVE();
  TempDir temp;
  const std::string root = temp / "dos";
  struct Run {
    const char* folder;
    std::function<void(const std::string&)> make;
    std::vector<std::string> args;
  } runs[] = {
      {"GOOD", SingleNode, {"ALICE_COOPER", "GAMES"}},
      {"BROKEN",
       [](const std::string& d) {
         SingleNode(d);
         Resize(d + "/CONFIG.SL2", kConfigSize - 1);
       },
       {"A", "GAMES"}},
  };
  std::vector<std::string> lines;
  std::vector<ProcessResult> host;
  for (const Run& r : runs) {
    const std::string home = root + "/" + r.folder;
    const std::string hostHome = temp / ("host/" + std::string(r.folder));
    r.make(hostHome);
    r.make(home);
    Unpack(home);
    if (HasFatalFailure()) return;
    const std::string doc = ReadText(home + "/QUILLBAR.DOC");
    const std::string begins = "---- JOINSUB.BAT begins ----\r\n";
    const size_t from = doc.find(begins);
    const size_t to = doc.find("---- JOINSUB.BAT ends ----");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    const std::string batch = doc.substr(from + begins.size(), to - from - begins.size());
    WriteHostFile(home + "/JOINSUB.BAT", Bytes(batch.begin(), batch.end()));
    std::vector<std::string> args = {"JOIN"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    host.push_back(RunQuillbar(args, hostHome, {{"ZOZUD", ""}}));
    lines.push_back(std::string("CD \\") + r.folder);
    lines.push_back("CALL JOINSUB.BAT" + Joined(r.args));
  }
  RunDosBox(root, lines);
  if (HasFatalFailure()) return;
  EXPECT_EQ(host[0].exitCode, 0);
  EXPECT_EQ(ReadText(root + "/GOOD/QBRESULT.TXT"), host[0].out);
  EXPECT_FALSE(HostFileExists(root + "/GOOD/QBERRORS.LOG"));
  EXPECT_EQ(host[1].exitCode, 1);
  EXPECT_EQ(ReadText(root + "/BROKEN/QBERRORS.LOG"),
            "JOINSUB runs that failed:\r\nJOIN A GAMES did not end well:\r\n" + host[1].out);
}

// The documentation's example batch writes into each file first on a line that runs
// only where the file is missing (IF NOT EXIST FILE ..., or after IF EXIST FILE GOTO
// ...), so that what it writes there may be lost: DOSBox-X with region locks loses
// what a program writes into a file it has just created, so a result line
// redirected into a new file can vanish.
TEST(DosRelease, TheDocumentedBatchMakesEachFileBeforeItsLines) {
  const std::string doc = ReadText(std::string(QB_SOURCE_DIR) + "/doc/dos/QUILLBAR.DOC");
  const std::string begins = "---- JOINSUB.BAT begins ----\n";
  const size_t from = doc.find(begins);
  const size_t to = doc.find("---- JOINSUB.BAT ends ----");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  std::vector<std::string> made;
  std::istringstream batch(doc.substr(from + begins.size(), to - from - begins.size()));
  std::string before;
  for (std::string line; std::getline(batch, line); before = line) {
    const size_t write = line.find('>');
    if (write == std::string::npos) continue;
    const std::string target = line.substr(line.find_first_not_of(" >", write));
    if (std::find(made.begin(), made.end(), target) != made.end()) continue;
    EXPECT_TRUE(line.rfind("IF NOT EXIST " + target + " ", 0) == 0 ||
                before.rfind("IF EXIST " + target + " GOTO ", 0) == 0)
        << line << ": the first write into " << target << " may make the file";
    made.push_back(target);
  }
  EXPECT_FALSE(made.empty());
}

// The Debian package, made of what `cmake --install` installs, holds QUILLBAR.EXE
// beside the Linux binary.
TEST(DosRelease, InstallPutsTheDosProgramBesideTheLinuxOne) {
  QB_REQUIRE_ARCHIVE();
  TempDir temp;
  const ProcessResult r = RunProcess(
      QB_CMAKE, {"--install", QB_BINARY_DIR, "--prefix", temp / "usr"}, temp / ".", {}, 120);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(ReadHostFile(temp / "usr/share/quillbar/dos/QUILLBAR.EXE") ==
              ReadHostFile(QB_DOS_EXE));
  EXPECT_TRUE(HostFileExists(temp / "usr/bin/quillbar"));
}

}  // namespace
}  // namespace qb::testing
