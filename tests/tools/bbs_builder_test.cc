#include "tools/builder/bbs_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dosenv/host/host_dos.h"
#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"
#include "store/record_file.h"
#include "store/tree_index.h"
#include "tests/support/test_support.h"

namespace qb::builder {
namespace {

using Bytes = std::vector<uint8_t>;

int32_t I32(const Bytes& b, size_t at) {
  return static_cast<int32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                              (static_cast<uint32_t>(b[at + 3]) << 24));
}
uint16_t U16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
std::string TextAt(const Bytes& b, size_t at) {
  return std::string(reinterpret_cast<const char*>(b.data() + at + 1), b[at]);
}

// The bytes of a file that the BBS and the utility define, as (offset, length)
// ranges; the sample's writer fills every other byte with noise.
using Ranges = std::vector<std::pair<size_t, size_t>>;

void AddText(Ranges& r, const Bytes& b, size_t at) {
  r.push_back({at, 1u + b[at]});
}

// Header, tree header and every record: the node fields of a record in use (or
// the stub of a free one) and the file's own fields.
Ranges KeyedFileRanges(const Bytes& b, const std::vector<std::pair<size_t, size_t>>& fields,
                       const std::vector<size_t>& texts) {
  Ranges r = {{0, 24}};
  uint16_t size = U16(b, 2);
  for (size_t at = static_cast<size_t>(I32(b, 4)); at + size <= b.size(); at += size) {
    if (b[at] == 255) {
      r.push_back({at, 6});
      continue;
    }
    r.push_back({at, 9});
    for (auto f : fields) r.push_back({at + f.first, f.second});
    for (size_t t : texts) AddText(r, b, at + t);
  }
  return r;
}

Ranges DefinedRanges(const std::string& path, const Bytes& b) {
  if (path == "CONFIG.SL2") {
    Ranges r = {{57, 6}, {616, 4}, {816, 1}};
    for (size_t t : {155u, 201u, 620u}) AddText(r, b, t);
    for (size_t level = 0; level < 25; ++level) {
      size_t at = 1172 + 39 * level;
      AddText(r, b, at);
      if (b[at] != 0) r.push_back({at + 23, 16});
    }
    return r;
  }
  std::string ext = path.substr(path.size() - 4);
  if (ext == ".HDR") return {{0, 12}, {103, 8}};
  if (ext == ".MSG") return {{0, 12}};
  if (ext == ".MBR") return KeyedFileRanges(b, {{43, 10}}, {17});
  if (path.find("USER") != std::string::npos) return KeyedFileRanges(b, {{202, 16}}, {17});
  return KeyedFileRanges(b, {}, {17, 26});  // SUBBOARD.SL2
}

const char* const kSampleFiles[] = {
    "CONFIG.SL2",      "DATA/USER.SL2",  "DATA/SUBBOARD.SL2", "MSG/GENERAL.HDR", "MSG/GENERAL.MSG",
    "MSG/GENERAL.MBR", "MSG/GAMES.HDR",  "MSG/GAMES.MSG",     "MSG/GAMES.MBR",   "MSG/GENIUS.HDR",
    "MSG/GENIUS.MSG",  "MSG/GENIUS.MBR", "MSG/NEWS.HDR",      "MSG/NEWS.MBR",    "TECH.HDR",
    "TECH.MSG",        "TECH.MBR",
};

std::string DosName(std::string path) {
  for (char& c : path) c = c == '/' ? '\\' : c;
  return path;
}

// Every defined byte of every file of the sample, and the size of every record
// file (a .HDR file's messages are not the builder's: it writes its header only).
void ExpectSameAsSample(const std::function<Bytes(const std::string&)>& built) {
  for (const char* name : kSampleFiles) {
    SCOPED_TRACE(name);
    Bytes want = testing::ReadHostFile(testing::SampleBbsDir() + "/" + name);
    Bytes got = built(name);
    std::string n = name;
    if (n.substr(n.size() - 4) == ".HDR") {
      EXPECT_EQ(got.size(), 140u);
    } else {
      ASSERT_EQ(got.size(), want.size());
    }
    for (auto [at, len] : DefinedRanges(name, want)) {
      ASSERT_LE(at + len, got.size());
      EXPECT_EQ(Bytes(got.begin() + at, got.begin() + at + len),
                Bytes(want.begin() + at, want.begin() + at + len))
          << "bytes " << at << " to " << at + len - 1;
    }
  }
}

TEST(BbsBuilder, SampleOnTheSimulationHoldsTheSamplesBytes) {
  SimDos sim;
  std::string error;
  ASSERT_TRUE(WriteBbs(sim, "", SampleBbs(), &error)) << error;
  EXPECT_FALSE(sim.HasFile("MSG\\NEWS.MSG"));
  ExpectSameAsSample([&](const std::string& name) { return sim.FileBytes(DosName(name)); });
}

// A few of the README's values spelled out, so that a fault in the comparison above
// cannot hide one.
TEST(BbsBuilder, SampleValuesOfTheReadme) {
  SimDos sim;
  std::string error;
  ASSERT_TRUE(WriteBbs(sim, "", SampleBbs(), &error)) << error;
  Bytes user = sim.FileBytes("DATA\\USER.SL2");
  EXPECT_EQ(I32(user, 8), 7);   // freeHead
  EXPECT_EQ(I32(user, 12), 1);  // root
  EXPECT_EQ(I32(user, 20), 6);  // count
  EXPECT_EQ(user.size(), 24u + 16 * 256);
  struct Node {
    int n, left, right;
    const char* name;
  };
  for (Node node : {Node{1, 2, 4, "SYSOP"}, Node{3, 6, 0, "ALICE COOPER"},
                    Node{4, 5, 0, "bob lowercase"}, Node{6, 0, 0, "ABCDEFGHIJKLMNOPQRSTUVWXY"}}) {
    size_t at = 24 + 256 * static_cast<size_t>(node.n - 1);
    EXPECT_EQ(I32(user, at + 1), node.left) << node.name;
    EXPECT_EQ(I32(user, at + 5), node.right) << node.name;
    EXPECT_EQ(TextAt(user, at + 17), node.name);
  }
  for (int n = 7; n <= 16; ++n) {  // free list 7, 8, ..., 16
    size_t at = 24 + 256 * static_cast<size_t>(n - 1);
    EXPECT_EQ(user[at], 255);
    EXPECT_EQ(I32(user, at + 2), n == 16 ? 0 : n + 1);
  }
  Bytes config = sim.FileBytes("CONFIG.SL2");
  EXPECT_EQ(config.size(), 6858u);
  EXPECT_EQ(TextAt(config, 1172 + 39 * 11), "SYSOP OF THE WHOLE BBS");
  EXPECT_EQ(config[1172 + 39 * 4], 0);  // level 5 undefined
  EXPECT_EQ(I32(sim.FileBytes("TECH.HDR"), 103), 5000);
  Bytes genius = sim.FileBytes("MSG\\GENIUS.MBR");
  EXPECT_EQ(genius.size(), 24u);
  EXPECT_EQ(I32(genius, 8), 0);
}

TEST(BbsBuilder, OnTheHostTheSameFiles) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "DATA");
  std::filesystem::create_directories(dir / "MSG");
  HostDos host;
  std::string error;
  ASSERT_TRUE(WriteBbs(host, dir.path() + "/", SampleBbs(), &error)) << error;
  ExpectSameAsSample([&](const std::string& name) { return testing::ReadHostFile(dir / name); });
}

