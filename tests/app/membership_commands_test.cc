#include "app/membership_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <string>
#include <vector>

#include "bbsfiles/user_file.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/support/test_support.h"
#include "tools/builder/bbs_builder.h"

namespace qb::testing {
namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

constexpr size_t kRecord = 128;
constexpr size_t kData = 24;

int32_t I32(const Bytes& b, size_t at) {
  return static_cast<int32_t>(
      static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
      (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24));
}
size_t At(int32_t record, size_t field) {
  return kData + static_cast<size_t>(record - 1) * kRecord + field;
}

void Write(SimDos& sim, const builder::Bbs& bbs) {
  std::string error;
  ASSERT_TRUE(builder::WriteBbs(sim, "", bbs, &error)) << error;
  sim.ClearOutput();
}

// Another node takes the header lock of one file for good right after this
// program has released it for the n-th time, and so between two of our steps.
class LockTakenAfterUnlock : public SimDos {
 public:
  LockTakenAfterUnlock(std::string path, int unlocks) : path_(std::move(path)), left_(unlocks) {}
  IoStatus LockRegion(uint8_t action, DosHandle handle, uint32_t offset, uint32_t length) override {
    const IoStatus status = SimDos::LockRegion(action, handle, offset, length);
    if (action == 1 && status == 0 && fileLog.back().path == path_ && --left_ == 0) {
      HoldForeignLock(path_, 0, 12, -1);
    }
    return status;
  }

