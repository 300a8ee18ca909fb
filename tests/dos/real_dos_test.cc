// QUILLBAR.EXE under a real DOS kernel with the real SHARE, in a headless virtual
// machine that each test boots and that stops itself: what the emulators hide.
// Region locks refused by SHARE to another program, a multinode BBS without SHARE,
// critical errors from real drives, and DOS's own memory arena; each case beside a
// run of the Linux binary on the same files where one applies.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bbsfiles/config.h"
#include "tests/dos/dos_cases.h"
#include "tests/dos/dosbox_run.h"
#include "tests/dos/real_dos_run.h"
#include "tests/support/test_support.h"

namespace qb::testing {
namespace {

namespace fs = std::filesystem;

const char kShareStop[] = "\r\nShare not detected.  Load SHARE.EXE or equivalent.\r\n";

// Every CONFIG.SL2 below dir (that has the field) made a two-node BBS's.
void MakeMultinode(const std::string& dir) {
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.path().filename() == "CONFIG.SL2" && fs::file_size(e.path()) >= kConfigSize - 1) {
      Poke(e.path().string(), kConfigNodeCountOffset, {2, 0});
    }
  }
}

// The batch lines that run one command with its output to out + ".TXT" and leave
// out + ".GE" where the exit code is at least `code`, out + ".GT" where above it.
std::vector<std::string> RunLines(const std::string& command, const std::string& out, int code) {
  // No blank before ">": COMMAND.COM would write it into the file.
  return {"C:\\QUILLBAR.EXE" + (command.empty() ? "" : " " + command) + " > " + out + ".TXT",
          "IF ERRORLEVEL " + std::to_string(code) + " ECHO y> " + out + ".GE",
          "IF ERRORLEVEL " + std::to_string(code + 1) + " ECHO y> " + out + ".GT"};
}

void Append(std::vector<std::string>* batch, const std::vector<std::string>& lines) {
  batch->insert(batch->end(), lines.begin(), lines.end());
}

// What RunLines' lines left: the output, and the exit code held to `code`.
void ExpectRun(const std::string& out, const std::string& text, int code) {
  EXPECT_EQ(ReadText(out + ".TXT"), text);
  EXPECT_EQ(ReadText(out + ".GE"), "y\r\n") << "exit code below " << code;
  // COMMAND.COM makes a line's output file before it tests the line's IF.
  if (code < 255) {
    EXPECT_NE(ReadText(out + ".GT"), "y\r\n") << "exit code above " << code;
  }
}

void EraseRunFiles(Tree* tree, const std::string& out) {
  for (const char* ext : {".TXT", ".GE", ".GT"}) tree->erase(out + ext);
}

// The table, every case the same bytes, exit code and files as the Linux binary on
// its own copy, in one boot.  COMMAND.COM reads batch lines of at most `longestLine`
// characters: the longest command tail, with the program's name and the output's,
// stays the emulators' case.  So does the stand-in's critical error: it counts every
// program's calls, and under DOS the shell reads the batch file through handles too;
// the real drives' critical errors have a test of their own.  A case whose BBS holds
// more than `mostFiles` files is left out too.
void SameBytesAsTheLinuxBinary(const MsDosBoot& boot, bool multinode, size_t longestLine,
                               size_t mostFiles) {
  TempDir temp;
  const std::string hostRoot = temp / "host";
  const std::string dosRoot = temp / "dos";
  const std::vector<Case> cases = Cases();
  std::vector<ProcessResult> host;
  std::vector<size_t> skipped;
  std::vector<std::string> batch;
  fs::create_directories(dosRoot + "/OUT");
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string folder = Folder(i);
    c.make(hostRoot + "/" + folder + (c.zozud ? "/BBS" : ""));
    if (::testing::Test::HasFatalFailure()) return;
    if (multinode) MakeMultinode(hostRoot + "/" + folder);
    CopyTree(hostRoot + "/" + folder, dosRoot + "/" + folder);
    const std::string zozud = c.zozud ? "C:\\" + folder + "\\BBS" : "";
    host.push_back(
        RunOnLinux(c, hostRoot + "/" + folder, {{"ZOZUD", zozud}, {"QUILLBAR_DRIVE_C", hostRoot}}));
    const std::vector<std::string> run = RunLines(c.args.empty() ? "" : Joined(c.args).substr(1),
                                                  "\\OUT\\" + folder, host.back().exitCode);
    if (run.front().size() > longestLine || c.standIn != nullptr ||
        Snapshot(hostRoot + "/" + folder).size() > mostFiles) {
      skipped.push_back(i);
      continue;
    }
    if (c.zozud) batch.push_back("SET ZOZUD=" + zozud);
    batch.push_back("CD \\" + folder);
    Append(&batch, run);
    if (c.zozud) batch.push_back("SET ZOZUD=");
  }
  BootMsDos(dosRoot, batch, boot);
  if (::testing::Test::HasFatalFailure()) return;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (std::find(skipped.begin(), skipped.end(), i) != skipped.end()) continue;
    const Case& c = cases[i];
    const std::string folder = Folder(i);
    SCOPED_TRACE(folder + ": " + c.what + ":" + Joined(c.args));
    ExpectRun(dosRoot + "/OUT/" + folder, host[i].out, host[i].exitCode);
    EXPECT_TRUE(Snapshot(hostRoot + "/" + folder) == Snapshot(dosRoot + "/" + folder))
        << "the files differ";
  }
}

