// quillbar-tool make beside a live BBS: a description whose directories reach
// another BBS through a mapped drive.  make writes over no file, in any case of
// its name, and checks every file before it writes its first byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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
using Bytes = std::vector<uint8_t>;
using Tree = std::map<std::string, Bytes>;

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

std::string Tool() {
  return BinaryDir() + "/quillbar-tool";
}

// Waits (at most 60 s) until the path is there.
bool AppearsSoon(const std::string& path) {
  for (int i = 0; i < 600000; ++i) {
    if (fs::exists(path)) return true;
    usleep(100);
  }
  return false;
}

// A process held stopped for as long as it is in scope.
struct Stopped {
  explicit Stopped(int p) : pid(p) { kill(pid, SIGSTOP); }
  ~Stopped() { kill(pid, SIGCONT); }
  int pid;
};

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// A description of many subboards in MSG\ and of users USER 0, USER 1, ...; the
// last subboard has `lastMembers` members of those names, so that its member file
// is the largest file.
std::string ManySubboards(int subboards, int lastMembers, int users = 1) {
  std::string d = "[bbs]\nnode_count = 1\ndata_dir = 'DATA\\'\n";
  for (int u = 0; u < users; ++u) d += "[[user]]\nname = \"USER " + std::to_string(u) + "\"\n";
  for (int s = 0; s < subboards; ++s) {
    d += "[[subboard]]\nname = \"S" + std::to_string(1000 + s) + "\"\npath = 'MSG\\'\n";
  }
  for (int m = 0; m < lastMembers; ++m) {
    d += "[[subboard.member]]\nname = \"USER " + std::to_string(m) + "\"\n";
  }
  return d;
}

