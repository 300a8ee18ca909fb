// Contention on one BBS: N real quillbar processes (1, 4, 16, 32) run at once on
// one copy of the sample BBS (nodeCount 2, so the header locks are taken) for a
// fixed time, each a loop of commands that take the USER.SL2 lock (VALIDATE,
// DELETE, JOIN, UNJOIN) and the .MBR locks (CATCHUP, JOIN, UNJOIN).  Each row is
// run twice, side by side: with the host's wait for a refused lock, and with the
// old sleeping pause of 9 ticks after each refusal.  Then one node waits out a
// foreign lock on USER.SL2 that is never let go, once each way.  Run by hand; it
// prints tables and never fails.
//
//   lock_bench [--seconds S] [--nodes 1,4,16,32] [--dir DIR] [--no-hold] [--quillbar PATH]
//              [--sleeping-quillbar PATH]
//
// The "sleep" rows run the benchmark's own build of the utility
// (sleeping_quillbar.cc), whose host pauses and tries again instead of waiting for
// the lock; the utility that sysops run has no such choice.
//
// A run "waited" when it gave the processor away of its own accord more often
// than the same command does alone on this BBS (the kernel's count of voluntary
// context switches, measured first): on a BBS in the page cache the only sleeps
// of a command are a wait for a lock and a pause.  The tail of the runs that never
// waited shows what the machine's own load adds.  The foreign-lock runs are
// traced, so that their lock attempts are counted from the system calls (x86-64).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The loop every node runs, each node starting at its own place in it.
const std::vector<std::vector<std::string>> kLoop = {
    {"VALIDATE", "ALICE_COOPER", "3"},    {"JOIN", "ALICE_COOPER", "GAMES"},
    {"CATCHUP", "JOHN_SMITH", "GENERAL"}, {"UNJOIN", "ALICE_COOPER", "GAMES"},
    {"DELETE", "NO_SUCH_USER"},           {"CATCHUP", "SYSOP", "_ALL"},
    {"VALIDATE", "ALICE_COOPER", "2"},    {"CATCHUP", "ZED_ZULU", "GENERAL"},
};

struct Options {
  double seconds = 10;
  std::vector<int> nodes = {1, 4, 16, 32};
  std::string dir = fs::temp_directory_path().string();
  std::string quillbar = QB_QUILLBAR_PATH;
  std::string sleepingQuillbar = QB_SLEEPING_QUILLBAR_PATH;
  bool hold = true;
};

// ---- One run of the utility.

struct Run {
  double ms = 0;
  long voluntarySwitches = 0;
  double processorMs = 0;
  bool lockLine = false;
  std::string out;
};

// The environment of the runs: the bench's own, without ZOZUD (the BBS is the
// current directory).
std::vector<std::string> RunEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "ZOZUD=", 6) != 0) env.push_back(*e);
  }
  return env;
}

// The utility of a row: the one that waits for a refused lock, or the benchmark's
// build that pauses and tries again.
const std::string& Program(const Options& o, bool sleeping) {
  return sleeping ? o.sleepingQuillbar : o.quillbar;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (std::string& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

void Drain(int fd, std::string* out) {
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
}

double Ms(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1000 + static_cast<double>(t.tv_usec) / 1000;
}

Run RunOnce(const std::string& program, const std::vector<std::string>& command,
            std::vector<char*>& env) {
  Run run;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return run;
  std::vector<std::string> args = {program};
  args.insert(args.end(), command.begin(), command.end());
  std::vector<char*> argv = Pointers(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const Clock::time_point start = Clock::now();
  pid_t pid = -1;
  const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  Drain(fds[0], &run.out);
  if (!spawned) return run;
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  run.voluntarySwitches = usage.ru_nvcsw;
  run.processorMs = Ms(usage.ru_utime) + Ms(usage.ru_stime);
  run.lockLine = run.out.find("LOCK Error") != std::string::npos;
  return run;
}

// ---- The BBS.

bool FreshBbs(const std::string& bbs) {
  std::error_code ec;
  fs::remove_all(bbs, ec);
  fs::copy(QB_SAMPLE_BBS, bbs, fs::copy_options::recursive, ec);
  if (ec) return false;
  for (auto& e : fs::recursive_directory_iterator(bbs)) {
    fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add,
                    ec);
  }
  return chdir(bbs.c_str()) == 0;
}

// The voluntary switches each command of the loop makes alone: the most of a few
// runs, so that a run above it has slept for something else.
std::vector<long> AloneSwitches(const Options& o) {
  std::vector<std::string> envTexts = RunEnvironment();
  std::vector<char*> env = Pointers(envTexts);
  std::vector<long> most(kLoop.size(), 0);
  for (size_t c = 0; c < kLoop.size(); ++c) {
    for (int i = 0; i < 10; ++i)
      most[c] = std::max(most[c], RunOnce(o.quillbar, kLoop[c], env).voluntarySwitches);
  }
  return most;
}

// ---- Contention.

struct Row {
  int nodes = 0;
  bool sleeping = false;
  double seconds = 0;
  std::vector<double> ms;
  std::vector<double> unwaitedMs;  // of the runs that never waited: what the machine adds
  long waited = 0;
  long lockLines = 0;
};

Row Contend(const Options& o, int nodes, bool sleeping, const std::vector<long>& alone) {
  Row row;
  row.nodes = nodes;
  row.sleeping = sleeping;
  std::vector<std::string> envTexts = RunEnvironment();
  std::vector<char*> env = Pointers(envTexts);
  std::mutex mutex;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::microseconds(static_cast<long>(o.seconds * 1e6));
  std::vector<std::thread> workers;
  for (int n = 0; n < nodes; ++n) {
    workers.emplace_back([&, n] {
      std::vector<double> ms, unwaitedMs;
      long waited = 0, lockLines = 0;
      for (size_t i = static_cast<size_t>(n); Clock::now() < end; ++i) {
        const size_t c = i % kLoop.size();
        Run run = RunOnce(Program(o, sleeping), kLoop[c], env);
        ms.push_back(run.ms);
        if (run.voluntarySwitches > alone[c]) {
          ++waited;
        } else {
          unwaitedMs.push_back(run.ms);
        }
        if (run.lockLine) ++lockLines;
      }
      std::lock_guard<std::mutex> hold(mutex);
      row.ms.insert(row.ms.end(), ms.begin(), ms.end());
      row.unwaitedMs.insert(row.unwaitedMs.end(), unwaitedMs.begin(), unwaitedMs.end());
      row.waited += waited;
      row.lockLines += lockLines;
    });
  }
  for (std::thread& w : workers) w.join();
  row.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(row.ms.begin(), row.ms.end());
  std::sort(row.unwaitedMs.begin(), row.unwaitedMs.end());
  return row;
}

double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t at = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size(), std::max<size_t>(at, 1)) - 1];
}