// The table on a two-node BBS with SHARE loaded.
TEST(MsDos, SameBytesAsTheLinuxBinaryOnAMultinodeBbs) {
  QB_REQUIRE_MSDOS();
  MsDosBoot boot;
  boot.seconds = 900;  // about three minutes here: room for a loaded machine
  SameBytesAsTheLinuxBinary(boot, true, 127, SIZE_MAX);
}

// The table under the FreeDOS kernel and shell, booted from their floppy with the
// MS-DOS disk as C:, on a single-node BBS (the floppy holds no SHARE); its shell
// takes batch lines of at most 125 characters.  Its kernel searches a directory far
// more slowly: the cases of 1,000 subboards in one directory (3,000 files), minutes
// each there, are MS-DOS's alone.
TEST(FreeDos, SameBytesAsTheLinuxBinaryOnASingleNodeBbs) {
  QB_REQUIRE_MSDOS();
  if (FreeDosImage().empty()) {
    GTEST_SKIP() << "no FreeDOS boot floppy: set QB_FREEDOS_IMAGE to one";
  }
  MsDosBoot boot;
  boot.share = false;
  boot.bootFloppy = FreeDosImage();
  boot.seconds = 600;
  SameBytesAsTheLinuxBinary(boot, false, 125, 1000);
}

// The BIOS ticks between two readings of the tick count's low word.
int TicksFrom(uint16_t first, uint16_t last) {
  return static_cast<uint16_t>(last - first);
}

struct HolderLog {
  int refusals = 0;
  int ticks = 0;  // from the first refusal to the last
};

HolderLog ReadHolderLog(const std::string& file) {
  HolderLog log;
  if (!HostFileExists(file)) return log;
  const Bytes b = ReadHostFile(file);
  if (b.size() != 6) return log;
  log.refusals = b[0] | b[1] << 8;
  log.ticks =
      TicksFrom(static_cast<uint16_t>(b[2] | b[3] << 8), static_cast<uint16_t>(b[4] | b[5] << 8));
  return log;
}

