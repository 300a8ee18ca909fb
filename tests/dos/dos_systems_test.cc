// QUILLBAR.EXE in the emulator beside a resident stand-in (QBDEVICE.COM) that
// answers, case by case, as each DOS system of a BBS node would: the multitaskers,
// SHARE refusing locks and unlocks, a critical error or a Ctrl-Break at a chosen
// call, a clock reading that reports midnight.  The stand-in logs every call the
// program makes; each case holds the log to what the program must call, and its
// output and exit code to a run of the same command on the simulation with the
// same refusal or fault.  One start of the emulator runs every case in turn.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bbsfiles/config.h"
#include "dosenv/fault/fault_dos.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/dos/dosbox_run.h"
#include "tests/support/test_support.h"

namespace qb::testing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Step = SimDos::FileStep;

// ---- The stand-in's log.

struct Call {
  uint8_t number = 0;
  bool carry = false;
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, axOut = 0, tick = 0, calls = 0, reads = 0, cxOut = 0,
           dxOut = 0;
  bool Is(uint8_t n, uint16_t a) const { return number == n && ax == a; }
};

std::string Name(const Call& c) {
  char s[32];
  std::snprintf(s, sizeof s, "%02X %04X", c.number, c.ax);
  return s;
}

std::vector<Call> ReadCalls(const std::string& file) {
  std::vector<Call> calls;
  if (!HostFileExists(file)) return calls;
  const Bytes b = ReadHostFile(file);
  auto word = [&](size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); };
  if (b.size() < 4) return calls;
  const size_t n = word(0);
  EXPECT_EQ(word(2), 0) << "entries lost: the log overflowed";
  for (size_t i = 0; i < n && 4 + (i + 1) * 22 <= b.size(); ++i) {
    const size_t at = 4 + i * 22;
    Call c;
    c.number = b[at];
    c.carry = b[at + 1] != 0;
    c.ax = word(at + 2);
    c.bx = word(at + 4);
    c.cx = word(at + 6);
    c.dx = word(at + 8);
    c.axOut = word(at + 10);
    c.tick = word(at + 12);
    c.calls = word(at + 14);
    c.reads = word(at + 16);
    c.cxOut = word(at + 18);
    c.dxOut = word(at + 20);
    calls.push_back(c);
  }
  return calls;
}

// The program's own calls: from its multitasker detection (INT 21h 2B01h, its first
// call after the runtime's start) to its end (INT 21h 4Ch).
std::vector<Call> ProgramCalls(const std::vector<Call>& all) {
  size_t from = 0;
  while (from < all.size() && !all[from].Is(0x21, 0x2B01)) ++from;
  size_t to = from;
  while (to < all.size() && !(all[to].number == 0x21 && (all[to].ax >> 8) == 0x4C)) ++to;
  if (to < all.size()) ++to;
  return std::vector<Call>(all.begin() + static_cast<std::ptrdiff_t>(from),
                           all.begin() + static_cast<std::ptrdiff_t>(to));
}

std::vector<size_t> Where(const std::vector<Call>& calls, uint8_t number, uint16_t ax) {
  std::vector<size_t> at;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].Is(number, ax)) at.push_back(i);
  }
  return at;
}

// The names of the entries strictly between two positions.
std::vector<std::string> Between(const std::vector<Call>& calls, size_t from, size_t to) {
  std::vector<std::string> names;
  for (size_t i = from + 1; i < to && i < calls.size(); ++i) names.push_back(Name(calls[i]));
  return names;
}

int TickDistance(const Call& a, const Call& b) {
  return static_cast<uint16_t>(b.tick - a.tick);
}

// ---- The reference: the same command on the simulation.

struct Outcome {
  std::string out;
  int code = 0;
};

void LoadTree(SimDos& sim, const std::string& dir) {
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string name = fs::relative(e.path(), dir).string();
    for (char& ch : name) {
      if (ch == '/') ch = '\\';
    }
    sim.AddFile(name, ReadHostFile(e.path()));
  }
}

Outcome OnSim(const std::string& dir, const std::vector<std::string>& args,
              const std::function<void(SimDos&, FaultDos&)>& setup) {
  SimDos sim;
  FaultDos fault(sim);
  LoadTree(sim, dir);
  if (setup) setup(sim, fault);
  Outcome o;
  o.code = RunOnSim(sim, args, &fault);
  o.out = sim.Output();
  return o;
}

