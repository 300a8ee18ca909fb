#include "bbsfiles/node_chat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bbsfiles/config.h"
#include "dosenv/fault/fault_dos.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/bbsfiles/bbsfiles_run.h"

namespace qb::testing {
namespace {

using Step = SimDos::FileStep;
using Bytes = std::vector<uint8_t>;

Bytes Config(int16_t nodeNumber, int16_t nodeCount, const std::string& dataDir,
             const std::string& chatDir = "") {
  Bytes b(kConfigSize, 0);
  PutI16At(b, 57, nodeNumber);
  PutI16At(b, 59, nodeCount);
  PutI16At(b, 61, 200);
  b[155] = static_cast<uint8_t>(dataDir.size());
  std::copy(dataDir.begin(), dataDir.end(), b.begin() + 156);
  b[201] = static_cast<uint8_t>(chatDir.size());
  std::copy(chatDir.begin(), chatDir.end(), b.begin() + 202);
  return b;
}

// A file of n bytes, each byte holding its offset's record number + 1 (record
// size given), so that a record overwritten or moved shows.
Bytes Marked(size_t n, size_t recordSize) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i / recordSize + 1);
  return b;
}

Bytes WithZerosFrom(Bytes b, size_t from, size_t size) {
  b.resize(size, 0);
  std::fill(b.begin() + static_cast<long>(from), b.end(), 0);
  return b;
}

