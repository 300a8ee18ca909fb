// The language runtime the utility stands on: the exit-hook chain, the one way a
// run ends (normal end, Halt with an exit code, the general fatal stop), console
// lines, Ctrl-Break, and the command line as DOS hands it over.
#pragma once

#include <cstdint>

#include "dosenv/dos.h"
#include "dosenv/text.h"

namespace qb {

// The exit-hook chain.  A module that keeps files open saves ExitProcedure and
// installs its own hook; the hook's first act is to put the saved one back.  At
// every end of the run the runtime calls ExitProcedure until none is left, so the
// hook installed last runs first.
using ExitHook = void (*)();
extern ExitHook ExitProcedure;

// Runs the rest of the exit-hook chain, last installed first.  A hook that itself
// ends the run ends only itself, and the chain goes on with what it reinstated.
// RunProgram calls it after the body, and a platform whose EndRun does not come
// back to RunBody calls it before the process ends.
void RunExitHooks();

// Ends the run from anywhere with this exit code, after the exit hooks.
[[noreturn]] void Halt(int code);
// The general fatal stop: "Runtime error N at LOCATION." and exit code N.
[[noreturn]] void RunError(int code, const char* location);
// The exit code the run will end with (0 until Halt or RunError sets it).
int ExitCode();
// The run has begun to end (Halt, or the body is done): the exit hooks run.
bool RunEnding();

// The exit code of a run whose console line standard output refused (a full or
// write-protected disk, a failing drive, a reader gone): the run ends there.
constexpr int kLineNotWritten = 3;

// One console line: the bytes, then CR LF, in one write.  A pending Ctrl-Break is
// honoured after it (see CheckBreak); a line that cannot be written ends the run
// with kLineNotWritten (once the run is ending, a lost line changes nothing).
void WriteLine(const Text& line);
void WriteLine(const char* line);

// A console line put together from texts, each kept whole: a result line holds
// two texts of up to 255 characters each (a user name and a subboard name) and
// the words between them, more than one text holds.  Fixed storage, no
// allocation; characters beyond kMax are cut off, which no line reaches.
class ConsoleLine {
 public:
  static constexpr int kMax = 3 * Text::kMax;

  explicit ConsoleLine(const char* s) { Append(s); }
  void Append(const Text& t) { Append(t.Bytes(), static_cast<size_t>(t.Length())); }
  void Append(const char* s);
  int Length() const { return len_; }

 private:
  friend void WriteLine(ConsoleLine& line);
  void Append(const uint8_t* p, size_t n);

  uint16_t len_ = 0;
  uint8_t ch_[kMax + 2] = {};  // room for the CR LF behind the characters
};
// Writes the line whole, then CR LF, in one console write.
void WriteLine(ConsoleLine& line);

// A safe point: if Ctrl-Break is pending and no sequence of writes that belong
// together is under way, prints the caret-C line and ends the run with 255.
void CheckBreak();
// Brackets a sequence of writes that must not be cut by Ctrl-Break or by any
// signal the platform can hold (a change of a record file's structure).
// Nestable: the outermost pair holds them.
void BeginWriteSequence();
void EndWriteSequence();

// The command line: the runs of characters above code 32 in the command tail.
int ParamCount();
Text ParamStr(int index);  // 1-based; empty beyond ParamCount
// Takes the host arguments as DOS would see them joined with single blanks into
// one command tail: the runs of characters above code 32, each cut to 255
// characters.  All runs are counted; the first eight are kept, more than any
// command takes.
void SetCommandLine(int argc, const char* const* argv);

// Runs one whole program on the given platform: resets the runtime, sets the
// platform, runs body, then the exit-hook chain, and answers the exit code.
// A test runs a command in-process with it.
int RunProgram(Dos& dos, void (*body)());

}  // namespace qb
