#include "bbsfiles/subboards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bbsfiles/config.h"
#include "bbsfiles/message_base.h"
#include "dosenv/heap.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/bbsfiles/bbsfiles_run.h"

namespace qb::testing {
namespace {

using Bytes = std::vector<uint8_t>;

const char kDirPath[] = "DATA\\SUBBOARD.SL2";
constexpr size_t kSampleRecord = 160;
constexpr size_t kData = 24;

size_t At(int32_t record, size_t field, size_t recordSize = kSampleRecord) {
  return kData + static_cast<size_t>(record - 1) * recordSize + field;
}

void PutTextAt(Bytes& b, size_t at, const std::string& s) {
  b[at] = static_cast<uint8_t>(s.size());
  for (size_t i = 0; i < s.size(); ++i) b[at + 1 + i] = static_cast<uint8_t>(s[i]);
}

// Runs body after the start-up of the modules below the commands, with the
// configuration read.
int RunDirectory(SimDos& sim, std::function<void()> body) {
  return RunBbsfiles(sim, [&] {
    InitMessageBase();
    ASSERT_TRUE(OpenConfig(kConfigFileBit));
    body();
  });
}

std::vector<std::string> ListNames() {
  std::vector<std::string> names;
  for (const auto& [at, e] : ListEntries()) {
    const Text t = e.name.Get();
    names.emplace_back(reinterpret_cast<const char*>(t.Bytes()), t.Length());
  }
  return names;
}

std::string Str(const Text& t) {
  return std::string(reinterpret_cast<const char*>(t.Bytes()), t.Length());
}

// A directory file holding these records, 1 to n, with record 1 as the root.
struct Node {
  std::string name;
  RecordNumber left;
  RecordNumber right;
};
Bytes DirectoryBytes(const std::vector<Node>& nodes) {
  const int n = static_cast<int>(nodes.size());
  Bytes b(kData + static_cast<size_t>(n) * kSampleRecord, 0);
  PutI16At(b, 2, static_cast<int16_t>(kSampleRecord));
  PutI32At(b, 4, static_cast<int32_t>(kData));
  PutI32At(b, 12, n == 0 ? 0 : 1);
  PutI32At(b, 20, n);
  for (int r = 1; r <= n; ++r) {
    const Node& node = nodes[static_cast<size_t>(r - 1)];
    PutTextAt(b, At(r, 17), node.name);
    PutTextAt(b, At(r, 26), "MSG\\");
    PutI32At(b, At(r, 1), node.left);
    PutI32At(b, At(r, 5), node.right);
  }
  return b;
}

// A list in the given order, as a directory whose tree is not in name order
// would load.
void SetList(const std::vector<std::string>& names) {
  FreeSubboards();
  for (const std::string& n : names) {
    SubboardEntry e{};
    e.name.Set(Text(n.c_str()));
    AppendSubboard(e);
  }
}

std::string Found(const Text& name) {
  const FarRef at = FindSubboard(name);
  if (at == kNoFarBlock) return "-";
  SubboardEntry e;
  GetSubboard(at, e);
  return Str(e.name.Get());
}

TEST(Subboards, FindSubboardPrefersExactThenPrefixThenPart) {
  struct Case {
    std::vector<std::string> list;
    const char* text;
    const char* found;  // "-" for none
  } cases[] = {
      {{"GENERAL", "GAMES", "GEN"}, "GEN", "GEN"},         // the exact name replaces GENERAL
      {{"GAMES", "GENERAL", "GENIUS"}, "GEN", "GENERAL"},  // first abbreviation
      {{"GAMES", "GENERAL", "GENIUS"}, "AME", "GAMES"},    // a part of a name
      {{"GAMES", "GENERAL", "GENIUS"}, "IUS", "GENIUS"},
      {{"GAMES", "GENERAL", "GENIUS"}, "gen", "-"},       // letter case counts
      {{"GAMES", "GENERAL", "GENIUS"}, "GENERALS", "-"},  // longer than every name
      {{"GAMES", "GENERAL", "GENIUS"}, "", "GAMES"},      // every name begins with ""
      {{"GAMES", "", "GENIUS"}, "", ""},                  // ... unless one is empty
      {{}, "GEN", "-"},
  };
  SimDos sim;
  WriteFixture(sim, builder::SampleBbs());
  RunDirectory(sim, [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      SetList(c.list);
      EXPECT_EQ(Found(Text(c.text)), c.found);
    }
    FreeSubboards();
  });
}

// The shortcut that a walk over the list takes must answer what the lookup by
// name answers, also for a directory whose tree is out of name order or holds a
// name twice.
TEST(Subboards, FindSubboardOfAgreesWithTheLookupByName) {
  const std::vector<std::vector<Node>> trees = {
      {{"GENERAL", 2, 3}, {"GAMES", 0, 0}, {"GENIUS", 0, 4}, {"NEWS", 0, 0}},  // in order
      {{"GAMES", 2, 3}, {"GENERAL", 0, 0}, {"GEN", 0, 4}, {"GEN", 0, 0}},
      {{"NEW", 2, 3}, {"NEWS", 0, 0}, {"NEWS", 0, 0}},
  };
  for (const auto& tree : trees) {
    SimDos sim;
    WriteFixture(sim, builder::SampleBbs());
    sim.AddFile(kDirPath, DirectoryBytes(tree));
    RunDirectory(sim, [&] {
      LoadSubboards(DirectoryKind::kSubboards);
      ASSERT_EQ(SubboardCount, tree.size());
      for (const auto& [at, e] : ListEntries()) {
        EXPECT_EQ(FindSubboardOf(at, e), FindSubboard(e.name.Get())) << Str(e.name.Get());
      }
    });
  }
}

// Every field of a kind-0 record lands in its entry, and the list follows the
// tree's order.
TEST(Subboards, LoadsSubboardsInTreeOrder) {
  SimDos sim;
  WriteFixture(sim, builder::SampleBbs());
  Bytes dir = sim.FileBytes(kDirPath);
  PutTextAt(dir, At(1, 67), "FORTY");
  dir[At(1, 108)] = 0x34;
  dir[At(1, 109)] = 0x12;
  for (int i = 0; i < 4; ++i) dir[At(1, 110 + i)] = static_cast<uint8_t>(1 + i);
  PutTextAt(dir, At(1, 114), "TWENTYFIVE");
  dir[At(1, 140)] = 7;
  for (int i = 0; i < 4; ++i) dir[At(1, 141 + i)] = static_cast<uint8_t>(5 + i);
  dir[At(1, 145)] = 9;
  sim.AddFile(kDirPath, dir);
  RunDirectory(sim, [&] {
    LoadSubboards(DirectoryKind::kSubboards);
    EXPECT_EQ(ListNames(),
              (std::vector<std::string>{"GAMES", "GENERAL", "GENIUS", "NEWS", "TECH"}));
    EXPECT_EQ(SubboardCount, 5);
    std::vector<RecordNumber> numbers;
    for (const auto& [at, e] : ListEntries()) {
      numbers.push_back(e.recordNumber);
    }
    EXPECT_EQ(numbers, (std::vector<RecordNumber>{2, 1, 3, 5, 4}));
    const SubboardEntry g = Named("GENERAL");
    EXPECT_EQ(Str(g.path.Get()), "MSG\\");
    EXPECT_EQ(Str(g.text40.Get()), "FORTY");
    EXPECT_EQ(g.value16, 0x1234);
    EXPECT_EQ(Bytes(g.set1, g.set1 + 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(Str(g.text25.Get()), "TWENTYFIVE");
    EXPECT_EQ(g.byte2, 7);
    EXPECT_EQ(Bytes(g.set2, g.set2 + 4), (Bytes{5, 6, 7, 8}));
    EXPECT_EQ(g.byte1, 9);
    EXPECT_EQ(Str(Named("TECH").path.Get()), "");
    LoadSubboards(DirectoryKind::kSubboards);  // a second load replaces the list
    EXPECT_EQ(SubboardCount, 5);
  });
  EXPECT_TRUE(sim.Output().empty());
}

// File directories: a backslash is added, then the drive; nothing is cut, so a
// 38-character directory keeps every character.
TEST(Subboards, FileDirectoryPathsAndDrives) {
  const std::string long38 = "\\" + std::string(37, 'L');
  struct Case {
    int32_t record;
    const char* name;
    std::string stored;
    std::string filePath;
    int16_t drive;
    uint8_t pathsDiffer;  // against the subboard path MSG\ (TECH: empty)
  } cases[] = {
      {2, "GAMES", "\\FILES", "C:\\FILES\\", 3, 1},    {1, "GENERAL", "d:\\DL\\", "d:\\DL\\", 4, 1},
      {3, "GENIUS", "MSG", "C:MSG\\", 3, 0},  // compared before the drive is added
      {5, "NEWS", long38, "C:" + long38 + "\\", 3, 1}, {4, "TECH", "", "C:", 3, 0},
  };
  SimDos sim;
  WriteFixture(sim, builder::SampleBbs());
  Bytes dir = sim.FileBytes(kDirPath);
  for (const Case& c : cases) PutTextAt(dir, At(c.record, 114), c.stored);
  dir[At(1, 153)] = 0xA1;
  dir[At(1, 154)] = 0xA2;
  dir[At(1, 155)] = 0x01;
  dir[At(1, 156)] = 0x02;
  dir[At(1, 157)] = 0x03;
  dir[At(1, 158)] = 0x04;
  sim.AddFile("DATA\\FILEDIR.SL2", dir);
  sim.SetCurrentDrive(2);  // C
  RunDirectory(sim, [&] {
    EXPECT_EQ(CurrentDrive(), 3);
    LoadSubboards(DirectoryKind::kFileDirectories);
    ASSERT_EQ(SubboardCount, 5);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const SubboardEntry e = Named(c.name);
      EXPECT_EQ(Str(e.filePath.Get()), c.filePath);
      EXPECT_EQ(e.fileDrive, c.drive);
      EXPECT_EQ(e.pathsDiffer, c.pathsDiffer);
    }
    const SubboardEntry g = Named("GENERAL");
    EXPECT_EQ(g.fileByte1, 0xA1);
    EXPECT_EQ(g.fileByte2, 0xA2);
    EXPECT_EQ(g.fileWord1, 0x0201);
    EXPECT_EQ(g.fileWord2, 0x0403);
  });
}

// The header's subboard data goes into the entry the name chooses; the path
// only when one is given.
TEST(Subboards, MergeSubboardHeader) {
  SimDos sim;
  WriteFixture(sim, builder::SampleBbs());
  RunDirectory(sim, [&] {
    LoadSubboards(DirectoryKind::kSubboards);
    uint8_t header[kSubboardHeaderSize] = {};
    header[subboard_header::kText40] = 2;
    header[subboard_header::kText40 + 1] = 'H';
    header[subboard_header::kText40 + 2] = 'I';
    header[subboard_header::kValue16] = 0x22;
    header[subboard_header::kSet2 + 3] = 0x80;
    header[subboard_header::kByte1] = 0x11;
    MergeSubboardHeader(Text("GENI"), header, Text());  // abbreviation: GENIUS
    const SubboardEntry e = Named("GENIUS");
    EXPECT_EQ(Str(e.text40.Get()), "HI");
    EXPECT_EQ(e.value16, 0x22);
    EXPECT_EQ(e.set2[3], 0x80);
    EXPECT_EQ(e.byte1, 0x11);
    EXPECT_EQ(Str(e.path.Get()), "MSG\\");
    MergeSubboardHeader(Text("GENIUS"), header, Text("D:\\OTHER\\"));
    EXPECT_EQ(Str(Named("GENIUS").path.Get()), "D:\\OTHER\\");
    MergeSubboardHeader(Text("NONE"), header, Text("X"));  // no entry: nothing happens
  });
}

// The sample BBS with its SUBBOARD.SL2 changed by bend.
void WriteBentDirectory(SimDos& sim, const std::function<void(Bytes&)>& bend) {
  WriteFixture(sim, builder::SampleBbs());
  Bytes dir = sim.FileBytes(kDirPath);
  bend(dir);
  sim.AddFile(kDirPath, dir);
}

// Damaged or unreadable directories: the run ends or the list stays empty, with
// a line naming the file, and no handle or lock is left behind.
TEST(Subboards, DamagedDirectories) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string line;  // "" for none
    int exitCode;
  } cases[] = {
      {"records above the buffer",
       [](Bytes& b) {
         b[2] = 0x39;
         b[3] = 0x01;
       },
       "Unsupported record size 313 on file DATA\\SUBBOARD.SL2", 0},
      {"records without byte1",
       [](Bytes& b) {
         b[2] = 145;
         b[3] = 0;
       },
       "Unsupported record size 145 on file DATA\\SUBBOARD.SL2", 0},
      {"records over the tree header", [](Bytes& b) { PutI32At(b, 4, 12); },
       "Damaged tree on file DATA\\SUBBOARD.SL2", 2},
      {"a link back to the root", [](Bytes& b) { PutI32At(b, At(3, 5), 1); },
       "Damaged tree on file DATA\\SUBBOARD.SL2", 2},
      {"a record its own child", [](Bytes& b) { PutI32At(b, At(2, 1), 2); },
       "Damaged tree on file DATA\\SUBBOARD.SL2", 2},
      {"a link outside the file", [](Bytes& b) { PutI32At(b, At(4, 1), 99); },
       "READ Error 100 on file DATA\\SUBBOARD.SL2", 2},
      {"a negative link", [](Bytes& b) { PutI32At(b, At(4, 1), -5); },
       "READ Error 100 on file DATA\\SUBBOARD.SL2", 2},
      {"an empty tree", [](Bytes& b) { PutI32At(b, 12, 0); }, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    WriteBentDirectory(sim, c.damage);
    int count = -1;
    EXPECT_EQ(RunDirectory(sim,
                           [&] {
                             LoadSubboards(DirectoryKind::kSubboards);
                             count = SubboardCount;
                           }),
              c.exitCode);
    EXPECT_EQ(sim.Lines(),
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line});
    if (c.exitCode == 0) {
      EXPECT_EQ(count, 0);
    }
    EXPECT_EQ(sim.CountSteps(SimDos::FileStep::kClose, kDirPath),
              sim.CountSteps(SimDos::FileStep::kOpen, kDirPath));
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
}

// A record that two links name, without a circle, is listed once for each: the
// walk ends as on a sound tree, and every lookup still finds an entry of the
// name.  Links shared so often that the list would outgrow both the file and the
// count (a ladder of 20 records, each linking the next twice, makes 2^20 - 1
// entries of 20 records) end the run as a circle does.
TEST(Subboards, RecordsReachedTwiceAreListedTwice) {
  std::vector<Node> ladder;
  for (int r = 1; r <= 20; ++r) {
    const RecordNumber next = r < 20 ? r + 1 : 0;
    ladder.push_back({"S" + std::to_string(r), next, next});
  }
  const struct {
    const char* name;
    std::function<void(Bytes&)> bend;
    std::vector<std::string> list;  // empty: the run ends with the damage line
  } cases[] = {
      {"both links of the root name GAMES",
       [](Bytes& b) { PutI32At(b, At(1, 5), 2); },
       {"GAMES", "GENERAL", "GAMES"}},
      {"GAMES's right names NEWS, TECH's left",
       [](Bytes& b) { PutI32At(b, At(2, 5), 5); },
       {"GAMES", "NEWS", "GENERAL", "GENIUS", "NEWS", "TECH"}},
      {"GENIUS's left names its right subtree",
       [](Bytes& b) { PutI32At(b, At(3, 1), 4); },
       {"GAMES", "GENERAL", "NEWS", "TECH", "GENIUS", "NEWS", "TECH"}},
      {"a ladder of shared links", [&](Bytes& b) { b = DirectoryBytes(ladder); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    WriteBentDirectory(sim, c.bend);
    std::vector<std::string> names;
    std::string found;
    const int code = RunDirectory(sim, [&] {
      LoadSubboards(DirectoryKind::kSubboards);
      names = ListNames();
      found = Found(Text("NEWS"));
    });
    EXPECT_EQ(sim.HeldLocks(), 0);
    if (c.list.empty()) {
      EXPECT_EQ(code, 2);
      EXPECT_EQ(sim.Lines(), std::vector<std::string>{"Damaged tree on file DATA\\SUBBOARD.SL2"});
      continue;
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sim.Lines(), std::vector<std::string>{});
    EXPECT_EQ(names, c.list);
    EXPECT_EQ(found, std::count(names.begin(), names.end(), "NEWS") > 0 ? "NEWS" : "-");
  }
}

// Memory that runs out at any take of the load (the first entry or one deep in the
// walk) is the general fatal stop at LoadSubboards, with the directory closed;
// with one take more the load is whole.
TEST(Subboards, ExhaustedMemoryIsRuntimeError203) {
  constexpr int kTakes = 5;  // five entries
  for (int takes = 0; takes <= kTakes; ++takes) {
    SCOPED_TRACE(takes);
    SimDos sim;
    WriteFixture(sim, builder::SampleBbs());
    int count = -1;
    const int code = RunDirectory(sim, [&] {
      LimitHeapTakes(takes);
      LoadSubboards(DirectoryKind::kSubboards);
      count = SubboardCount;
    });
    LimitHeapTakes(-1);
    if (takes < kTakes) {
      EXPECT_EQ(code, 203);
      EXPECT_EQ(sim.Lines(), std::vector<std::string>{"Runtime error 203 at LoadSubboards."});
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(count, 5);
    }
    EXPECT_EQ(sim.CountSteps(SimDos::FileStep::kClose, kDirPath),
              sim.CountSteps(SimDos::FileStep::kOpen, kDirPath));
  }
}

TEST(Subboards, MissingDirectoryLeavesTheListEmpty) {
  SimDos sim;
  WriteFixture(sim, builder::SampleBbs());
  sim.RemoveFile(kDirPath);
  RunDirectory(sim, [&] {
    LoadSubboards(DirectoryKind::kSubboards);
    EXPECT_EQ(SubboardList, kNoFarBlock);
    EXPECT_EQ(SubboardCount, 0);
  });
  EXPECT_TRUE(sim.Output().empty());
}

// A tree of n records that is one chain: to the right (names inserted in rising
// order) or to the left (in falling order).
Bytes ChainDirectory(int n, bool toTheRight) {
  std::vector<Node> nodes;
  for (int r = 1; r <= n; ++r) {
    char name[9];
    std::snprintf(name, sizeof name, "S%05d", toTheRight ? r : n + 1 - r);
    const RecordNumber next = r < n ? r + 1 : 0;
    nodes.push_back({name, toTheRight ? 0 : next, toTheRight ? next : 0});
  }
  return DirectoryBytes(nodes);
}

// A tree degenerated into a chain as long as the directory loads without a
// recursion as deep, in order; each record is read once.
TEST(Subboards, LongChainsLoadInOrder) {
  constexpr int kRecords = 5000;
  for (bool toTheRight : {true, false}) {
    SCOPED_TRACE(toTheRight ? "right chain" : "left chain");
    SimDos sim;
    WriteFixture(sim, builder::SampleBbs());
    sim.AddFile(kDirPath, ChainDirectory(kRecords, toTheRight));
    std::vector<std::string> names;
    RunDirectory(sim, [&] {
      sim.fileLog.clear();
      LoadSubboards(DirectoryKind::kSubboards);
      names = ListNames();
      for (const auto& [at, e] : ListEntries()) {
        ASSERT_EQ(FindSubboardOf(at, e), at);
      }
    });
    ASSERT_EQ(names.size(), static_cast<size_t>(kRecords));
    EXPECT_EQ(names.front(), "S00001");
    EXPECT_EQ(names.back(), "S05000");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // The header, the tree header and each record once.
    EXPECT_EQ(sim.CountSteps(SimDos::FileStep::kRead, kDirPath), kRecords + 2);
  }
}

}  // namespace
}  // namespace qb::testing