// make and demo take a directory that holds other files, or directories of the
// BBS that are still empty, and leave what is there as it was.
TEST(QuillbarToolMake, TakesADirectoryThatHoldsOtherFiles) {
  struct Case {
    const char* what;
    std::vector<std::string> command;  // the directory follows
    std::vector<const char*> dirs, files;
  };
  const Case cases[] = {
      {"an unrelated file", {"demo"}, {}, {"NOTES.TXT"}},
      {"an empty DATA", {"demo"}, {"DATA"}, {}},
      {"files and directories of its own beside",
       {"make", "bbs.toml"},
       {"D", "M", "UP"},
       {"NOTES.TXT", "M/READ.ME", "UP/FILE.ZIP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::ofstream(dir / "bbs.toml") << "[bbs]\ndata_dir = 'D\\'\n[[user]]\nname = \"BOB\"\n"
                                       "[[subboard]]\nname = \"MAIN\"\npath = 'M\\'\n";
    fs::create_directory(dir / "out");
    for (const char* d : c.dirs) fs::create_directory(dir / ("out/" + std::string(d)));
    for (const char* f : c.files) WriteHostFile(dir / ("out/" + std::string(f)), Text(f));
    std::vector<std::string> args = c.command;
    args.push_back("out");
    ProcessResult r = RunProcess(Tool(), args, dir.path());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char* f : c.files)
      EXPECT_EQ(ReadHostFile(dir / ("out/" + std::string(f))), Text(f)) << f;
    EXPECT_EQ(RunProcess(Tool(), {"check", "out"}, dir.path()).exitCode, 0);
  }
}

// What make refuses before it writes anything, each with the line of the
// description it is about: a directory that leads out of DIR, a drive that
// nothing maps, a directory that cannot be made, a name DOS cannot hold.
TEST(QuillbarToolMake, WhatCannotBeMadeNamesItsLineAndNothingIsMade) {
  struct Case {
    const char* dataDir;
    const char* subboard;  // name = "..." and path = '...' of one subboard
    const char* message;
  };
  const Case cases[] = {
      {"..\\escape\\", "", "bbs.toml:2: data_dir '..\\escape\\' leads out of the BBS directory"},
      {"", "name = \"X\"\npath = 'A\\..\\..\\escape2\\'",
       "bbs.toml:7: path 'A\\..\\..\\escape2\\' leads out of the BBS directory"},
      {"C:\\..\\up\\", "", "bbs.toml:2: data_dir 'C:\\..\\up\\' leads out of its drive's root"},
      {"Q:\\DATA\\", "", "bbs.toml:2: Q:\\DATA\\: drive Q: is not mapped (set QUILLBAR_DRIVE_Q)"},
      {"NOTES.TXT\\D\\", "", "bbs.toml:2: cannot create the directory out/NOTES.TXT: File exists"},
      {"C:\\NODIR\\", "", "bbs.toml:2: cannot find the directory of C:\\NODIR\\USER.SL2"},
      {"USERDATA1\\", "",
       "bbs.toml:2: data_dir 'USERDATA1\\': USERDATA1 is no DOS name: DOS "
       "would cut it to USERDATA"},
      {"", "name = \"X\"\npath = 'MSG\\OLD.MSGS\\'",
       "bbs.toml:7: path 'MSG\\OLD.MSGS\\': OLD.MSGS is no DOS name: DOS would cut it to OLD.MSG"},
      {"A B\\", "", "bbs.toml:2: data_dir 'A B\\': A B is no DOS name (DOS takes no \" \""},
      {"A.B.C\\", "", "(two dots)"},
      {"", "name = \"GEN.X\"", "bbs.toml:6: subboard \"GEN.X\" is no DOS name (it holds a dot)"},
      {"", "name = \"con\"",
       "bbs.toml:6: subboard \"con\" is no DOS name (it is the name of a DOS"},
      {"", "name = \"A*\"", "bbs.toml:6: subboard \"A*\" is no DOS name (DOS takes no \"*\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.dataDir) + c.subboard);
    TempDir dir;
    fs::create_directory(dir / "drive");
    fs::create_directory(dir / "out");
    WriteHostFile(dir / "out/NOTES.TXT", Text("notes"));
    std::ofstream(dir / "bbs.toml")
        << "[bbs]\ndata_dir = '" << c.dataDir << "'\n[[user]]\nname = \"BOB\"\n"
        << (*c.subboard ? "[[subboard]]\n" : "") << c.subboard << "\n";
    Tree before = Snapshot(dir.path());
    ProcessResult r = RunProcess(Tool(), {"make", "bbs.toml", "out"}, dir.path(),
                                 {{"QUILLBAR_DRIVE_C", dir / "drive"}, {"QUILLBAR_DRIVE_Q", ""}});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nothing was made"), std::string::npos) << r.err;
    EXPECT_EQ(Snapshot(dir.path()), before);
  }
}

// A make that fails at its last file (the file size limit stops its write, as a
// full disk would) removes the files and directories it made, and only those:
// what another process wrote meanwhile, in DIR and in the directories make made,
// stays, and so do the directories that hold it.
TEST(QuillbarToolMake, AFailingMakeRemovesOnlyWhatItMade) {
  for (bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "beside another writer" : "alone");
    TempDir dir;
    std::ofstream(dir / "bbs.toml") << ManySubboards(300, 4000);
    // The last member file is 512 KiB, every other file below 64 KiB.
    StartedProcess make = StartProcess(
        "/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 256 && exec \"$0\" make bbs.toml out", Tool()},
        dir.path());
    std::vector<std::string> others = {"NOTES.TXT", "UP/FILE.ZIP", "MSG/OTHER.TXT",
                                       "DATA/OTHER.TXT"};
    if (beside && AppearsSoon(dir / "out/MSG/S1000.HDR")) {
      Stopped stopped(make.pid);
      fs::create_directories(dir / "out/UP");
      for (const std::string& f : others) WriteHostFile(dir / ("out/" + std::string(f)), Text(f));
    }
    ProcessResult r = FinishProcess(make);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("cannot write"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("S1299.MBR"), std::string::npos) << r.err;
    if (!beside) {
      EXPECT_FALSE(fs::exists(dir / "out"));
      continue;
    }
    Tree want;
    for (const char* d : {"UP", "MSG", "DATA"}) want[d] = {};
    for (const std::string& f : others) want[f] = Text(f);
    EXPECT_EQ(Snapshot(dir / "out"), want);
  }
}

