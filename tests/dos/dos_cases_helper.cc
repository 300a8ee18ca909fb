// The BBS fixtures and the differential table that the DOS tests share.
#include <filesystem>

#include "bbsfiles/config.h"
#include "dosenv/host/host_dos.h"
#include "store/tree_index.h"
#include "tests/dos/dos_cases.h"
#include "tests/dos/dosbox_run.h"

namespace qb::testing {

namespace fs = std::filesystem;

// The map orders its entries by path, so two snapshots compare equal whatever order the file
// system lists its files in. A directory without files leaves no entry, so an added or lost empty
// folder does not show.
Tree Snapshot(const std::string& root) {
  Tree tree;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) tree[fs::relative(e.path(), root).string()] = ReadHostFile(e.path());
  }
  return tree;
}

// Works through a copy in memory: a smaller size drops the tail, a larger one pads with zero
// bytes. A case that means to cut a file must therefore ask for less than its present length.
void Resize(const std::string& file, size_t size) {
  Bytes b = ReadHostFile(file);
  b.resize(size);
  WriteHostFile(file, b);
}

void SingleNode(const std::string& dir) {
  CopyTree(SampleBbsDir(), dir);
  // The count is a 16-bit word, low byte first, so {1, 0} stores 1.
  Poke(dir + "/CONFIG.SL2", kConfigNodeCountOffset, {1, 0});
}

// Makes only DATA and MSG; a BBS whose paths name other folders needs them made before the call,
// as the case with long path parts does.
void Built(const std::string& dir, const builder::Bbs& bbs) {
  fs::create_directories(dir + "/DATA");
  fs::create_directories(dir + "/MSG");
  HostDos host;
  std::string error;
  // A failed ASSERT leaves just this function, which must return void for it; the caller goes on
  // with a half-written folder, and the test is marked as failed.
  ASSERT_TRUE(builder::WriteBbs(host, dir + "/", bbs, &error)) << error;
}

builder::Bbs Base() {
  builder::Bbs bbs = builder::SampleBbs();
  bbs.nodeCount = 1;
  return bbs;
}

builder::Bbs Shapes() {
  builder::Bbs bbs = Base();
  bbs.users.clear();
  // The order is the fixture: M comes first and becomes the root, and H must precede G and J for
  // F's successor to lie below H. Another order would make the DELETE cases on this tree exercise
  // other shapes than their names say.
  for (const char* n : {"M", "F", "T", "C", "H", "R", "W", "G", "J", "P", "S", "A", "K"}) {
    bbs.users.push_back({n, {}});
  }
  bbs.currentUser = 1;
  return bbs;
}

// The 16 members are XA to XP, so M is a user but not yet a member, and JOIN M FULL has to add a
// record. The list replaces the sample's subboards.
builder::Bbs FullMemberFile() {
  builder::Bbs bbs = Shapes();
  builder::Subboard full;
  full.name = "FULL";
  full.path = "MSG\\";
  full.firstMessage = 7;
  full.lastMessage = 70;
  for (char c = 'A'; c < 'A' + 16; ++c) full.members.push_back({std::string("X") + c, 3});
  bbs.subboards = {full};
  return bbs;
}

builder::Bbs ManySubboards(int count, int full, int withFiles) {
  builder::Bbs bbs = Shapes();
  bbs.subboards.clear();
  const int digits = count > 1000 ? 4 : 3;
  for (int i = 0; i < count; ++i) {
    builder::Subboard s;
    // Adding 10000 gives five digits, from which the leading ones are cut: with count 300, i = 7
    // gives 10007, then 007, then B007. A count of exactly 1,000 still takes three digits, as its
    // last number is 999. Beyond 10,000 the names would repeat.
    s.name = "B" + std::to_string(10000 + i).substr(5 - digits);
    s.path = "MSG\\";
    s.firstMessage = i;
    s.lastMessage = i * 3;
    // The table relies on this step: UNJOIN takes B287 (7 * 41) and B994 (7 * 142), where M is a
    // member, while the full ones, 150 and 500, both leave 3 over, so that JOIN finds M missing
    // there. A `full` divisible by 7 would already hold M.
    if (i % 7 == 0) s.members.push_back({"M", 0});
    if (i == full) {
      for (char c = 'A'; c < 'A' + 16; ++c) s.members.push_back({std::string("X") + c, 3});
    }
    s.withHdr = s.withMsg = s.withMbr = i < withFiles || i == full;
    bbs.subboards.push_back(s);
  }
  // Needs a count of at least 1, since front() of an empty list is undefined.
  bbs.currentSubboard = bbs.subboards.front().name;
  return bbs;
}

