// Boots of a real DOS kernel (MS-DOS 4.00 with its SHARE) in a headless virtual
// machine, started by the test and stopped by its process id: the files of a
// folder go onto a copy of the DOS hard disk as C:, a batch runs them, the
// machine stops itself at the batch's end, and C:'s files come back into the folder.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/dos/dosbox_run.h"
#include "tests/support/test_support.h"

namespace qb::testing {

// The disk: QB_MSDOS_IMAGE, else the image kept beside the checkout (never in it,
// being another project's build); "" where there is none.
inline std::string MsDosImage() {
  const char* set = std::getenv("QB_MSDOS_IMAGE");
  if (set != nullptr && *set != '\0') return HostFileExists(set) ? set : "";
  const std::string beside =
      (std::filesystem::path(QB_SOURCE_DIR).parent_path() / "shared/msdos4/msdos400.img.xz")
          .string();
  return HostFileExists(beside) ? beside : "";
}

// A FreeDOS boot floppy (a raw 1.44 MB image whose AUTOEXEC.BAT the boot replaces)
// named by QB_FREEDOS_IMAGE; "" where there is none.  Nothing beside the checkout
// but the MS-DOS image is ever read unasked.  Its kernel boots from A: and uses the
// MS-DOS disk as C:.
inline std::string FreeDosImage() {
  const char* set = std::getenv("QB_FREEDOS_IMAGE");
  if (set != nullptr && *set != '\0') return HostFileExists(set) ? set : "";
  return "";
}

// Skips the test, with the reason, when the machine, the disk or the DOS program is
// missing.
#define QB_REQUIRE_MSDOS()                                                              \
  do {                                                                                  \
    for (const char* tool : {"qemu-system-i386", "mcopy", "xz"}) {                      \
      if (::qb::testing::Which(tool).empty())                                           \
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs it)"; \
    }                                                                                   \
    if (::qb::testing::MsDosImage().empty())                                            \
      GTEST_SKIP() << "no MS-DOS 4.00 disk image: set QB_MSDOS_IMAGE, or put "          \
                      "msdos400.img.xz into shared/msdos4/ beside the checkout";        \
    if (!::qb::testing::HostFileExists(QB_DOS_EXE))                                     \
      GTEST_SKIP() << "QUILLBAR.EXE is not in this build (it needs g++-multilib; "      \
                      "the sanitizer build leaves it out)";                             \
  } while (0)

struct MsDosBoot {
  bool share = true;            // C:\DOS\SHARE.EXE loaded before the batch
  std::string floppy;           // an image for A: ("": a drive with no disk)
  bool floppyReadOnly = false;  // the floppy write-protected
  double seconds = 300;         // a boot still running then is stopped: a failure
  std::string bootFloppy;       // another DOS to boot from A: (FreeDosImage()); C: stays
};

// The DOS names of C: that are the system's or the machine's, not the test's.
inline const std::vector<std::string>& SystemFiles() {
  static const std::vector<std::string> names = {"IO.SYS",     "MSDOS.SYS",    "COMMAND.COM",
                                                 "CONFIG.SYS", "AUTOEXEC.BAT", "QBEXIT.COM"};
  return names;
}

namespace real_dos_detail {

inline void Mtools(const std::vector<std::string>& args, const std::string& cwd) {
  const ProcessResult r = RunProcess(Which(args[0]), {args.begin() + 1, args.end()}, cwd,
                                     {{"MTOOLS_SKIP_CHECK", "1"}, {"MTOOLS_NO_VFAT", "1"}}, 120);
  ASSERT_EQ(r.exitCode, 0) << args[0] << ": " << r.out << r.err;
}

// Whether the process has ended within `seconds` (it is left to be reaped).
inline bool EndsWithin(int pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  while (std::chrono::steady_clock::now() < deadline) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      return true;
    }
    usleep(20000);
  }
  return false;
}

// The text on the machine's screen (80 x 25, from its video memory), asked of the
// monitor of a machine that has not ended.
inline std::string ScreenText(const std::string& socketPath, const std::string& dump) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  std::string screen;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // The name in quotes: unquoted, the monitor reads "/" as a division.
    const std::string command = "pmemsave 0xb8000 4000 \"" + dump + "\"\n";
    if (write(fd, command.data(), command.size()) == static_cast<ssize_t>(command.size())) {
      for (int i = 0; i < 50 && !HostFileExists(dump); ++i) usleep(20000);
      usleep(100000);
    }
  }
  if (fd >= 0) close(fd);
  if (!HostFileExists(dump)) return "(no screen)";
  const std::vector<uint8_t> cells = ReadHostFile(dump);
  for (size_t row = 0; row * 160 < cells.size(); ++row) {
    std::string line;
    for (size_t col = 0; col < 80 && row * 160 + col * 2 < cells.size(); ++col) {
      const uint8_t c = cells[row * 160 + col * 2];
      line += c >= 32 && c < 127 ? static_cast<char>(c) : ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    screen += line + "\n";
  }
  return screen;
}

}  // namespace real_dos_detail

