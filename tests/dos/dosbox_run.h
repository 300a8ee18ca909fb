// Runs of the DOS programs in Debian's DOS emulator, headless, started by the test
// and stopped by its process id; shared by the emulator tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qb::testing {

inline std::string Which(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string all = path != nullptr ? path : "";
  for (size_t start = 0; start <= all.size();) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    std::string candidate = all.substr(start, end - start) + "/" + program;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Skips the test, with the reason, when the emulator or the DOS program is missing.
#define QB_REQUIRE_DOSBOX()                                                         \
  do {                                                                              \
    if (::qb::testing::Which("dosbox").empty())                                     \
      GTEST_SKIP() << "dosbox is not installed (scripts/install-deps installs it)"; \
    if (!::qb::testing::HostFileExists(QB_DOS_EXE))                                 \
      GTEST_SKIP() << "QUILLBAR.EXE is not in this build (it needs g++-multilib; "  \
                      "the sanitizer build leaves it out)";                         \
  } while (0)

// One start of the emulator with drive C on root: runs the batch lines, then EXIT.
// The emulator's own settings file goes to a home of its own below root's parent.
// A start that has not ended after `seconds` is stopped, and the test fails.
inline void RunDosBox(const std::string& root, const std::vector<std::string>& lines,
                      double seconds = 120) {
  namespace fs = std::filesystem;
  std::string batch;
  for (const std::string& l : lines) batch += l + "\r\n";
  batch += "EXIT\r\n";
  WriteHostFile(root + "/RUN.BAT", std::vector<uint8_t>(batch.begin(), batch.end()));
  fs::copy_file(QB_DOS_EXE, root + "/QUILLBAR.EXE", fs::copy_options::overwrite_existing);
  const std::string home = fs::path(root).parent_path().string() + "/dosbox-home";
  fs::create_directories(home);
  const std::string conf = home + "/dosbox.conf";
  const std::string settings =
      "[sdl]\nfullscreen=false\n[dosbox]\nmemsize=16\n[cpu]\ncore=normal\ncycles=max\n"
      "[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n[serial]\nserial1=disabled\n"
      "serial2=disabled\n[autoexec]\n";
  WriteHostFile(conf, std::vector<uint8_t>(settings.begin(), settings.end()));
  ProcessResult r = RunProcess(
      Which("dosbox"),
      {"-conf", conf, "-c", "mount c \"" + root + "\"", "-c", "c:", "-c", "RUN.BAT"}, root,
      {{"SDL_VIDEODRIVER", "dummy"}, {"SDL_AUDIODRIVER", "dummy"}, {"HOME", home}}, seconds);
  ASSERT_EQ(r.exitCode, 0) << "dosbox did not end by itself\n" << r.out << r.err;
}

inline void Poke(const std::string& file, size_t offset, std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> b = ReadHostFile(file);
  for (uint8_t v : bytes) b.at(offset++) = v;
  WriteHostFile(file, b);
}

inline std::string ReadText(const std::string& file) {
  if (!HostFileExists(file)) return "(missing)";
  std::vector<uint8_t> b = ReadHostFile(file);
  return std::string(b.begin(), b.end());
}

// The programs of these tests, built beside QUILLBAR.EXE.
inline std::string TestProgram(const std::string& name) {
  return (std::filesystem::path(QB_DOS_EXE).parent_path() / name).string();
}

inline void CopyTestProgram(const std::string& name, const std::string& root) {
  std::filesystem::copy_file(TestProgram(name), root + "/" + name,
                             std::filesystem::copy_options::overwrite_existing);
}

}  // namespace qb::testing
