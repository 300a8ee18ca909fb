// The real binary on a copy of the independent sample BBS: CATCHUP, JOIN and
// UNJOIN, their console bytes, exit codes and every byte of the files afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qb::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Files = std::map<std::string, Bytes>;

constexpr size_t kRecord = 128;
constexpr size_t kData = 24;
constexpr size_t kCurrentUserOffset = 616;  // in CONFIG.SL2

size_t At(int32_t record, size_t field) {
  return kData + static_cast<size_t>(record - 1) * kRecord + field;
}
void Put32(Bytes& b, size_t at, int32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

class E2eMembership : public ::testing::Test {
 protected:
  void SetUp() override { CopyTree(SampleBbsDir(), home_.path()); }
  ProcessResult Run(const std::vector<std::string>& args) {
    return RunQuillbar(args, home_.path(), {{"ZOZUD", ""}});
  }
  // Every file of the BBS but `skip`, by its path below the home directory.
  Files Snapshot(const std::string& skip = "") const {
    Files files;
    for (auto& e : fs::recursive_directory_iterator(home_.path())) {
      const std::string name = fs::relative(e.path(), home_.path()).string();
      if (e.is_regular_file() && name != skip) files[name] = ReadHostFile(e.path());
    }
    return files;
  }
  void SetCurrentUser(int32_t record) {
    Bytes config = ReadHostFile(home_ / "CONFIG.SL2");
    Put32(config, kCurrentUserOffset, record);
    WriteHostFile(home_ / "CONFIG.SL2", config);
  }
  // Frees record n of a member file the way the free list does: status 255 and
  // the old head in bytes 2..5; the record becomes the head.
  static void Free(Bytes& mbr, int32_t n) {
    const int32_t head = static_cast<int32_t>(mbr[8] | mbr[9] << 8 | mbr[10] << 16 | mbr[11] << 24);
    mbr[At(n, 0)] = 255;
    Put32(mbr, At(n, 2), head);
    Put32(mbr, 8, n);
  }

  TempDir home_;
};

// Each case: the command line, the console bytes, and the lastRead values it
// leaves (file, record, value); every other byte stays as it was.
TEST_F(E2eMembership, CatchUp) {
  struct Change {
    const char* file;
    int32_t record;
    int32_t lastRead;
  };
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::vector<Change> changes;
  } cases[] = {
      {{"CATCHUP", "JOHN_SMITH", "GENERAL"},
       "User JOHN SMITH Updated On Subboard GENERAL.\r\n",
       {{"MSG/GENERAL.MBR", 1, 120}}},
      {{"CATCHUP", "SYSOP", "GENERAL"}, "User SYSOP Updated On Subboard GENERAL.\r\n", {}},
      {{"CATCHUP", "ZED_ZULU", "_current"},
       "User ZED ZULU Updated On Subboard GENERAL.\r\n",
       {{"MSG/GENERAL.MBR", 3, 120}}},
      {{"CATCHUP", "JOHN_SMITH", "_ALL"},
       "User JOHN SMITH Updated On Subboard GENERAL.\r\n"
       "Subboard NEWS Not Found.\r\n"
       "User JOHN SMITH Updated On Subboard TECH.\r\n",
       {{"MSG/GENERAL.MBR", 1, 120}, {"TECH.MBR", 1, 5321}}},
      {{"catchup", "john_smith", "gen"}, "Subboard GEN Not Found.\r\n", {}},
      {{"CATCHUP", "JOHN_SMITH", "NEWS"}, "Subboard NEWS Not Found.\r\n", {}},
      {{"CATCHUP", "NOBODY", "GENERAL"},
       "User NOBODY Is Not A Member Of Subboard GENERAL.\r\n",
       {}},
      {{"CATCHUP", "BOB_LOWERCASE", "TECH"},
       "User BOB LOWERCASE Is Not A Member Of Subboard TECH.\r\n",
       {}},
      {{"CATCHUP", "NOBODY", "_ALL"}, "Subboard NEWS Not Found.\r\n", {}},
  };
  const Files sample = Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    for (const auto& [path, bytes] : sample) WriteHostFile(home_ / path, bytes);
    const ProcessResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
    Files expected = sample;
    for (const Change& ch : c.changes) Put32(expected[ch.file], At(ch.record, 49), ch.lastRead);
    EXPECT_EQ(Snapshot(), expected);
  }
}

