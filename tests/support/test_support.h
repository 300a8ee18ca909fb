// Helpers shared by the tests: temporary directories, host file bytes, runs of the
// real binaries as separate processes, and in-process runs on the simulation.
#pragma once

#include <csignal>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qb {
class Dos;
class SimDos;
}  // namespace qb

namespace qb::testing {

// A fresh directory below the system's temporary directory, removed with its
// contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::vector<uint8_t> ReadHostFile(const std::string& path);
void WriteHostFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool HostFileExists(const std::string& path);
// Copies a directory tree (files get write permission, whatever the source had).
void CopyTree(const std::string& from, const std::string& to);

// The bundled sample BBS written by an independent implementation.
std::string SampleBbsDir();
// Where the build put its binaries (quillbar, quillbar-tool).
std::string BinaryDir();

struct ProcessResult {
  int exitCode = -1;  // 128 + signal when killed
  std::string out;    // standard output bytes
  std::string err;
};
// Runs a program with the arguments, in the directory cwd, with the environment
// variables given added to (or, with an empty value, removed from) the test's own.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& cwd, const std::map<std::string, std::string>& env = {},
                         double timeoutSeconds = 120);
// A program started and not yet reaped: its process id and the read ends of its
// standard output and error.
struct StartedProcess {
  int pid = -1;
  int out = -1;
  int err = -1;
};
// RunProcess in two halves, so that a test can act on the program while it runs.
StartedProcess StartProcess(const std::string& program, const std::vector<std::string>& args,
                            const std::string& cwd,
                            const std::map<std::string, std::string>& env = {});
ProcessResult FinishProcess(const StartedProcess& started, double timeoutSeconds = 120);
// Another node: a child process that holds a write lock on bytes 0 to 11 of the
// file (the header lock), an open file description lock (F_OFD_SETLK) or a classic
// process lock (F_SETLK), until it is told to let go or is killed.
class HeaderLockHolder {
 public:
  HeaderLockHolder(const std::string& path, int command);
  ~HeaderLockHolder();
  HeaderLockHolder(const HeaderLockHolder&) = delete;
  HeaderLockHolder& operator=(const HeaderLockHolder&) = delete;
  bool holding() const { return holding_; }
  void Release() { End(0); }
  void Kill();

 private:
  void End(int signal);
  int pid_ = -1;
  int go_ = -1;
  bool holding_ = false;
};

// The utility itself.
ProcessResult RunQuillbar(const std::vector<std::string>& args, const std::string& cwd,
                          const std::map<std::string, std::string>& env = {});

// Runs the whole utility in-process on the simulation with these command-line
// arguments; answers the exit code.  The console output is in sim.Output().  The run
// speaks to `through` (a fault wrapper over sim) when one is given.
int RunOnSim(SimDos& sim, const std::vector<std::string>& args, Dos* through = nullptr);

// Splits console output into lines, checking that every line ends in CR LF.
std::vector<std::string> SplitCrLf(const std::string& out, bool* allCrLf = nullptr);

}  // namespace qb::testing
