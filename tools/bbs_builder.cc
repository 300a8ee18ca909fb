#include "tools/bbs_builder.h"

#include <cstring>

#include "bbsfiles/message_base.h"
#include "dosenv/bytes.h"
#include "dosenv/runtime.h"
#include "store/free_list.h"
#include "store/record_file.h"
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

// The one job of the current run: RunProgram takes a plain procedure.
struct Job {
  const std::string* home = nullptr;
  const Bbs* bbs = nullptr;
  std::string error;
};
Job* job = nullptr;

// Passes every call to the platform it wraps but keeps the console lines, so that
// the error line with which the store ends a failed run becomes the builder's reason.
class CapturingDos : public Dos {
 public:
  explicit CapturingDos(Dos& inner) : inner_(inner) {}
  std::string captured;

  IoStatus Open(const Text& p, uint8_t m, DosHandle* h) override { return inner_.Open(p, m, h); }
  IoStatus Create(const Text& p, DosHandle* h) override { return inner_.Create(p, h); }
  IoStatus Close(DosHandle h) override { return inner_.Close(h); }
  IoStatus ReadAt(DosHandle h, int32_t pos, uint8_t* b, uint16_t n, uint16_t* moved) override {
    return inner_.ReadAt(h, pos, b, n, moved);
  }
  IoStatus WriteAt(DosHandle h, int32_t pos, const uint8_t* b, uint16_t n,
                   uint16_t* moved) override {
    return inner_.WriteAt(h, pos, b, n, moved);
  }
  IoStatus FileSize(DosHandle h, int32_t* size) override { return inner_.FileSize(h, size); }
  IoStatus LockRegion(uint8_t a, DosHandle h, uint32_t off, uint32_t len) override {
    return inner_.LockRegion(a, h, off, len);
  }
  IoStatus Commit(DosHandle h) override { return inner_.Commit(h); }
  IoStatus Duplicate(DosHandle h, DosHandle* d) override { return inner_.Duplicate(h, d); }
  bool FindFile(const Text& p, int32_t* size) override { return inner_.FindFile(p, size); }
  VersionNumber GetVersion() override { return inner_.GetVersion(); }
  DosDate GetDate() override { return inner_.GetDate(); }
  void SetDate(const DosDate& d) override { inner_.SetDate(d); }
  DosTime GetTime() override { return inner_.GetTime(); }
  uint8_t GetCurrentDrive() override { return inner_.GetCurrentDrive(); }
  bool GetEnvironment(const char* n, Text* v) override { return inner_.GetEnvironment(n, v); }
  BiosClockReading ReadBiosClock() override { return inner_.ReadBiosClock(); }
  uint32_t ReadTickCounter() override { return inner_.ReadTickCounter(); }
  void Interrupt(uint8_t n, Registers& r) override { inner_.Interrupt(n, r); }
  void ConsoleWrite(const uint8_t* bytes, size_t count) override {
    captured.append(reinterpret_cast<const char*>(bytes), count);
  }
  bool BreakRequested() override { return inner_.BreakRequested(); }
  void RunBody(void (*body)()) override { inner_.RunBody(body); }
  [[noreturn]] void EndRun() override {
    inner_.EndRun();
    __builtin_unreachable();  // the platform's EndRun does not come back
  }

 private:
  Dos& inner_;
};

[[noreturn]] void Fail(const std::string& reason) {
  job->error = reason;
  Halt(2);
}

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
std::string Below(const std::string& dir) {
  return BelowHome(*job->home, dir);
}

void AssignOrFail(DosFile& file, const std::string& path) {
  if (static_cast<int>(path.size()) > kMaxPathLength || !AssignPath(file, ToText(path))) {
    Fail("path too long for a DOS file name: " + path);
  }
}