void PrintRow(const Row& r) {
  const double n = static_cast<double>(r.ms.size());
  std::printf("%-6s %5d %11.0f %8.2f %8.2f %9.2f %9.2f %8ld %6.2f%% %6ld %10.2f\n",
              r.sleeping ? "sleep" : "wait", r.nodes, n / r.seconds, Quantile(r.ms, 0.5),
              Quantile(r.ms, 0.99), Quantile(r.ms, 0.999), r.ms.empty() ? 0 : r.ms.back(),
              static_cast<long>(n), n > 0 ? 100.0 * static_cast<double>(r.waited) / n : 0,
              r.lockLines, Quantile(r.unwaitedMs, 0.999));
}

// ---- A foreign lock never let go.

struct LockCalls {
  int tries = 0;     // F_OFD_SETLK for a write lock
  int refused = 0;   // of those, refused
  int waits = 0;     // F_OFD_SETLKW
  int obtained = 0;  // of those, that took the lock
};

#if defined(__x86_64__)
// Follows the run's system calls to its end and counts its lock calls.
void CountLockCalls(pid_t pid, LockCalls* calls, rusage* usage) {
  int status = 0;
  if (wait4(pid, &status, 0, usage) < 0 || !WIFSTOPPED(status)) return;  // stopped at the exec
  ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
  bool entering = true;
  long cmd = 0;
  short type = 0;
  int deliver = 0;
  while (ptrace(PTRACE_SYSCALL, pid, nullptr,
                reinterpret_cast<void*>(static_cast<intptr_t>(deliver))) == 0 &&
         wait4(pid, &status, __WALL, usage) == pid && WIFSTOPPED(status)) {
    deliver = 0;
    if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
      deliver = WSTOPSIG(status);  // the wait's timer: the run's own signal
      continue;
    }
    user_regs_struct regs{};
    ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
    if (entering) {
      cmd = regs.orig_rax == SYS_fcntl ? static_cast<long>(regs.rsi) : 0;
      type = 0;
      if (cmd == F_OFD_SETLK || cmd == F_OFD_SETLKW) {
        errno = 0;
        long word = ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(regs.rdx), nullptr);
        type = static_cast<short>(word & 0xFFFF);
      }
    } else if (type == F_WRLCK) {
      const long result = static_cast<long>(regs.rax);
      if (cmd == F_OFD_SETLK) {
        ++calls->tries;
        if (result != 0) ++calls->refused;
      } else if (cmd == F_OFD_SETLKW) {
        ++calls->waits;
        if (result == 0) ++calls->obtained;
      }
    }
    entering = !entering;
  }
}
#endif

