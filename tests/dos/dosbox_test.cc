// QUILLBAR.EXE in a real DOS emulator, run headless by the test and stopped by its
// process id: the same command lines over the same single-node BBS files as the
// Linux binary, with the same output bytes, exit code and files; and what only a
// DOS shows: the SHARE stop of a multinode BBS without region locks, the end of
// memory, the resident console interface's calls, the DOS answers themselves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bbsfiles/config.h"
#include "dosenv/host/host_dos.h"
#include "store/tree_index.h"
#include "tests/dos/dos_cases.h"
#include "tests/dos/dosbox_run.h"
#include "tests/support/test_support.h"
#include "tools/builder/bbs_builder.h"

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
// more, and all of the memory back with DOS once they are given back.  The search
// for links in a far block agrees with a plain loop for every stride, count and
// place of its table, and a read into a far block brings the file's bytes.
TEST(DosBox, FarBlocks) {
  QB_REQUIRE_DOSBOX();
  TempDir temp;
  const std::string root = temp / "dos";
  fs::create_directories(root);
  CopyTestProgram("QBFAR.EXE", root);
  RunDosBox(root, {"QBFAR.EXE > FAR.TXT", "QBFAR.EXE R > ROOM.TXT", "QBFAR.EXE S > SEARCH.TXT"});
  if (HasFatalFailure()) return;
  EXPECT_EQ(ReadText(root + "/FAR.TXT"),
            "NEAR GROWS YES\r\nBYTES KEPT YES\r\nALL GIVEN BACK YES\r\nMEMORY ENDS YES\r\n"
            "ALL GIVEN BACK YES\r\n");
  // Far blocks until DOS has none left never take the data segment's room.
  EXPECT_EQ(ReadText(root + "/ROOM.TXT"), "MEMORY ENDS YES\r\nNEAR GROWS TO ITS END YES\r\n");
  EXPECT_EQ(ReadText(root + "/SEARCH.TXT"), "SEARCHES 544 YES\r\nFAR READ YES\r\n");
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

// Runs of one command with less and less memory free, all in one start of the
// emulator: each QBDEVICE.COM M leaves the next amount free (a step must be large
// enough for each to stay resident beside the one before).  Answers, for each
// amount, whether the run worked (its lines) or stopped with Runtime error 203.
std::vector<bool> WorksWith(const std::string& root, const std::string& command,
                            const std::vector<int>& descending) {
  std::vector<std::string> batch;
  for (size_t i = 0; i < descending.size(); ++i) {
    const std::string out = "C:\\R" + std::to_string(i);
    batch.push_back("QBDEVICE.COM M " + Hex(descending[i]));
    batch.push_back("QUILLBAR.EXE " + command + " > " + out + ".TXT");
    batch.push_back("IF ERRORLEVEL 1 ECHO y > " + out + ".BAD");
  }
  RunDosBox(root, batch, 300);
  std::vector<bool> works;
  for (size_t i = 0; i < descending.size(); ++i) {
    const std::string out = root + "/R" + std::to_string(i);
    const std::string text = ReadText(out + ".TXT");
    const bool bad = ReadText(out + ".BAD") == "y\r\n";
    const bool stopped = text.rfind("Runtime error 203 at ", 0) == 0;
    EXPECT_EQ(bad, stopped) << Hex(descending[i]) << ": " << text;
    EXPECT_TRUE(stopped || text.rfind("User M Updated On Subboard ", 0) == 0)
        << Hex(descending[i]) << ": " << text;
    works.push_back(!bad);
  }
  return works;
}

// The first amount (of the descending ones) with which the run stopped.
size_t FirstStop(const std::vector<bool>& works) {
  size_t i = 0;
  while (i < works.size() && works[i]) ++i;
  return i;
}

// For a BBS and a command there is one amount of free memory below which the run
// stops with Runtime error 203 and above which it works: never a band of amounts
// that fail above amounts that work, as when the list's last block took the room
// the data segment was to grow into (2,000 subboards: a band some 80 paragraphs
// above the lowest amount that worked).  Steps of 32 KB, then of 2 KB, find the
// last amount that works before the first stop; every 16th paragraph from 2 KB
// below it to 4 KB above it is then tried, in passes of 1 KB steps.
TEST(DosBox, OneMemoryThresholdForABbsAndACommand) {
  QB_REQUIRE_DOSBOX();
  TempDir temp;
  const std::string root = temp / "dos";
  // The files of the first subboard only: the list is loaded whole, the first
  // subboard's member searched, and the rest are quickly not found.
  Built(root, ManySubboards(2000, -1, 1));
  if (HasFatalFailure()) return;
  CopyTestProgram("QBDEVICE.COM", root);
  const std::string command = "CATCHUP M _ALL";
  int high = 0x9800;  // below what DOS has free with the stand-in loaded
  for (const int step : {0x800, 0x80}) {
    std::vector<int> amounts;
    for (int p = high; p >= high - 16 * step && p >= 0x1000; p -= step) amounts.push_back(p);
    const size_t stop = FirstStop(WorksWith(root, command, amounts));
    if (HasFatalFailure()) return;
    ASSERT_GT(stop, 0u) << "no run worked with " << Hex(amounts[0]) << " paragraphs free";
    ASSERT_LT(stop, amounts.size()) << "no run stopped";
    high = amounts[stop - 1];
  }
  std::map<int, bool, std::greater<int>> works;  // by paragraphs free, most first
  for (int pass = 0; pass < 0x40; pass += 16) {
    std::vector<int> amounts;
    for (int p = high + 0x100 - pass; p >= high - 0x80; p -= 0x40) amounts.push_back(p);
    const std::vector<bool> w = WorksWith(root, command, amounts);
    if (HasFatalFailure()) return;
    for (size_t i = 0; i < amounts.size(); ++i) works[amounts[i]] = w[i];
  }
  bool stopped = false;
  for (const auto& [paragraphs, worked] : works) {
    if (!worked) stopped = true;
    EXPECT_FALSE(stopped && worked)
        << "works with " << Hex(paragraphs) << " paragraphs free, after a stop with more";
  }
  EXPECT_TRUE(stopped);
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

// A member of the archive as a strict reader of the format found it.
struct ArchiveMember {
  std::string name;
  Bytes bytes;
  uint16_t time = 0;
  uint16_t date = 0;
};

uint32_t Le(const Bytes& b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | b.at(at + static_cast<size_t>(i));
  return v;
}

// The CRC-32 of the archive format, bit by bit.
uint32_t Crc(const Bytes& b) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t byte : b) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

bool DosTimeFields(uint16_t time, uint16_t date) {
  const int second = (time & 31) * 2, minute = time >> 5 & 63, hour = time >> 11;
  const int day = date & 31, month = date >> 5 & 15;
  return second < 60 && minute < 60 && hour < 24 && day >= 1 && month >= 1 && month <= 12;
}

// Reads the archive as the unpackers of DOS read it, and takes nothing they would
// not: one end record at the very end and no comment; for each member a central
// entry made on MS-DOS with a DOS time, no extra field, no comment and no Unix
// attributes, and a local header that says the same, stored bytes right behind it
// with their CRC, the members one after another from the first byte up to the
// central directory.
std::vector<ArchiveMember> ReadArchiveStrictly(const Bytes& zip) {
  std::vector<ArchiveMember> members;
  const size_t end = zip.size() - 22;
  EXPECT_EQ(Le(zip, end, 4), 0x06054B50u) << "no end record at the end";
  EXPECT_EQ(Le(zip, end + 4, 4), 0u) << "disk numbers";
  const uint32_t count = Le(zip, end + 10, 2), size = Le(zip, end + 12, 4);
  const uint32_t directory = Le(zip, end + 16, 4);
  EXPECT_EQ(Le(zip, end + 8, 2), count);
  EXPECT_EQ(Le(zip, end + 20, 2), 0u) << "an archive comment";
  EXPECT_EQ(directory + size, end) << "the central directory does not end at the end record";
  size_t central = directory, local = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ArchiveMember m;
    EXPECT_EQ(Le(zip, central, 4), 0x02014B50u);
    EXPECT_EQ(Le(zip, central + 4, 2) >> 8, 0u) << "not made on MS-DOS";
    EXPECT_LE(Le(zip, central + 6, 2), 20u) << "needs a later unpacker";
    const uint32_t nameLength = Le(zip, central + 28, 2);
    m.name.assign(zip.begin() + static_cast<long>(central + 46),
                  zip.begin() + static_cast<long>(central + 46 + nameLength));
    EXPECT_EQ(Le(zip, central + 30, 2), 0u) << m.name << ": an extra field";
    EXPECT_EQ(Le(zip, central + 32, 2), 0u) << m.name << ": a comment";
    EXPECT_EQ(Le(zip, central + 34, 2), 0u) << m.name << ": disk";
    EXPECT_EQ(Le(zip, central + 38, 4) >> 16, 0u) << m.name << ": Unix attributes";
    EXPECT_EQ(Le(zip, central + 42, 4), local) << m.name << ": a gap before the member";
    // The local header repeats the central entry from the version needed on.
    EXPECT_EQ(Le(zip, local, 4), 0x04034B50u) << m.name;
    for (size_t f = 0; f < 26; f += 2) {
      EXPECT_EQ(Le(zip, local + 4 + f, 2), Le(zip, central + 6 + f, 2)) << m.name << " field " << f;
    }
    EXPECT_EQ(Le(zip, local + 6, 2), 0u) << m.name << ": flags (a data descriptor, encryption)";
    EXPECT_EQ(Le(zip, local + 8, 2), 0u) << m.name << ": not stored";
    m.time = static_cast<uint16_t>(Le(zip, local + 10, 2));
    m.date = static_cast<uint16_t>(Le(zip, local + 12, 2));
    EXPECT_TRUE(DosTimeFields(m.time, m.date)) << m.name;
    const uint32_t length = Le(zip, local + 18, 4);
    EXPECT_EQ(Le(zip, local + 22, 4), length) << m.name;
    const size_t data = local + 30 + nameLength;
    EXPECT_EQ(std::string(zip.begin() + static_cast<long>(local + 30),
                          zip.begin() + static_cast<long>(data)),
              m.name);
    m.bytes.assign(zip.begin() + static_cast<long>(data),
                   zip.begin() + static_cast<long>(data + length));
    EXPECT_EQ(Crc(m.bytes), Le(zip, local + 14, 4)) << m.name << ": CRC";
    local = data + length;
    central += 46 + nameLength;
    members.push_back(m);
  }
  EXPECT_EQ(local, directory) << "bytes between the last member and the central directory";
  return members;
}