builder::Bbs ManyUsers(int count) {
  builder::Bbs bbs = Shapes();
  for (int i = 0; i < count; ++i) {
    // With count 700 the numbers run 0, 337, 674, 311, ... A count that is a multiple of 337 would
    // repeat names, and so would one above 1,000, because only three digits are kept.
    const int k = (i * 337) % count;  // 337 is prime to every count used: each once
    bbs.users.push_back({"U" + std::to_string(1000 + k).substr(1), {}});
  }
  return bbs;
}

// Byte offset of record n, counted from 1, after a header of dataOffset bytes: Record(24, 256, 3)
// is 24 + 2 * 256 = 536. An n of 0 would wrap round, size_t being unsigned.
static size_t Record(size_t dataOffset, size_t size, int n) {
  return dataOffset + static_cast<size_t>(n - 1) * size;
}

ProcessResult RunOnLinux(const Case& c, const std::string& dir,
                         const std::map<std::string, std::string>& env) {
  if (c.unreadable == nullptr) return RunQuillbar(c.args, dir, env);
  const std::string file = dir + "/" + c.unreadable;
  fs::rename(file, file + ".kept");
  // The link is resolved when the file is opened, so "self" is the process under test and not this
  // one. The real file waits beside it as .kept during the run.
  fs::create_symlink("/proc/self/mem", file);
  ProcessResult r = RunQuillbar(c.args, dir, env);
  // Removes the link itself, not its target; with the original back in place, a later snapshot of
  // the folder sees the real bytes.
  fs::remove(file);
  fs::rename(file + ".kept", file);
  return r;
}