// Another program holding a member file's header lock through SHARE: the command
// retries 46 times, a pause of about 10 ticks apart (each pause of 9 ticks waits for
// a fresh tick first), then prints the LOCK line, exactly as the Linux binary does
// beside a node that holds the lock; once the lock is let go, the same command runs.
// A lock let go after a few refusals costs those attempts and prints no LOCK line.
TEST(MsDos, HeaderLockHeldByAnotherProgram) {
  QB_REQUIRE_MSDOS();
  TempDir temp;
  const std::string hostRoot = temp / "host";
  const std::string dosRoot = temp / "dos";
  CopyTree(SampleBbsDir(), hostRoot);
  MakeMultinode(hostRoot);
  CopyTree(hostRoot, dosRoot);
  CopyTestProgram("QBLOCK.COM", dosRoot);
  // The Linux binary waits the same 25 seconds beside a lock holder of its own, while
  // the machine runs.
  const std::vector<std::string> unjoin = {"UNJOIN", "ALICE_COOPER", "GENERAL"};
  const std::vector<std::string> join = {"JOIN", "ALICE_COOPER", "GAMES"};
  const std::map<std::string, std::string> env = {{"ZOZUD", ""}};
  HeaderLockHolder holder(hostRoot + "/MSG/GENERAL.MBR", F_OFD_SETLK);
  ASSERT_TRUE(holder.holding());
  const StartedProcess held = StartProcess(BinaryDir() + "/quillbar", unjoin, hostRoot, env);
  std::vector<std::string> batch = {"CD \\", "C:\\QBLOCK.COM H 0000 MSG\\GENERAL.MBR"};
  Append(&batch, RunLines("UNJOIN ALICE_COOPER GENERAL", "HELD", 0));
  batch.push_back("C:\\QBLOCK.COM R > HELD.BIN");
  Append(&batch, RunLines("UNJOIN ALICE_COOPER GENERAL", "FREED", 0));
  batch.push_back("C:\\QBLOCK.COM H 0005 MSG\\GAMES.MBR");
  Append(&batch, RunLines("JOIN ALICE_COOPER GAMES", "BRIEF", 0));
  batch.push_back("C:\\QBLOCK.COM R > BRIEF.BIN");
  BootMsDos(dosRoot, batch);
  const ProcessResult hostHeld = FinishProcess(held, 120);
  holder.Release();
  if (HasFatalFailure()) return;
  const ProcessResult hostFreed = RunQuillbar(unjoin, hostRoot, env);
  const ProcessResult hostBrief = RunQuillbar(join, hostRoot, env);
  ASSERT_EQ(hostHeld.out.rfind("LOCK Error 33 on file MSG\\GENERAL.MBR\r\n", 0), 0u)
      << hostHeld.out;
  ExpectRun(dosRoot + "/HELD", hostHeld.out, hostHeld.exitCode);
  ExpectRun(dosRoot + "/FREED", hostFreed.out, hostFreed.exitCode);
  ExpectRun(dosRoot + "/BRIEF", hostBrief.out, hostBrief.exitCode);
  EXPECT_EQ(hostBrief.out.find("LOCK"), std::string::npos) << hostBrief.out;
  const HolderLog held46 = ReadHolderLog(dosRoot + "/HELD.BIN");
  EXPECT_EQ(held46.refusals, 46);
  // 45 pauses between the first refusal and the last: 9 ticks each, and up to one
  // more while each waits for a fresh tick.
  EXPECT_GE(held46.ticks, 45 * 9);
  EXPECT_LE(held46.ticks, 45 * 10 + 5);
  const HolderLog brief = ReadHolderLog(dosRoot + "/BRIEF.BIN");
  EXPECT_EQ(brief.refusals, 5);
  EXPECT_GE(brief.ticks, 4 * 9);
  EXPECT_LE(brief.ticks, 4 * 10 + 2);
  Tree after = Snapshot(dosRoot);
  for (const char* out : {"HELD", "FREED", "BRIEF"}) EraseRunFiles(&after, out);
  for (const char* made : {"HELD.BIN", "BRIEF.BIN", "QBLOCK.COM"}) after.erase(made);
  EXPECT_TRUE(after == Snapshot(hostRoot)) << "the files differ";
}

// The INT 21h calls that the resident stand-in logged (QBDEVICE.COM L), by function
// (AH), for each stretch of the program's calls that ends in a line on standard
// output.
std::vector<std::map<int, int>> CallsPerLine(const std::string& file) {
  std::vector<std::map<int, int>> stretches(1);
  if (!HostFileExists(file)) return {};
  const Bytes b = ReadHostFile(file);
  auto word = [&](size_t at) { return b.at(at) | b.at(at + 1) << 8; };
  bool inProgram = false;
  for (size_t at = 4; at + 22 <= b.size() && (at - 4) / 22 < static_cast<size_t>(word(0));
       at += 22) {
    const int number = b[at], ax = word(at + 2), bx = word(at + 4);
    if (number != 0x21) continue;
    if (ax == 0x2B01) inProgram = true;  // the program's first call
    if (!inProgram) continue;
    if (ax >> 8 == 0x4C) break;
    ++stretches.back()[ax >> 8];
    if (ax >> 8 == 0x40 && bx == 1) stretches.emplace_back();
  }
  return stretches;
}