// The release's date and time in DOS's packing: the changelog's newest entry's.
std::pair<uint16_t, uint16_t> ReleaseDosTime() {
  const std::string changelog = ReadText(std::string(QB_SOURCE_DIR) + "/packaging/changelog");
  const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const size_t at = changelog.find(">  ");
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  char month[4] = {};
  EXPECT_EQ(std::sscanf(changelog.c_str() + at, ">  %*3s, %d %3s %d %d:%d:%d", &day, month, &year,
                        &hour, &minute, &second),
            6);
  const int m = static_cast<int>(months.find(month)) / 3 + 1;
  return {static_cast<uint16_t>(hour << 11 | minute << 5 | second / 2),
          static_cast<uint16_t>((year - 1980) << 9 | m << 5 | day)};
}

// The archive is one that DOS's unpackers take: DOS names, DOS times (the
// release's), nothing a Unix host adds; it holds the program the build made, its
// documentation, its description, its history and its licence.
TEST(DosRelease, ArchiveIsOneThatDosUnpacks) {
  QB_REQUIRE_ARCHIVE();
  const std::vector<ArchiveMember> members = ReadArchiveStrictly(ReadHostFile(QB_DOS_ZIP));
  std::vector<std::string> names;
  const auto release = ReleaseDosTime();
  for (const ArchiveMember& m : members) {
    names.push_back(m.name);
    EXPECT_TRUE(DosName(m.name)) << m.name;
    EXPECT_EQ(m.time, release.first) << m.name;
    EXPECT_EQ(m.date, release.second) << m.name;
    const std::string built = fs::path(QB_DOS_EXE).parent_path() / m.name;
    EXPECT_TRUE(m.bytes == ReadHostFile(built)) << m.name << " is not the build's";
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"FILE_ID.DIZ", "LICENSE.TXT", "QUILLBAR.DOC",
                                             "QUILLBAR.EXE", "WHATSNEW.TXT"}));
}

