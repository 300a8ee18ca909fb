#include "dosenv/runtime.h"

#include <cstring>

namespace qb {

ExitHook ExitProcedure = nullptr;

namespace {

Dos* current_dos = nullptr;
int exit_code = 0;
int write_sequence_depth = 0;
bool ending = false;

// The command line: the first few arguments kept, all of them counted.
constexpr int kKeptParams = 8;
Text params[kKeptParams];
int param_count = 0;

void (*program_body)() = nullptr;
void CallBody() {
  program_body();
}

}  // namespace

void RunExitHooks() {
  while (ExitProcedure != nullptr) {
    ExitHook hook = ExitProcedure;
    ExitProcedure = nullptr;
    program_body = hook;
    // A hook that itself ends the run (a failed write while closing) ends only
    // itself; the chain goes on with what it reinstated.
    current_dos->RunBody(CallBody);
  }
}

Dos& CurrentDos() {
  return *current_dos;
}
void SetCurrentDos(Dos* dos) {
  current_dos = dos;
}

int ExitCode() {
  return exit_code;
}

bool RunEnding() {
  return ending;
}

void Halt(int code) {
  exit_code = code;
  ending = true;
  current_dos->EndRun();
  __builtin_unreachable();  // EndRun does not come back
}

void RunError(int code, const char* location) {
  Text line("Runtime error ");
  line.AppendNumber(code);
  line.Append(" at ");
  line.Append(location);
  line.Append(".");
  WriteLine(line);
  Halt(code);
}

void CheckBreak() {
  if (write_sequence_depth > 0 || ending || !current_dos->BreakRequested()) return;
  ending = true;  // the caret-C line itself must not recurse into the check
  static const uint8_t kCaretC[] = {'^', 'C', '\r', '\n'};
  current_dos->ConsoleWrite(kCaretC, sizeof kCaretC);
  Halt(255);
}

void BeginWriteSequence() {
  if (write_sequence_depth++ == 0) current_dos->HoldEndingSignals(true);
}
void EndWriteSequence() {
  if (write_sequence_depth > 0 && --write_sequence_depth == 0) {
    current_dos->HoldEndingSignals(false);
  }
}

namespace {

// REQUIRES: out holds count characters and two bytes of room behind them.
// The line goes out before a pending Ctrl-Break is honoured: a line reports what
// has already been done (a change made and on the disk), and a break that came
// while it was being done must not take its report away.  A line that standard
// output refuses ends the run: a batch that reads the lines could not tell a lost
// one from a run that had nothing to say.
void WriteLineFrom(uint8_t* out, size_t count) {
  out[count] = '\r';
  out[count + 1] = '\n';
  if (current_dos->ConsoleWrite(out, count + 2) != 0 && !ending) Halt(kLineNotWritten);
  CheckBreak();
}

}  // namespace

void WriteLine(const Text& line) {
  uint8_t out[Text::kMax + 2];
  std::memcpy(out, line.Bytes(), static_cast<size_t>(line.Length()));
  WriteLineFrom(out, static_cast<size_t>(line.Length()));
}

void WriteLine(const char* line) {
  WriteLine(Text(line));
}

void ConsoleLine::Append(const char* s) {
  Append(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
}

void ConsoleLine::Append(const uint8_t* p, size_t n) {
  const size_t room = static_cast<size_t>(kMax - len_);
  if (n > room) n = room;
  std::memcpy(ch_ + len_, p, n);
  len_ = static_cast<uint16_t>(len_ + n);
}

void WriteLine(ConsoleLine& line) {
  WriteLineFrom(line.ch_, line.len_);
}

int ParamCount() {
  return param_count;
}

Text ParamStr(int index) {
  if (index < 1 || index > param_count || index > kKeptParams) return Text();
  return params[index - 1];
}

void SetCommandLine(int argc, const char* const* argv) {
  param_count = 0;
  for (int a = 0; a < argc; ++a) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(argv[a]);
    size_t n = std::strlen(argv[a]);
    size_t i = 0;
    while (i < n) {
      while (i < n && p[i] <= 32) ++i;
      size_t start = i;
      while (i < n && p[i] > 32) ++i;
      if (i > start) {
        if (param_count < kKeptParams) params[param_count].Assign(p + start, i - start);
        ++param_count;
      }
    }
  }
}

int RunProgram(Dos& dos, void (*body)()) {
  current_dos = &dos;
  exit_code = 0;
  write_sequence_depth = 0;
  ending = false;
  ExitProcedure = nullptr;
  program_body = body;
  dos.RunBody(CallBody);
  ending = true;
  RunExitHooks();
  // A run ended in the middle of a sequence (a READ or WRITE error) lets what it
  // held act once its files are closed.
  if (write_sequence_depth > 0) {
    write_sequence_depth = 0;
    dos.HoldEndingSignals(false);
  }
  return exit_code;
}

}  // namespace qb