// CATCHUP _ALL on a two-node BBS, every subboard's member file holding the user: for
// each subboard the program makes the calls its steps need and no more.  Each of the
// three files opened, its header read under its lock; the subboard header; the member
// search (the tree header, the root); the member's record read again under the lock
// and written; the line; the three closes.  A seek comes only where a read or write
// goes back to a place the file pointer has passed, never to where it stands.
TEST(MsDos, CatchUpAllCallsPerSubboard) {
  QB_REQUIRE_MSDOS();
  TempDir temp;
  const std::string dosRoot = temp / "dos";
  builder::Bbs bbs = Shapes();
  bbs.nodeCount = 2;
  bbs.subboards.clear();
  for (int i = 0; i < 12; ++i) {
    builder::Subboard s;
    s.name = "S" + std::to_string(10 + i);
    s.path = "MSG\\";
    s.firstMessage = 1;
    s.lastMessage = 100 + i;
    s.members.push_back({"M", 0});
    bbs.subboards.push_back(s);
  }
  bbs.currentSubboard = bbs.subboards.front().name;
  Built(dosRoot, bbs);
  if (HasFatalFailure()) return;
  CopyTestProgram("QBDEVICE.COM", dosRoot);
  BootMsDos(dosRoot,
            {"CD \\", "C:\\QBDEVICE.COM N", "C:\\QBDEVICE.COM S 00",
             "C:\\QUILLBAR.EXE CATCHUP M _ALL > OUT.TXT", "C:\\QBDEVICE.COM L > CALLS.BIN"});
  if (HasFatalFailure()) return;
  ASSERT_EQ(SplitCrLf(ReadText(dosRoot + "/OUT.TXT")).size(), 12u)
      << ReadText(dosRoot + "/OUT.TXT");
  const std::vector<std::map<int, int>> stretches = CallsPerLine(dosRoot + "/CALLS.BIN");
  ASSERT_EQ(stretches.size(), 13u);
  // open, close, read, write, seek, lock and unlock; a commit where the platform
  // makes one before the line is the line's own.
  const std::map<int, int> steps = {{0x3D, 3}, {0x3E, 3}, {0x3F, 7},
                                    {0x40, 2}, {0x42, 2}, {0x5C, 8}};
  // The first stretch holds the start-up and the first subboard, the last the end.
  for (size_t i = 1; i + 1 < stretches.size(); ++i) {
    SCOPED_TRACE("subboard " + std::to_string(i + 1));
    std::map<int, int> calls = stretches[i];
    calls.erase(0x68);
    EXPECT_EQ(calls, steps);
  }
}

// The figure QUILLBAR.DOC gives for the subboards that CATCHUP _ALL handles under
// MS-DOS 4.00 with SHARE loaded; 0 where the text does not say it.
int DocumentedSubboardLimit() {
  const std::string doc = ReadText(std::string(QB_SOURCE_DIR) + "/doc/dos/QUILLBAR.DOC");
  const std::string before = "CATCHUP _ALL handles up to ";
  const size_t at = doc.find(before);
  if (at == std::string::npos) return 0;
  std::string digits;
  for (size_t i = at + before.size();
       i < doc.size() && (std::isdigit(static_cast<unsigned char>(doc[i])) != 0 || doc[i] == ',');
       ++i) {
    if (doc[i] != ',') digits += doc[i];
  }
  if (digits.empty()) return 0;
  return std::stoi(digits);
}