// Creates the file with exactly these bytes.
void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  DosFile file;
  AssignOrFail(file, path);
  IoStatus status = CreateDosFile(file);
  if (status != 0) Fail("cannot create " + path + ": DOS error " + std::to_string(status));
  if (!bytes.empty()) {
    WriteBytes(file, bytes.data(), 0, static_cast<uint16_t>(bytes.size()));
  }
  CloseDosFile(file);
}

std::vector<uint8_t> FileHeader(uint16_t recordSize, int32_t dataOffset) {
  std::vector<uint8_t> bytes(static_cast<size_t>(dataOffset), 0);
  std::memcpy(bytes.data(), kReservedWord, sizeof kReservedWord);
  PutU16(bytes.data(), kHeaderRecordSizeOffset, recordSize);
  PutI32(bytes.data(), kHeaderDataOffsetOffset, dataOffset);
  SetHeaderFreeHead(bytes.data(), 0);  // no free record yet
  return bytes;
}

// A keyed record file with an empty tree: FileHeader, then root 0, the reserved
// word, count 0.
std::vector<uint8_t> EmptyKeyedFile(uint16_t recordSize) {
  std::vector<uint8_t> bytes = FileHeader(recordSize, kKeyedDataOffsetMin);
  std::memcpy(bytes.data() + kTreeHeaderOffset + kTreeReservedOffset, kTreeReserved,
              sizeof kTreeReserved);
  return bytes;
}

void OpenOrFail(RecordFile& file, const std::string& path) {
  file = ClosedRecordFile;
  AssignOrFail(file.dosFile, path);
  if (!OpenRecordFile(file)) Fail("cannot open " + path + " after creating it");
}

// The name text by which a keyed file orders its records.
struct KeyField {
  int offset;
  int max;
};
constexpr KeyField kUserKey{kUserNameOffset, kUserNameMax};
constexpr KeyField kSubboardKey{kDirectoryNameOffset, kDirectoryNameMax};
constexpr KeyField kMemberKey{kMemberNameOffset, kMemberNameMax};

KeyField key_field = kUserKey;
uint8_t NameComparator(const uint8_t* key, const uint8_t* node) {
  int c = CompareTexts(GetText(key, key_field.offset, key_field.max),
                       GetText(node, key_field.offset, key_field.max));
  return c < 0 ? 0 : (c == 0 ? 1 : 2);
}

// Creates a keyed file and inserts the records in order through the store's own
// tree and free list, so that links, free list and growth are what a BBS node makes.
void WriteKeyedFile(const std::string& path, uint16_t recordSize, KeyField keyField,
                    const std::vector<std::vector<uint8_t>>& records, const char* what) {
  WriteWholeFile(path, EmptyKeyedFile(recordSize));
  RecordFile file;
  OpenOrFail(file, path);
  key_field = keyField;
  for (const auto& r : records) {
    std::vector<uint8_t> buffer = r;
    if (TreeInsert(file, buffer.data(), NameComparator, 0) == 0) {
      CloseRecordFile(file);
      const Text name = GetText(r.data(), keyField.offset, keyField.max);
      Fail(std::string("two ") + what + " named " +
           std::string(reinterpret_cast<const char*>(name.Bytes()),
                       static_cast<size_t>(name.Length())) +
           " in " + path);
    }
  }
  CloseRecordFile(file);
}

std::vector<uint8_t> NamedRecord(uint16_t recordSize, const std::string& name, KeyField keyField) {
  std::vector<uint8_t> r(recordSize, 0);
  PutText(r.data(), keyField.offset, keyField.max, ToText(name));
  return r;
}

void WriteConfig() {
  const Bbs& bbs = *job->bbs;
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
  WriteWholeFile(Below("") + "CONFIG.SL2", c);
}