// One boot: root's files and folders become C:'s (with QUILLBAR.EXE and the machine's
// end), the batch lines run after DOS's start (SHARE first where asked), and C:'s
// files then replace root's.  The disk is a fresh copy beside root.
inline void BootMsDos(const std::string& root, const std::vector<std::string>& lines,
                      const MsDosBoot& boot = {}) {
  namespace fs = std::filesystem;
  using real_dos_detail::Mtools;
  const std::string image = MsDosImage();
  const std::string disk = fs::path(root).parent_path().string() + "/msdos.img";
  fs::remove(disk);
  if (image.size() > 3 && image.substr(image.size() - 3) == ".xz") {
    fs::copy_file(image, disk + ".xz", fs::copy_options::overwrite_existing);
    const ProcessResult r = RunProcess(Which("xz"), {"-d", "-f", disk + ".xz"}, root, {}, 120);
    ASSERT_EQ(r.exitCode, 0) << r.err;
  } else {
    fs::copy_file(image, disk);
  }
  fs::permissions(disk, fs::perms::owner_read | fs::perms::owner_write);
  std::string batch = boot.bootFloppy.empty() ? "ECHO OFF\r\n" : "ECHO OFF\r\nC:\r\n";
  if (boot.share) batch += "C:\\DOS\\SHARE.EXE\r\n";
  for (const std::string& l : lines) batch += l + "\r\n";
  batch += "C:\\QBEXIT.COM\r\n";
  WriteHostFile(root + "/AUTOEXEC.BAT", std::vector<uint8_t>(batch.begin(), batch.end()));
  const std::string config = "FILES=30\r\nBUFFERS=20\r\n";
  WriteHostFile(root + "/CONFIG.SYS", std::vector<uint8_t>(config.begin(), config.end()));
  fs::copy_file(QB_DOS_EXE, root + "/QUILLBAR.EXE", fs::copy_options::overwrite_existing);
  CopyTestProgram("QBEXIT.COM", root);
  const std::string at = disk + "@@32256";
  std::vector<std::string> put = {"mcopy", "-s", "-o", "-i", at};
  for (auto& e : fs::directory_iterator(root)) put.push_back(e.path().filename().string());
  put.push_back("::/");
  Mtools(put, root);
  if (::testing::Test::HasFatalFailure()) return;
  // Emulated, not on the processor's virtualization even where the host has it:
  // every sector DOS reads is port I/O, which costs a virtual machine an exit each,
  // and DOS reads sectors all the time (CATCHUP _ALL over 2,400 subboards: 42 s
  // emulated, 214 s virtualized).
  std::vector<std::string> args = {"-m",       "16",
                                   "-display", "none",
                                   "-net",     "none",
                                   "-accel",   "tcg",
                                   "-boot",    boot.bootFloppy.empty() ? "c" : "a",
                                   "-drive",   "file=" + disk + ",format=raw,if=ide,index=0",
                                   "-device",  "isa-debug-exit,iobase=0xf4,iosize=0x04"};
  std::string floppy = "if=floppy,index=0";
  if (!boot.bootFloppy.empty()) {
    // The other DOS runs the batch as its own AUTOEXEC.BAT, on a copy of its floppy.
    const std::string copy = disk + ".boot";
    fs::copy_file(boot.bootFloppy, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
    Mtools({"mcopy", "-o", "-i", copy, root + "/AUTOEXEC.BAT", "::/AUTOEXEC.BAT"}, root);
    if (::testing::Test::HasFatalFailure()) return;
    floppy += ",format=raw,file=" + copy;
  } else if (!boot.floppy.empty()) {
    floppy += ",format=raw,file=" + boot.floppy + (boot.floppyReadOnly ? ",readonly=on" : "");
  }
  // A second drive, B:, with no disk: with one drive DOS would take B: for the same
  // drive and prompt for its diskette.
  args.insert(args.end(), {"-drive", floppy, "-drive", "if=floppy,index=1"});
  const std::string monitor = fs::path(root).parent_path().string() + "/monitor";
  args.insert(args.end(), {"-monitor", "unix:" + monitor + ",server,nowait"});
  const StartedProcess machine = StartProcess(Which("qemu-system-i386"), args, root, {});
  if (!real_dos_detail::EndsWithin(machine.pid, boot.seconds)) {
    // What the screen shows tells where the batch stopped; the files written so far
    // still come back for the test's own checks.
    ADD_FAILURE() << "the DOS machine did not end by itself within " << boot.seconds
                  << " s; its screen:\n"
                  << real_dos_detail::ScreenText(monitor, disk + ".screen");
  }
  const ProcessResult r = FinishProcess(machine, 5);
  // The debug-exit device ends the machine with (byte << 1) | 1: 1 for QBEXIT.COM.
  EXPECT_TRUE(r.exitCode == 1 || r.exitCode == 128 + SIGKILL) << r.out << r.err;
  fs::remove_all(root);
  fs::create_directories(root);
  Mtools({"mcopy", "-s", "-n", "-i", at, "::/*", root + "/"}, root);
  if (::testing::Test::HasFatalFailure()) return;
  fs::remove_all(root + "/DOS");
  for (const std::string& n : SystemFiles()) fs::remove(root + "/" + n);
  fs::remove(root + "/QUILLBAR.EXE");
  fs::remove(disk);
  fs::remove(disk + ".boot");
}

}  // namespace qb::testing
