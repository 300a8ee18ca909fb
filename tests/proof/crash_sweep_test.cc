// A crash after every write of every command, with and without the loss of what
// was written since the last commit: the files stay sound (records may leak; no
// record is half changed), no lock outlives the process, and the next run of the
// same command brings the BBS to what a clean run makes.  The one record a crash
// may unlink is the predecessor that a deletion with two children is moving (see
// DeepPredecessor): it stays in the file, where a repair can link it again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "dosenv/fault/fault_dos.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/proof/sweep.h"
#include "tests/support/test_support.h"

namespace qb::proof {
namespace {

TEST(CrashSweep, EveryWriteOfEveryCommand) {
  int crashPoints = 0, leaked = 0, torn = 0;
  int64_t drift = 0;
  for (const std::string& command : SweepCommands()) {
    const CleanRun clean = Clean(command, SweepFiles());
    ASSERT_EQ(clean.exitCode, 0) << command << Join(clean.lines);
    RecordFigure("steps " + command + " " + std::to_string(clean.fileSteps) + " " +
                 std::to_string(clean.writes));
    for (int k = 1; k <= clean.writes; ++k) {
      for (bool dropUncommitted : {false, true}) {
        SCOPED_TRACE(command + ", crash after write " + std::to_string(k) +
                     (dropUncommitted ? ", uncommitted data lost" : ""));
        SimDos sim;
        Load(sim, SweepFiles());
        FaultDos crashing(sim);
        crashing.CrashAfterWrite(k);
        RunUtility(crashing, Words(command));
        ASSERT_TRUE(crashing.Crashed());
        sim.KillProcess();
        if (dropUncommitted) sim.DropUncommitted();
        ++crashPoints;

        Verdict v =
            Judge(Snapshot(sim, SweepFiles()), {&clean.before, &clean.after}, clean.tornBefore);
        EXPECT_TRUE(v.Sound()) << Join(v.damage);
        leaked += v.leaked;
        drift += v.countDrift;
        torn += v.alsoAllowedMatches;

        EXPECT_EQ(RerunFinishes(sim, command, clean), "");
      }
    }
  }
  RecordFigure("crash-points " + std::to_string(crashPoints) + " leaked " + std::to_string(leaked) +
               " count-drift " + std::to_string(drift) + " torn-deletions " + std::to_string(torn));
}

// The independent sample BBS under the commands that the figures script times on
// the host: each ends well and leaves the files sound; the DOS file steps it took
// go beside the host's system calls in the figures.
TEST(CrashSweep, SampleBbsCommandsLeaveItSound) {
  namespace fs = std::filesystem;
  Files sample;
  const fs::path root = qb::testing::SampleBbsDir();
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file() || e.path().extension() == ".md") continue;
    std::string dos = fs::relative(e.path(), root).string();
    for (char& c : dos) {
      if (c == '/') c = '\\';
    }
    sample[dos] = qb::testing::ReadHostFile(e.path().string());
  }
  for (const char* command :
       {"CATCHUP ALICE_COOPER GENERAL", "CATCHUP ALICE_COOPER _ALL", "JOIN ALICE_COOPER GAMES",
        "UNJOIN ALICE_COOPER GENERAL", "VALIDATE ALICE_COOPER 3", "DELETE ZED_ZULU"}) {
    SimDos sim;
    Load(sim, sample);
    FaultDos counting(sim);
    EXPECT_EQ(RunUtility(counting, Words(command)), 0) << command;
    Verdict v = Judge(Snapshot(sim, sample), {});
    EXPECT_TRUE(v.Sound()) << command << Join(v.damage);
    EXPECT_EQ(v.leaked, 0) << command;
    RecordFigure(std::string("sample-steps ") + command + "|" +
                 std::to_string(counting.StepsCounted()));
  }
}

// ---- What each stop leaves, as the maintainers' map says and check says.

// The map's table of stops (doc/maintainers.md): for each change, its writes in
// order, each with the kind of write in backquotes, and what check reports on the
// files it changes when the run stops right after that write: the kinds of its
// findings in backquotes, or "clean".
struct MapRow {
  std::string change;
  std::string write;  // "header", "stub", "record", "tree header", "16 records"
  std::string check;  // finding kinds, sorted, joined by blanks; "clean" for none
};

