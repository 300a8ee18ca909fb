// Writes a whole BBS directory (CONFIG.SL2, USER.SL2, SUBBOARD.SL2 and each
// subboard's .HDR, .MSG and .MBR files) from a description, through the utility's
// own record-file and tree code, on any platform (the host or the simulation).
// The demo BBS, the test fixtures and the sysop's `make` are all built with it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "bbsfiles/config.h"
#include "bbsfiles/member_list.h"
#include "bbsfiles/subboards.h"
#include "bbsfiles/user_file.h"
#include "dosenv/dos.h"

namespace qb::builder {

using Attributes = std::array<uint8_t, kAccessAttributesSize>;
static_assert(kAccessAttributesSize == kLevelAttributesSize, "a level's block is a user's");

// The smallest records that hold every field the utility reads: the access
// attributes of a user (bytes 202 to 217), the path of a subboard (26 to 66), the
// lastRead of a member (49 to 52).  Larger sizes, up to 4095, are written as given,
// so that a fixture can hold a size the utility refuses.
constexpr uint16_t kMinUserRecordSize = kUserRecordMin;
constexpr uint16_t kMinSubboardRecordSize = kDirectoryPathOffset + kDirectoryPathMax + 1;
constexpr uint16_t kMinMemberRecordSize = kMemberRecordMin;

// What the builder writes where the BBS keeps reserved bytes: the word at the
// start of every file header and the word of the tree header.
constexpr uint8_t kReservedWord[2] = {0xA5, 0x5A};
constexpr uint8_t kTreeReserved[4] = {0x11, 0x22, 0x33, 0x44};

struct Level {
  int level = 1;  // 1 to 25
  std::string name;
  Attributes attributes{};
};

struct User {
  std::string name;  // stored as given (no case change)
  Attributes attributes{};
};

struct Member {
  std::string name;
  int32_t lastRead = 0;
  uint8_t date1[kMemberDateSize] = {94, 3, 15};
  uint8_t date2[kMemberDateSize] = {94, 3, 15};
};

struct Subboard {
  std::string name;  // at most 8 characters
  std::string path;  // DOS directory prefix, stored as given ("MSG\\" or "")
  int32_t firstMessage = 0;
  int32_t lastMessage = 0;
  bool withHdr = true;
  bool withMsg = true;
  bool withMbr = true;
  std::vector<Member> members;  // inserted in this order: it decides the tree's shape
};

struct Bbs {
  int16_t nodeNumber = 1;
  int16_t nodeCount = 1;
  int16_t version = 200;
  std::string dataDir;  // DOS prefix of USER.SL2 and SUBBOARD.SL2, as stored ("DATA\\")
  std::string chatDir;
  int32_t currentUser = 1;
  std::string currentSubboard;
  uint8_t timingMethod = 2;
  std::vector<Level> levels;
  std::vector<User> users;          // inserted in this order; record numbers 1, 2, ...
  std::vector<Subboard> subboards;  // inserted in this order
  uint16_t userRecordSize = 256;
  uint16_t subboardRecordSize = 160;
  uint16_t memberRecordSize = 128;
};

// One file of a BBS as the builder makes it: its DOS path and all its bytes.
struct BuiltFile {
  std::string path;
  std::vector<uint8_t> bytes;
};

// Makes every file of the BBS in memory, with CONFIG.SL2 at home + "CONFIG.SL2"
// (home: a DOS prefix, empty for the current directory).  A relative dataDir or
// subboard path is taken below home, as the BBS itself, running in its home
// directory, would see it.  A .HDR file is its FileHeader (record size 64, data
// offset 140) and the 128-byte subboard header; a .MSG file its FileHeader (256,
// 12); a keyed file holds its records, inserted in the order given, with the
// links, free list and growth that the store's own insertion and allocation give
// them in a new file.  The cost grows as n log n, whatever the order.  Answers
// false with a reason in *error (what the files cannot hold, two records of one
// name, a path longer than a DOS path).  The files come in the order of FilesOf.
bool BuildBbs(const std::string& home, const Bbs& bbs, std::vector<BuiltFile>* files,
              std::string* error);

// Writes the files of BuildBbs through the platform, each created (or truncated)
// and written once; on the host the directories must exist.  Answers false with a
// reason in *error (also the DOS error of a create or write); what was written
// then is undefined.
bool WriteBbs(Dos& dos, const std::string& home, const Bbs& bbs, std::string* error);

// The files WriteBbs creates, as the DOS paths it creates them by, in that order.
std::vector<std::string> FilesOf(const std::string& home, const Bbs& bbs);

// The small BBS most tests start from: users, levels and subboards of several kinds.
Bbs SampleBbs();

}  // namespace qb::builder