// DOS's free memory with SHARE loaded, all of it the program's: CATCHUP _ALL over as
// many subboards as the documentation says the image's memory holds runs as on
// Linux; one subboard more ends with "Runtime error 203 at ...", exit code 203 and
// nothing written.
TEST(MsDos, SubboardsTheFreeMemoryHolds) {
  QB_REQUIRE_MSDOS();
  const int limit = DocumentedSubboardLimit();
  ASSERT_GT(limit, 0) << "QUILLBAR.DOC gives no figure for MS-DOS 4.00";
  TempDir temp;
  const std::string hostRoot = temp / "host";
  const std::string dosRoot = temp / "dos";
  std::vector<std::string> batch;
  Built(hostRoot + "/FITS", ManySubboards(limit, -1, 50));
  Built(hostRoot + "/BEYOND", ManySubboards(limit + 1, -1, 50));
  if (HasFatalFailure()) return;
  CopyTree(hostRoot, dosRoot);
  const Tree before = Snapshot(hostRoot + "/BEYOND");
  const ProcessResult fits = RunQuillbar({"CATCHUP", "M", "_ALL"}, hostRoot + "/FITS", {});
  batch.push_back("CD \\FITS");
  Append(&batch, RunLines("CATCHUP M _ALL", "\\FITS", fits.exitCode));
  batch.push_back("CD \\BEYOND");
  Append(&batch, RunLines("CATCHUP M _ALL", "\\BEYOND", 203));
  BootMsDos(dosRoot, batch);
  if (HasFatalFailure()) return;
  ExpectRun(dosRoot + "/FITS", fits.out, fits.exitCode);
  EXPECT_TRUE(Snapshot(dosRoot + "/FITS") == Snapshot(hostRoot + "/FITS")) << "the files differ";
  const std::string beyond = ReadText(dosRoot + "/BEYOND.TXT");
  EXPECT_TRUE(beyond.rfind("Runtime error 203 at ", 0) == 0 && SplitCrLf(beyond).size() == 1 &&
              beyond.size() > 3 && beyond.substr(beyond.size() - 3) == ".\r\n")
      << beyond;
  EXPECT_EQ(ReadText(dosRoot + "/BEYOND.GE"), "y\r\n");
  EXPECT_NE(ReadText(dosRoot + "/BEYOND.GT"), "y\r\n");
  EXPECT_TRUE(Snapshot(dosRoot + "/BEYOND") == before) << "a file was changed";
}

// A 1.44 MB floppy image holding the folders given, made by mtools.
void Floppy(const std::string& image, const std::vector<std::string>& folders) {
  const std::map<std::string, std::string> env = {{"MTOOLS_SKIP_CHECK", "1"},
                                                  {"MTOOLS_NO_VFAT", "1"}};
  const std::string cwd = fs::path(image).parent_path().string();
  WriteHostFile(image, Bytes(1474560, 0));
  ProcessResult r = RunProcess(Which("mformat"), {"-i", image, "-f", "1440", "::"}, cwd, env, 60);
  ASSERT_EQ(r.exitCode, 0) << "mformat: " << r.out << r.err;
  std::vector<std::string> put = {"-s", "-o", "-i", image};
  put.insert(put.end(), folders.begin(), folders.end());
  put.push_back("::/");
  r = RunProcess(Which("mcopy"), put, cwd, env, 60);
  ASSERT_EQ(r.exitCode, 0) << "mcopy: " << r.out << r.err;
}