std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] != '|') {
      cell += line[i];
      continue;
    }
    while (!cell.empty() && cell.front() == ' ') cell.erase(cell.begin());
    while (!cell.empty() && cell.back() == ' ') cell.pop_back();
    cells.push_back(cell);
    cell.clear();
  }
  return cells;
}

std::vector<std::string> Quoted(const std::string& text) {
  std::vector<std::string> words;
  for (size_t at = text.find('`'); at != std::string::npos;) {
    const size_t end = text.find('`', at + 1);
    if (end == std::string::npos) break;
    words.push_back(text.substr(at + 1, end - at - 1));
    at = text.find('`', end + 1);
  }
  return words;
}

std::vector<MapRow> MapOfStops() {
  std::ifstream in(std::string(QB_SOURCE_DIR) + "/doc/maintainers.md");
  std::vector<MapRow> rows;
  bool inTable = false;
  std::string change;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| change | write | ", 0) == 0) {
      inTable = true;
      continue;
    }
    if (!inTable || line.rfind("|---", 0) == 0) continue;
    if (line.empty() || line[0] != '|') break;
    const std::vector<std::string> cells = Cells(line);
    if (cells.size() != 4) continue;
    if (!cells[0].empty()) change = cells[0];
    MapRow row{change, "", ""};
    const std::vector<std::string> write = Quoted(cells[1]);
    if (!write.empty()) row.write = write.front();
    const std::vector<std::string> kinds = Quoted(cells[3]);
    for (const std::string& kind : std::set<std::string>(kinds.begin(), kinds.end())) {
      row.check += (row.check.empty() ? "" : " ") + kind;
    }
    if (row.check.empty()) row.check = "clean";
    rows.push_back(row);
  }
  return rows;
}

// The map's fixture: the sweep's BBS with a user AL below BOB, so that BOB's
// predecessor is his own left child, and a subboard ROOMY with free records that
// DAVE is no member of.
const Files& MapFiles() {
  static const Files files = [] {
    builder::Bbs bbs = SweepBbs();
    bbs.users.push_back({"AL", {}});
    builder::Subboard roomy = bbs.subboards.front();
    roomy.name = "ROOMY";
    roomy.members = {roomy.members[0], roomy.members[2]};  // MIKE and TOM
    bbs.subboards.push_back(roomy);
    return BuildFiles(bbs);
  }();
  return files;
}

struct MapCase {
  const char* command;
  const char* change;  // the map's name for it
};
const MapCase kMapCases[] = {
    {"JOIN DAVE ROOMY", "JOIN, a record on the free list"},
    {"JOIN DAVE FULL", "JOIN, the list's last record, then a growth"},
    {"JOIN DAVE EMPTY", "JOIN, a growth of an empty file first"},
    {"UNJOIN DAVE TECH", "UNJOIN or DELETE of the root, one child"},
    {"DELETE TOM", "UNJOIN or DELETE, one child"},
    {"DELETE ZOE", "UNJOIN or DELETE, no child"},
    {"DELETE FRED", "UNJOIN or DELETE, one child, where a predecessor would hang"},
    {"UNJOIN DAVE GENERAL", "UNJOIN or DELETE, two children, the predecessor deeper"},
    {"DELETE DAVE", "UNJOIN or DELETE, two children, the predecessor deeper"},
    {"DELETE BOB", "UNJOIN or DELETE, two children, the predecessor the left child"},
    {"CATCHUP DAVE GENERAL", "CATCHUP or VALIDATE"},
    {"VALIDATE DAVE 3", "CATCHUP or VALIDATE"},
};

