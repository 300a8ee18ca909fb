#include "bbsfiles/user_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bbsfiles/config.h"
#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"
#include "store/record_file.h"
#include "tests/bbsfiles/bbsfiles_run.h"

namespace qb::testing {
namespace {

using FileStep = SimDos::FileStep;
using Bytes = std::vector<uint8_t>;

const char kUserPath[] = "DATA\\USER.SL2";
constexpr size_t kRecord = 256;
constexpr size_t kData = 24;

// The sample users, inserted SYSOP 1, JOHN SMITH 2, ALICE COOPER 3,
// bob lowercase 4, ZED ZULU 5, ABCDEFGHIJKLMNOPQRSTUVWXY 6; 7 to 16 are free.
void WriteSample(SimDos& sim, builder::Bbs bbs = builder::SampleBbs()) {
  WriteFixture(sim, bbs);
}

const uint8_t* RecordAt(const Bytes& file, int32_t n) {
  return file.data() + kData + static_cast<size_t>(n - 1) * kRecord;
}

std::string NameAt(const Bytes& file, int32_t n) {
  const uint8_t* r = RecordAt(file, n);
  return std::string(reinterpret_cast<const char*>(r + 18), r[17]);
}

void Walk(const Bytes& file, int32_t n, std::vector<std::string>& out, int depth = 0) {
  if (n == 0 || depth > 32) return;
  Walk(file, I32At(file, kData + static_cast<size_t>(n - 1) * kRecord + 1), out, depth + 1);
  out.push_back(NameAt(file, n));
  Walk(file, I32At(file, kData + static_cast<size_t>(n - 1) * kRecord + 5), out, depth + 1);
}

std::vector<std::string> InOrder(const Bytes& file) {
  std::vector<std::string> out;
  Walk(file, I32At(file, 12), out);
  return out;
}

// Names are compared exactly, by their first 25 characters.
TEST(UserFile, FindUser) {
  struct Case {
    const char* name;
    int32_t record;
  } cases[] = {
      {"JOHN SMITH", 2},
      {"bob lowercase", 4},
      {"john smith", 0},                    // no case folding
      {"JOHN SMIT", 0},                     // a prefix is smaller, not equal
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZZZ", 6},  // looked up by 25 characters
      {"ABCDEFGHIJKLMNOPQRSTUVWX", 0},
      {"NOBODY", 0},
      {"", 0},
  };
  SimDos sim;
  WriteSample(sim);
  RunBbsfiles(sim, [&] {
    ASSERT_TRUE(OpenConfig(kConfigFileBit));
    ASSERT_TRUE(OpenUserFile());
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      uint8_t buffer[kUserRecordMax];
      std::memset(buffer, 0xEE, sizeof buffer);
      RecordNumber n = -1;
      FindUser(Text(c.name), buffer, n);
      EXPECT_EQ(n, c.record);
      if (c.record == 0) {
        EXPECT_EQ(buffer[0], 0xEE);
        EXPECT_EQ(buffer[kUserRecordMax - 1], 0xEE);
      } else {
        Bytes file = sim.FileBytes(kUserPath);
        EXPECT_EQ(0, std::memcmp(buffer, RecordAt(file, c.record), kRecord));
      }
    }
    CloseUserFile();
    CloseConfig();
  });
}

// A deleted account leaves the tree, its record heads the free list with
// status 255, and the count drops; deleting it again finds nothing.
TEST(UserFile, DeleteUserUnlinksAndFrees) {
  SimDos sim;
  WriteSample(sim);
  const Bytes before = sim.FileBytes(kUserPath);
  bool first = false, second = true, lowerCase = true;
  RunBbsfiles(sim, [&] {
    ASSERT_TRUE(OpenConfig(kConfigFileBit));
    ASSERT_TRUE(OpenUserFile());
    ASSERT_TRUE(LockHeader(UserFile));
    first = DeleteUser(Text("JOHN SMITH"));
    second = DeleteUser(Text("JOHN SMITH"));
    lowerCase = DeleteUser(Text("BOB LOWERCASE"));
    UnlockHeader(UserFile);
    CloseUserFile();
    CloseConfig();
  });
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_FALSE(lowerCase);
  const Bytes after = sim.FileBytes(kUserPath);
  EXPECT_EQ(I32At(after, 8), 2);                    // freeHead
  EXPECT_EQ(RecordAt(after, 2)[0], 255);            // status
  EXPECT_EQ(I32At(after, kData + kRecord + 2), 7);  // link to the old head
  EXPECT_EQ(I32At(after, 20), I32At(before, 20) - 1);
  EXPECT_EQ(InOrder(after), (std::vector<std::string>{"ABCDEFGHIJKLMNOPQRSTUVWXY", "ALICE COOPER",
                                                      "SYSOP", "ZED ZULU", "bob lowercase"}));
  EXPECT_EQ(after.size(), before.size());
}

// Deletes JOHN SMITH while another node holds the USER.SL2 header lock for the
// given ticks (-1: for ever); answers DeleteUser's answer and the ticks it took.
bool DeleteWhileLocked(SimDos& sim, int64_t lockTicks, int64_t* took) {
  bool deleted = true;
  RunBbsfiles(sim, [&] {
    ASSERT_TRUE(OpenConfig(kConfigFileBit));
    ASSERT_TRUE(OpenUserFile());
    const int64_t start = sim.Ticks();
    sim.HoldForeignLock(kUserPath, 0, 12, lockTicks);
    deleted = DeleteUser(Text("JOHN SMITH"));
    *took = sim.Ticks() - start;
    CloseUserFile();
    CloseConfig();
  });
  return deleted;
}

// With the header lock refused to the unlink, nothing is freed even when the
// lock is free again at once after: the record stays linked and in use.
TEST(UserFile, DeleteUserFreesNothingWhenNothingWasUnlinked) {
  int64_t refusedTicks = 0;
  {
    SimDos probe;
    WriteSample(probe);  // two nodes: region locks are taken
    EXPECT_FALSE(DeleteWhileLocked(probe, -1, &refusedTicks));
  }
  SimDos sim;
  WriteSample(sim);
  const Bytes before = sim.FileBytes(kUserPath);
  int64_t took = 0;
  EXPECT_FALSE(DeleteWhileLocked(sim, refusedTicks, &took));
  EXPECT_EQ(sim.FileBytes(kUserPath), before);
  EXPECT_EQ(sim.Lines(), std::vector<std::string>{"LOCK Error 33 on file DATA\\USER.SL2"});
}

// Record buffers hold 256 bytes and the commands read up to byte 217: other
// record sizes are refused at open with a line naming the file.
TEST(UserFile, OpenRefusesRecordSizesTheBuffersCannotHold) {
  struct Case {
    uint16_t recordSize;
    bool opens;
  } cases[] = {{256, true}, {218, true}, {217, false}, {257, false}, {4095, false}, {0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.recordSize);
    SimDos sim;
    WriteSample(sim);
    Bytes file = sim.FileBytes(kUserPath);
    file[2] = static_cast<uint8_t>(c.recordSize);
    file[3] = static_cast<uint8_t>(c.recordSize >> 8);
    sim.AddFile(kUserPath, file);
    bool opened = !c.opens;
    RunBbsfiles(sim, [&] {
      ASSERT_TRUE(OpenConfig(kConfigFileBit));
      opened = OpenUserFile();
      CloseUserFile();
      CloseConfig();
    });
    EXPECT_EQ(opened, c.opens);
    if (c.opens) {
      EXPECT_TRUE(sim.Lines().empty());
    } else {
      ASSERT_EQ(sim.Lines().size(), 1u);
      EXPECT_NE(sim.Lines()[0].find("on file DATA\\USER.SL2"), std::string::npos);
    }
    EXPECT_EQ(sim.OpenHandles(), 0);
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
}

TEST(UserFile, OpenFollowsTheDataDirectory) {
  builder::Bbs bbs = builder::SampleBbs();
  bbs.dataDir = "C:\\BBS\\USERS";  // used as stored: no separator is added
  SimDos sim;
  WriteSample(sim, bbs);
  bool opened = false;
  RunBbsfiles(sim, [&] {
    ASSERT_TRUE(OpenConfig(kConfigFileBit));
    opened = OpenUserFile();
  });
  EXPECT_TRUE(opened);
  EXPECT_TRUE(sim.HasFile("C:\\BBS\\USERSUSER.SL2"));
  EXPECT_EQ(sim.OpenHandles(), 1);  // CONFIG.SL2; the exit hook closed USER.SL2
}

// currentUser must name a record in use: within the file and not free.
TEST(UserFile, ReadCurrentUserOnlyReadsRecordsInUse) {
  struct Case {
    int32_t currentUser;
    bool inUse;
  } cases[] = {{3, true},  {6, true},   {0, false},  {-1, false},
               {7, false}, {16, false}, {17, false}, {INT32_MAX, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.currentUser);
    builder::Bbs bbs = builder::SampleBbs();
    bbs.currentUser = c.currentUser;
    SimDos sim;
    WriteSample(sim, bbs);
    const Bytes file = sim.FileBytes(kUserPath);
    RunBbsfiles(sim, [&] {
      ASSERT_TRUE(OpenConfig(kConfigFileBit));
      ASSERT_TRUE(OpenUserFile());
      EXPECT_EQ(UserRecordInUse(c.currentUser), c.inUse);
      EXPECT_EQ(ReadCurrentUser(UserBuffer), c.inUse);
      if (c.inUse) {
        EXPECT_EQ(0, std::memcmp(UserBuffer, RecordAt(file, c.currentUser), kRecord));
      } else {
        EXPECT_EQ(UserBuffer[199], 24);  // still blank
        EXPECT_EQ(UserBuffer[17], 0);
      }
      CloseUserFile();
      CloseConfig();
    });
    EXPECT_TRUE(sim.Lines().empty());
  }
}

// Start-up leaves UserBuffer blank; the exit hook closes USER.SL2 and releases
// its lock at any end of the run, and the hook before it still runs.
TEST(UserFile, ExitHookClosesAndChains) {
  SimDos sim;
  WriteSample(sim);
  static bool earlier_hook_ran;
  earlier_hook_ran = false;
  int code = RunProgram(sim, [] {
    ExitProcedure = [] { earlier_hook_ran = true; };
    InitTimedWaits();
    InitRecordFiles();
    InitConfig();
    InitUserFile();
    for (int i = 0; i < kUserRecordMax; ++i) {
      ASSERT_EQ(UserBuffer[i], i == 199 ? 24 : 0) << i;
    }
    ASSERT_TRUE(OpenConfig(kConfigFileBit));
    ASSERT_TRUE(OpenUserFile());
    ASSERT_TRUE(LockHeader(UserFile));
    Halt(2);
  });
  EXPECT_EQ(code, 2);
  EXPECT_TRUE(earlier_hook_ran);
  EXPECT_EQ(sim.HeldLocks(), 0);
  EXPECT_EQ(sim.OpenHandles(), 1);  // CONFIG.SL2 has no hook: the process end closes it
}

}  // namespace
}  // namespace qb::testing
