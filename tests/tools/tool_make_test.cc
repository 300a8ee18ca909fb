// quillbar-tool make beside a live BBS: a description whose directories reach
// another BBS through a mapped drive.  make writes over no file, in any case of
// its name, and checks every file before it writes its first byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qb::testing {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::vector<uint8_t>>;

Tree Snapshot(const std::string& root) {
  Tree tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    tree[fs::relative(e.path(), root).string()] =
        e.is_regular_file() ? ReadHostFile(e.path()) : std::vector<uint8_t>();
  }
  return tree;
}

struct Beside {
  const char* what;
  const char* dataDir;
  const char* subboards;  // [[subboard]] tables
  void (*prepare)(const std::string& live);
  const char* error;  // "" when make succeeds
};

const char kGeneralOnC[] = "[[subboard]]\nname = \"GENERAL\"\npath = 'C:\\MSG\\'\n";

const Beside kBeside[] = {
    {"the live USER.SL2", "C:\\DATA\\", "", nullptr, "/DATA/USER.SL2 exists"},
    {"the live user file under a name in lower case", "C:\\DATA\\", "",
     [](const std::string& live) { fs::rename(live + "/DATA/USER.SL2", live + "/DATA/user.sl2"); },
     "/DATA/user.sl2 exists"},
    {"a live subboard after files that would have been new", "C:\\NEW\\", kGeneralOnC,
     [](const std::string& live) { fs::create_directory(live + "/NEW"); },
     "/MSG/GENERAL.HDR exists"},
    {"two subboards that are one DOS file", "",
     "[[subboard]]\nname = \"GEN\"\n[[subboard]]\nname = \"gen\"\n", nullptr,
     "names one DOS file twice"},
    {"new files beside the live ones", "C:\\NEW\\", "",
     [](const std::string& live) { fs::create_directory(live + "/NEW"); }, ""},
};

TEST(QuillbarToolMake, WritesOverNoFileOfALiveBbsOnAMappedDrive) {
  for (const Beside& c : kBeside) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string live = dir / "live";
    CopyTree(SampleBbsDir(), live);
    if (c.prepare != nullptr) c.prepare(live);
    Tree before = Snapshot(live);
    std::ofstream(dir / "bbs.toml")
        << "[bbs]\ndata_dir = '" << c.dataDir << "'\n[[user]]\nname = \"SYSOP\"\n"
        << c.subboards;
    ProcessResult r = RunProcess(BinaryDir() + "/quillbar-tool", {"make", "bbs.toml", "out"},
                                 dir.path(), {{"QUILLBAR_DRIVE_C", live}});
    Tree after = Snapshot(live);
    if (*c.error == 0) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_TRUE(HostFileExists(live + "/NEW/USER.SL2"));
      after.erase("NEW/USER.SL2");
      after.erase("NEW/SUBBOARD.SL2");
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was made"), std::string::npos) << r.err;
    EXPECT_EQ(after, before);
    EXPECT_FALSE(fs::exists(dir / "out"));
  }
}

}  // namespace
}  // namespace qb::testing