bool SameDosPath(const std::string& a, const std::string& b) {
  auto fold = [](char c) {
    if (c == '/') return '\\';
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

struct LoggedWrite {
  std::string path;
  std::string kind;
};

// The kind of each write of a clean run, by where it lies and how long it is.
std::vector<LoggedWrite> WritesOf(const SimDos& sim, const Files& files) {
  std::vector<LoggedWrite> writes;
  for (const SimDos::FileCall& call : sim.fileLog) {
    if (call.step != SimDos::FileStep::kWrite || call.count == 0 || call.status != 0) continue;
    std::string path = call.path;
    for (auto& [p, bytes] : files) {
      if (SameDosPath(p, path)) path = p;
    }
    const Bytes& b = files.at(path);
    const uint32_t recordSize = static_cast<uint32_t>(b[2] | (b[3] << 8));
    std::string kind = "?";
    if (call.position == 0 && call.count == 12) kind = "header";
    if (call.position == 12 && call.count == 12) kind = "tree header";
    if (call.count == 6) kind = "stub";
    if (call.count == recordSize) kind = "record";
    if (call.count == 16 * recordSize) kind = "16 records";
    writes.push_back({path, kind});
  }
  return writes;
}

// What check says of the files, orphans left out (what a stop leaves is a matter
// of one file's structure).
std::string CheckKinds(const Files& files, const std::set<std::string>& paths) {
  qb::testing::TempDir dir;
  auto host = [](std::string dos) {
    for (char& c : dos) {
      if (c == '\\') c = '/';
    }
    return dos;
  };
  for (auto& [dos, bytes] : files) {
    std::filesystem::create_directories(std::filesystem::path(dir / host(dos)).parent_path());
    qb::testing::WriteHostFile(dir / host(dos), bytes);
  }
  std::string json;
  for (const std::string& dos : paths) {
    json += qb::testing::RunProcess(qb::testing::BinaryDir() + "/quillbar-tool",
                                    {"check", "--json", host(dos)}, dir.path())
                .out;
  }
  return FindingKinds(json, {"orphan"});
}

// Every write of every kind of change, the run stopped right after it by a crash or
// by a critical error at the next write: check says of the files what the map's
// table says, and the map's writes are the change's.
TEST(CrashSweep, CheckSaysWhatTheMapSaysOfEveryStop) {
  const std::vector<MapRow> map = MapOfStops();
  ASSERT_FALSE(map.empty()) << "no table of stops in doc/maintainers.md";
  std::set<std::string> changesSwept;
  for (const MapCase& c : kMapCases) {
    SCOPED_TRACE(c.command);
    std::vector<MapRow> rows;
    for (const MapRow& r : map) {
      if (r.change == c.change) rows.push_back(r);
    }
    changesSwept.insert(c.change);
    SimDos clean;
    Load(clean, MapFiles());
    ASSERT_EQ(RunUtility(clean, Words(c.command)), 0) << Join(clean.Lines());
    const std::vector<LoggedWrite> writes = WritesOf(clean, MapFiles());
    std::set<std::string> written;
    std::string kinds;
    for (const LoggedWrite& w : writes) {
      written.insert(w.path);
      kinds += " `" + w.kind + "`";
    }
    ASSERT_EQ(rows.size(), writes.size()) << c.change << ": the writes are" << kinds;
    for (size_t k = 1; k <= writes.size(); ++k) {
      const MapRow& row = rows[k - 1];
      SCOPED_TRACE("stopped after write " + std::to_string(k) + " (" + row.write + ")");
      EXPECT_EQ(row.write, writes[k - 1].kind);
      SimDos sim;
      Load(sim, MapFiles());
      FaultDos crashing(sim);
      crashing.CrashAfterWrite(static_cast<int>(k));
      RunUtility(crashing, Words(c.command));
      ASSERT_TRUE(crashing.Crashed());
      sim.KillProcess();
      EXPECT_EQ(CheckKinds(Snapshot(sim, MapFiles()), written), row.check);
      if (k == writes.size()) continue;
      // A critical error that fails the next write (a drive that stops answering)
      // ends the run through its exit hooks with the same files.
      SimDos failed;
      Load(failed, MapFiles());
      FaultDos failing(failed);
      failing.FailNth(static_cast<int>(k) + 1, dos_error::kCriticalBase + 2, true,
                      FaultDos::kWriteStep);
      EXPECT_EQ(RunUtility(failing, Words(c.command)), 2);
      EXPECT_EQ(failed.HeldLocks(), 0);
      EXPECT_EQ(CheckKinds(Snapshot(failed, MapFiles()), written), row.check)
          << "after a critical error at the next write" << Join(failed.Lines());
    }
  }
  for (const MapRow& r : map) EXPECT_EQ(changesSwept.count(r.change), 1u) << r.change;
}

}  // namespace
}  // namespace qb::proof
