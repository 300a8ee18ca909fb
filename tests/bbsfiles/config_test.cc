#include "bbsfiles/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "dosenv/fault/fault_dos.h"
#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"
#include "dosenv/timed_waits.h"
#include "store/record_file.h"
#include "tests/bbsfiles/bbsfiles_run.h"

namespace qb::testing {
namespace {

using Step = SimDos::FileStep;
using Bytes = std::vector<uint8_t>;

const char kMismatch[] = "Version mismatch -- Please run CONFIG program";

// A CONFIG.SL2 of the given size with version 200 and the fields the cases set.
Bytes ConfigBytes(size_t size = kConfigSize, int16_t version = 200, int16_t nodeCount = 1) {
  Bytes b(size, 0);
  if (size >= 64) {
    PutI16At(b, 59, nodeCount);
    PutI16At(b, 61, version);
  }
  return b;
}

// CONFIG.SL2 is looked for in the current directory, then in ZOZUD cut to 60
// characters with a separator added where a directory name needs one.
TEST(Config, FindsTheHomeDirectory) {
  const std::string long60 = "C:\\" + std::string(57, 'A');  // 60 characters
  struct Case {
    const char* name;
    std::vector<std::string> files;  // where a CONFIG.SL2 lies
    std::optional<std::string> zozud;
    bool found;
    std::string homeDir;
  } cases[] = {
      {"current directory first", {"CONFIG.SL2", "C:\\BBS\\CONFIG.SL2"}, "C:\\BBS", true, ""},
      {"ZOZUD without separator", {"C:\\BBS\\CONFIG.SL2"}, "C:\\BBS", true, "C:\\BBS\\"},
      {"ZOZUD with separator", {"C:\\BBS\\CONFIG.SL2"}, "C:\\BBS\\", true, "C:\\BBS\\"},
      {"ZOZUD a drive alone", {"C:CONFIG.SL2"}, "C:", true, "C:"},
      {"ZOZUD cut to 60", {long60 + "\\CONFIG.SL2"}, long60 + "BCDEF", true, long60 + "\\"},
      {"ZOZUD not set", {"C:\\BBS\\CONFIG.SL2"}, std::nullopt, false, ""},
      {"ZOZUD names no home", {"C:\\BBS\\CONFIG.SL2"}, "C:\\ELSE", false, "C:\\ELSE\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    for (const std::string& f : c.files) sim.AddFile(f, ConfigBytes());
    if (c.zozud) sim.SetEnvironment("ZOZUD", *c.zozud);
    bool opened = false;
    std::string home;
    EXPECT_EQ(RunBbsfiles(sim,
                          [&] {
                            opened = OpenConfig(kConfigFileBit);
                            home.assign(reinterpret_cast<const char*>(HomeDir.Bytes()),
                                        static_cast<size_t>(HomeDir.Length()));
                            CloseConfig();
                          }),
              0);
    EXPECT_EQ(opened, c.found);
    EXPECT_EQ(home, c.homeDir);
    EXPECT_TRUE(sim.Lines().empty());
    EXPECT_EQ(sim.OpenHandles(), 0);
  }
}

// The size is tested before the file is opened, the version after it is read;
// either failure ends the run with exit code 1 and writes nothing.
TEST(Config, RefusesAnotherFormat) {
  struct Case {
    const char* name;
    Bytes config;
    bool mismatch;
    bool opened;  // CONFIG.SL2 was opened before the test failed
  } cases[] = {
      {"one byte short", ConfigBytes(kConfigSize - 1), true, false},
      {"one byte long", ConfigBytes(kConfigSize + 1), true, false},
      {"empty file", ConfigBytes(0), true, false},
      {"version 199", ConfigBytes(kConfigSize, 199), true, true},
      {"negative version", ConfigBytes(kConfigSize, -1), true, true},
      {"version 200", ConfigBytes(kConfigSize, 200), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    sim.AddFile("CONFIG.SL2", c.config);
    bool returned = false;
    int code = RunBbsfiles(sim, [&] {
      returned = OpenConfig(kConfigFileBit);
      CloseConfig();
    });
    EXPECT_EQ(code, c.mismatch ? 1 : 0);
    EXPECT_EQ(returned, !c.mismatch);
    EXPECT_EQ(sim.Lines(),
              c.mismatch ? std::vector<std::string>{kMismatch} : std::vector<std::string>{});
    EXPECT_EQ(sim.CountSteps(Step::kOpen, "CONFIG.SL2"), c.opened ? 1 : 0);
    EXPECT_EQ(sim.CountSteps(Step::kWrite), 0);
    EXPECT_EQ(sim.FileBytes("CONFIG.SL2"), c.config);
    EXPECT_EQ(sim.OpenHandles(), 0);
  }
}

TEST(Config, ReadFailureIsTheGeneralFatalStop) {
  SimDos sim;
  sim.AddFile("CONFIG.SL2", ConfigBytes());
  FaultDos fault(sim);
  fault.FailSteps("CONFIG.SL2", FaultDos::kReadStep, 162, 1);
  EXPECT_EQ(RunBbsfiles(
                sim, [] { OpenConfig(kConfigFileBit); }, &fault),
            162);
  EXPECT_EQ(sim.Lines(), std::vector<std::string>{"Runtime error 162 at ReadConfigRecord."});
}

TEST(Config, OpenRefusedAnswersFalse) {
  SimDos sim;
  sim.AddFile("CONFIG.SL2", ConfigBytes());
  FaultDos fault(sim);
  fault.FailSteps("CONFIG.SL2", FaultDos::kOpenStep | FaultDos::kCreateStep, 5, 1);
  bool opened = true;
  EXPECT_EQ(RunBbsfiles(
                sim, [&] { opened = OpenConfig(kConfigFileBit); }, &fault),
            0);
  EXPECT_FALSE(opened);
  EXPECT_TRUE(sim.Lines().empty());
}

// Multinode is nodeCount > 1 as signed numbers; TimingMethod is the byte as stored.
TEST(Config, PublishesMultinodeAndTimingMethod) {
  struct Case {
    int16_t nodeCount;
    uint8_t timing;
    bool multinode;
  } cases[] = {{1, 0, false}, {0, 2, false}, {-5, 255, false}, {2, 1, true}, {300, 7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nodeCount);
    SimDos sim;
    Bytes config = ConfigBytes(kConfigSize, 200, c.nodeCount);
    config[816] = c.timing;
    sim.AddFile("CONFIG.SL2", config);
    RunBbsfiles(sim, [&] {
      EXPECT_FALSE(Multinode);
      ASSERT_TRUE(OpenConfig(kConfigFileBit));
      EXPECT_EQ(Multinode, c.multinode);
      EXPECT_EQ(TimingMethod, c.timing);
      EXPECT_EQ(ConfigNodeCount(), c.nodeCount);
      CloseConfig();
    });
  }
}

// Fields as the BBS stores them: a level is defined by its name alone.
TEST(Config, ReadsTheRecordFields) {
  builder::Bbs bbs = builder::SampleBbs();
  bbs.dataDir = "C:\\BBS\\DATA\\";
  bbs.currentUser = -7;
  bbs.levels.push_back({25, "LAST", {}});
  SimDos sim;
  WriteFixture(sim, bbs, "C:\\BBS\\");
  sim.SetEnvironment("ZOZUD", "C:\\BBS");
  RunBbsfiles(sim, [] {
    ASSERT_TRUE(OpenConfig(kConfigFileBit));
    EXPECT_TRUE(ConfigDataDir().Equals("C:\\BBS\\DATA\\"));
    EXPECT_TRUE(ConfigChatDir().Empty());
    EXPECT_EQ(ConfigCurrentUser(), -7);
    EXPECT_TRUE(ConfigCurrentSubboard().Equals("GENERAL"));
    EXPECT_EQ(ConfigNodeNumber(), 1);
    EXPECT_TRUE(LevelName(12).Equals("SYSOP OF THE WHOLE BBS"));
    EXPECT_EQ(LevelAttributes(12)[0], 0xC0);
    EXPECT_EQ(LevelAttributes(12)[15], 0xCF);
    EXPECT_TRUE(LevelName(5).Empty());  // attributes 50..5F, but no name
    EXPECT_TRUE(LevelName(25).Equals("LAST"));
    EXPECT_TRUE(LevelName(0).Empty());
    EXPECT_TRUE(LevelName(26).Empty());
    CloseConfig();
  });
}

TEST(Config, EnsureTrailingBackslash) {
  const char* cases[][2] = {{"", ""},
                            {"C:", "C:"},
                            {"C:\\BBS", "C:\\BBS\\"},
                            {"C:\\BBS\\", "C:\\BBS\\"},
                            {"BBS", "BBS\\"}};
  for (auto& c : cases) {
    Text path(c[0]);
    EnsureTrailingBackslash(path);
    EXPECT_TRUE(path.Equals(c[1])) << c[0];
  }
}

}  // namespace
}  // namespace qb::testing
