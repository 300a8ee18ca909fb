// QUILLBAR.EXE in a real DOS emulator, run headless by the test and stopped by its
// process id: the same command lines over the same single-node BBS files as the
// Linux binary, with the same output bytes, exit code and files; and what only a
// DOS shows: the SHARE stop of a multinode BBS without region locks, the end of
// memory, the resident console interface's calls, the DOS answers themselves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bbsfiles/config.h"
#include "dosenv/host_dos.h"
#include "store/tree_index.h"
#include "tests/dos/dosbox_run.h"
#include "tests/support/test_support.h"
#include "tools/bbs_builder.h"

namespace qb::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Tree = std::map<std::string, Bytes>;

Tree Snapshot(const std::string& root) {
  Tree tree;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) tree[fs::relative(e.path(), root).string()] = ReadHostFile(e.path());
  }
  return tree;
}

void Resize(const std::string& file, size_t size) {
  Bytes b = ReadHostFile(file);
  b.resize(size);
  WriteHostFile(file, b);
}

// ---- Fixtures: single-node BBS directories.

void SingleNode(const std::string& dir) {
  CopyTree(SampleBbsDir(), dir);
  Poke(dir + "/CONFIG.SL2", kConfigNodeCountOffset, {1, 0});
}

void Built(const std::string& dir, const builder::Bbs& bbs) {
  fs::create_directories(dir + "/DATA");
  fs::create_directories(dir + "/MSG");
  HostDos host;
  std::string error;
  ASSERT_TRUE(builder::WriteBbs(host, dir + "/", bbs, &error)) << error;
}

builder::Bbs Base() {
  builder::Bbs bbs = builder::SampleBbs();
  bbs.nodeCount = 1;
  return bbs;
}

// Users inserted in this order give a tree with every shape of node: M the root;
// F and T with two children (F's successor G deep in its right subtree, T's the
// right child W itself); C with a left child only; J with a right child only; G, A,
// K, P, S, W, R's children leaves.
builder::Bbs Shapes() {
  builder::Bbs bbs = Base();
  bbs.users.clear();
  for (const char* n : {"M", "F", "T", "C", "H", "R", "W", "G", "J", "P", "S", "A", "K"}) {
    bbs.users.push_back({n, {}});
  }
  bbs.currentUser = 1;
  return bbs;
}

// A member file with no free record left: the next JOIN grows it.
builder::Bbs FullMemberFile() {
  builder::Bbs bbs = Shapes();
  builder::Subboard full;
  full.name = "FULL";
  full.path = "MSG\\";
  full.firstMessage = 7;
  full.lastMessage = 70;
  for (char c = 'A'; c < 'A' + 16; ++c) full.members.push_back({std::string("X") + c, 3});
  bbs.subboards = {full};
  return bbs;
}

builder::Bbs ManySubboards(int count) {
  builder::Bbs bbs = Shapes();
  bbs.subboards.clear();
  for (int i = 0; i < count; ++i) {
    builder::Subboard s;
    s.name = "B" + std::to_string(1000 + i).substr(1);
    s.path = "MSG\\";
    s.firstMessage = i;
    s.lastMessage = i * 3;
    if (i % 7 == 0) s.members.push_back({"M", 0});
    bbs.subboards.push_back(s);
  }
  bbs.currentSubboard = "B000";
  return bbs;
}

size_t Record(size_t dataOffset, size_t size, int n) {
  return dataOffset + static_cast<size_t>(n - 1) * size;
}

struct Case {
  const char* what;
  std::function<void(const std::string& dir)> make;
  std::vector<std::string> args;
  bool zozud = false;  // the BBS in BBS below the case's folder, found through ZOZUD
  // A critical error on one read: on DOS the resident stand-in's answers (as
  // QBDEVICE.COM S takes them) raise it; on Linux the file (a path below the case's
  // folder) reads as an I/O error, being the process's own memory at an address that
  // nothing maps.
  const char* standIn = nullptr;
  const char* unreadable = nullptr;
};