// The ordinal, from 1, of the first step of this kind on the file among all steps
// of the kind in a clean run on the simulation: the call the stand-in is to pick.
int Ordinal(const std::string& dir, const std::vector<std::string>& args, Step step,
            const std::string& path) {
  SimDos sim;
  LoadTree(sim, dir);
  RunOnSim(sim, args);
  int n = 0;
  for (const SimDos::FileCall& c : sim.fileLog) {
    if (c.step != step) continue;
    ++n;
    if (c.path == path) return n;
  }
  ADD_FAILURE() << "no such step on " << path;
  return 0;
}

// ---- The cases.

std::string Answers(std::initializer_list<int> bytes) {
  std::string s = "S ";
  for (int b : bytes) {
    char h[3];
    std::snprintf(h, sizeof h, "%02X", b);
    s += h;
  }
  return s;
}

enum System {
  kNone,
  kDesqview,
  kDoubleDosVisible,
  kDoubleDosInvisible,
  kWindowsEnhanced,
  kWindowsEnhancedNoRelease,
  kWindowsStandard,
  kOs2Old,
  kOs2
};
constexpr int kRaise24 = 1, kRaise23 = 2, kAnyFile = 0xFF;

struct Case {
  std::string name;
  std::string answers;  // the stand-in's S line
  bool multinode = true;
  int timingMethod = 2;  // the sample's
  std::vector<std::string> args = {"CATCHUP", "JOHN_SMITH", "GENERAL"};
  std::string version = "5 0";
  // The same refusal or fault on the simulation, through the fault wrapper over it.
  std::function<void(SimDos&, FaultDos&)> onSim;
  std::function<void(const std::vector<Call>&)> check;
  // Where the expected output and exit code are not those of the simulation.
  const char* out = nullptr;
  int code = -1;
  bool breakAfterFirstLine = false;  // the simulation's first line, then the caret-C line
};

void MakeBbs(const std::string& dir, const Case& c) {
  CopyTree(SampleBbsDir(), dir);
  if (!c.multinode) Poke(dir + "/CONFIG.SL2", kConfigNodeCountOffset, {1, 0});
  Poke(dir + "/CONFIG.SL2", kConfigTimingMethodOffset, {static_cast<uint8_t>(c.timingMethod)});
}

// The multitasker tests each system answers, in order, and the call that follows
// them (the record files' own version question).
std::vector<std::string> ProbesOf(System s) {
  const std::vector<std::string> all = {"21 2B01", "2F 1600", "21 3000", "2F 4680", "21 E400"};
  size_t made = all.size();
  std::vector<std::string> extra;
  switch (s) {
    case kDesqview:
      made = 1;
      break;
    case kWindowsEnhanced:
    case kWindowsEnhancedNoRelease:
      made = 2;
      break;
    case kOs2:
      made = 3;
      break;
    case kWindowsStandard:
      made = 4;
      break;
    case kDoubleDosVisible:
      extra = {"21 E400"};
      break;
    case kDoubleDosInvisible:
      extra = {"21 E400", "21 EA00"};
      break;
    default:
      break;
  }
  std::vector<std::string> probes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(made));
  probes.insert(probes.end(), extra.begin(), extra.end());
  probes.push_back("21 3000");
  return probes;
}

// The calls of one wait between two lock attempts: the release of each system.
std::vector<std::string> ReleaseOf(System s) {
  switch (s) {
    case kDesqview:
      return {"15 1000"};
    case kDoubleDosVisible:
    case kDoubleDosInvisible:
      return {"21 EE01"};
    case kWindowsEnhanced:
      return {"2F 1680"};
    default:
      return {"2F 1680", "28 0000"};  // not supported: once, then the DOS idle call
  }
}

Case SystemCase(const char* name, System s) {
  Case c;
  c.name = name;
  c.answers = Answers({s, 1, 1, 33});
  c.onSim = [](SimDos&, FaultDos& fault) {
    fault.FailSteps("DATA\\SUBBOARD.SL2", FaultDos::kLockStep, 33, 1);
  };
  c.check = [s](const std::vector<Call>& calls) {
    std::vector<std::string> probes;
    for (size_t i = 0; i < ProbesOf(s).size() && i < calls.size(); ++i) {
      probes.push_back(Name(calls[i]));
    }
    EXPECT_EQ(probes, ProbesOf(s)) << "the multitasker tests";
    const std::vector<size_t> locks = Where(calls, 0x21, 0x5C00);
    ASSERT_GE(locks.size(), 2u);
    EXPECT_TRUE(calls[locks[0]].carry);
    EXPECT_EQ(Between(calls, locks[0], locks[1]), ReleaseOf(s)) << "one wait's polls";
    if (s == kWindowsEnhanced) {
      EXPECT_EQ(calls[locks[0] + 1].axOut & 0xFF, 0) << "released";
    }
  };
  return c;
}