// The new member: status 0, a leaf below SYSOP, zeros where nothing is kept,
// the stored name, today's date twice, lastRead one before the first message.
TEST_F(E2eMembership, JoinAddsTheCurrentUser) {
  Files expected = Snapshot();
  const ProcessResult r = Run({"JOIN", "ALICE_COOPER", "GAMES"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "User ALICE COOPER Joined To Subboard GAMES.\r\n");
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  localtime_r(&now, &today);
  Bytes& mbr = expected["MSG/GAMES.MBR"];
  Put32(mbr, 8, 3);         // the free list goes on with record 3
  Put32(mbr, 20, 2);        // two members
  Put32(mbr, At(1, 1), 2);  // ALICE COOPER sorts before SYSOP
  Bytes record(kRecord, 0);
  const std::string name = "ALICE COOPER";
  record[17] = static_cast<uint8_t>(name.size());
  std::copy(name.begin(), name.end(), record.begin() + 18);
  for (size_t at : {43u, 46u}) {
    record[at] = static_cast<uint8_t>(today.tm_year % 100);
    record[at + 1] = static_cast<uint8_t>(today.tm_mon + 1);
    record[at + 2] = static_cast<uint8_t>(today.tm_mday);
  }
  Put32(record, 49, 99);
  std::copy(record.begin(), record.end(), mbr.begin() + static_cast<std::ptrdiff_t>(At(2, 0)));
  EXPECT_EQ(Snapshot(), expected);

  // Already a member: no line, nothing changes.
  const ProcessResult again = Run({"JOIN", "ALICE_COOPER", "GAMES"});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(Snapshot(), expected);
}

// A .MBR file whose growth would carry it past the largest 32-bit position (a
// sparse file of 2,147,482,648 bytes, whose last free record JOIN takes): the
// growth is refused with the WRITE line before anything is written, and the file
// stays one that the next command can work on.
TEST_F(E2eMembership, JoinRefusesToGrowAFilePastTwoGigabytes) {
  const std::string path = home_ / "MSG/GAMES.MBR";
  Bytes mbr = ReadHostFile(path);
  ASSERT_EQ(mbr.size(), At(17, 0));
  ASSERT_EQ(mbr[At(16, 0)], 255);
  ASSERT_EQ(mbr[At(16, 2)] | mbr[At(16, 3)] | mbr[At(16, 4)] | mbr[At(16, 5)], 0);
  Put32(mbr, 8, 16);  // the last free record heads the list
  WriteHostFile(path, mbr);
  constexpr off_t kSize = 2147482648;  // 16,777,208 whole records
  ASSERT_EQ(::truncate(path.c_str(), kSize), 0);
  const Files others = Snapshot("MSG/GAMES.MBR");
  auto leadingBytes = [&] {
    Bytes b(mbr.size());
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
  };

  const ProcessResult join = Run({"JOIN", "ALICE_COOPER", "GAMES"});
  EXPECT_EQ(join.exitCode, 2);
  EXPECT_EQ(join.out, "WRITE Error 101 on file MSG\\GAMES.MBR\r\n");
  EXPECT_EQ(fs::file_size(path), static_cast<uintmax_t>(kSize));
  EXPECT_EQ(leadingBytes(), mbr);

  const ProcessResult catchUp = Run({"CATCHUP", "SYSOP", "GAMES"});
  EXPECT_EQ(catchUp.exitCode, 0);
  EXPECT_EQ(catchUp.out, "User SYSOP Updated On Subboard GAMES.\r\n");
  EXPECT_EQ(Snapshot("MSG/GAMES.MBR"), others);
}

TEST_F(E2eMembership, Unjoin) {
  struct Case {
    int32_t currentUser;
    const char* subboard;
    std::string out;
    const char* file;  // nullptr: nothing changes
    int32_t record;
    int32_t parent;  // whose left link pointed at the record (0: it was the root)
  } cases[] = {
      {3, "GENERAL", "User X Unjoined From Subboard GENERAL.\r\n", "MSG/GENERAL.MBR", 4, 1},
      {2, "NEWS", "User X Unjoined From Subboard NEWS.\r\n", "MSG/NEWS.MBR", 1, 0},  // no .MSG
      {3, "NEWS", "Can't Unjoin User X From Subboard NEWS.\r\n", nullptr, 0, 0},
      {3, "NOPE", "Can't Unjoin User X From Subboard NOPE.\r\n", nullptr, 0, 0},
  };
  const Files sample = Snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subboard);
    for (const auto& [path, bytes] : sample) WriteHostFile(home_ / path, bytes);
    SetCurrentUser(c.currentUser);
    Files expected = Snapshot();
    const ProcessResult r = Run({"UNJOIN", "X", c.subboard});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
    if (c.file != nullptr) {
      Bytes& mbr = expected[c.file];
      Put32(mbr, c.parent == 0 ? 12 : At(c.parent, 1), 0);
      Put32(mbr, 20, static_cast<int32_t>(mbr[20]) - 1);
      Free(mbr, c.record);
    }
    EXPECT_EQ(Snapshot(), expected);
  }
}