// Without SHARE: on a two-node BBS the first lock is the SHARE stop, exit code 2,
// nothing written.  Then a single-node BBS whose data and message bases are on
// drives that refuse.  A write-protected floppy in A: (DOS takes the writes into its
// buffers and learns of the refusal only when it writes them out): no change is
// reported that DOS did not write, but a write error's line and exit code 2, and the
// floppy stays as it was.  A drive B: with no disk: its critical error fails the
// open at once, with no prompt, and the files count as missing, as the Linux binary
// has them where the drive's folder is empty.
TEST(MsDos, WithoutShareAndOnDrivesThatRefuse) {
  QB_REQUIRE_MSDOS();
  TempDir temp;
  const std::string dosRoot = temp / "dos";
  CopyTree(SampleBbsDir(), dosRoot + "/MULTI");
  MakeMultinode(dosRoot + "/MULTI");
  for (const char* drive : {"A", "B"}) {
    builder::Bbs bbs = Base();
    bbs.dataDir = std::string(drive) + ":\\DATA\\";
    for (builder::Subboard& s : bbs.subboards) s.path = std::string(drive) + ":\\MSG\\";
    const std::string home = dosRoot + "/" + drive + "HOME";
    fs::create_directories(home);
    // The builder writes the drive's files below a host folder that stands for it.
    const std::string disk = temp / (std::string(drive) + "DISK");
    setenv((std::string("QUILLBAR_DRIVE_") + drive).c_str(), disk.c_str(), 1);
    Built(disk, bbs);
    unsetenv((std::string("QUILLBAR_DRIVE_") + drive).c_str());
    if (HasFatalFailure()) return;
    fs::rename(temp / (std::string(drive) + "DISK/CONFIG.SL2"), home + "/CONFIG.SL2");
  }
  Floppy(temp / "a.img", {temp / "ADISK/DATA", temp / "ADISK/MSG"});
  if (HasFatalFailure()) return;
  const Bytes floppyBefore = ReadHostFile(temp / "a.img");
  const Tree multiBefore = Snapshot(dosRoot + "/MULTI");
  std::vector<std::string> batch = {"CD \\MULTI"};
  Append(&batch, RunLines("JOIN ALICE_COOPER GAMES", "\\NOSHAREJ", 2));
  Append(&batch, RunLines("CATCHUP JOHN_SMITH GENERAL", "\\NOSHAREC", 2));
  const std::vector<std::string> commands = {"CATCHUP JOHN_SMITH GENERAL", "JOIN A GAMES",
                                             "UNJOIN ALICE_COOPER GENERAL", "VALIDATE A 12",
                                             "DELETE ZED_ZULU"};
  CopyTree(dosRoot + "/BHOME", temp / "host");
  fs::create_directories(temp / "empty");
  std::vector<ProcessResult> noDisk;
  for (const std::string& command : commands) {
    std::vector<std::string> args;
    for (size_t from = 0; from < command.size();) {
      const size_t blank = std::min(command.find(' ', from), command.size());
      args.push_back(command.substr(from, blank - from));
      from = blank + 1;
    }
    noDisk.push_back(RunQuillbar(args, temp / "host", {{"QUILLBAR_DRIVE_B", temp / "empty"}}));
  }
  for (const char* drive : {"A", "B"}) {
    batch.push_back(std::string("CD \\") + drive + "HOME");
    for (size_t i = 0; i < commands.size(); ++i) {
      const int code = *drive == 'A' ? 2 : noDisk[i].exitCode;
      Append(&batch, RunLines(commands[i], std::string("\\") + drive + std::to_string(i), code));
    }
  }
  MsDosBoot boot;
  boot.share = false;
  boot.floppy = temp / "a.img";
  boot.floppyReadOnly = true;
  boot.seconds = 120;
  BootMsDos(dosRoot, batch, boot);
  if (HasFatalFailure()) return;
  for (const char* out : {"NOSHAREJ", "NOSHAREC"}) {
    SCOPED_TRACE(out);
    ExpectRun(dosRoot + "/" + out, kShareStop, 2);
  }
  EXPECT_TRUE(Snapshot(dosRoot + "/MULTI") == multiBefore) << "a file was changed";
  // No line of a change made; the failed step's own line with its critical error.
  for (size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i]);
    const std::string out = dosRoot + "/A" + std::to_string(i);
    const std::string text = ReadText(out + ".TXT");
    for (const char* done : {"Joined", "Unjoined", "Updated", "Validated", "Deleted"}) {
      EXPECT_EQ(text.find(done), std::string::npos) << text;
    }
    EXPECT_EQ(text.rfind("WRITE Error 150 on file ", 0), 0u) << text;
    EXPECT_EQ(ReadText(out + ".GE"), "y\r\n") << "exit code below 2";
    EXPECT_NE(ReadText(out + ".GT"), "y\r\n") << "exit code above 2";
    ExpectRun(dosRoot + "/B" + std::to_string(i), noDisk[i].out, noDisk[i].exitCode);
  }
  EXPECT_TRUE(ReadHostFile(temp / "a.img") == floppyBefore) << "the write-protected disk changed";
}

}  // namespace
}  // namespace qb::testing