// A lock or unlock refused once with an error after which no retry helps: its line,
// exit code 2, one attempt and no wait.
Case StopCase(int error, const char* line) {
  Case c;
  c.name = "lock refused with error " + std::to_string(error);
  c.answers = Answers({kNone, 1, 1, error});
  c.out = line;
  c.code = 2;
  c.check = [](const std::vector<Call>& calls) {
    EXPECT_EQ(Where(calls, 0x21, 0x5C00).size(), 1u);
    EXPECT_TRUE(Where(calls, 0x28, 0x0000).empty()) << "no wait";
    EXPECT_TRUE(Where(calls, 0x2F, 0x1680).empty()) << "no wait";
  };
  return c;
}

// A critical error at a chosen call: the answer given to DOS (AL) for the flags
// DOS passed, and the step's status 150 + the code, as the simulation's fault.
Case CriticalCase(std::string name, const std::string& scratch, int flags, int code, int answer,
                  uint8_t function, Step step, const std::string& path, bool multinode = false,
                  const std::string& version = "5 0") {
  Case c;
  c.name = std::move(name);
  c.multinode = multinode;
  c.version = version;
  const std::string dir = scratch + "/" + std::to_string(flags) + path + version;
  MakeBbs(dir, c);
  const int ordinal = Ordinal(dir, c.args, step, path);
  c.answers = Answers(
      {kNone, multinode ? 1 : 0, 0, 0, 0, 0, kRaise24, function, ordinal, kAnyFile, flags, code});
  const VersionNumber v{static_cast<uint8_t>(version[0] - '0'),
                        static_cast<uint8_t>(std::stoi(version.substr(2)))};
  const unsigned steps = step == Step::kRead     ? FaultDos::kReadStep
                         : step == Step::kWrite  ? FaultDos::kWriteStep
                         : step == Step::kCommit ? FaultDos::kCommitStep
                                                 : FaultDos::kLockStep;
  c.onSim = [=](SimDos& sim, FaultDos& fault) {
    sim.SetVersion(v);
    fault.FailSteps(path, steps, static_cast<IoStatus>(150 + code), 1);
  };
  c.check = [=](const std::vector<Call>& calls) {
    const std::vector<size_t> raised = Where(calls, 0x24, static_cast<uint16_t>(flags << 8 | 2));
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(calls[raised[0]].axOut & 0xFF, answer) << "the answer to DOS";
  };
  return c;
}