// With the accounts JOHN SMITH and john smith (record 4 renamed; it still sorts
// where it stands), JOIN and UNJOIN of the current user john smith leave JOHN
// SMITH's member records alone.
TEST_F(E2eMembership, NamesThatDifferOnlyInCase) {
  Bytes users = ReadHostFile(home_ / "DATA/USER.SL2");
  const std::string lower = "john smith";
  const size_t name = kData + 3 * 256 + 17;
  users[name] = static_cast<uint8_t>(lower.size());
  std::copy(lower.begin(), lower.end(), users.begin() + static_cast<std::ptrdiff_t>(name + 1));
  WriteHostFile(home_ / "DATA/USER.SL2", users);
  SetCurrentUser(4);
  const Files before = Snapshot();

  const ProcessResult unjoin = Run({"UNJOIN", "X", "GENERAL"});
  EXPECT_EQ(unjoin.exitCode, 0);
  EXPECT_EQ(unjoin.out, "Can't Unjoin User X From Subboard GENERAL.\r\n");
  EXPECT_EQ(Snapshot(), before);

  // TECH: JOHN SMITH (record 1) has read to 5300; the first message is 5000.  The
  // new member hangs below bob lowercase, record 2, as record 3.
  const ProcessResult join = Run({"JOIN", "X", "TECH"});
  EXPECT_EQ(join.exitCode, 0);
  EXPECT_EQ(join.out, "User X Joined To Subboard TECH.\r\n");
  const Bytes tech = ReadHostFile(home_ / "TECH.MBR");
  const Bytes& old = before.at("TECH.MBR");
  EXPECT_TRUE(std::equal(old.begin() + static_cast<std::ptrdiff_t>(At(1, 0)),
                         old.begin() + static_cast<std::ptrdiff_t>(At(2, 0)),
                         tech.begin() + static_cast<std::ptrdiff_t>(At(1, 0))))
      << "JOHN SMITH's member record is unchanged";
  ASSERT_EQ(tech[At(3, 17)], lower.size());
  EXPECT_EQ(std::string(tech.begin() + static_cast<std::ptrdiff_t>(At(3, 18)),
                        tech.begin() + static_cast<std::ptrdiff_t>(At(3, 18) + lower.size())),
            lower);
  EXPECT_EQ(tech[At(3, 49)], 0) << "lastRead of the new member stays 0";
}

// A line of 544 characters reaches the console whole, ended by CR LF.
TEST_F(E2eMembership, LongResultLineIsWrittenWhole) {
  const std::string user(255, 'U');
  const std::string board(255, 'B');
  const ProcessResult r = Run({"UNJOIN", user, board});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Can't Unjoin User " + user + " From Subboard " + board + ".\r\n");
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A SUBBOARD.SL2 of n subboards in one chain to the right, with no message-base
// files behind them.
Bytes ChainDirectory(int n) {
  constexpr size_t kDirRecord = 146;
  Bytes b(kData + static_cast<size_t>(n) * kDirRecord, 0);
  b[2] = static_cast<uint8_t>(kDirRecord);
  Put32(b, 4, static_cast<int32_t>(kData));
  Put32(b, 12, 1);
  Put32(b, 20, n);
  for (int r = 1; r <= n; ++r) {
    const size_t at = kData + static_cast<size_t>(r - 1) * kDirRecord;
    const std::string name = "S" + std::to_string(1000000 + r).substr(1);
    b[at + 17] = static_cast<uint8_t>(name.size());
    std::copy(name.begin(), name.end(), b.begin() + static_cast<std::ptrdiff_t>(at + 18));
    if (r < n) Put32(b, at + 5, r + 1);
  }
  return b;
}

// In the memory of a DOS program: 5,000 subboards load within 8 MiB of address
// space; a directory too large for it ends the run with the general fatal stop
// for exhausted memory, not a crash.
TEST_F(E2eMembership, DirectoryWithinEightMegabytes) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  struct Case {
    int subboards;
    int exitCode;
    std::string lastLine;
  } cases[] = {
      {5000, 0, "Subboard S005000 Not Found."},
      {60000, 203, "Runtime error 203 at LoadSubboards."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subboards);
    WriteHostFile(home_ / "DATA/SUBBOARD.SL2", ChainDirectory(c.subboards));
    const ProcessResult r = RunProcess(
        "/bin/sh",
        {"-c", "ulimit -v 8192 && exec \"$0\" CATCHUP X _ALL", BinaryDir() + "/quillbar"},
        home_.path(), {{"ZOZUD", ""}});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const std::vector<std::string> lines = SplitCrLf(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.lastLine);
    if (c.exitCode == 0) {
      EXPECT_EQ(lines.size(), static_cast<size_t>(c.subboards));
    }
  }
}