 private:
  std::string path_;
  int left_;
};

// A refused .MBR lock leaves lastRead as it was and prints only the LOCK line:
// no update is reported that did not happen; the other subboards go on.
TEST(MembershipCommands, CatchUpReportsNoUpdateWithoutTheLock) {
  struct Case {
    std::vector<std::string> args;
    Lines lines;
  } cases[] = {
      {{"CATCHUP", "JOHN_SMITH", "GENERAL"}, {"LOCK Error 33 on file MSG\\GENERAL.MBR"}},
      {{"CATCHUP", "JOHN_SMITH", "_ALL"},
       {"LOCK Error 33 on file MSG\\GENERAL.MBR", "Subboard NEWS Not Found.",
        "User JOHN SMITH Updated On Subboard TECH."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    LockTakenAfterUnlock sim("MSG\\GENERAL.MBR", 1);  // the open's unlock
    Write(sim, builder::SampleBbs());
    const Bytes before = sim.FileBytes("MSG\\GENERAL.MBR");
    EXPECT_EQ(RunOnSim(sim, c.args), 0);
    EXPECT_EQ(sim.Lines(), c.lines);
    EXPECT_EQ(sim.FileBytes("MSG\\GENERAL.MBR"), before);
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
}

// JOIN reports the join when the member was added, also when lastRead could not
// then be moved: the new member's lastRead of 0 already leaves every message
// unread.  A refused insert adds nothing and prints only the LOCK line.
TEST(MembershipCommands, JoinWithARefusedLock) {
  struct Case {
    const char* name;
    int unlocks;  // the lock is taken by another node after our n-th unlock
    Lines lines;
    bool added;
  } cases[] = {
      {"before lastRead is set",
       2,
       {"LOCK Error 33 on file MSG\\GAMES.MBR", "User ALICE COOPER Joined To Subboard GAMES."},
       true},
      {"before the insert", 1, {"LOCK Error 33 on file MSG\\GAMES.MBR"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LockTakenAfterUnlock sim("MSG\\GAMES.MBR", c.unlocks);
    Write(sim, builder::SampleBbs());
    const Bytes before = sim.FileBytes("MSG\\GAMES.MBR");
    EXPECT_EQ(RunOnSim(sim, {"JOIN", "ALICE_COOPER", "GAMES"}), 0);
    EXPECT_EQ(sim.Lines(), c.lines);
    const Bytes after = sim.FileBytes("MSG\\GAMES.MBR");
    if (c.added) {
      EXPECT_EQ(after[At(2, 17)], 12);  // ALICE COOPER in record 2
      EXPECT_EQ(I32(after, At(2, 49)), 0);
    } else {
      EXPECT_EQ(after, before);
    }
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
}

// A member file that another node keeps locked from before the run cannot be
// opened: after the LOCK line, JOIN and CATCHUP say the subboard is not found and
// UNJOIN that it cannot unjoin, as the manual tells the sysop; nothing is written.
TEST(MembershipCommands, AMemberFileLockedThroughoutIsNotOpened) {
  struct Case {
    std::vector<std::string> args;
    const char* line;
  } cases[] = {
      {{"JOIN", "ALICE_COOPER", "GAMES"}, "Subboard GAMES Not Found."},
      {{"CATCHUP", "JOHN_SMITH", "GAMES"}, "Subboard GAMES Not Found."},
      {{"UNJOIN", "JOHN_SMITH", "GAMES"}, "Can't Unjoin User JOHN SMITH From Subboard GAMES."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    SimDos sim;
    Write(sim, builder::SampleBbs());
    const Bytes before = sim.FileBytes("MSG\\GAMES.MBR");
    sim.HoldForeignLock("MSG\\GAMES.MBR", 0, 12, -1);
    EXPECT_EQ(RunOnSim(sim, c.args), 0);
    EXPECT_EQ(sim.Lines(), (Lines{"LOCK Error 33 on file MSG\\GAMES.MBR", c.line}));
    EXPECT_EQ(sim.FileBytes("MSG\\GAMES.MBR"), before);
  }
}

// When the configuration's current user names no record in use, JOIN and UNJOIN
// print the user file's line and change nothing.
TEST(MembershipCommands, CurrentUserMustBeARecordInUse) {
  struct Case {
    int32_t currentUser;
    std::vector<std::string> args;
    const char* mbr;
  } cases[] = {
      {7, {"JOIN", "X", "GAMES"}, "MSG\\GAMES.MBR"},   // a free record
      {99, {"JOIN", "X", "GAMES"}, "MSG\\GAMES.MBR"},  // beyond the file
      {0, {"JOIN", "X", "GAMES"}, "MSG\\GAMES.MBR"},
      {-1, {"UNJOIN", "X", "GENERAL"}, "MSG\\GENERAL.MBR"},
      {7, {"UNJOIN", "X", "GENERAL"}, "MSG\\GENERAL.MBR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.currentUser));
    SimDos sim;
    builder::Bbs bbs = builder::SampleBbs();
    bbs.currentUser = c.currentUser;
    Write(sim, bbs);
    const Bytes mbr = sim.FileBytes(c.mbr);
    const Bytes users = sim.FileBytes("DATA\\USER.SL2");
    EXPECT_EQ(RunOnSim(sim, c.args), 0);
    EXPECT_EQ(sim.Lines(), Lines{kNoCurrentUserLine});
    EXPECT_EQ(sim.FileBytes(c.mbr), mbr);
    EXPECT_EQ(sim.FileBytes("DATA\\USER.SL2"), users);
  }
}

// The new member's lastRead lies just before the first message, never below 0;
// a name stored in lower case is added as stored but not found again, so its
// lastRead stays 0.
TEST(MembershipCommands, JoinSetsLastReadBeforeTheFirstMessage) {
  struct Case {
    int32_t firstMessage;
    int32_t currentUser;
    int32_t lastRead;
  } cases[] = {
      {0, 3, 0}, {1, 3, 0}, {100, 3, 99}, {INT_MIN, 3, 0}, {INT_MAX, 3, INT_MAX - 1}, {100, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.firstMessage) + " user " + std::to_string(c.currentUser));
    SimDos sim;
    builder::Bbs bbs = builder::SampleBbs();
    bbs.currentUser = c.currentUser;
    bbs.subboards[1].firstMessage = c.firstMessage;  // GAMES
    Write(sim, bbs);
    EXPECT_EQ(RunOnSim(sim, {"JOIN", "CALLER", "GAMES"}), 0);
    EXPECT_EQ(sim.Lines(), Lines{"User CALLER Joined To Subboard GAMES."});
    const Bytes mbr = sim.FileBytes("MSG\\GAMES.MBR");
    const std::string stored(reinterpret_cast<const char*>(&mbr[At(2, 18)]), mbr[At(2, 17)]);
    EXPECT_EQ(stored, c.currentUser == 3 ? "ALICE COOPER" : "bob lowercase");
    EXPECT_EQ(I32(mbr, At(2, 49)), c.lastRead);
  }
}

// name -> "left/right" (names, "-" for none) of every record in the tree.
std::map<std::string, std::string> Links(const Bytes& mbr) {
  std::map<std::string, std::string> links;
  const int32_t records = static_cast<int32_t>((mbr.size() - kData) / kRecord);
  auto name = [&](int32_t n) {
    if (n == 0) return std::string("-");
    if (n < 0 || n > records) return std::string("?");
    return std::string(reinterpret_cast<const char*>(&mbr[At(n, 18)]), mbr[At(n, 17)]);
  };
  for (int32_t n = 1; n <= records; ++n) {
    if (mbr[At(n, 0)] == 255) continue;
    links[name(n)] = name(I32(mbr, At(n, 1))) + "/" + name(I32(mbr, At(n, 5)));
  }
  return links;
}

// UNJOIN of each shape of node: the tree keeps its order, the count drops and
// exactly the removed member's record heads the free list.
TEST(MembershipCommands, UnjoinRelinksTheTree) {
  struct Case {
    std::vector<std::string> inserted;  // in this order; record numbers 1, 2, ...
    std::string removed;
    std::string root;
    std::map<std::string, std::string> links;
  } cases[] = {
      {{"M", "F", "T"}, "F", "M", {{"M", "-/T"}, {"T", "-/-"}}},  // a leaf
      {{"M", "F", "C"}, "F", "M", {{"M", "C/-"}, {"C", "-/-"}}},  // one child
      {{"M", "F", "T"}, "M", "F", {{"F", "-/T"}, {"T", "-/-"}}},  // predecessor a child
      {{"M", "F", "T", "H", "G"},
       "M",
       "H",  // predecessor deeper
       {{"H", "F/T"}, {"F", "-/G"}, {"G", "-/-"}, {"T", "-/-"}}},
      {{"M"}, "M", "-", {}},  // the only member
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.removed + " of " + std::to_string(c.inserted.size()));
    builder::Bbs bbs = builder::SampleBbs();
    bbs.users.clear();
    bbs.subboards[1].members.clear();
    int32_t removedRecord = 0;
    for (const std::string& name : c.inserted) {
      bbs.users.push_back({name, {}});
      builder::Member m;
      m.name = name;
      bbs.subboards[1].members.push_back(m);
      if (name == c.removed) removedRecord = static_cast<int32_t>(bbs.users.size());
    }
    bbs.currentUser = removedRecord;
    SimDos sim;
    Write(sim, bbs);
    const Bytes before = sim.FileBytes("MSG\\GAMES.MBR");
    EXPECT_EQ(RunOnSim(sim, {"UNJOIN", "CALLER", "GAMES"}), 0);
    EXPECT_EQ(sim.Lines(), Lines{"User CALLER Unjoined From Subboard GAMES."});
    const Bytes mbr = sim.FileBytes("MSG\\GAMES.MBR");
    EXPECT_EQ(Links(mbr), c.links);
    const int32_t root = I32(mbr, 12);
    EXPECT_EQ(root == 0 ? "-"
                        : std::string(reinterpret_cast<const char*>(&mbr[At(root, 18)]),
                                      mbr[At(root, 17)]),
              c.root);
    EXPECT_EQ(I32(mbr, 20), I32(before, 20) - 1);  // count
    EXPECT_EQ(I32(mbr, 8), removedRecord);         // free head
    EXPECT_EQ(I32(mbr, At(removedRecord, 2)), I32(before, 8));
  }
}

// Stored names are exact keys: with the accounts JOHN SMITH and john smith, JOIN
// and UNJOIN of the current user john smith never touch JOHN SMITH's member
// record, though the member search upper-cases the name it is given.  A member
// stored in lower case is added by JOIN (lastRead left at 0) but is not found to
// be unjoined.
TEST(MembershipCommands, NamesThatDifferOnlyInCaseAreTwoMembers) {
  struct Case {
    const char* name;
    int32_t currentUser;  // 2 JOHN SMITH, 7 john smith
    bool lowerMember;     // john smith is a member of GENERAL too
    std::vector<std::string> args;
    Lines lines;
    std::map<std::string, int32_t> members;  // of GENERAL afterwards, with lastRead
  } cases[] = {
      {"join leaves the other account's lastRead",
       7,
       false,
       {"JOIN", "X", "GENERAL"},
       {"User X Joined To Subboard GENERAL."},
       {{"ALICE COOPER", 3},
        {"JOHN SMITH", 57},
        {"SYSOP", 120},
        {"ZED ZULU", 0},
        {"john smith", 0}}},
      {"unjoin of a user who is no member",
       7,
       false,
       {"UNJOIN", "X", "GENERAL"},
       {"Can't Unjoin User X From Subboard GENERAL."},
       {{"ALICE COOPER", 3}, {"JOHN SMITH", 57}, {"SYSOP", 120}, {"ZED ZULU", 0}}},
      {"unjoin of a member stored in lower case",
       7,
       true,
       {"UNJOIN", "X", "GENERAL"},
       {"Can't Unjoin User X From Subboard GENERAL."},
       {{"ALICE COOPER", 3},
        {"JOHN SMITH", 57},
        {"SYSOP", 120},
        {"ZED ZULU", 0},
        {"john smith", 44}}},
      {"unjoin of the upper-case account",
       2,
       true,
       {"UNJOIN", "X", "GENERAL"},
       {"User X Unjoined From Subboard GENERAL."},
       {{"ALICE COOPER", 3}, {"SYSOP", 120}, {"ZED ZULU", 0}, {"john smith", 44}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builder::Bbs bbs = builder::SampleBbs();
    bbs.users.push_back({"john smith", {}});  // record 7
    if (c.lowerMember) {
      builder::Member m;
      m.name = "john smith";
      m.lastRead = 44;
      bbs.subboards[0].members.push_back(m);
    }
    bbs.currentUser = c.currentUser;
    SimDos sim;
    Write(sim, bbs);
    const Bytes before = sim.FileBytes("MSG\\GENERAL.MBR");
    EXPECT_EQ(RunOnSim(sim, c.args), 0);
    EXPECT_EQ(sim.Lines(), c.lines);
    const Bytes mbr = sim.FileBytes("MSG\\GENERAL.MBR");
    std::map<std::string, int32_t> members;
    for (int32_t n = 1; n <= static_cast<int32_t>((mbr.size() - kData) / kRecord); ++n) {
      if (mbr[At(n, 0)] == 255) continue;
      members[std::string(reinterpret_cast<const char*>(&mbr[At(n, 18)]), mbr[At(n, 17)])] =
          I32(mbr, At(n, 49));
    }
    EXPECT_EQ(members, c.members);
    if (c.lines[0].rfind("Can't", 0) == 0) {
      EXPECT_EQ(mbr, before);
    }
  }
}

// A BBS node that stopped between marking the head of GAMES.MBR's free list taken
// and moving the head on left record 2 with status 0 at the head; JOIN takes it.
TEST(MembershipCommands, JoinTakesTheHeadOfAStoppedAllocation) {
  SimDos sim;
  Write(sim, builder::SampleBbs());
  Bytes mbr = sim.FileBytes("MSG\\GAMES.MBR");
  ASSERT_EQ(I32(mbr, 8), 2);
  mbr[At(2, 0)] = 0;
  sim.AddFile("MSG\\GAMES.MBR", mbr);
  EXPECT_EQ(RunOnSim(sim, {"JOIN", "ALICE_COOPER", "GAMES"}), 0);
  EXPECT_EQ(sim.Lines(), Lines{"User ALICE COOPER Joined To Subboard GAMES."});
  const Bytes after = sim.FileBytes("MSG\\GAMES.MBR");
  EXPECT_EQ(I32(after, 8), 3);
  EXPECT_EQ(after[At(2, 17)], 12);  // ALICE COOPER in record 2
  EXPECT_EQ(I32(after, At(2, 49)), 99);
  EXPECT_EQ(I32(after, At(1, 1)), 2);  // below SYSOP
}

// The .HDR and .MSG files are only held open: a record size or data offset in
// their file headers that no record could have is no reason to refuse the
// subboard.  The .MBR file, whose records are read and linked, is still refused.
TEST(MembershipCommands, OnlyTheMemberFileNeedsASoundRecordSize) {
  struct Case {
    const char* file;
    size_t offset;  // of the field in the file header
    uint32_t value;
    std::vector<std::string> args;
    Lines lines;
  } cases[] = {
      {"MSG\\GENERAL.HDR",
       2,
       0,
       {"CATCHUP", "JOHN_SMITH", "GENERAL"},
       {"User JOHN SMITH Updated On Subboard GENERAL."}},
      {"MSG\\GENERAL.MSG",
       2,
       4096,
       {"CATCHUP", "JOHN_SMITH", "GENERAL"},
       {"User JOHN SMITH Updated On Subboard GENERAL."}},
      {"MSG\\GAMES.HDR", 2, 65535, {"JOIN", "X", "GAMES"}, {"User X Joined To Subboard GAMES."}},
      {"MSG\\GAMES.MSG", 4, 0, {"JOIN", "X", "GAMES"}, {"User X Joined To Subboard GAMES."}},
      {"MSG\\GAMES.MBR",
       2,
       0,
       {"JOIN", "X", "GAMES"},
       {"Damaged header on file MSG\\GAMES.MBR", "Subboard GAMES Not Found."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.value));
    SimDos sim;
    Write(sim, builder::SampleBbs());
    Bytes bytes = sim.FileBytes(c.file);
    for (int i = 0; i < (c.offset == 2 ? 2 : 4); ++i) {
      bytes[c.offset + static_cast<size_t>(i)] = static_cast<uint8_t>(c.value >> (8 * i));
    }
    sim.AddFile(c.file, bytes);
    EXPECT_EQ(RunOnSim(sim, c.args), 0);
    EXPECT_EQ(sim.Lines(), c.lines);
    EXPECT_EQ(sim.FileBytes(c.file), bytes);
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
}

// Links of the member's record that lead back to it or up the tree would keep it
// linked while UNJOIN frees it, or make the links run in a circle: UNJOIN stops
// with the damage line and nothing written.
TEST(MembershipCommands, UnjoinRefusesLinksBackUpTheTree) {
  struct Case {
    const char* name;
    std::vector<std::string> inserted;  // in this order; record numbers 1, 2, ...
    std::string removed;
    int32_t record;  // whose link is bent
    size_t field;    // 1 left, 5 right
    int32_t link;
  } cases[] = {
      {"right link of the only member to itself", {"M"}, "M", 1, 5, 1},
      {"right link to itself beside a left child", {"M", "F"}, "M", 1, 5, 1},
      {"only child the member's parent", {"M", "F"}, "F", 2, 1, 1},
      {"right subtree the member's parent", {"M", "F", "C"}, "F", 2, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    builder::Bbs bbs = builder::SampleBbs();
    bbs.users.clear();
    bbs.subboards[1].members.clear();
    for (const std::string& name : c.inserted) {
      bbs.users.push_back({name, {}});
      builder::Member m;
      m.name = name;
      bbs.subboards[1].members.push_back(m);
      if (name == c.removed) bbs.currentUser = static_cast<int32_t>(bbs.users.size());
    }
    SimDos sim;
    Write(sim, bbs);
    Bytes mbr = sim.FileBytes("MSG\\GAMES.MBR");
    for (int i = 0; i < 4; ++i) {
      mbr[At(c.record, c.field) + i] = static_cast<uint8_t>(c.link >> (8 * i));
    }
    sim.AddFile("MSG\\GAMES.MBR", mbr);
    EXPECT_EQ(RunOnSim(sim, {"UNJOIN", "CALLER", "GAMES"}), 2);
    EXPECT_EQ(sim.Lines(), Lines{"Damaged tree on file MSG\\GAMES.MBR"});
    EXPECT_EQ(sim.FileBytes("MSG\\GAMES.MBR"), mbr);
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
}

// A BBS whose accounts and GENERAL members are these names, inserted in this
// order (so both trees have the same shape, records 1, 2, ...), the current user
// being `current`.
builder::Bbs TreeBbs(const std::vector<std::string>& names, const std::string& current) {
  builder::Bbs bbs = builder::SampleBbs();
  bbs.users.clear();
  bbs.subboards[0].members.clear();
  for (const std::string& name : names) {
    bbs.users.push_back({name, {}});
    builder::Member m;
    m.name = name;
    bbs.subboards[0].members.push_back(m);
  }
  const auto at = std::find(names.begin(), names.end(), current);
  if (at == names.end()) bbs.users.push_back({current, {}});
  bbs.currentUser = static_cast<int32_t>(at - names.begin()) + 1;
  return bbs;
}

// One change of a crafted file: a 32-bit field of a record (record 0: of the file
// header), its status byte (field 0), or its name (field 17).
struct Bend {
  int32_t record;
  size_t field;
  int32_t value;
  const char* name = nullptr;
};

void Apply(Bytes& file, size_t recordSize, const std::vector<Bend>& bends) {
  for (const Bend& b : bends) {
    const size_t at =
        b.record == 0 ? b.field : kData + static_cast<size_t>(b.record - 1) * recordSize + b.field;
    if (b.name != nullptr) {
      const std::string name = b.name;
      file[at] = static_cast<uint8_t>(name.size());
      std::copy(name.begin(), name.end(), file.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    } else if (b.field == 0) {
      file[at] = static_cast<uint8_t>(b.value);
    } else {
      for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(b.value >> (8 * i));
    }
  }
}

// The head of GENERAL.MBR's free list is a record with status 0.  A node that
// stopped inside an allocation or a release leaves such a head, linked by no
// record, and JOIN takes it; a head that some node still links (wherever it hangs,
// whatever the keys say) would be linked twice once taken: JOIN stops with the
// damage line and writes nothing.  Records 1 M, 2 D, 3 T unless said.
TEST(MembershipCommands, JoinTakesATakenHeadOnlyWhenNothingLinksIt) {
  struct Case {
    const char* name;
    std::vector<std::string> members;
    std::vector<Bend> bends;
    int32_t joined;  // X's record, 0: refused
    int32_t head;    // freeHead after the join
  } cases[] = {
      {"a head with no links hanging below T",
       {"M", "D", "T"},
       {{4, 0, 0}, {4, 17, 0, "B"}, {3, 1, 4}},
       0,
       4},
      {"a head below a member of its own name",
       {"M", "D", "T", "B"},
       {{0, 8, 5}, {5, 0, 0}, {5, 17, 0, "B"}, {4, 1, 5}},
       0,
       5},
      {"a head with a child below T, as a release leaves it",
       {"M", "D", "T"},
       {{4, 0, 0}, {4, 17, 0, "B"}, {4, 5, 5}, {5, 0, 0}, {5, 17, 0, "C"}, {3, 1, 4}},
       0,
       4},
      // B (record 4, with C as its right child) was unlinked and named at the
      // head; its free stub was never written.
      {"a release stopped in a sound tree",
       {"M", "D", "T", "B", "C"},
       {{0, 8, 4}, {0, 20, 4}, {2, 1, 5}},
       4,
       17},
      {"an allocation stopped in a sound tree", {"M", "D", "T"}, {{4, 0, 0}}, 4, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    Write(sim, TreeBbs(c.members, "X"));
    Bytes mbr = sim.FileBytes("MSG\\GENERAL.MBR");
    Apply(mbr, kRecord, c.bends);
    sim.AddFile("MSG\\GENERAL.MBR", mbr);
    const int code = RunOnSim(sim, {"JOIN", "X", "GENERAL"});
    const Bytes after = sim.FileBytes("MSG\\GENERAL.MBR");
    EXPECT_EQ(I32(after, 8), c.head);
    EXPECT_EQ(sim.HeldLocks(), 0);
    if (c.joined == 0) {
      EXPECT_EQ(code, 2);
      EXPECT_EQ(sim.Lines(), Lines{"Damaged free list on file MSG\\GENERAL.MBR"});
      EXPECT_EQ(after, mbr);
      continue;
    }
    EXPECT_EQ(code, 0);
    EXPECT_EQ(sim.Lines(), Lines{"User X Joined To Subboard GENERAL."});
    EXPECT_EQ(Links(after).at("T"), "-/X");
    EXPECT_EQ(after[At(c.joined, 17)], 1);
    EXPECT_EQ(after[At(c.joined, 18)], 'X');
  }
}

// The record a deletion frees must be linked only from its parent's one link:
// freed while another link names it (both links of its parent, a node elsewhere),
// it would be handed out again while the tree leads to it.  UNJOIN and DELETE of
// T stop with the damage line and write nothing.  A leak that a stopped node left
// (record 5, status 0, linked by nothing) may still link T: T is removed.
TEST(MembershipCommands, DeletionsRefuseARecordLinkedTwice) {
  struct Case {
    const char* name;
    std::vector<std::string> members;  // records 1, 2, ...
    std::vector<Bend> bends;
    bool refused;
  } shapes[] = {
      {"both links of the parent", {"M", "T"}, {{1, 1, 2}}, true},
      {"a cross link from the other subtree", {"M", "D", "T"}, {{2, 1, 3}}, true},
      {"a leak's old link", {"M", "D", "T"}, {{4, 0, 0}, {4, 17, 0, "Q"}, {4, 5, 3}}, false},
  };
  struct File {
    const char* path;
    size_t recordSize;
    std::vector<std::string> args;
    std::string done;
  } files[] = {
      {"MSG\\GENERAL.MBR",
       kRecord,
       {"UNJOIN", "T", "GENERAL"},
       "User T Unjoined From Subboard GENERAL."},
      {"DATA\\USER.SL2", 256, {"DELETE", "T"}, "User T Deleted."},
  };
  for (const File& f : files) {
    for (const Case& c : shapes) {
      SCOPED_TRACE(std::string(f.path) + ": " + c.name);
      SimDos sim;
      Write(sim, TreeBbs(c.members, "T"));
      Bytes bytes = sim.FileBytes(f.path);
      Apply(bytes, f.recordSize, c.bends);
      sim.AddFile(f.path, bytes);
      const int code = RunOnSim(sim, f.args);
      EXPECT_EQ(sim.HeldLocks(), 0);
      if (c.refused) {
        EXPECT_EQ(code, 2);
        EXPECT_EQ(sim.Lines(), Lines{"Damaged tree on file " + std::string(f.path)});
        EXPECT_EQ(sim.FileBytes(f.path), bytes);
      } else {
        EXPECT_EQ(code, 0);
        EXPECT_EQ(sim.Lines(), Lines{f.done});
      }
    }
  }
}

// A free record's first bytes are its free stub: what lies behind the stub's
// link is what the record held before, no link of the tree.  In a file of more
// than 255 records those bytes can read as a right link naming a record in use
// (the stub's last byte, 0, then the old link's upper bytes): four free records
// whose old bytes so name record 256 leave it linked by its parent alone.
TEST(MembershipCommands, FreeRecordsOldBytesLinkNothing) {
  std::vector<std::string> names;
  for (int i = 0; i < 260; ++i) names.push_back("N" + std::to_string(1000 + i));
  const std::string target = names[255];  // record 256
  std::vector<Bend> bends;
  for (int32_t r = 261; r <= 264; ++r) bends.push_back({r, 5, 256});
  struct File {
    const char* path;
    size_t recordSize;
    std::vector<std::string> args;
    std::string done;
  } files[] = {
      {"MSG\\GENERAL.MBR",
       kRecord,
       {"UNJOIN", target, "GENERAL"},
       "User " + target + " Unjoined From Subboard GENERAL."},
      {"DATA\\USER.SL2", 256, {"DELETE", target}, "User " + target + " Deleted."},
  };
  for (const File& f : files) {
    SCOPED_TRACE(f.path);
    SimDos sim;
    Write(sim, TreeBbs(names, target));
    Bytes bytes = sim.FileBytes(f.path);
    ASSERT_GE(bytes.size(), 12 + 264 * f.recordSize);
    Apply(bytes, f.recordSize, bends);
    sim.AddFile(f.path, bytes);
    EXPECT_EQ(RunOnSim(sim, f.args), 0);
    EXPECT_EQ(sim.Lines(), Lines{f.done});
  }
}

Bytes LittleEndian(int32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Another node deletes M (records 1 M, 2 D, 3 T, 4 G), whose predecessor G hangs
// below M's left child D.  It has made the first of the three writes that move G,
// D's right link (G's left subtree, none), so that G is linked nowhere; it makes
// the other two, and frees M, the moment this program asks for the lock it holds.
class NodeMovingAPredecessor : public SimDos {
 public:
  IoStatus Open(const Text& path, uint8_t mode, DosHandle* handle) override {
    const IoStatus status = SimDos::Open(path, mode, handle);
    const std::string p(reinterpret_cast<const char*>(path.Bytes()), path.Length());
    if (status == 0 && p == kMbr && armed_) mbr_ = *handle;
    return status;
  }
  IoStatus ReadAt(DosHandle handle, int32_t position, uint8_t* buffer, uint16_t count,
                  uint16_t* moved) override {
    if (handle == mbr_ && position >= static_cast<int32_t>(kData)) searched_ = true;
    return SimDos::ReadAt(handle, position, buffer, count, moved);
  }
  IoStatus LockRegion(uint8_t action, DosHandle handle, uint32_t offset, uint32_t length) override {
    if (action == 0 && handle == mbr_ && searched_ && !finished_) {
      finished_ = true;
      Bytes links = LittleEndian(2);  // G takes M's children and place
      for (uint8_t b : LittleEndian(3)) links.push_back(b);
      ForeignWrite(kMbr, static_cast<int32_t>(At(4, 1)), links);
      ForeignWrite(kMbr, 12, LittleEndian(4));
      ForeignWrite(kMbr, 20, LittleEndian(3));
      Bytes stub = {255, 0};
      for (uint8_t b : LittleEndian(5)) stub.push_back(b);
      ForeignWrite(kMbr, static_cast<int32_t>(At(1, 0)), stub);
      ForeignWrite(kMbr, 8, LittleEndian(1));
    }
    return SimDos::LockRegion(action, handle, offset, length);
  }
  // From the next run on; the runs that made the files are over.
  void Arm() { armed_ = true; }
  bool Finished() const { return finished_; }

  static constexpr const char* kMbr = "MSG\\GENERAL.MBR";

 private:
  bool armed_ = false;
  DosHandle mbr_ = 0xFFFF;
  bool searched_ = false;
  bool finished_ = false;
};

// CATCHUP and UNJOIN of G while another node's deletion has G linked nowhere: the
// search without the lock misses G, the search under the lock (which waits for
// the other node's change to be whole) finds it, and G is caught up or unjoined.
TEST(MembershipCommands, AMemberMovedByAnotherNodesDeletionIsStillFound) {
  const struct {
    std::vector<std::string> args;
    std::string line;
    std::map<std::string, std::string> links;
  } cases[] = {
      {{"CATCHUP", "G", "GENERAL"},
       "User G Updated On Subboard GENERAL.",
       {{"G", "D/T"}, {"D", "-/-"}, {"T", "-/-"}}},
      {{"UNJOIN", "G", "GENERAL"},
       "User G Unjoined From Subboard GENERAL.",
       {{"D", "-/T"}, {"T", "-/-"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    NodeMovingAPredecessor sim;
    Write(sim, TreeBbs({"M", "D", "T", "G"}, "G"));
    Bytes mbr = sim.FileBytes(NodeMovingAPredecessor::kMbr);
    ASSERT_EQ(I32(mbr, At(2, 5)), 4);
    Apply(mbr, kRecord, {{2, 5, 0}});
    sim.AddFile(NodeMovingAPredecessor::kMbr, mbr);
    sim.Arm();
    EXPECT_EQ(RunOnSim(sim, c.args), 0);
    EXPECT_TRUE(sim.Finished());
    EXPECT_EQ(sim.Lines(), Lines{c.line});
    const Bytes after = sim.FileBytes(NodeMovingAPredecessor::kMbr);
    EXPECT_EQ(Links(after), c.links);
    if (c.args[0] == "CATCHUP") {
      EXPECT_EQ(I32(after, At(4, 49)), 120);
    }
    EXPECT_EQ(sim.HeldLocks(), 0);
  }
}

}  // namespace
}  // namespace qb::testing
