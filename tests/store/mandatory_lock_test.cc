// The store where locks are mandatory, as on Windows: a read or write of bytes
// another open holds locked is refused with 33 (another node's lock, and also a
// second handle of this program's own), and the holder's own handle reads and
// writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"
#include "store/record_file.h"
#include "store/record_io.h"
#include "tests/store/store_fixture.h"

namespace qb::testing {
namespace {

using Step = SimDos::FileStep;

// Another node's lock on the bytes refuses the step until it is let go: the step
// is retried after 9-tick pauses, and a lock kept past 121 of them is the READ
// (WRITE) error line.
TEST(MandatoryLocks, AnotherNodesLockedBytesAreWaitedForThenReadOrWritten) {
  struct Case {
    const char* name;
    bool write;
    int64_t heldTicks;  // -1: for ever
    const char* line;   // nullptr: done, nothing printed
  } cases[] = {
      {"read while held for 10 pauses", false, 90, nullptr},
      {"write while held for 10 pauses", true, 90, nullptr},
      {"read held for ever", false, -1, "READ Error 33 on file C:\\BBS\\TEST.SL2"},
      {"write held for ever", true, -1, "WRITE Error 33 on file C:\\BBS\\TEST.SL2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    sim.SetMandatoryLocks(true);
    sim.AddFile(kTestPath, RecordFileBytes(16, 24, 0, 2));
    sim.HoldForeignLock(kTestPath, 0, 12, c.heldTicks);
    uint8_t header[12] = {};
    const int code = RunStore(sim, [&] {
      DosFile file;
      AssignPath(file, Text(kTestPath));
      ASSERT_EQ(OpenDosFile(file), 0);
      if (c.write) {
        WriteBytes(file, header, 4, 8);
      } else {
        ReadBytes(file, header, 0, 12);
      }
      CloseDosFile(file);
    });
    EXPECT_EQ(code, c.line == nullptr ? 0 : 2);
    EXPECT_EQ(sim.Lines(),
              c.line == nullptr ? std::vector<std::string>{} : std::vector<std::string>{c.line});
  }
}

// A file that another node wrote after this program opened it, while this program
// holds its header lock: the handle's size is brought up to date through a second
// handle, which the program's own lock refuses the locked bytes.  The copy leaves
// them alone (they are on the disk already), so nothing waits for a lock that only
// this program could give back.
TEST(MandatoryLocks, TheSizeResyncUnderTheProgramsOwnLockWaitsForNothing) {
  for (bool mandatory : {false, true}) {
    SCOPED_TRACE(mandatory ? "mandatory locks" : "DOS's locks");
    SimDos sim;
    sim.SetMandatoryLocks(mandatory);
    sim.AddFile(kTestPath, {});
    const std::vector<uint8_t> written = RecordFileBytes(16, 24, 0, 3);
    uint8_t header[12] = {};
    int64_t waited = 0;
    const int code = RunStore(
        sim,
        [&] {
          AssignPath(TestFile.dosFile, Text(kTestPath));
          ASSERT_EQ(OpenDosFile(TestFile.dosFile), 0);
          TestFile.isOpen = 1;
          sim.ForeignWrite(kTestPath, 0, written);  // the node that made the file
          ASSERT_TRUE(LockHeader(TestFile));
          const int64_t before = sim.Ticks();
          ReadBytes(TestFile.dosFile, header, 0, 12);
          waited = sim.Ticks() - before;
          int32_t size = 0;
          CurrentDos().FileSize(TestFile.dosFile.handle, &size);
          EXPECT_EQ(size, static_cast<int32_t>(written.size()));
          CloseRecordFile(TestFile);
        },
        /*multinode=*/true);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(sim.Lines().empty());
    EXPECT_EQ(std::vector<uint8_t>(header, header + 12),
              std::vector<uint8_t>(written.begin(), written.begin() + 12));
    EXPECT_LT(waited, 9) << "paused for the program's own lock";
    EXPECT_EQ(sim.FileBytes(kTestPath), written);
  }
}

}  // namespace
}  // namespace qb::testing