// Two makes of one description into one directory at once: one makes the BBS,
// the other stops at the first file that is there, and neither undoes the other.
TEST(QuillbarToolMake, TwoMakesAtOnceLeaveOneWholeBbs) {
  TempDir dir;
  std::ofstream(dir / "bbs.toml") << ManySubboards(60, 50, 200);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const std::string out = "out" + std::to_string(round);
    StartedProcess a = StartProcess(Tool(), {"make", "bbs.toml", out}, dir.path());
    StartedProcess b = StartProcess(Tool(), {"make", "bbs.toml", out}, dir.path());
    ProcessResult ra = FinishProcess(a), rb = FinishProcess(b);
    EXPECT_EQ(ra.exitCode + rb.exitCode, 1) << ra.err << rb.err;
    const std::string& lost = ra.exitCode != 0 ? ra.err : rb.err;
    EXPECT_NE(lost.find("exists: make writes over no file"), std::string::npos) << lost;
    ProcessResult check = RunProcess(Tool(), {"check", out}, dir.path());
    EXPECT_EQ(check.exitCode, 0) << check.out;
    EXPECT_NE(check.out.find("183 file(s) checked: clean"), std::string::npos) << check.out;
  }
}

// A make stopped by a signal removes what it made, and ends by that signal.  The
// signal is sent once the make has made its first file; a make that was done by
// then (a slow moment of this process) is tried again.
TEST(QuillbarToolMake, AMakeStoppedByASignalRemovesWhatItMade) {
  TempDir dir;
  std::ofstream(dir / "bbs.toml") << ManySubboards(1000, 10, 20000);
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    struct sigaction now;
    sigaction(signal, nullptr, &now);
    if (now.sa_handler == SIG_IGN) continue;  // ignored here, so in the make too
    const std::string out = dir / ("out" + std::to_string(signal));
    ProcessResult r;
    for (int attempt = 0; attempt < 10 && (attempt == 0 || r.exitCode == 0); ++attempt) {
      fs::remove_all(out);
      StartedProcess make = StartProcess(Tool(), {"make", "bbs.toml", out}, dir.path());
      ASSERT_TRUE(AppearsSoon(out + "/CONFIG.SL2"));
      {
        Stopped stopped(make.pid);
        kill(make.pid, signal);
      }
      r = FinishProcess(make);
    }
    EXPECT_EQ(r.exitCode, 128 + signal) << r.err;
    EXPECT_NE(r.err.find("nothing was made"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// --nodes gives the demo or a description's BBS its node count: 1 for a DOS
// emulator that grants no region locks.
TEST(QuillbarToolMake, NodesSetsTheNodeCount) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    int nodeCount;
  };
  const Case cases[] = {
      {{"demo", "--nodes", "1", "out"}, 0, 1},
      {{"demo", "out"}, 0, 2},
      {{"make", "--nodes", "3", "bbs.toml", "out"}, 0, 3},
      {{"demo", "--nodes", "0", "out"}, 64, 0},
      {{"demo", "--nodes", "two", "out"}, 64, 0},
      {{"check", "--nodes", "1", "out"}, 64, 0},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& a : c.args) trace += a + " ";
    SCOPED_TRACE(trace);
    TempDir dir;
    std::ofstream(dir / "bbs.toml") << "[bbs]\n[[user]]\nname = \"BOB\"\n";
    ProcessResult r = RunProcess(Tool(), c.args, dir.path());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.exitCode != 0) continue;
    nlohmann::json config = nlohmann::json::parse(
        RunProcess(Tool(), {"dump", "--json", "out/CONFIG.SL2"}, dir.path()).out);
    EXPECT_EQ(config["nodeCount"], c.nodeCount);
  }
}

}  // namespace
}  // namespace qb::testing