// A case's place in the list is its folder number, so a case put in the middle renumbers those
// after it. The makers run only when called with a folder.
std::vector<Case> Cases() {
  auto sample = [](const std::string& d) { SingleNode(d); };
  auto shapes = [](const std::string& d) { Built(d, Shapes()); };
  // The fixed part with its blanks has 20 characters, which leaves 106 for the name and makes the
  // joined tail exactly 126.
  const std::string longName(126 - std::string(" CATCHUP JOHN_SMITH ").size(), 'Q');
  return {
      {"usage", sample, {}},
      {"usage, wrong count", sample, {"CATCHUP", "JOHN_SMITH"}},
      {"usage, DELETE with 3", sample, {"DELETE", "A", "B"}},
      {"usage, unknown word", sample, {"LIST", "A", "B"}},
      {"catchup lower case", sample, {"catchup", "john_smith", "general"}},
      {"catchup _current", sample, {"CATCHUP", "JOHN_SMITH", "_current"}},
      {"catchup _ALL", sample, {"CATCHUP", "JOHN_SMITH", "_ALL"}},
      {"catchup unknown subboard", sample, {"CATCHUP", "JOHN_SMITH", "NOSUCH"}},
      {"catchup not a member", sample, {"CATCHUP", "NOBODY", "GENERAL"}},
      {"join", sample, {"JOIN", "ALICE_COOPER", "GAMES"}},
      {"join already a member", sample, {"JOIN", "ALICE_COOPER", "GENERAL"}},
      {"join empty member file", sample, {"JOIN", "A", "GENIUS"}},
      {"join without .MSG", sample, {"JOIN", "A", "NEWS"}},
      {"join _ALL is a name", sample, {"JOIN", "A", "_ALL"}},
      {"unjoin", sample, {"UNJOIN", "ALICE_COOPER", "GENERAL"}},
      {"unjoin not a member", sample, {"UNJOIN", "ALICE_COOPER", "TECH"}},
      {"validate 12", sample, {"VALIDATE", "ALICE", "12"}},
      {"validate $C", sample, {"VALIDATE", "ALICE", "$C"}},
      {"validate undefined level", sample, {"VALIDATE", "ALICE", "5"}},
      {"validate 13", sample, {"VALIDATE", "ALICE", "13"}},
      {"validate ABC", sample, {"VALIDATE", "ALICE", "ABC"}},
      {"validate 99999", sample, {"VALIDATE", "ALICE", "99999"}},
      {"delete", sample, {"DELETE", "ZED_ZULU"}},
      {"delete unknown", sample, {"DELETE", "NOBODY"}},
      {"delete leaf", shapes, {"DELETE", "G"}},
      {"delete left child only", shapes, {"DELETE", "C"}},
      {"delete right child only", shapes, {"DELETE", "J"}},
      {"delete two children, deep successor", shapes, {"DELETE", "F"}},
      {"delete two children, right child next", shapes, {"DELETE", "T"}},
      {"delete root", shapes, {"DELETE", "M"}},
      {"join grows the member file",
       [](const std::string& d) { Built(d, FullMemberFile()); },
       {"JOIN", "M", "FULL"}},
      {"catchup _ALL over 120 subboards",
       [](const std::string& d) { Built(d, ManySubboards(120)); },
       {"CATCHUP", "M", "_ALL"}},
      {"catchup _ALL over 300 subboards",
       [](const std::string& d) { Built(d, ManySubboards(300)); },
       {"CATCHUP", "M", "_ALL"}},
      {"join grows a member file among 300 subboards",
       [](const std::string& d) { Built(d, ManySubboards(300, 150)); },
       {"JOIN", "M", "B150"}},
      {"unjoin among 300 subboards",
       [](const std::string& d) { Built(d, ManySubboards(300)); },
       {"UNJOIN", "M", "B287"}},
      {"catchup _ALL over 1,000 subboards",
       [](const std::string& d) { Built(d, ManySubboards(1000)); },
       {"CATCHUP", "M", "_ALL"}},
      {"join grows a member file among 1,000 subboards",
       [](const std::string& d) { Built(d, ManySubboards(1000, 500)); },
       {"JOIN", "M", "B500"}},
      {"unjoin among 1,000 subboards",
       [](const std::string& d) { Built(d, ManySubboards(1000)); },
       {"UNJOIN", "M", "B994"}},
      {"delete among 700 users: USER.SL2 is three of the largest reads",
       [](const std::string& d) { Built(d, ManyUsers(700)); },
       {"DELETE", "U350"}},
      {"delete refused: a node in USER.SL2's last piece links the user too",
       [](const std::string& d) {
         const builder::Bbs bbs = ManyUsers(700);
         Built(d, bbs);
         // The last record, a node of the tree in the file's last piece, links U350
         // too: its deletion would free a record the tree still leads to.
         int32_t victim = 0;
         // Record numbers follow the order of the list, counted from 1. U350 comes at i = 350 in
         // ManyUsers, after the 13 users of Shapes, so its index is 363 and victim is 364.
         for (size_t i = 0; i < bbs.users.size(); ++i) {
           if (bbs.users[i].name == "U350") victim = static_cast<int32_t>(i + 1);
         }
         const int32_t last = static_cast<int32_t>(bbs.users.size());
         // The last of the 713 records starts at 24 + 712 * 256 = 182296. Its left link is four
         // bytes, low byte first: 364 is 16Ch, written as 6C 01 00 00.
         Poke(d + "/DATA/USER.SL2", Record(24, 256, last) + kNodeLeftOffset,
              {static_cast<uint8_t>(victim), static_cast<uint8_t>(victim >> 8), 0, 0});
       },
       {"DELETE", "U350"}},
      {"longest command tail: 126 characters and CR", sample, {"CATCHUP", "JOHN_SMITH", longName}},
      {"home through ZOZUD", sample, {"CATCHUP", "JOHN_SMITH", "GENERAL"}, true},
      {"long path parts: DOS cuts each to 8.3",
       [](const std::string& d) {
         fs::create_directories(d + "/USERDATA1");
         fs::create_directories(d + "/MESSAGES.LONG");
         builder::Bbs bbs = Base();
         bbs.dataDir = "USERDATA1\\";
         for (builder::Subboard& s : bbs.subboards) s.path = "MESSAGES.LONG\\";
         Built(d, bbs);
         // The folders under the names DOS gives them; the files keep the long ones.
         fs::rename(d + "/USERDATA1", d + "/USERDATA");
         fs::rename(d + "/MESSAGES.LONG", d + "/MESSAGES.LON");
       },
       {"JOIN", "ALICE_COOPER", "GAMES"}},
      {"no config, no ZOZUD",
       [](const std::string& d) { fs::create_directories(d); },
       {"DELETE", "JOHN"}},
      {"no USER.SL2",
       [](const std::string& d) {
         SingleNode(d);
         // The configuration stays whole, so that the missing user file is what the run meets.
         fs::remove(d + "/DATA/USER.SL2");
       },
       {"VALIDATE", "A", "1"}},
      {"config one byte short",
       [](const std::string& d) {
         SingleNode(d);
         Resize(d + "/CONFIG.SL2", kConfigSize - 1);
       },
       {"CATCHUP", "JOHN_SMITH", "GENERAL"}},
      {"config version 199",
       [](const std::string& d) {
         SingleNode(d);
         Poke(d + "/CONFIG.SL2", kConfigVersionOffset, {199, 0});
       },
       {"DELETE", "JOHN_SMITH"}},
      {"user file cut inside a record",
       [](const std::string& d) {
         SingleNode(d);
         // Keeps two whole records and the first 100 bytes of the third: 536 + 100 = 636 bytes.
         Resize(d + "/DATA/USER.SL2", Record(24, 256, 3) + 100);
       },
       {"DELETE", "ZED_ZULU"}},
      {"subboard link outside the file",
       [](const std::string& d) {
         SingleNode(d);
         // E7 03 is 3E7h: the first record's left link now names record 999.
         Poke(d + "/DATA/SUBBOARD.SL2", Record(24, 160, 1) + kNodeLeftOffset, {0xE7, 3, 0, 0});
       },
       {"CATCHUP", "JOHN_SMITH", "_ALL"}},
      {"user tree loop",
       [](const std::string& d) {
         SingleNode(d);
         // Record 2, at offset 280, gets record 1 as its left child.
         Poke(d + "/DATA/USER.SL2", Record(24, 256, 2) + kNodeLeftOffset, {1, 0, 0, 0});
       },
       {"DELETE", "ABCDEFGHIJKLMNOPQRSTUVWXY"}},
      {"member file record size 0",
       [](const std::string& d) {
         SingleNode(d);
         Poke(d + "/MSG/GENERAL.MBR", 2, {0, 0});
       },
       {"JOIN", "A", "GENERAL"}},
      {"member file record size 4096",
       [](const std::string& d) {
         SingleNode(d);
         // The word is stored low byte first, so {0, 0x10} is 1000h, or 4096.
         Poke(d + "/MSG/GENERAL.MBR", 2, {0, 0x10});
       },
       {"CATCHUP", "JOHN_SMITH", "GENERAL"}},
      {"header file cut short",
       [](const std::string& d) {
         SingleNode(d);
         Resize(d + "/MSG/GAMES.HDR", 20);
       },
       {"CATCHUP", "SYSOP", "GAMES"}},
      // The second read (CONFIG.SL2's record, then SUBBOARD.SL2's header) meets a
      // general failure that DOS allows no "fail" for (AH 36h: retry and ignore).
      {"critical error where DOS allows no fail",
       sample,
       {"CATCHUP", "JOHN_SMITH", "GENERAL"},
       false,
       "S 000000000000013F02FF360C",
       "DATA/SUBBOARD.SL2"},
  };
}

// Gives two digits for i up to 99: 27 becomes T27. From 100 on the first character would no longer
// be a digit.
std::string Folder(size_t i) {
  return std::string("T") + static_cast<char>('0' + i / 10) + static_cast<char>('0' + i % 10);
}

// The first argument gets its blank too, as in " DELETE JOHN", and that blank counts towards the
// tail's length. No arguments give an empty string.
std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += " " + a;
  return s;
}

}  // namespace qb::testing