// The files are made in memory; what they hold must be what the store's own tree
// insertion and allocation make of the same records in an empty file, whatever
// the order (a sorted list is one long chain) and wherever the count meets the
// file's growth.
std::vector<std::string> reference_names;
uint8_t ReferenceOrder(const uint8_t* key, const uint8_t* node) {
  int c = CompareTexts(GetText(key, kUserNameOffset, kUserNameMax),
                       GetText(node, kUserNameOffset, kUserNameMax));
  return c < 0 ? 0 : (c == 0 ? 1 : 2);
}
void InsertReferenceUsers() {
  InitRecordFiles();
  RecordFile file = ClosedRecordFile;
  ASSERT_TRUE(AssignPath(file.dosFile, "DATA\\USER.SL2"));
  ASSERT_TRUE(OpenRecordFile(file));
  for (const std::string& name : reference_names) {
    std::vector<uint8_t> record(256, 0);
    PutText(record.data(), kUserNameOffset, kUserNameMax, Text(name.c_str()));
    ASSERT_NE(TreeInsert(file, record.data(), ReferenceOrder, 0), 0);
  }
  CloseRecordFile(file);
}

TEST(BbsBuilder, KeyedFilesHoldWhatTheStoresInsertionMakes) {
  struct Case {
    const char* order;
    int count;
  };
  for (Case c : {Case{"sorted", 15}, Case{"sorted", 16}, Case{"reversed", 17}, Case{"shuffled", 1},
                 Case{"shuffled", 300}, Case{"zigzag", 64}}) {
    SCOPED_TRACE(std::string(c.order) + " " + std::to_string(c.count));
    std::vector<std::string> names;
    for (int i = 0; i < c.count; ++i) names.push_back("USER " + std::to_string(1000 + i));
    std::string order = c.order;
    if (order == "reversed") std::reverse(names.begin(), names.end());
    if (order == "shuffled") std::shuffle(names.begin(), names.end(), std::mt19937(7));
    if (order == "zigzag") {  // first, last, second, second last ...
      std::vector<std::string> z;
      for (size_t i = 0, j = names.size(); i < j; ++i) {
        z.push_back(names[i]);
        if (i < --j) z.push_back(names[j]);
      }
      names = z;
    }
    Bbs bbs = SampleBbs();
    bbs.users.clear();
    bbs.subboards.clear();
    SimDos reference;
    std::string error;
    ASSERT_TRUE(WriteBbs(reference, "", bbs, &error)) << error;
    reference_names = names;
    ASSERT_EQ(RunProgram(reference, InsertReferenceUsers), 0);

    for (const std::string& name : names) bbs.users.push_back({name, {}});
    SimDos built;
    ASSERT_TRUE(WriteBbs(built, "", bbs, &error)) << error;
    EXPECT_EQ(built.FileBytes("DATA\\USER.SL2"), reference.FileBytes("DATA\\USER.SL2"));
  }
}

