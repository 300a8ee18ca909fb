#include "tools/builder/bbs_builder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>

#include "bbsfiles/message_base.h"
#include "dosenv/bytes.h"
#include "store/free_list.h"
#include "store/record_io.h"
#include "store/tree_index.h"

namespace qb::builder {

namespace {

static_assert(sizeof kReservedWord == kHeaderReservedSize);
static_assert(sizeof kTreeReserved == kTreeCountOffset - kTreeReservedOffset);

// The record sizes of the files that hold no records the utility reads.
constexpr uint16_t kHdrRecordSize = 64;
constexpr int kHdrDataOffset = kSubboardHeaderOffset + kSubboardHeaderSize;
constexpr uint16_t kMsgRecordSize = 256;

Text ToText(const std::string& s) {
  return Text(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

bool IsRelative(const std::string& path) {
  if (path.empty()) return true;
  if (path[0] == '\\' || path[0] == '/') return false;
  return !(path.size() >= 2 && path[1] == ':');
}

// The DOS prefix under which the BBS, running in its home directory, finds a
// directory stored in its files.
std::string BelowHome(std::string home, const std::string& dir) {
  if (!IsRelative(dir)) return dir;
  if (!home.empty() && home.back() != '\\' && home.back() != '/' && home.back() != ':') {
    home += '\\';
  }
  return home + dir;
}

std::vector<uint8_t> FileHeader(uint16_t recordSize, int32_t dataOffset) {
  std::vector<uint8_t> bytes(static_cast<size_t>(dataOffset), 0);
  std::memcpy(bytes.data(), kReservedWord, sizeof kReservedWord);
  PutU16(bytes.data(), kHeaderRecordSizeOffset, recordSize);
  PutI32(bytes.data(), kHeaderDataOffsetOffset, dataOffset);
  SetHeaderFreeHead(bytes.data(), 0);  // no free record yet
  return bytes;
}

// The name text by which a keyed file orders its records.
struct KeyField {
  int offset;
  int max;
};
constexpr KeyField kUserKey{kUserNameOffset, kUserNameMax};
constexpr KeyField kSubboardKey{kDirectoryNameOffset, kDirectoryNameMax};
constexpr KeyField kMemberKey{kMemberNameOffset, kMemberNameMax};

struct KeyOrder {
  bool operator()(const Text& a, const Text& b) const { return CompareTexts(a, b) < 0; }
};

// A keyed record file with the records inserted in the given order, exactly as
// the store's tree insertion and allocation leave it in a new file: record n is
// the n-th inserted, hung as a leaf where the search for its key ends; the file
// has grown kGrowRecords records at a time and keeps at least one free record, its
// free list running up from the first record after the last one taken.  The
// place of each new key is found in a sorted index of the keys so far: of its two
// neighbours in key order the one inserted later is its parent, since the search
// passes both and the later one hangs below the earlier.  So a chain of sorted
// names costs what a balanced tree costs.  An empty file has no records at all.
// Answers false with the name of a key given twice in *duplicate.
bool KeyedFile(uint16_t recordSize, KeyField keyField,
               const std::vector<std::vector<uint8_t>>& records, std::vector<uint8_t>* file,
               std::string* duplicate) {
  *file = FileHeader(recordSize, kKeyedDataOffsetMin);
  std::memcpy(file->data() + kTreeHeaderOffset + kTreeReservedOffset, kTreeReserved,
              sizeof kTreeReserved);
  const size_t count = records.size();
  if (count == 0) return true;
  const size_t total = (count / kGrowRecords + 1) * kGrowRecords;
  const size_t size = static_cast<size_t>(recordSize);
  file->resize(kKeyedDataOffsetMin + total * size, 0);
  auto record = [&](size_t n) { return file->data() + kKeyedDataOffsetMin + (n - 1) * size; };
  std::map<Text, size_t, KeyOrder> placed;  // key -> record number
  for (size_t n = 1; n <= count; ++n) {
    uint8_t* r = record(n);
    std::memcpy(r, records[n - 1].data(), size);
    SetNodeLeft(r, 0);
    SetNodeRight(r, 0);
    const Text key = GetText(r, keyField.offset, keyField.max);
    auto after = placed.lower_bound(key);
    if (after != placed.end() && !KeyOrder()(key, after->first)) {
      *duplicate = std::string(reinterpret_cast<const char*>(key.Bytes()),
                               static_cast<size_t>(key.Length()));
      return false;
    }
    const size_t successor = after != placed.end() ? after->second : 0;
    const size_t predecessor = after != placed.begin() ? std::prev(after)->second : 0;
    if (predecessor > successor) {
      SetNodeRight(record(predecessor), static_cast<RecordNumber>(n));
    } else if (successor != 0) {
      SetNodeLeft(record(successor), static_cast<RecordNumber>(n));
    }
    placed.emplace_hint(after, key, n);
  }
  for (size_t n = count + 1; n <= total; ++n) {
    uint8_t* r = record(n);
    r[0] = kFreeStatus;
    PutI32(r, kFreeStubLinkOffset, n < total ? static_cast<int32_t>(n + 1) : 0);
  }
  SetHeaderFreeHead(file->data(), static_cast<int32_t>(count + 1));
  PutI32(file->data() + kTreeHeaderOffset, kTreeRootOffset, 1);
  PutI32(file->data() + kTreeHeaderOffset, kTreeCountOffset, static_cast<int32_t>(count));
  return true;
}

std::vector<uint8_t> NamedRecord(uint16_t recordSize, const std::string& name, KeyField keyField) {
  std::vector<uint8_t> r(recordSize, 0);
  PutText(r.data(), keyField.offset, keyField.max, ToText(name));
  return r;
}

std::vector<uint8_t> Config(const Bbs& bbs) {
  std::vector<uint8_t> c(kConfigSize, 0);
  PutI16(c.data(), kConfigNodeNumberOffset, bbs.nodeNumber);
  PutI16(c.data(), kConfigNodeCountOffset, bbs.nodeCount);
  PutI16(c.data(), kConfigVersionOffset, bbs.version);
  PutText(c.data(), kConfigDataDirOffset, kConfigDataDirMax, ToText(bbs.dataDir));
  PutText(c.data(), kConfigChatDirOffset, kConfigChatDirMax, ToText(bbs.chatDir));
  PutI32(c.data(), kConfigCurrentUserOffset, bbs.currentUser);
  PutText(c.data(), kConfigCurrentSubboardOffset, kConfigCurrentSubboardMax,
          ToText(bbs.currentSubboard));
  PutU8(c.data(), kConfigTimingMethodOffset, bbs.timingMethod);
  for (const Level& level : bbs.levels) {
    int at = kConfigLevelsOffset + kLevelEntrySize * (level.level - 1);
    PutText(c.data(), at, kLevelNameMax, ToText(level.name));
    std::memcpy(c.data() + at + kLevelAttributesOffset, level.attributes.data(),
                level.attributes.size());
  }
  return c;
}

// Why a keyed file of count records cannot be made, empty when it can: every
// position of a record file is a signed 32-bit number.
std::string TooMany(size_t count, uint16_t recordSize, const std::string& path, const char* what) {
  const int64_t end = kKeyedDataOffsetMin + static_cast<int64_t>(count / kGrowRecords + 1) *
                                                kGrowRecords * static_cast<int64_t>(recordSize);
  return end <= INT32_MAX ? std::string()
                          : std::to_string(count) + " " + what + " do not fit in " + path +
                                ", a file of at most 2 GiB";
}

// Adds the keyed file, or answers the reason it cannot be made.
std::string AddKeyedFile(std::vector<BuiltFile>* files, const std::string& path,
                         uint16_t recordSize, KeyField keyField,
                         const std::vector<std::vector<uint8_t>>& records, const char* what) {
  BuiltFile file{path, {}};
  std::string duplicate;
  if (!KeyedFile(recordSize, keyField, records, &file.bytes, &duplicate)) {
    return std::string("two ") + what + " named " + duplicate + " in " + path;
  }
  files->push_back(std::move(file));
  return std::string();
}

// What the files can hold, checked before anything is written.
std::string Invalid(const Bbs& bbs) {
  auto tooLong = [](const std::string& what, const std::string& s, size_t max) {
    return s.size() > max
               ? what + " \"" + s + "\" is longer than " + std::to_string(max) + " characters"
               : std::string();
  };
  std::string e;
  if (!(e = tooLong("dataDir", bbs.dataDir, kConfigDataDirMax)).empty()) return e;
  if (!(e = tooLong("chatDir", bbs.chatDir, kConfigChatDirMax)).empty()) return e;
  if (!(e = tooLong("currentSubboard", bbs.currentSubboard, kConfigCurrentSubboardMax)).empty()) {
    return e;
  }
  for (const Level& l : bbs.levels) {
    if (l.level < 1 || l.level > kLevelCount) {
      return "access level " + std::to_string(l.level) + " is not between 1 and 25";
    }
    if (!(e = tooLong("level name", l.name, kLevelNameMax)).empty()) return e;
  }
  struct Size {
    const char* what;
    uint16_t size, min;
  };
  for (Size s : {Size{"userRecordSize", bbs.userRecordSize, kMinUserRecordSize},
                 Size{"subboardRecordSize", bbs.subboardRecordSize, kMinSubboardRecordSize},
                 Size{"memberRecordSize", bbs.memberRecordSize, kMinMemberRecordSize}}) {
    if (s.size < s.min || s.size > kMaxRecordSize) {
      return std::string(s.what) + " " + std::to_string(s.size) + " is not between " +
             std::to_string(s.min) + " and " + std::to_string(kMaxRecordSize);
    }
  }
  for (const User& u : bbs.users) {
    if (!(e = tooLong("user name", u.name, kUserNameMax)).empty()) return e;
  }
  for (const Subboard& s : bbs.subboards) {
    if (s.name.empty()) return "a subboard has no name";
    if (!(e = tooLong("subboard name", s.name, kDirectoryNameMax)).empty()) return e;
    if (!(e = tooLong("subboard path", s.path, kDirectoryPathMax)).empty()) return e;
    for (const Member& m : s.members) {
      if (!(e = tooLong("member name", m.name, kMemberNameMax)).empty()) return e;
    }
  }
  return std::string();
}

Attributes LevelBlock(uint8_t first) {
  Attributes a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(first + i);
  return a;
}

}  // namespace

std::vector<std::string> FilesOf(const std::string& home, const Bbs& bbs) {
  std::vector<std::string> paths = {BelowHome(home, "") + "CONFIG.SL2",
                                    BelowHome(home, bbs.dataDir) + "USER.SL2",
                                    BelowHome(home, bbs.dataDir) + "SUBBOARD.SL2"};
  for (const Subboard& s : bbs.subboards) {
    std::string base = BelowHome(home, s.path) + s.name;
    if (s.withHdr) paths.push_back(base + ".HDR");
    if (s.withMsg) paths.push_back(base + ".MSG");
    if (s.withMbr) paths.push_back(base + ".MBR");
  }
  return paths;
}

bool BuildBbs(const std::string& home, const Bbs& bbs, std::vector<BuiltFile>* files,
              std::string* error) {
  files->clear();
  *error = Invalid(bbs);
  if (!error->empty()) return false;
  for (const std::string& path : FilesOf(home, bbs)) {
    if (static_cast<int>(path.size()) > kMaxPathLength) {
      *error = "path too long for a DOS file name: " + path;
      return false;
    }
  }
  const std::string data = BelowHome(home, bbs.dataDir);
  *error = TooMany(bbs.users.size(), bbs.userRecordSize, data + "USER.SL2", "users");
  if (error->empty()) {
    *error =
        TooMany(bbs.subboards.size(), bbs.subboardRecordSize, data + "SUBBOARD.SL2", "subboards");
  }
  for (const Subboard& s : bbs.subboards) {
    if (error->empty()) {
      *error = TooMany(s.members.size(), bbs.memberRecordSize,
                       BelowHome(home, s.path) + s.name + ".MBR", "members");
    }
  }
  if (!error->empty()) return false;
  files->push_back({BelowHome(home, "") + "CONFIG.SL2", Config(bbs)});

  std::vector<std::vector<uint8_t>> records;
  for (const User& u : bbs.users) {
    records.push_back(NamedRecord(bbs.userRecordSize, u.name, kUserKey));
    std::memcpy(records.back().data() + kAccessAttributesOffset, u.attributes.data(),
                u.attributes.size());
  }
  *error = AddKeyedFile(files, data + "USER.SL2", bbs.userRecordSize, kUserKey, records, "users");
  if (!error->empty()) return false;

  records.clear();
  for (const Subboard& s : bbs.subboards) {
    records.push_back(NamedRecord(bbs.subboardRecordSize, s.name, kSubboardKey));
    PutText(records.back().data(), kDirectoryPathOffset, kDirectoryPathMax, ToText(s.path));
  }
  *error = AddKeyedFile(files, data + "SUBBOARD.SL2", bbs.subboardRecordSize, kSubboardKey, records,
                        "subboards");
  if (!error->empty()) return false;

  for (const Subboard& s : bbs.subboards) {
    const std::string base = BelowHome(home, s.path) + s.name;
    if (s.withHdr) {
      std::vector<uint8_t> hdr = FileHeader(kHdrRecordSize, kHdrDataOffset);
      uint8_t* header = hdr.data() + kSubboardHeaderOffset;
      PutI32(header, subboard_header::kFirstMessage, s.firstMessage);
      PutI32(header, subboard_header::kLastMessage, s.lastMessage);
      files->push_back({base + ".HDR", std::move(hdr)});
    }
    if (s.withMsg) files->push_back({base + ".MSG", FileHeader(kMsgRecordSize, kFileHeaderSize)});
    if (s.withMbr) {
      records.clear();
      for (const Member& m : s.members) {
        records.push_back(NamedRecord(bbs.memberRecordSize, m.name, kMemberKey));
        uint8_t* r = records.back().data();
        std::memcpy(r + kMemberDate1Offset, m.date1, kMemberDateSize);
        std::memcpy(r + kMemberDate2Offset, m.date2, kMemberDateSize);
        PutI32(r, kMemberLastReadOffset, m.lastRead);
      }
      *error =
          AddKeyedFile(files, base + ".MBR", bbs.memberRecordSize, kMemberKey, records, "members");
      if (!error->empty()) return false;
    }
  }
  return true;
}

bool WriteBbs(Dos& dos, const std::string& home, const Bbs& bbs, std::string* error) {
  std::string reason;
  std::vector<BuiltFile> files;
  if (!BuildBbs(home, bbs, &files, &reason)) {
    if (error != nullptr) *error = reason;
    return false;
  }
  auto fail = [&](const char* what, const std::string& path, IoStatus status) {
    if (error != nullptr) *error = what + path + ": DOS error " + std::to_string(status);
    return false;
  };
  for (const BuiltFile& f : files) {
    DosHandle handle = 0;
    if (IoStatus status = dos.Create(ToText(f.path), &handle); status != 0) {
      return fail("cannot create ", f.path, status);
    }
    // Each file in one pass, in pieces that a DOS write takes.
    constexpr size_t kPiece = 0x8000;
    for (size_t at = 0; at < f.bytes.size(); at += kPiece) {
      const auto n = static_cast<uint16_t>(std::min(kPiece, f.bytes.size() - at));
      uint16_t moved = 0;
      IoStatus status =
          dos.WriteAt(handle, static_cast<int32_t>(at), f.bytes.data() + at, n, &moved);
      if (status == 0 && moved != n) status = dos_error::kShortWrite;
      if (status != 0) {
        dos.Close(handle);
        return fail("cannot write ", f.path, status);
      }
    }
    if (IoStatus status = dos.Close(handle); status != 0) {
      return fail("cannot write ", f.path, status);
    }
  }
  return true;
}

Bbs SampleBbs() {
  Bbs bbs;
  bbs.nodeNumber = 1;
  bbs.nodeCount = 2;
  bbs.version = 200;
  bbs.dataDir = "DATA\\";
  bbs.chatDir = "";
  bbs.currentUser = 3;
  bbs.currentSubboard = "GENERAL";
  bbs.timingMethod = 2;
  bbs.levels = {{1, "NEW USER", LevelBlock(0x10)},
                {2, "VALIDATED", LevelBlock(0x20)},
                {3, "REGULAR", LevelBlock(0x30)},
                {4, "TRUSTED", LevelBlock(0x40)},
                {5, "", LevelBlock(0x50)},
                {6, "CO-SYSOP", LevelBlock(0x60)},
                {12, "SYSOP OF THE WHOLE BBS", LevelBlock(0xC0)}};
  for (const char* name : {"SYSOP", "JOHN SMITH", "ALICE COOPER", "bob lowercase", "ZED ZULU",
                           "ABCDEFGHIJKLMNOPQRSTUVWXY"}) {
    bbs.users.push_back({name, LevelBlock(0x10)});
  }
  auto board = [](const char* name, const char* path, int32_t first, int32_t last,
                  std::vector<Member> members) {
    Subboard s;
    s.name = name;
    s.path = path;
    s.firstMessage = first;
    s.lastMessage = last;
    s.members = std::move(members);
    return s;
  };
  auto member = [](const char* name, int32_t lastRead) {
    Member m;
    m.name = name;
    m.lastRead = lastRead;
    return m;
  };
  bbs.subboards.push_back(board("GENERAL", "MSG\\", 1, 120,
                                {member("JOHN SMITH", 57), member("SYSOP", 120),
                                 member("ZED ZULU", 0), member("ALICE COOPER", 3)}));
  bbs.subboards.push_back(board("GAMES", "MSG\\", 100, 180, {member("SYSOP", 150)}));
  bbs.subboards.push_back(board("GENIUS", "MSG\\", 0, 0, {}));
  bbs.subboards.push_back(
      board("TECH", "", 5000, 5321, {member("JOHN SMITH", 5300), member("bob lowercase", 5000)}));
  bbs.subboards.push_back(board("NEWS", "MSG\\", 10, 20, {member("JOHN SMITH", 12)}));
  bbs.subboards.back().withMsg = false;
  return bbs;
}

}  // namespace qb::builder