void WriteUsers() {
  const Bbs& bbs = *job->bbs;
  std::vector<std::vector<uint8_t>> records;
  for (const User& u : bbs.users) {
    records.push_back(NamedRecord(bbs.userRecordSize, u.name, kUserKey));
    std::memcpy(records.back().data() + kAccessAttributesOffset, u.attributes.data(),
                u.attributes.size());
  }
  WriteKeyedFile(Below(bbs.dataDir) + "USER.SL2", bbs.userRecordSize, kUserKey, records, "users");
}

void WriteSubboardDirectory() {
  const Bbs& bbs = *job->bbs;
  std::vector<std::vector<uint8_t>> records;
  for (const Subboard& s : bbs.subboards) {
    records.push_back(NamedRecord(bbs.subboardRecordSize, s.name, kSubboardKey));
    PutText(records.back().data(), kDirectoryPathOffset, kDirectoryPathMax, ToText(s.path));
  }
  WriteKeyedFile(Below(bbs.dataDir) + "SUBBOARD.SL2", bbs.subboardRecordSize, kSubboardKey, records,
                 "subboards");
}

void WriteMessageBase(const Subboard& s) {
  const Bbs& bbs = *job->bbs;
  std::string base = Below(s.path) + s.name;
  if (s.withHdr) {
    std::vector<uint8_t> hdr = FileHeader(kHdrRecordSize, kHdrDataOffset);
    uint8_t* header = hdr.data() + kSubboardHeaderOffset;
    PutI32(header, subboard_header::kFirstMessage, s.firstMessage);
    PutI32(header, subboard_header::kLastMessage, s.lastMessage);
    WriteWholeFile(base + ".HDR", hdr);
  }
  if (s.withMsg) WriteWholeFile(base + ".MSG", FileHeader(kMsgRecordSize, kFileHeaderSize));
  if (s.withMbr) {
    std::vector<std::vector<uint8_t>> records;
    for (const Member& m : s.members) {
      records.push_back(NamedRecord(bbs.memberRecordSize, m.name, kMemberKey));
      uint8_t* r = records.back().data();
      std::memcpy(r + kMemberDate1Offset, m.date1, kMemberDateSize);
      std::memcpy(r + kMemberDate2Offset, m.date2, kMemberDateSize);
      PutI32(r, kMemberLastReadOffset, m.lastRead);
    }
    WriteKeyedFile(base + ".MBR", bbs.memberRecordSize, kMemberKey, records, "members");
  }
}

void BuildBody() {
  InitRecordFiles();
  // Nobody else works on a BBS that is being made: the header lock only counts.
  Multinode = false;
  FileMode = kOpenReadWriteDenyNone;
  WriteConfig();
  WriteUsers();
  WriteSubboardDirectory();
  for (const Subboard& s : job->bbs->subboards) WriteMessageBase(s);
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
  std::vector<std::string> files = {BelowHome(home, "") + "CONFIG.SL2",
                                    BelowHome(home, bbs.dataDir) + "USER.SL2",
                                    BelowHome(home, bbs.dataDir) + "SUBBOARD.SL2"};
  for (const Subboard& s : bbs.subboards) {
    std::string base = BelowHome(home, s.path) + s.name;
    if (s.withHdr) files.push_back(base + ".HDR");
    if (s.withMsg) files.push_back(base + ".MSG");
    if (s.withMbr) files.push_back(base + ".MBR");
  }
  return files;
}

bool WriteBbs(Dos& dos, const std::string& home, const Bbs& bbs, std::string* error) {
  std::string invalid = Invalid(bbs);
  if (!invalid.empty()) {
    if (error != nullptr) *error = invalid;
    return false;
  }
  Job current;
  current.home = &home;
  current.bbs = &bbs;
  job = &current;
  CapturingDos capturing(dos);
  int code = RunProgram(capturing, BuildBody);
  job = nullptr;
  if (code == 0) return true;
  if (error != nullptr) {
    std::string reason = current.error.empty() ? capturing.captured : current.error;
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
    *error = reason.empty() ? "the run ended with exit code " + std::to_string(code) : reason;
  }
  return false;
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
