#include <algorithm>
#include <cstdlib>

#include "dosenv/fault/fault_dos.h"
#include "dosenv/sim/sim_dos.h"
#include "tests/proof/sweep.h"

namespace qb::proof {

CleanRun Clean(const std::string& command, const Files& files) {
  CleanRun run;
  SimDos sim;
  Load(sim, files);
  FaultDos counting(sim);
  counting.FailNth(0, 0, false);
  run.before = files;
  run.exitCode = RunUtility(counting, Words(command));
  run.after = Snapshot(sim, files);
  run.lines = sim.Lines();
  run.writes = counting.Writes();
  run.fileSteps = counting.StepsCounted();
  for (auto& [path, bytes] : run.before) {
    const int nameMax = NameMaxOf(path);
    if (nameMax == 0) continue;
    const FileCheck was = CheckRecordFile(bytes, nameMax);
    const FileCheck is = CheckRecordFile(run.after.at(path), nameMax);
    for (auto& [key, record] : was.content) {
      if (is.content.count(key) != 0) continue;
      const std::string s = DeepPredecessor(bytes, nameMax, key);
      if (s.empty()) continue;
      run.tornBefore[path].push_back(LogicalWithout(path, bytes, s));
      run.tornAfter[path].push_back(LogicalWithout(path, run.after.at(path), s));
    }
  }
  return run;
}

namespace {

bool StartsWith(const std::string& s, const std::string& head) {
  return s.rfind(head, 0) == 0;
}

// "<head><number><tail>..." with a number of at least one digit.
bool NumberedLine(const std::string& s, const std::string& head, const std::string& tail) {
  if (!StartsWith(s, head)) return false;
  size_t i = head.size(), digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  return digits > 0 && s.compare(i, tail.size(), tail) == 0 && s.size() > i + tail.size();
}

}  // namespace

bool IsStopLine(const std::string& line) {
  static const char* const kWhole[] = {"", "ERROR: Can't Open Config File!",
                                       "ERROR: Current User Record Not Found!",
                                       "Version mismatch -- Please run CONFIG program"};
  for (const char* w : kWhole) {
    if (line == w) return true;
  }
  for (const char* kind : {"LOCK", "UNLOCK", "READ", "WRITE"}) {
    if (NumberedLine(line, std::string(kind) + " Error ", " on file ")) return true;
  }
  if (NumberedLine(line, "Runtime error ", " at ") && line.back() == '.') return true;
  if (NumberedLine(line, "Unsupported record size ", " on file ")) return true;
  return StartsWith(line, "Damaged ") && line.find(" on file ") != std::string::npos;
}

std::string UnexpectedLines(const std::vector<std::string>& lines, const CleanRun& clean,
                            const std::string& command) {
  const std::vector<std::string> w = Words(command);
  std::vector<std::string> allowed = clean.lines;
  // A file that would not open (or a damaged one) makes the command report the
  // subboard or user as the BBS reports one that is not there.
  if (w.size() >= 3) {
    allowed.push_back("Subboard " + w[2] + " Not Found.");
    allowed.push_back("Can't Unjoin User " + w[1] + " From Subboard " + w[2] + ".");
    allowed.push_back("User " + w[1] + " Is Not A Member Of Subboard " + w[2] + ".");
  }
  if (w.size() >= 2) allowed.push_back("Can't Delete User " + w[1] + ".");
  for (auto& l : lines) {
    if (IsStopLine(l)) continue;
    if (std::find(allowed.begin(), allowed.end(), l) != allowed.end()) continue;
    if (l.rfind("Subboard ", 0) == 0 && l.size() > 11 &&
        l.compare(l.size() - 11, 11, " Not Found.") == 0 && w.size() >= 3 && w[2] == "_ALL") {
      continue;  // _ALL names each subboard it could not open
    }
    return "unexpected line \"" + l + "\"";
  }
  return "";
}

bool ExitCodeFits(int code, const std::vector<std::string>& lines) {
  int expected = 0;
  for (auto& l : lines) {
    if (l.rfind("Runtime error ", 0) == 0) return code == std::atoi(l.c_str() + 14);
    if (l == "Version mismatch -- Please run CONFIG program") return code == 1;
    const bool fatalDamage = l.rfind("Damaged ", 0) == 0 && l.rfind("Damaged header", 0) != 0;
    if (l.rfind("READ Error", 0) == 0 || l.rfind("WRITE Error", 0) == 0 || fatalDamage) {
      expected = 2;
    }
  }
  return code == expected;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string out;
  for (auto& l : lines) out += "\n  " + l;
  return out;
}

std::string FindingKinds(const std::string& checkJson, const std::set<std::string>& leftOut) {
  std::set<std::string> kinds;
  for (const std::string severity : {"warning", "damage"}) {
    const std::string head = "\"severity\":\"" + severity + "\",\"kind\":\"";
    for (size_t at = checkJson.find(head); at != std::string::npos;
         at = checkJson.find(head, at + 1)) {
      const size_t from = at + head.size();
      const std::string kind = checkJson.substr(from, checkJson.find('"', from) - from);
      if (leftOut.count(kind) == 0) kinds.insert(kind);
    }
  }
  std::string out;
  for (const std::string& k : kinds) out += (out.empty() ? "" : " ") + k;
  return out.empty() ? "clean" : out;
}

std::string RerunFinishes(SimDos& sim, const std::string& command, const CleanRun& clean) {
  sim.KillProcess();
  sim.ClearOutput();
  const int code = RunUtility(sim, Words(command));
  std::string failed;
  if (code != 0) failed += " exit code " + std::to_string(code);
  if (sim.HeldLocks() != 0) failed += " locks held";
  if (sim.OpenHandles() != 0) failed += " files open";
  Verdict v = Judge(Snapshot(sim, clean.before), {&clean.after}, clean.tornAfter);
  if (!failed.empty() || !v.Sound()) return failed + Join(sim.Lines()) + Join(v.damage);
  return "";
}

}  // namespace qb::proof