TEST(BbsBuilder, RefusesWhatTheFilesCannotHold) {
  struct Case {
    const char* what;
    void (*change)(Bbs&);
    const char* reason;
    std::string home = "";
  };
  const Case cases[] = {
      {"two users of one name",
       [](Bbs& b) {
         b.users.push_back({"SYSOP", {}});
       },
       "SYSOP"},
      {"two members of one name",
       [](Bbs& b) { b.subboards[0].members.push_back(b.subboards[0].members[0]); }, "JOHN SMITH"},
      {"user name of 26", [](Bbs& b) { b.users[0].name = std::string(26, 'A'); }, "longer"},
      {"subboard name of 9", [](Bbs& b) { b.subboards[0].name = "GENERALXX"; }, "longer"},
      {"level 26", [](Bbs& b) { b.levels[0].level = 26; }, "level 26"},
      {"user record too small", [](Bbs& b) { b.userRecordSize = 200; }, "userRecordSize"},
      {"more users than a file of 32-bit positions holds",
       [](Bbs& b) {
         b.userRecordSize = 4095;
         b.users.resize(530000);
       },
       "530000 users do not fit in DATA\\USER.SL2, a file of at most 2 GiB"},
      {"path beyond a DOS name", [](Bbs& b) { b.subboards[0].path = std::string(39, 'D') + "\\"; },
       "path too long", std::string(45, 'H')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimDos sim;
    Bbs bbs = SampleBbs();
    c.change(bbs);
    std::string error;
    EXPECT_FALSE(WriteBbs(sim, c.home, bbs, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace qb::builder