std::vector<Case> Cases(const std::string& scratch) {
  std::vector<Case> cases = {
      SystemCase("no multitasker", kNone),
      SystemCase("DESQview", kDesqview),
      SystemCase("DoubleDOS, visible partition", kDoubleDosVisible),
      SystemCase("DoubleDOS, invisible partition", kDoubleDosInvisible),
      SystemCase("Windows enhanced mode", kWindowsEnhanced),
      SystemCase("Windows enhanced mode without the release call", kWindowsEnhancedNoRelease),
      SystemCase("Windows standard mode", kWindowsStandard),
      SystemCase("OS/2 1.x DOS box", kOs2Old),
      SystemCase("OS/2 2.x DOS box", kOs2),
      StopCase(36, "\r\nSHARE buffer overflow\r\n"),
      StopCase(1, "\r\nShare not detected.  Load SHARE.EXE or equivalent.\r\n"),
      StopCase(6, "\r\nInvalid file handle\r\n"),
  };

  Case locked;
  locked.name = "a lock another node keeps";
  locked.answers = Answers({kNone, 1, 46, 33});
  locked.onSim = [](SimDos&, FaultDos& fault) {
    fault.FailSteps("DATA\\SUBBOARD.SL2", FaultDos::kLockStep, 33, 46);
  };
  locked.check = [](const std::vector<Call>& calls) {
    const std::vector<size_t> locks = Where(calls, 0x21, 0x5C00);
    ASSERT_GE(locks.size(), 46u);
    for (size_t i = 0; i < 46; ++i) {
      SCOPED_TRACE("attempt " + std::to_string(i + 1));
      EXPECT_TRUE(calls[locks[i]].carry);
      EXPECT_EQ(calls[locks[i]].axOut, 33);
      EXPECT_EQ(calls[locks[i]].bx, calls[locks[0]].bx) << "the same file";
      if (i > 0) {
        EXPECT_GE(TickDistance(calls[locks[i - 1]], calls[locks[i]]), 9);
        EXPECT_LE(TickDistance(calls[locks[i - 1]], calls[locks[i]]), 11);
      }
    }
    // The last refusal has its pause too, then the LOCK line.
    size_t line = locks[45];
    while (line < calls.size() && !(calls[line].Is(0x21, 0x4000) && calls[line].bx == 1)) ++line;
    ASSERT_LT(line, calls.size());
    EXPECT_GE(TickDistance(calls[locks[45]], calls[line]), 9);
    EXPECT_EQ(calls[locks[45] + 1].number, 0x28) << "a wait after the last refusal";
  };
  cases.push_back(locked);

  Case unlock;
  unlock.name = "an unlock refused twice";
  unlock.answers = Answers({kNone, 1, 0, 0, 2, 33});
  unlock.onSim = [](SimDos&, FaultDos& fault) {
    fault.FailSteps("DATA\\SUBBOARD.SL2", FaultDos::kUnlockStep, 33, 2);
  };
  unlock.check = [](const std::vector<Call>& calls) {
    const std::vector<size_t> unlocks = Where(calls, 0x21, 0x5C01);
    ASSERT_GE(unlocks.size(), 3u);
    EXPECT_TRUE(calls[unlocks[0]].carry);
    EXPECT_TRUE(calls[unlocks[1]].carry);
    EXPECT_FALSE(calls[unlocks[2]].carry);
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(calls[unlocks[i]].bx, calls[unlocks[0]].bx);
      EXPECT_GE(TickDistance(calls[unlocks[i - 1]], calls[unlocks[i]]), 9);
      // The first wait of the run tries the release call once.
      const std::vector<std::string> wait = i == 1 ? std::vector<std::string>{"2F 1680", "28 0000"}
                                                   : std::vector<std::string>{"28 0000"};
      EXPECT_EQ(Between(calls, unlocks[i - 1], unlocks[i]), wait);
    }
  };
  cases.push_back(unlock);

  // Critical errors: where DOS allows "fail" (AH bit 3) the answer is Fail (3);
  // where it does not, Ignore (0) where bit 5 allows it; DOS 3.0 gives the flags too,
  // DOS 2 none (Ignore).  The step's status is 150 + the code in every case.
  cases.push_back(CriticalCase("CONFIG.SL2 read, fail allowed", scratch, 0x38, 0x0C, 3, 0x3F,
                               Step::kRead, "CONFIG.SL2"));
  cases.push_back(CriticalCase("CONFIG.SL2 read, fail not allowed", scratch, 0x30, 0x0C, 0, 0x3F,
                               Step::kRead, "CONFIG.SL2"));
  cases.push_back(CriticalCase("SUBBOARD.SL2 header read, fail not allowed", scratch, 0x36, 0x02, 0,
                               0x3F, Step::kRead, "DATA\\SUBBOARD.SL2"));
  cases.push_back(CriticalCase("member write, fail not allowed", scratch, 0x31, 0x00, 0, 0x40,
                               Step::kWrite, "MSG\\GENERAL.MBR"));
  cases.push_back(CriticalCase("a lock, fail allowed", scratch, 0x38, 0x0C, 3, 0x5C, Step::kLock,
                               "DATA\\SUBBOARD.SL2", true));
  cases.push_back(CriticalCase("DOS 3.0, fail allowed", scratch, 0x28, 0x0C, 3, 0x3F, Step::kRead,
                               "CONFIG.SL2", false, "3 0"));
  cases.push_back(CriticalCase("DOS 2.11: ignore", scratch, 0x38, 0x0C, 0, 0x3F, Step::kRead,
                               "CONFIG.SL2", false, "2 11"));
  // A write-protected disk refuses the member's new lastRead when DOS writes it out
  // at the commit: the WRITE error, and no line saying the member was updated.
  cases.push_back(CriticalCase("member commit on a write-protected disk", scratch, 0x38, 0x00, 3,
                               0x68, Step::kCommit, "MSG\\GENERAL.MBR"));
  // The result line's write to redirected output meets a drive that is not ready:
  // the run ends with exit code 3, the lines before it written.
  for (const int line : {1, 2}) {
    Case lost;
    lost.name = "critical error on result line " + std::to_string(line);
    lost.multinode = false;
    lost.args = {"CATCHUP", "JOHN_SMITH", "_ALL"};
    lost.answers = Answers({kNone, 0, 0, 0, 0, 0, kRaise24, 0x40, line, 1, 0x38, 0x02});
    lost.onSim = [line](SimDos&, FaultDos& fault) {
      fault.FailNth(line, 152, false, FaultDos::kConsoleStep);
    };
    lost.check = [](const std::vector<Call>& calls) {
      ASSERT_EQ(Where(calls, 0x24, 0x3802).size(), 1u);
    };
    cases.push_back(lost);
  }

  // Neither fail nor ignore allowed: a call that the first retry lets through has
  // done its work, and the run goes on as if no error had come.
  Case retried;
  retried.name = "critical error allowing only retry, gone at the retry";
  retried.multinode = false;
  retried.answers = Answers({kNone, 0, 0, 0, 0, 0, kRaise24, 0x3F, 1, kAnyFile, 0x10, 0x0C, 0, 0});
  retried.check = [](const std::vector<Call>& calls) {
    std::vector<int> answers;
    for (size_t i : Where(calls, 0x24, 0x1002)) answers.push_back(calls[i].axOut & 0xFF);
    EXPECT_EQ(answers, (std::vector<int>{1}));
  };
  cases.push_back(retried);

  // An error that stays: the call is retried three times, then DOS's abort is all
  // that is left (the stand-in's abort code, ABh).
  Case neither;
  neither.name = "critical error allowing only retry";
  neither.multinode = false;
  neither.answers = Answers({kNone, 0, 0, 0, 0, 0, kRaise24, 0x3F, 1, kAnyFile, 0x10, 0x0C, 0, 3});
  neither.out = "";
  neither.code = 0xAB;
  neither.check = [](const std::vector<Call>& calls) {
    std::vector<int> answers;
    for (size_t i : Where(calls, 0x24, 0x1002)) answers.push_back(calls[i].axOut & 0xFF);
    EXPECT_EQ(answers, (std::vector<int>{1, 1, 1, 2}));
  };
  cases.push_back(neither);

  // Ctrl-Break during a wait: the DOS time of day polled (method 1), Ctrl-Break
  // seen by DOS at the fifth reading; the wait ends the run with the caret-C line.
  Case breakInWait;
  breakInWait.name = "Ctrl-Break during a wait";
  breakInWait.timingMethod = 1;
  breakInWait.answers = Answers({kNone, 1, 1, 33, 0, 0, kRaise23, 0x2C, 5, 0});
  breakInWait.out = "^C\r\n";
  breakInWait.code = 255;
  breakInWait.check = [](const std::vector<Call>& calls) {
    const std::vector<size_t> raised = Where(calls, 0x23, 0x2C00);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(Where(calls, 0x21, 0x5C00).size(), 1u) << "no further lock attempt";
    size_t i = raised[0] + 1;
    while (i < calls.size() &&
           (calls[i].Is(0x21, 0x2C00) || calls[i].number == 0x28 || calls[i].number == 0x2F)) {
      ++i;
    }
    ASSERT_LT(i, calls.size());
    EXPECT_EQ(Name(calls[i]), "21 4000") << "the caret-C line next";
  };
  cases.push_back(breakInWait);

  // Ctrl-Break seen at the first console write: the next line's write is the safe
  // point; the line written stays, then the caret-C line.
  Case breakAtWrite;
  breakAtWrite.name = "Ctrl-Break at a console write";
  breakAtWrite.multinode = false;
  breakAtWrite.args = {"CATCHUP", "JOHN_SMITH", "_ALL"};
  breakAtWrite.answers = Answers({kNone, 0, 0, 0, 0, 0, kRaise23, 0x40, 1, 1});
  breakAtWrite.breakAfterFirstLine = true;
  breakAtWrite.check = [](const std::vector<Call>& calls) {
    EXPECT_EQ(Where(calls, 0x23, 0x4000).size(), 1u);
  };
  cases.push_back(breakAtWrite);

  // The BIOS clock service polled (method 0): its first reading reports midnight,
  // and the DOS date goes on by one day.
  Case midnight;
  midnight.name = "midnight reported by a clock reading";
  midnight.timingMethod = 0;
  midnight.answers = Answers({kNone, 1, 1, 33, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  midnight.onSim = [](SimDos&, FaultDos& fault) {
    fault.FailSteps("DATA\\SUBBOARD.SL2", FaultDos::kLockStep, 33, 1);
  };
  midnight.check = [](const std::vector<Call>& calls) {
    size_t at = 0;
    while (at < calls.size() && calls[at].number != 0x1A) ++at;
    ASSERT_LT(at + 2, calls.size());
    EXPECT_EQ(calls[at].axOut & 0xFF, 1);
    const Call& get = calls[at + 1];
    const Call& set = calls[at + 2];
    ASSERT_EQ(Name(get), "21 2A00");
    ASSERT_EQ(Name(set), "21 2B00");
    int year = get.cxOut, month = get.dxOut >> 8, day = (get.dxOut & 0xFF) + 1;
    const int days[] = {31, year % 4 == 0 ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (day > days[month - 1]) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
    EXPECT_EQ(set.cx, year);
    EXPECT_EQ(set.dx, month << 8 | day);
  };
  cases.push_back(midnight);
  return cases;
}

// The exit code as the batch tells it: the highest of these levels that holds.
constexpr int kLevels[] = {1, 2, 3, 4, 150, 171, 172, 255};
int LevelBelow(int code) {
  int level = 0;
  for (int l : kLevels) {
    if (l <= code) level = l;
  }
  return level;
}

TEST(DosSystems, EachSystemsAnswersAndCalls) {
  QB_REQUIRE_DOSBOX();
  TempDir temp;
  const std::string root = temp / "dos";
  const std::vector<Case> cases = Cases(temp / "scratch");
  if (HasFailure()) return;
  fs::create_directories(root + "/OUT");
  CopyTestProgram("QBDEVICE.COM", root);
  std::vector<std::string> batch = {"QBDEVICE.COM N"};
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string folder = "T" + std::to_string(10 + i);
    MakeBbs(root + "/" + folder, c);
    const std::string out = "C:\\OUT\\" + folder;
    batch.push_back("VER SET " + c.version);
    batch.push_back("CD \\" + folder);
    batch.push_back("C:\\QBDEVICE.COM " + c.answers);
    std::string line = "C:\\QUILLBAR.EXE";
    for (const std::string& a : c.args) line += " " + a;
    batch.push_back(line + " > " + out + ".TXT");
    // One file per level: the emulator's shell opens a redirection even when the
    // IF does not hold.
    for (int level : kLevels) {
      batch.push_back("IF ERRORLEVEL " + std::to_string(level) + " ECHO y > " + out + "." +
                      std::to_string(level));
    }
    batch.push_back("C:\\QBDEVICE.COM L > " + out + ".LOG");
  }
  batch.push_back("VER SET 5 0");
  RunDosBox(root, batch, 240);
  if (HasFatalFailure()) return;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string folder = "T" + std::to_string(10 + i);
    SCOPED_TRACE(folder + ": " + c.name);
    Outcome expected;
    if (c.out != nullptr) {
      expected.out = c.out;
      expected.code = c.code;
    } else {
      const std::string simDir = temp / ("sim" + folder);
      MakeBbs(simDir, c);
      expected = OnSim(simDir, c.args, c.onSim);
      if (c.breakAfterFirstLine) {
        expected.out = expected.out.substr(0, expected.out.find("\r\n") + 2) + "^C\r\n";
        expected.code = 255;
      }
    }
    const std::string out = root + "/OUT/" + folder;
    EXPECT_EQ(ReadText(out + ".TXT"), expected.out);
    int level = 0;
    for (int l : kLevels) {
      if (ReadText(out + "." + std::to_string(l)) == "y\r\n") level = l;
    }
    EXPECT_EQ(level, LevelBelow(expected.code)) << "exit code " << expected.code << " expected";
    const std::vector<Call> calls = ProgramCalls(ReadCalls(out + ".LOG"));
    ASSERT_FALSE(calls.empty()) << "nothing logged";
    EXPECT_TRUE(Where(calls, 0x21, 0x0B00).empty()) << "no DOS call to look for Ctrl-Break";
    if (c.check) c.check(calls);
  }
}

}  // namespace
}  // namespace qb::testing