// Runs the Linux binary with the case's file made unreadable for the run.
ProcessResult RunOnLinux(const Case& c, const std::string& dir,
                         const std::map<std::string, std::string>& env) {
  if (c.unreadable == nullptr) return RunQuillbar(c.args, dir, env);
  const std::string file = dir + "/" + c.unreadable;
  fs::rename(file, file + ".kept");
  fs::create_symlink("/proc/self/mem", file);
  ProcessResult r = RunQuillbar(c.args, dir, env);
  fs::remove(file);
  fs::rename(file + ".kept", file);
  return r;
}

std::vector<Case> Cases() {
  auto sample = [](const std::string& d) { SingleNode(d); };
  auto shapes = [](const std::string& d) { Built(d, Shapes()); };
  const std::string longName(126 - std::string(" CATCHUP JOHN_SMITH ").size(), 'Q');
  return {
      {"usage", sample, {}},
      {"usage, wrong count", sample, {"CATCHUP", "JOHN_SMITH"}},
      {"usage, DELETE with 3", sample, {"DELETE", "A", "B"}},
      {"usage, unknown word", sample, {"LIST", "A", "B"}},
      {"catchup lower case", sample, {"catchup", "john_smith", "general"}},
      {"catchup _current", sample, {"CATCHUP", "JOHN_SMITH", "_current"}},
      {"catchup _ALL", sample, {"CATCHUP", "JOHN_SMITH", "_ALL"}},
      {"catchup unknown subboard", sample, {"CATCHUP", "JOHN_SMITH", "NOSUCH"}},
      {"catchup not a member", sample, {"CATCHUP", "NOBODY", "GENERAL"}},
      {"join", sample, {"JOIN", "ALICE_COOPER", "GAMES"}},
      {"join already a member", sample, {"JOIN", "ALICE_COOPER", "GENERAL"}},
      {"join empty member file", sample, {"JOIN", "A", "GENIUS"}},
      {"join without .MSG", sample, {"JOIN", "A", "NEWS"}},
      {"join _ALL is a name", sample, {"JOIN", "A", "_ALL"}},
      {"unjoin", sample, {"UNJOIN", "ALICE_COOPER", "GENERAL"}},
      {"unjoin not a member", sample, {"UNJOIN", "ALICE_COOPER", "TECH"}},
      {"validate 12", sample, {"VALIDATE", "ALICE", "12"}},
      {"validate $C", sample, {"VALIDATE", "ALICE", "$C"}},
      {"validate undefined level", sample, {"VALIDATE", "ALICE", "5"}},
      {"validate 13", sample, {"VALIDATE", "ALICE", "13"}},
      {"validate ABC", sample, {"VALIDATE", "ALICE", "ABC"}},
      {"validate 99999", sample, {"VALIDATE", "ALICE", "99999"}},
      {"delete", sample, {"DELETE", "ZED_ZULU"}},
      {"delete unknown", sample, {"DELETE", "NOBODY"}},
      {"delete leaf", shapes, {"DELETE", "G"}},
      {"delete left child only", shapes, {"DELETE", "C"}},
      {"delete right child only", shapes, {"DELETE", "J"}},
      {"delete two children, deep successor", shapes, {"DELETE", "F"}},
      {"delete two children, right child next", shapes, {"DELETE", "T"}},
      {"delete root", shapes, {"DELETE", "M"}},
      {"join grows the member file",
       [](const std::string& d) { Built(d, FullMemberFile()); },
       {"JOIN", "M", "FULL"}},
      {"catchup _ALL over 120 subboards",
       [](const std::string& d) { Built(d, ManySubboards(120)); },
       {"CATCHUP", "M", "_ALL"}},
      {"longest command tail: 126 characters and CR", sample, {"CATCHUP", "JOHN_SMITH", longName}},
      {"home through ZOZUD", sample, {"CATCHUP", "JOHN_SMITH", "GENERAL"}, true},
      {"no config, no ZOZUD",
       [](const std::string& d) { fs::create_directories(d); },
       {"DELETE", "JOHN"}},
      {"no USER.SL2",
       [](const std::string& d) {
         SingleNode(d);
         fs::remove(d + "/DATA/USER.SL2");
       },
       {"VALIDATE", "A", "1"}},
      {"config one byte short",
       [](const std::string& d) {
         SingleNode(d);
         Resize(d + "/CONFIG.SL2", kConfigSize - 1);
       },
       {"CATCHUP", "JOHN_SMITH", "GENERAL"}},
      {"config version 199",
       [](const std::string& d) {
         SingleNode(d);
         Poke(d + "/CONFIG.SL2", kConfigVersionOffset, {199, 0});
       },
       {"DELETE", "JOHN_SMITH"}},
      {"user file cut inside a record",
       [](const std::string& d) {
         SingleNode(d);
         Resize(d + "/DATA/USER.SL2", Record(24, 256, 3) + 100);
       },
       {"DELETE", "ZED_ZULU"}},
      {"subboard link outside the file",
       [](const std::string& d) {
         SingleNode(d);
         Poke(d + "/DATA/SUBBOARD.SL2", Record(24, 160, 1) + kNodeLeftOffset, {0xE7, 3, 0, 0});
       },
       {"CATCHUP", "JOHN_SMITH", "_ALL"}},
      {"user tree loop",
       [](const std::string& d) {
         SingleNode(d);
         Poke(d + "/DATA/USER.SL2", Record(24, 256, 2) + kNodeLeftOffset, {1, 0, 0, 0});
       },
       {"DELETE", "ABCDEFGHIJKLMNOPQRSTUVWXY"}},
      {"member file record size 0",
       [](const std::string& d) {
         SingleNode(d);
         Poke(d + "/MSG/GENERAL.MBR", 2, {0, 0});
       },
       {"JOIN", "A", "GENERAL"}},
      {"member file record size 4096",
       [](const std::string& d) {
         SingleNode(d);
         Poke(d + "/MSG/GENERAL.MBR", 2, {0, 0x10});
       },
       {"CATCHUP", "JOHN_SMITH", "GENERAL"}},
      {"header file cut short",
       [](const std::string& d) {
         SingleNode(d);
         Resize(d + "/MSG/GAMES.HDR", 20);
       },
       {"CATCHUP", "SYSOP", "GAMES"}},
      // The second read (CONFIG.SL2's record, then SUBBOARD.SL2's header) meets a
      // general failure that DOS allows no "fail" for (AH 36h: retry and ignore).
      {"critical error where DOS allows no fail",
       sample,
       {"CATCHUP", "JOHN_SMITH", "GENERAL"},
       false,
       "S 000000000000013F02FF360C",
       "DATA/SUBBOARD.SL2"},
  };
}

