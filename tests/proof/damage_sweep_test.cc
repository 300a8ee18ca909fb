// Damaged files: every file of the BBS cut at every offset, and a table of broken
// fields (record size, data offset, free-list head, root, links, counts, text
// lengths, message numbers), each under the commands that read the file.  A run
// never crashes or hangs, prints only the lines a run may print, ends with the
// exit code its lines call for, adds no damage to the damaged file and leaves the
// other files as before or as a clean run makes them.
#include <gtest/gtest.h>

#include <climits>
#include <set>

#include "dosenv/bytes.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/proof/sweep.h"

namespace qb::proof {
namespace {

// The commands that read each file, the one that changes it most first.
const std::map<std::string, std::vector<std::string>> kReaders = {
    {"CONFIG.SL2", {"VALIDATE DAVE 3"}},
    {"DATA\\USER.SL2", {"DELETE DAVE", "VALIDATE DAVE 3", "JOIN DAVE FULL"}},
    {"DATA\\SUBBOARD.SL2", {"CATCHUP DAVE _ALL", "JOIN DAVE FULL"}},
    {"MSG\\GENERAL.MBR", {"UNJOIN DAVE GENERAL", "CATCHUP DAVE GENERAL"}},
    {"MSG\\GENERAL.HDR", {"CATCHUP DAVE GENERAL"}},
    {"MSG\\GENERAL.MSG", {"CATCHUP DAVE GENERAL"}},
    {"MSG\\FULL.MBR", {"JOIN DAVE FULL"}},
    {"MSG\\FULL.HDR", {"JOIN DAVE FULL"}},
    {"MSG\\EMPTY.MBR", {"JOIN DAVE EMPTY"}},
    {"MSG\\TECH.MBR", {"CATCHUP DAVE _ALL"}},
};

// The parts of a file that are damaged: its framing, its tree, its free list.  A
// run may change how the damage shows (a deletion moves the records it lies in),
// but not damage a part that was sound.
std::set<std::string> DamageOf(const std::string& path, const Bytes& bytes) {
  if (path.find("CONFIG") != std::string::npos) return {};
  std::set<std::string> parts;
  for (auto& d : CheckRecordFile(bytes, NameMaxOf(path)).damage) {
    if (d.find("free list") != std::string::npos) {
      parts.insert("free list");
    } else if (d.find("record size") == 0 || d.find("data offset") == 0 || d.find("shorter") == 0) {
      parts.insert("framing");
    } else {
      parts.insert("tree");
    }
  }
  return parts;
}

struct Outcome {
  int runs = 0;
  int stopped = 0;  // runs that ended on an error line
};

// Runs the command on the files with `path` replaced by `damaged`.
std::string RunDamaged(const std::string& path, const Bytes& damaged, const std::string& command,
                       const CleanRun& clean, Outcome& outcome, bool carried = false) {
  Files files = SweepFiles();
  files[path] = damaged;
  SimDos sim;
  Load(sim, files);
  const int code = RunUtility(sim, Words(command));
  const std::vector<std::string> lines = sim.Lines();
  ++outcome.runs;
  if (code != 0) ++outcome.stopped;
  std::string failed = UnexpectedLines(lines, clean, command);
  if (!ExitCodeFits(code, lines)) failed += " exit code " + std::to_string(code);
  Files now = Snapshot(sim, files);
  for (auto& d : DamageOf(path, now[path])) {
    if (DamageOf(path, damaged).count(d) == 0) failed += " new damage: " + d;
  }
  // The other files: as before or as after a clean run.
  Files before = clean.before, after = clean.after;
  for (Files* f : {&now, &before, &after}) f->erase(path);
  Verdict v = carried ? Judge(now, {}) : Judge(now, {&before, &after}, clean.tornBefore);
  if (!failed.empty() || !v.Sound()) return failed + Join(lines) + Join(v.damage);
  return "";
}

TEST(DamageSweep, EveryFileCutAtEveryOffset) {
  Outcome outcome;
  for (auto& [path, commands] : kReaders) {
    const Bytes& whole = SweepFiles().at(path);
    const CleanRun clean = Clean(commands.front(), SweepFiles());
    for (size_t size = 0; size < whole.size(); ++size) {
      Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
      EXPECT_EQ(RunDamaged(path, cut, commands.front(), clean, outcome), "")
          << path << " cut to " << size << " bytes, " << commands.front();
    }
  }
  RecordFigure("truncations " + std::to_string(outcome.runs) + " stopped " +
               std::to_string(outcome.stopped));
}

// One broken field: at a file offset, or in a record found by key (or the first
// free record) at an offset within it.
struct Break {
  const char* path;
  const char* record;  // nullptr: file offset; "" the free-list head; else a key
  int offset;
  int width;  // 1, 2 or 4 bytes
  int64_t value;
  const char* what;
  // The field is data that the command carries into another file (a name, a
  // message number): the other files must be sound, whatever they then hold.
  bool carried = false;
};

constexpr int64_t kBeyond = 1000;    // a record number past the end of every file
constexpr int64_t kSelf = -1000;     // the record's own number
constexpr int64_t kRoot = -1001;     // the tree's root
constexpr int64_t kFreeOne = -1002;  // the free-list head

const Break kBreaks[] = {
    {"DATA\\USER.SL2", nullptr, 2, 2, 0, "record size 0"},
    {"DATA\\USER.SL2", nullptr, 2, 2, 8, "record size below the node fields"},
    {"DATA\\USER.SL2", nullptr, 2, 2, 217, "record size below the access attributes"},
    {"DATA\\USER.SL2", nullptr, 2, 2, 257, "record size above the buffers"},
    {"DATA\\USER.SL2", nullptr, 2, 2, 65535, "record size 65535"},
    {"DATA\\USER.SL2", nullptr, 4, 4, 0, "data offset 0"},
    {"DATA\\USER.SL2", nullptr, 4, 4, 23, "data offset over the tree header", true},
    {"DATA\\USER.SL2", nullptr, 4, 4, INT32_MAX, "data offset beyond any file"},
    {"DATA\\USER.SL2", nullptr, 4, 4, -1, "negative data offset"},
    {"DATA\\USER.SL2", nullptr, 8, 4, -1, "negative free-list head"},
    {"DATA\\USER.SL2", nullptr, 8, 4, 1, "free-list head on a live record"},
    {"DATA\\USER.SL2", nullptr, 8, 4, kBeyond, "free-list head beyond the end"},
    {"DATA\\USER.SL2", nullptr, 12, 4, kBeyond, "root beyond the end"},
    {"DATA\\USER.SL2", nullptr, 12, 4, -7, "negative root"},
    {"DATA\\USER.SL2", nullptr, 12, 4, kFreeOne, "root on a free record"},
    {"DATA\\USER.SL2", nullptr, 20, 4, -1, "count -1"},
    {"DATA\\USER.SL2", nullptr, 20, 4, INT32_MAX, "count at its limit"},
    {"DATA\\USER.SL2", "DAVE", 1, 4, kSelf, "left link to itself"},
    {"DATA\\USER.SL2", "BOB", 5, 4, kRoot, "right link up to the root"},
    {"DATA\\USER.SL2", "DAVE", 5, 4, kBeyond, "right link beyond the end"},
    {"DATA\\USER.SL2", "FRED", 1, 4, kFreeOne, "left link to a free record"},
    {"DATA\\USER.SL2", "DAVE", 17, 1, 0, "empty name", true},
    {"DATA\\USER.SL2", "DAVE", 17, 1, 255, "name length 255", true},
    {"DATA\\USER.SL2", "", 2, 4, kSelf, "free record linked to itself"},
    {"DATA\\USER.SL2", "", 2, 4, 1, "free record linked to a live one"},
    {"DATA\\USER.SL2", "", 2, 4, kBeyond, "free record linked beyond the end"},
    {"MSG\\GENERAL.MBR", nullptr, 2, 2, 129, "record size above the buffers"},
    {"MSG\\GENERAL.MBR", nullptr, 2, 2, 52, "record size below lastRead"},
    {"MSG\\GENERAL.MBR", nullptr, 8, 4, 2, "free-list head on a live record"},
    {"MSG\\GENERAL.MBR", "DAVE", 1, 4, kRoot, "left link up to the root"},
    {"MSG\\GENERAL.MBR", "CARL", 5, 4, kSelf, "right link to itself"},
    {"MSG\\GENERAL.MBR", "BOB", 5, 4, kFreeOne, "right link to a free record"},
    {"MSG\\GENERAL.MBR", "DAVE", 17, 1, 26, "name length 26"},
    {"MSG\\GENERAL.MBR", "DAVE", 49, 4, INT32_MIN, "lastRead at its limit"},
    {"MSG\\FULL.MBR", nullptr, 8, 4, 0, "empty free list with records free"},
    {"MSG\\FULL.MBR", "", 2, 4, kSelf, "last free record linked to itself"},
    {"MSG\\FULL.MBR", "", 0, 1, 0, "head of the free list marked taken"},
    {"MSG\\FULL.MBR", nullptr, 12, 4, kFreeOne, "root on the free record"},
    {"MSG\\EMPTY.MBR", nullptr, 12, 4, 1, "root on a record the file lacks"},
    {"MSG\\EMPTY.MBR", nullptr, 20, 4, 5, "count without nodes"},
    {"MSG\\GENERAL.HDR", nullptr, 4, 4, 139, "data offset over the subboard header"},
    {"MSG\\GENERAL.HDR", nullptr, 107, 4, INT32_MIN, "lastMessage at its limit", true},
    {"MSG\\FULL.HDR", nullptr, 103, 4, INT32_MIN, "firstMessage at its limit", true},
    {"MSG\\FULL.HDR", nullptr, 103, 4, INT32_MAX, "firstMessage at its top", true},
    {"DATA\\SUBBOARD.SL2", nullptr, 2, 2, 66, "record size below the path"},
    {"DATA\\SUBBOARD.SL2", nullptr, 12, 4, kBeyond, "root beyond the end"},
    {"DATA\\SUBBOARD.SL2", "GENERAL", 1, 4, kRoot, "left link up to the root"},
    {"DATA\\SUBBOARD.SL2", "GENERAL", 17, 1, 255, "name length 255", true},
    {"DATA\\SUBBOARD.SL2", "GENERAL", 26, 1, 255, "path length 255"},
    {"DATA\\SUBBOARD.SL2", "TECH", 26, 1, 41, "path length 41"},
    {"CONFIG.SL2", nullptr, 61, 2, 199, "version 199"},
    {"CONFIG.SL2", nullptr, 155, 1, 255, "data directory length 255"},
    {"CONFIG.SL2", nullptr, 616, 4, 0, "current user 0"},
    {"CONFIG.SL2", nullptr, 616, 4, -3, "negative current user"},
    {"CONFIG.SL2", nullptr, 616, 4, 17, "current user beyond the file"},
    {"CONFIG.SL2", nullptr, 616, 4, 9, "current user on a free record"},
};

Bytes Broken(const Break& b) {
  Bytes bytes = SweepFiles().at(b.path);
  const int nameMax = NameMaxOf(b.path);
  const FileCheck check = CheckRecordFile(bytes, nameMax);
  const int32_t recordSize = GetU16(bytes.data(), 2);
  const int32_t dataOffset = GetI32(bytes.data(), 4);
  const int32_t freeHead = GetI32(bytes.data(), 8);
  int32_t n = 0;
  int at = b.offset;
  if (b.record != nullptr) {
    n = *b.record == '\0' ? freeHead : check.recordOf.at(b.record);
    at += dataOffset + (n - 1) * recordSize;
  }
  int64_t v = b.value;
  if (v == kBeyond) v = check.records + 1;
  if (v == kSelf) v = n;
  if (v == kRoot) v = GetI32(bytes.data(), 12);
  if (v == kFreeOne) v = freeHead;
  if (b.width == 1) PutU8(bytes.data(), at, static_cast<uint8_t>(v));
  if (b.width == 2) PutU16(bytes.data(), at, static_cast<uint16_t>(v));
  if (b.width == 4) PutI32(bytes.data(), at, static_cast<int32_t>(v));
  return bytes;
}

TEST(DamageSweep, BrokenFieldsUnderEveryCommandThatReadsThem) {
  Outcome outcome;
  for (const Break& b : kBreaks) {
    const Bytes damaged = Broken(b);
    for (const std::string& command : kReaders.at(b.path)) {
      const CleanRun clean = Clean(command, SweepFiles());
      EXPECT_EQ(RunDamaged(b.path, damaged, command, clean, outcome, b.carried), "")
          << b.path << ": " << b.what << ", " << command;
    }
  }
  RecordFigure("broken-fields " + std::to_string(outcome.runs) + " stopped " +
               std::to_string(outcome.stopped));
}

}  // namespace
}  // namespace qb::proof
