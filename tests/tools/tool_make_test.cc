// quillbar-tool make beside a live BBS: a description whose directories reach
// another BBS through a mapped drive.  make writes over no file, in any case of
// its name, and checks every file before it writes its first byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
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

// The new BBS's files are named below its directory, however long that directory's
// host path is, and what they store is what the description says.  The BBS then
// checks clean and the utility works in it; a description named relative to where
// make runs is found there.
TEST(QuillbarToolMake, ABbsDirectoryOfAnyLengthHoldsAWorkingBbs) {
  struct Case {
    const char* what;
    std::vector<std::string> args;  // the BBS directory follows
    const char* dataDir;
    const char* member;  // the member file, relative to the BBS
    const char* user;
    const char* subboard;
    int32_t lastMessage;
  };
  const Case cases[] = {
      {"demo", {"demo"}, "DATA\\", "MSG/GENERAL.MBR", "JOHN_SMITH", "GENERAL", 120},
      {"make", {"make", "bbs.toml"}, "D\\", "M/SUB/MAIN.MBR", "BOB", "MAIN", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::ofstream(dir / "bbs.toml")
        << "[bbs]\ndata_dir = 'D\\'\n[[user]]\nname = \"BOB\"\n[[subboard]]\nname = "
           "\"MAIN\"\npath = 'M\\SUB\\'\nfirst_message = 10\nlast_message = 20\nmember = [{ name "
           "= \"BOB\" }]\n";
    std::string bbs = dir.path();
    for (char letter : {'a', 'b', 'c'}) bbs += "/" + std::string(100, letter);
    std::vector<std::string> args = c.args;
    args.push_back(bbs);
    ProcessResult made = RunProcess(BinaryDir() + "/quillbar-tool", args, dir.path());
    ASSERT_EQ(made.exitCode, 0) << made.err;

    // Run in the BBS, as the utility is: check's own names of the files stay short.
    ProcessResult check = RunProcess(BinaryDir() + "/quillbar-tool", {"check", "."}, bbs);
    EXPECT_EQ(check.exitCode, 0) << check.out;
    ProcessResult config =
        RunProcess(BinaryDir() + "/quillbar-tool", {"dump", "--json", "CONFIG.SL2"}, bbs);
    EXPECT_EQ(nlohmann::json::parse(config.out)["dataDir"], c.dataDir) << config.out;

    ProcessResult run = RunQuillbar({"CATCHUP", c.user, c.subboard}, bbs, {{"ZOZUD", ""}});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    ProcessResult members =
        RunProcess(BinaryDir() + "/quillbar-tool", {"dump", "--json", c.member}, bbs);
    std::string name = c.user;
    std::replace(name.begin(), name.end(), '_', ' ');
    nlohmann::json lastRead;
    nlohmann::json dump = nlohmann::json::parse(members.out);
    for (const auto& m : dump["members"]) {
      if (m["name"] == name) lastRead = m["lastRead"];
    }
    EXPECT_EQ(lastRead, c.lastMessage) << members.out;
  }
}

}  // namespace
}  // namespace qb::testing
