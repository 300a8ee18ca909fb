// quillbar-tool on things that are not files where the BBS names a file: a named
// pipe, a device, a directory.  Each is refused at once ("not a regular file",
// exit 3); none is opened for a read that could wait for ever.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qb::testing {
namespace {

namespace fs = std::filesystem;

enum class Thing { kPipe, kDevice, kDirectory };

struct NotAFile {
  const char* where;  // in the sample BBS
  Thing thing;
  std::vector<std::vector<std::string>> commands;  // "." is the BBS itself
};

const NotAFile kNotFiles[] = {
    {"MSG/GENERAL.MBR",
     Thing::kPipe,
     {{"check", "MSG/GENERAL.MBR"},
      {"dump", "MSG/GENERAL.MBR"},
      {"dump", "msg/general.mbr"},
      {"check", "."},
      {"repair", "--yes", "MSG/GENERAL.MBR"}}},
    {"MSG/GENERAL.HDR", Thing::kPipe, {{"check", "."}, {"dump", "MSG/GENERAL.HDR"}}},
    {"CONFIG.SL2", Thing::kPipe, {{"check", "."}, {"dump", "CONFIG.SL2"}}},
    {"DATA/FILEDIR.SL2", Thing::kPipe, {{"check", "."}, {"dump", "DATA/FILEDIR.SL2"}}},
    {"DATA/USER.SL2", Thing::kDevice, {{"check", "."}, {"dump", "DATA/USER.SL2"}}},
    {"DATA/USER.SL2",
     Thing::kDirectory,
     {{"check", "."}, {"check", "DATA/USER.SL2"}, {"dump", "DATA/USER.SL2"}}},
};

TEST(QuillbarToolReader, APipeADeviceOrADirectoryIsNotReadAsAFile) {
  for (const NotAFile& c : kNotFiles) {
    TempDir dir;
    CopyTree(SampleBbsDir(), dir.path());
    std::string at = dir / c.where;
    fs::remove(at);
    switch (c.thing) {
      case Thing::kPipe:
        ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
        break;
      case Thing::kDevice:
        fs::create_symlink("/dev/null", at);
        break;
      case Thing::kDirectory:
        fs::create_directory(at);
        break;
    }
    for (const auto& args : c.commands) {
      SCOPED_TRACE(std::string(c.where) + " " + args[0] + " " + args.back());
      ProcessResult r = RunProcess(BinaryDir() + "/quillbar-tool", args, dir.path(), {}, 10);
      EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
      // A finding (standard output), or the error that stops the command (standard error).
      EXPECT_NE((r.out + r.err).find(": not a regular file"), std::string::npos) << r.out << r.err;
    }
  }
}

}  // namespace
}  // namespace qb::testing