// One VALIDATE against a lock on bytes 0 to 11 of USER.SL2 that this process
// keeps: traced for its lock calls where that can be done.
void WaitOutForeignLock(const Options& o, bool sleeping) {
  if (!FreshBbs(o.dir + "/quillbar-lock-bench")) return;
  int fd = open("DATA/USER.SL2", O_RDWR | O_CLOEXEC);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_len = 12;
  if (fd < 0 || fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    std::printf("  no foreign lock could be taken\n");
    return;
  }
  std::vector<std::string> envTexts = RunEnvironment();
  std::vector<char*> env = Pointers(envTexts);
  std::vector<std::string> args = {Program(o, sleeping), "VALIDATE", "ALICE_COOPER", "3"};
  std::vector<char*> argv = Pointers(args);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const Clock::time_point start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
#if defined(__x86_64__)
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
#endif
    execve(argv[0], argv.data(), env.data());
    _exit(127);
  }
  close(fds[1]);
  LockCalls calls;
  std::string out;
  rusage usage{};
#if defined(__x86_64__)
  std::thread reader([&] { Drain(fds[0], &out); });
  CountLockCalls(pid, &calls, &usage);
  reader.join();
  const bool traced = true;
#else
  Drain(fds[0], &out);
  int status = 0;
  wait4(pid, &status, 0, &usage);
  const bool traced = false;
#endif
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  const double processorMs = Ms(usage.ru_utime) + Ms(usage.ru_stime);
  const std::string first = out.substr(0, out.find('\r'));
  if (traced) {
    std::printf("%-6s %8d %7d %6d %9.2f %11.1f %9.3f%%  %s\n", sleeping ? "sleep" : "wait",
                calls.tries + calls.waits, calls.refused, calls.waits, seconds, processorMs,
                100 * processorMs / 1000 / seconds, first.c_str());
  } else {
    std::printf("%-6s %8s %7s %6s %9.2f %11.1f %9.3f%%  %s\n", sleeping ? "sleep" : "wait", "-",
                "-", "-", seconds, processorMs, 100 * processorMs / 1000 / seconds, first.c_str());
  }
}

// The machine's load over the last minute, as the kernel counts it: the figures
// mean little on a machine that others keep busy.
std::string LoadAverage() {
  char text[64] = {};
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  const bool read = std::fscanf(f, "%63s", text) == 1;
  std::fclose(f);
  return read ? text : "?";
}

// ---- Command line.

std::vector<int> ParseNodes(const std::string& text) {
  std::vector<int> nodes;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const int n = std::atoi(item.c_str());
    if (n > 0) nodes.push_back(n);
  }
  return nodes;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--seconds" && more) {
      o->seconds = std::atof(argv[++i]);
    } else if (a == "--nodes" && more) {
      o->nodes = ParseNodes(argv[++i]);
    } else if (a == "--dir" && more) {
      o->dir = argv[++i];
    } else if (a == "--quillbar" && more) {
      o->quillbar = argv[++i];
    } else if (a == "--sleeping-quillbar" && more) {
      o->sleepingQuillbar = argv[++i];
    } else if (a == "--no-hold") {
      o->hold = false;
    } else {
      std::printf(
          "usage: lock_bench [--seconds S] [--nodes 1,4,16,32] [--dir DIR] [--no-hold] "
          "[--quillbar PATH] [--sleeping-quillbar PATH]\n");
      return false;
    }
  }
  return o->seconds > 0 && !o->nodes.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, &o)) return 0;
  signal(SIGPIPE, SIG_IGN);
  const std::string bbs = o.dir + "/quillbar-lock-bench";
  if (!FreshBbs(bbs)) {
    std::printf("cannot make the BBS in %s\n", o.dir.c_str());
    return 0;
  }
  const std::vector<long> alone = AloneSwitches(o);
  std::printf(
      "Contention on one BBS (the sample BBS, nodeCount 2), %.0f s a row, %u cores, load %s\n",
      o.seconds, std::thread::hardware_concurrency(), LoadAverage().c_str());
  std::printf("wait: the host waits for a refused lock; sleep: the old 9-tick pause;\n");
  std::printf("unwaited: p99.9 of the runs that never waited, what the machine's load adds\n\n");
  std::printf("%-6s %5s %11s %8s %8s %9s %9s %8s %7s %6s %10s\n", "pause", "nodes", "commands/s",
              "p50 ms", "p99 ms", "p99.9 ms", "max ms", "runs", "waited", "LOCK", "unwaited");
  for (int nodes : o.nodes) {
    for (bool sleeping : {false, true}) {
      if (!FreshBbs(bbs)) return 0;
      PrintRow(Contend(o, nodes, sleeping, alone));
      std::fflush(stdout);
    }
  }
  if (o.hold) {
    std::printf("\nOne node against a foreign lock on USER.SL2 that is never let go:\n\n");
    std::printf("%-6s %8s %7s %6s %9s %11s %10s  %s\n", "pause", "attempts", "refused", "waits",
                "elapsed s", "processor ms", "of a core", "first line");
    for (bool sleeping : {false, true}) {
      WaitOutForeignLock(o, sleeping);
      std::fflush(stdout);
    }
  }
  std::printf("\nload at the end %s\n", LoadAverage().c_str());
  std::error_code ec;
  if (chdir(o.dir.c_str()) == 0) fs::remove_all(bbs, ec);
  return 0;
}