// The texts as DOS shows them, and what a sysop must find in them: how to set it up,
// which files it reads, every line it prints, what to do first and when a file is
// damaged, who it comes from, what changed in this version, the licence.
TEST(DosRelease, TheTextsSayWhatASysopNeeds) {
  QB_REQUIRE_ARCHIVE();
  TempDir temp;
  const std::string dir = temp / "zip";
  Unpack(dir);
  if (HasFatalFailure()) return;
  const std::vector<std::string> diz = DosTextLines(dir + "/FILE_ID.DIZ", 45);
  EXPECT_LE(diz.size(), 10u);
  const auto text = [&](const char* name) {
    std::string all;
    for (const std::string& l : DosTextLines(dir + "/" + name, 79)) all += l + "\n";
    return all;
  };
  const std::string doc = text("QUILLBAR.DOC");
  for (const char* part : {"CONFIG.SL2",
                           "ZOZUD",
                           "QUILLBAR.EXE JOIN %U",
                           "203",
                           "150 + n",
                           "386",
                           "8.3",
                           "share=true",
                           "file access tries=3",
                           "126 characters",
                           "53 KB",
                           "full host disk",
                           "6,858 bytes",
                           "version 200",
                           "Back up",
                           "quillbar-tool check",
                           "quillbar-tool repair",
                           "QUILLBAR maintainers",
                           "LICENSE.TXT",
                           "WHATSNEW.TXT"}) {
    EXPECT_NE(doc.find(part), std::string::npos) << part;
  }
  // Every line the program prints, each as its own entry of the list.
  for (const char* line : {"User NAME Updated On Subboard SUB.",
                           "User NAME Is Not A Member Of Subboard SUB.",
                           "Subboard SUB Not Found.",
                           "User NAME Joined To Subboard SUB.",
                           "User NAME Unjoined From Subboard SUB.",
                           "Can't Unjoin User NAME From Subboard SUB.",
                           "User NAME Validated to Access Level LEVEL.",
                           "Access Level Is Undefined.",
                           "ERROR:  Invalid Default Access Level!",
                           "User NAME Deleted.",
                           "Can't Delete User NAME.",
                           "ERROR: Can't Open Config File!",
                           "ERROR: Current User Record Not Found!",
                           "LOCK Error 33 on file FILE",
                           "UNLOCK Error N on file FILE",
                           "Unsupported record size N on file FILE",
                           "Damaged header on file FILE",
                           "Version mismatch -- Please run CONFIG program",
                           "READ Error N on file FILE",
                           "WRITE Error N on file FILE",
                           "Damaged tree on file FILE",
                           "Damaged free list on file FILE",
                           "Share not detected.  Load SHARE.EXE or equivalent.",
                           "Invalid file handle",
                           "SHARE buffer overflow",
                           "DOS 3.3 or higher is required for running multinode systems.",
                           "QUILLBAR needs an 80386 or later processor.",
                           "Runtime error N at PLACE.",
                           "^C"}) {
    EXPECT_NE(doc.find("\n" + std::string(line)), std::string::npos) << line;
  }
  const std::string changelog = ReadText(std::string(QB_SOURCE_DIR) + "/packaging/changelog");
  const std::string version = changelog.substr(10, changelog.find(')') - 10);
  const std::string history = text("WHATSNEW.TXT");
  EXPECT_NE(history.find("\n" + version + " ("), std::string::npos) << "no entry for " << version;
  EXPECT_NE(history.find("QUILLBAR maintainers"), std::string::npos);
  std::string licence = ReadText(std::string(QB_SOURCE_DIR) + "/LICENSE");
  for (size_t at = 0; (at = licence.find('\n', at)) != std::string::npos; at += 2) {
    licence.insert(at, "\r");
  }
  EXPECT_EQ(ReadText(dir + "/LICENSE.TXT"), licence);
  EXPECT_NE(licence.find("MIT License"), std::string::npos);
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
// beside the Linux binary, with the texts a DOS sysop reads beside it.
TEST(DosRelease, InstallPutsTheDosProgramBesideTheLinuxOne) {
  QB_REQUIRE_ARCHIVE();
  TempDir temp;
  const ProcessResult r = RunProcess(
      QB_CMAKE, {"--install", QB_BINARY_DIR, "--prefix", temp / "usr"}, temp / ".", {}, 120);
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_TRUE(ReadHostFile(temp / "usr/share/quillbar/dos/QUILLBAR.EXE") ==
              ReadHostFile(QB_DOS_EXE));
  EXPECT_TRUE(HostFileExists(temp / "usr/bin/quillbar"));
  for (const char* text : {"QUILLBAR.DOC", "FILE_ID.DIZ", "WHATSNEW.TXT"}) {
    EXPECT_TRUE(ReadHostFile(temp / ("usr/share/quillbar/dos/" + std::string(text))) ==
                ReadHostFile(fs::path(QB_DOS_EXE).parent_path() / text))
        << text;
  }
}

}  // namespace
}  // namespace qb::testing