// NODES.SL2 grows to nodeCount + 1 records of zeros from its first missing whole
// record; existing records and a longer file stay; this node's record is read.
TEST(NodeChat, ExtendsNodesAndReadsThisNode) {
  struct Case {
    const char* name;
    Bytes before;
    int16_t nodeNumber, nodeCount;
    Bytes after;
    uint8_t nodeRecordByte;  // every byte of the record read
  } cases[] = {
      {"empty file, 3 nodes", {}, 3, 3, Bytes(512, 0), 0},
      {"partial third record overwritten", Marked(300, 128), 1, 3,
       WithZerosFrom(Marked(300, 128), 256, 512), 2},
      {"complete file untouched", Marked(512, 128), 3, 3, Marked(512, 128), 4},
      {"longer file not shortened", Marked(1024, 128), 0, 3, Marked(1024, 128), 1},
      {"no nodes configured", {}, 0, -1, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    sim.AddFile("CONFIG.SL2", Config(c.nodeNumber, c.nodeCount, "C:\\DATA\\"));
    sim.AddFile("C:\\DATA\\NODES.SL2", c.before);
    bool opened = false;
    Bytes record;
    int code = RunBbsfiles(sim, [&] {
      opened = OpenConfig(kConfigFileBit | kNodesFileBit);
      record.assign(CurrentNodeRecord, CurrentNodeRecord + kNodeRecordSize);
      CloseConfig();
    });
    if (c.nodeCount < 0) {
      // The record of node 0 is not there to read.
      EXPECT_EQ(code, 2);
      EXPECT_EQ(sim.Lines(),
                std::vector<std::string>{"READ Error 100 on file C:\\DATA\\NODES.SL2"});
      continue;
    }
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(opened);
    EXPECT_EQ(sim.FileBytes("C:\\DATA\\NODES.SL2"), c.after);
    EXPECT_EQ(record, Bytes(kNodeRecordSize, c.nodeRecordByte));
    EXPECT_EQ(sim.OpenHandles(), 0);
  }
}

// NODES.SL2 is looked for in the data directory, then in the home directory
// (the current one when CONFIG.SL2 was found there).
TEST(NodeChat, NodesFallsBackToTheHomeDirectory) {
  struct Case {
    const char* name;
    const char* configAt;
    const char* zozud;
    const char* nodesAt;  // nullptr: nowhere
  } cases[] = {
      {"data directory", "CONFIG.SL2", "", "C:\\DATA\\NODES.SL2"},
      {"current directory", "CONFIG.SL2", "", "NODES.SL2"},
      {"home from ZOZUD", "C:\\BBS\\CONFIG.SL2", "C:\\BBS", "C:\\BBS\\NODES.SL2"},
      {"nowhere", "CONFIG.SL2", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    sim.AddFile(c.configAt, Config(1, 1, "C:\\DATA\\"));
    if (*c.zozud) sim.SetEnvironment("ZOZUD", c.zozud);
    if (c.nodesAt != nullptr) sim.AddFile(c.nodesAt, {});
    bool opened = false;
    RunBbsfiles(sim, [&] {
      opened = OpenConfig(kConfigFileBit | kNodesFileBit);
      EXPECT_EQ(NodesFileOpen(), opened);
      CloseConfig();
    });
    EXPECT_EQ(opened, c.nodesAt != nullptr);
    if (c.nodesAt != nullptr) {
      EXPECT_EQ(sim.FileBytes(c.nodesAt), Bytes(256, 0));
    }
    EXPECT_EQ(sim.OpenHandles(), 0);  // a failed open closes CONFIG.SL2 again
  }
}

// CHAT.SL2 lives in chatDir, else in dataDir; a missing one is created.  One
// that exists but cannot be opened is left alone: creating it would truncate
// the other nodes' records.
TEST(NodeChat, ChatIsOpenedOrCreatedAndExtended) {
  struct Case {
    const char* name;
    std::string chatDir;
    int16_t nodeCount;
    const char* existing;  // CHAT.SL2 there before, nullptr: none
    IoStatus openFails;    // the open (and the create) of the chat path answer it...
    int failTimes;         // ...so many times (-1: always)
    bool opened;
    std::string path;  // where CHAT.SL2 is expected
    size_t size;
  } cases[] = {
      {"created in the data directory", "", 2, nullptr, 0, 0, true, "C:\\DATA\\CHAT.SL2", 1536},
      {"created in the chat directory", "D:\\CHAT\\", 1, nullptr, 0, 0, true, "D:\\CHAT\\CHAT.SL2",
       1024},
      {"node 100 at 51200", "", 100, nullptr, 0, 0, true, "C:\\DATA\\CHAT.SL2", 101 * 512},
      {"existing extended", "", 2, "C:\\DATA\\CHAT.SL2", 0, 0, true, "C:\\DATA\\CHAT.SL2", 1536},
      {"refused by another node's sharing", "", 2, "C:\\DATA\\CHAT.SL2", 5, 1, false,
       "C:\\DATA\\CHAT.SL2", 700},
      {"neither opened nor created", "", 2, nullptr, 3, -1, false, "C:\\DATA\\CHAT.SL2", 0},
      {"path too long for DOS", "C:\\" + std::string(72, 'L') + "\\", 2, nullptr, 0, 0, false,
       "C:\\" + std::string(72, 'L') + "\\CHAT.SL2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    sim.AddFile("CONFIG.SL2", Config(1, c.nodeCount, "C:\\DATA\\", c.chatDir));
    Bytes before = Marked(700, 512);
    if (c.existing != nullptr) sim.AddFile(c.existing, before);
    FaultDos fault(sim);
    if (c.openFails != 0) {
      fault.FailSteps(c.path, FaultDos::kOpenStep | FaultDos::kCreateStep, c.openFails,
                      c.failTimes);
    }
    bool opened = false;
    RunBbsfiles(
        sim,
        [&] {
          opened = OpenConfig(kConfigFileBit | kChatFileBit);
          EXPECT_EQ(ChatFileOpen(), opened);
          CloseConfig();
        },
        &fault);
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(sim.FileBytes(c.path).size(), c.size);
    // A path DOS cannot hold is never cut into the name of another file.
    if (c.path.size() > 79) {
      EXPECT_FALSE(sim.HasFile(c.path.substr(0, 79)));
    }
    if (c.existing != nullptr) {
      Bytes now = sim.FileBytes(c.path);
      EXPECT_TRUE(std::equal(before.begin(), before.begin() + 512, now.begin()));
    }
    EXPECT_EQ(sim.OpenHandles(), 0);
  }
}

// Both files at once, in order; a failing NODES.SL2 stops before CHAT.SL2.
TEST(NodeChat, NodesFailureSkipsChat) {
  SimDos sim;
  sim.AddFile("CONFIG.SL2", Config(1, 2, "C:\\DATA\\"));
  bool opened = true;
  RunBbsfiles(sim, [&] { opened = OpenConfig(kConfigFileBit | kNodesFileBit | kChatFileBit); });
  EXPECT_FALSE(opened);
  EXPECT_FALSE(sim.HasFile("C:\\DATA\\CHAT.SL2"));
  EXPECT_EQ(sim.OpenHandles(), 0);
}

}  // namespace
}  // namespace qb::testing