// The demo BBS with one record bent as a node leaves it.  A record marked free
// in place (status 255, the old head behind it, the header naming it) that the
// tree still links is never handed out nor moved: the run refuses with the file as
// it was.  A head left half-taken (status 0) by a stopped allocation is no damage,
// and a change that frees a record on top of it leaves what check calls sound.
TEST(E2eDemo, FreeRecordsStillLinkedAndHalfTakenHeads) {
  struct Case {
    const char* name;
    const char* file;
    size_t recordSize;
    int32_t record;  // demo USER.SL2: SYSOP 1, ..., OLD TIMER 6, head 7;
                     // GENERAL.MBR: SYSOP 1, JOHN SMITH 2, ZED ZULU 3, head 4
    // 255: marked free in place, 256: and released there (the old head behind it,
    // the header naming it), 0: the head's status set to 0.
    int bend;
    std::vector<std::string> args;
    int code;
    std::string line;
  } cases[] = {
      {"JOIN over a member freed in place",
       "MSG/GENERAL.MBR",
       128,
       3,
       256,
       {"JOIN", "ALICE_COOPER", "GENERAL"},
       2,
       "Damaged free list on file MSG\\GENERAL.MBR"},
      {"DELETE moving an account freed in place",
       "DATA/USER.SL2",
       256,
       6,
       255,
       {"DELETE", "SYSOP"},
       2,
       "Damaged tree on file DATA\\USER.SL2"},
      {"DELETE on a half-taken head",
       "DATA/USER.SL2",
       256,
       7,
       0,
       {"DELETE", "OLD_TIMER"},
       0,
       "User OLD TIMER Deleted."},
      {"UNJOIN on a half-taken head",
       "MSG/GENERAL.MBR",
       128,
       5,
       0,
       {"UNJOIN", "ALICE_COOPER", "GENERAL"},
       0,
       "User ALICE COOPER Unjoined From Subboard GENERAL."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string home = dir / "bbs";
    ASSERT_EQ(RunProcess(BinaryDir() + "/quillbar-tool", {"demo", home}, dir.path()).exitCode, 0);
    // ALICE COOPER, the demo's current user, joins first where she is to unjoin: her
    // member record is then 4, and the head 5.
    if (c.args[0] == "UNJOIN") {
      ASSERT_EQ(RunQuillbar({"JOIN", "ALICE_COOPER", "GENERAL"}, home, {{"ZOZUD", ""}}).exitCode,
                0);
    }
    const std::string path = home + "/" + c.file;
    Bytes bytes = ReadHostFile(path);
    const size_t at = kData + static_cast<size_t>(c.record - 1) * c.recordSize;
    if (c.bend == 256) {
      for (int i = 0; i < 4; ++i) bytes[at + 2 + i] = bytes[8 + i];
      Put32(bytes, 8, c.record);
    }
    if (c.bend == 0) {
      ASSERT_EQ(bytes[8], c.record);
    }
    bytes[at] = c.bend == 0 ? 0 : 255;
    WriteHostFile(path, bytes);
    const std::vector<std::string>& args = c.args;
    const ProcessResult r = RunQuillbar(args, home, {{"ZOZUD", ""}});
    EXPECT_EQ(r.exitCode, c.code);
    const ProcessResult check =
        RunProcess(BinaryDir() + "/quillbar-tool", {"check", "--no-smb-conf", home}, home);
    if (c.code != 0) {
      EXPECT_EQ(r.out, c.line + "\r\n");
      EXPECT_EQ(ReadHostFile(path), bytes);
      EXPECT_EQ(check.exitCode, 2) << check.out;
      continue;
    }
    EXPECT_EQ(r.out, c.line + "\r\n");
    EXPECT_LE(check.exitCode, 1) << check.out;
  }
}

}  // namespace
}  // namespace qb::testing