std::string Folder(size_t i) {
  return std::string("T") + static_cast<char>('0' + i / 10) + static_cast<char>('0' + i % 10);
}

std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += " " + a;
  return s;
}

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

// A subboard list larger than the data segment holds: the fatal stop for
// exhausted memory, its number as the exit code, and no file changed.
TEST(DosBox, SubboardListBeyondMemoryIsRuntimeError203) {
  QB_REQUIRE_DOSBOX();
  TempDir temp;
  const std::string root = temp / "dos";
  Built(root, ManySubboards(200));
  if (HasFatalFailure()) return;
  const Tree before = Snapshot(root);
  std::vector<std::string> batch;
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

// Paragraphs that DOS must give QUILLBAR.EXE to load it, from its EXE header:
// the PSP, the image and the memory the header asks for beyond it.
int LoadParagraphs() {
  const Bytes h = ReadHostFile(QB_DOS_EXE);
  auto word = [&](size_t at) { return h.at(at) | h.at(at + 1) << 8; };
  const int lastPage = word(2), pages = word(4), header = word(8) * 16, minAlloc = word(10);
  const int image = (lastPage != 0 ? (pages - 1) * 512 + lastPage : pages * 512) - header;
  return 0x10 + (image + 15) / 16 + minAlloc;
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
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", (LoadParagraphs() + 0x40) & 0xFFFF);
  const Tree before = Snapshot(root);
  RunDosBox(root, {std::string("QBDEVICE.COM M ") + hex, "QUILLBAR.EXE > U.TXT",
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

}  // namespace
}  // namespace qb::testing
