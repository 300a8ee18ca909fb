// Whole runs of the utility as the BBS starts it, each beside /bin/true in the
// same loop: wall time per run, host calls (strace -f -c, when strace is
// installed) and peak resident memory.  The cases: the usage text, VALIDATE, JOIN,
// CATCHUP and DELETE on the small sample BBS; CATCHUP _ALL on 5,000 subboards;
// JOIN and DELETE on a USER.SL2 of 1,000,000 users inserted in random order; DELETE
// at the end of a 100,000-user chain (inserted in sorted order).  Prints a table
// and the host calls by kind; it never fails.
//
//   command_bench [--quick] [--runs N] [--dir DIR] [--keep] [--quillbar PATH]
//
// The timed runs are plain: spawned, reaped, timed between.  Host calls come from
// one more run under strace, peak memory from a few more, traced and read in the
// moment before they exit.
#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dosenv/bytes.h"
#include "dosenv/host/host_dos.h"
#include "store/free_list.h"
#include "store/tree_index.h"
#include "tools/builder/bbs_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace bld = qb::builder;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// ---- Files.

// Reads to the end of the file (the files of /proc report no size).
Bytes ReadFile(const std::string& path) {
  Bytes bytes;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  uint8_t buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  }
  close(fd);
  return bytes;
}

// Puts the bytes back in place, without first cutting the file to nothing, so
// that the file system has no new blocks to find and nothing to flush on close.
bool WriteFile(const std::string& path, const Bytes& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  struct stat st {};
  bool ok = done == bytes.size();
  if (ok && fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) != bytes.size()) {
    ok = ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  }
  close(fd);
  return ok;
}

std::string ReadText(const std::string& path) {
  Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

// ---- Runs.

struct RunResult {
  bool started = false;
  double ms = 0;
  int exitCode = -1;
};

std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs the command in dir with standard output and error to the file output and
// answers the wall time from the start to the reaped process.
RunResult Run(const std::string& dir, const std::string& output, std::vector<std::string> command) {
  RunResult r;
  std::vector<char*> argv = Argv(command);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const Clock::time_point start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    r.exitCode = ExitCode(status);
    r.started = true;
  }
  posix_spawn_file_actions_destroy(&actions);
  return r;
}

struct Memory {
  long peakRssKib = -1;   // VmHWM
  long peakSizeKib = -1;  // VmPeak
  int exitCode = -1;
};

long StatusField(const std::string& status, const char* field) {
  const size_t at = status.find(field);
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + strlen(field), nullptr, 10);
}

// Runs the command as Run does, traced, and reads its peak memory in the moment
// before it exits.  wait4's ru_maxrss would not do: the kernel counts in it the
// address space of the process that started the run, this one, as it was at exec.
Memory RunForMemory(const std::string& dir, const std::string& output,
                    std::vector<std::string> command) {
  Memory m;
  std::vector<char*> argv = Argv(command);
  const pid_t pid = fork();
  if (pid < 0) return m;
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (chdir(dir.c_str()) != 0 || in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 ||
        dup2(out, 2) < 0) {
      _exit(126);
    }
    // Where tracing is refused the run goes on untraced, its memory unmeasured.
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  bool first = true;
  while (waitpid(pid, &status, 0) == pid) {
    if (!WIFSTOPPED(status)) {
      m.exitCode = ExitCode(status);
      break;
    }
    int deliver = 0;
    if (first && WSTOPSIG(status) == SIGTRAP) {
      // Stopped after the exec: stop again when it is about to exit.
      first = false;
      ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
    } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      const std::string text = ReadText("/proc/" + std::to_string(pid) + "/status");
      m.peakRssKib = StatusField(text, "VmHWM:");
      m.peakSizeKib = StatusField(text, "VmPeak:");
    } else {
      deliver = WSTOPSIG(status);
    }
    ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(deliver)));
  }
  return m;
}

// Writes out every dirty page of the file system, so that no run pays for the
// writes of the set-up before it, nor the kernel's writeback of them.
int sync_fd = -1;
void SyncAll() {
  if (sync_fd >= 0) syncfs(sync_fd);
}

std::string FileSystemName(const std::string& dir) {
  struct statfs st {};
  if (statfs(dir.c_str(), &st) != 0) return "unknown";
  switch (static_cast<unsigned long>(st.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x01021994:
      return "tmpfs";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794C7630:
      return "overlayfs";
    default: {
      char hex[32];
      snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(st.f_type));
      return hex;
    }
  }
}

std::string FindOnPath(const std::string& name) {
  const char* path = getenv("PATH");
  std::string rest = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    std::string candidate = rest.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

std::string Thousands(long long v) {
  std::string digits = std::to_string(v < 0 ? -v : v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return v < 0 ? "-" + out : out;
}

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// ---- Building the BBSes.

// The host platform for the builder, with progress lines for the large files.
// Nobody works on a BBS that is being made and the whole tree is written out
// once it is made, so growth of a file need not wait for the disk.
class BuildDos : public qb::HostDos {
 public:
  std::function<void(long created, int64_t written)> report;

  qb::IoStatus Create(const qb::Text& path, qb::DosHandle* handle) override {
    ++created_;
    written_ = 0;
    Tick();
    return HostDos::Create(path, handle);
  }
  qb::IoStatus WriteAt(qb::DosHandle handle, int32_t position, const uint8_t* buffer,
                       uint16_t count, uint16_t* moved) override {
    written_ = std::max<int64_t>(written_, int64_t{position} + count);
    Tick();
    return HostDos::WriteAt(handle, position, buffer, count, moved);
  }
  qb::IoStatus Commit(qb::DosHandle) override { return 0; }

 private:
  void Tick() {
    if (++calls_ % 4096 != 0 || !report) return;
    if (Clock::now() - last_ < std::chrono::seconds(3)) return;
    last_ = Clock::now();
    report(created_, written_);
  }
  long created_ = 0;
  int64_t written_ = 0;
  long calls_ = 0;
  Clock::time_point last_ = Clock::now();
};

bool Build(const std::string& home, const bld::Bbs& bbs, const char* what,
           std::function<void(long, int64_t)> report = nullptr) {
  std::error_code ec;
  fs::create_directories(home + "/DATA", ec);
  fs::create_directories(home + "/MSG", ec);
  const Clock::time_point start = Clock::now();
  printf("  building %s ...\n", what);
  fflush(stdout);
  BuildDos dos;
  dos.report = std::move(report);
  std::string error;
  if (!bld::WriteBbs(dos, home + "/", bbs, &error)) {
    printf("  building %s failed: %s\n", what, error.c_str());
    return false;
  }
  printf("  built %s in %.1f s\n", what, Seconds(start));
  fflush(stdout);
  return true;
}

std::string Numbered(const char* prefix, long n, int digits) {
  char text[64];
  snprintf(text, sizeof text, "%s%0*ld", prefix, digits, n);
  return text;
}

bld::Bbs PlainBbs() {
  bld::Bbs bbs = bld::SampleBbs();
  bbs.users.clear();
  bbs.subboards.clear();
  bbs.nodeCount = 4;
  bbs.currentUser = 1;
  return bbs;
}

bld::Member MemberNamed(const std::string& name, int32_t lastRead) {
  bld::Member m;
  m.name = name;
  m.lastRead = lastRead;
  return m;
}

bld::Subboard Board(const std::string& name, int32_t first, int32_t last) {
  bld::Subboard s;
  s.name = name;
  s.path = "MSG\\";
  s.firstMessage = first;
  s.lastMessage = last;
  return s;
}

// A keyed file whose records were inserted in sorted order: record 1 is the root
// and each record the right child of the one before, as the store's own insertion
// leaves them, followed by the free records of the last growth.  The builder would
// walk the whole chain for every insertion (n * n / 2 record reads), so the chain
// is written here at once and checked byte for byte against the builder's file for
// a small chain.
Bytes SortedChain(const std::vector<std::string>& names, uint16_t recordSize) {
  const int32_t n = static_cast<int32_t>(names.size());
  const int32_t slots = (n + qb::kGrowRecords - 1) / qb::kGrowRecords * qb::kGrowRecords;
  Bytes file(qb::kKeyedDataOffsetMin + static_cast<size_t>(slots) * recordSize, 0);
  uint8_t* b = file.data();
  memcpy(b, bld::kReservedWord, sizeof bld::kReservedWord);
  qb::PutU16(b, qb::kHeaderRecordSizeOffset, recordSize);
  qb::PutI32(b, qb::kHeaderDataOffsetOffset, qb::kKeyedDataOffsetMin);
  qb::SetHeaderFreeHead(b, n < slots ? n + 1 : 0);
  uint8_t* tree = b + qb::kTreeHeaderOffset;
  qb::PutI32(tree, qb::kTreeRootOffset, n > 0 ? 1 : 0);
  memcpy(tree + qb::kTreeReservedOffset, bld::kTreeReserved, sizeof bld::kTreeReserved);
  qb::PutI32(tree, qb::kTreeCountOffset, n);
  for (int32_t i = 1; i <= slots; ++i) {
    uint8_t* r = b + qb::kKeyedDataOffsetMin + static_cast<size_t>(i - 1) * recordSize;
    if (i <= n) {
      qb::SetNodeRight(r, i < n ? i + 1 : 0);
      const std::string& name = names[static_cast<size_t>(i - 1)];
      qb::PutText(r, qb::kUserNameOffset, qb::kUserNameMax,
                  qb::Text(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
    } else {
      r[0] = qb::kFreeStatus;
      qb::PutI32(r, qb::kFreeStubLinkOffset, i < slots ? i + 1 : 0);
    }
  }
  return file;
}

// ---- Cases.

struct Case {
  std::string group;
  std::string name;
  std::string dir;
  std::function<std::vector<std::string>(int k)> args;  // the k-th run's command line
  std::function<void(int k)> prepare;                   // puts the files back before run k
  std::function<bool(const std::string& out, int k)> check;
  double maxMs = 0;     // 0: no time target
  double maxRatio = 0;  // 0: no target against /bin/true
  long maxKib = 8 * 1024;
};

struct Figures {
  std::vector<double> ms, trueMs;
  Memory memory, trueMemory;
  int badRuns = 0;
  std::string firstBad;
  long hostCalls = -1, trueHostCalls = -1;
  std::vector<std::pair<long, std::string>> byKind;
};

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  if (q == 0.5) {
    const size_t m = v.size() / 2;
    return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
  }
  size_t rank = static_cast<size_t>(q * static_cast<double>(v.size()) + 0.999999);
  return v[std::min(v.size(), std::max<size_t>(rank, 1)) - 1];
}

// Host calls of one run under strace -f -c: the total and the calls by kind.
bool StraceCounts(const std::string& file, long* total,
                  std::vector<std::pair<long, std::string>>* byKind) {
  std::string text = ReadText(file);
  size_t start = 0;
  bool found = false;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> words;
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t at = 0;
    while (at < line.size()) {
      size_t s = line.find_first_not_of(' ', at);
      if (s == std::string::npos) break;
      size_t e = line.find(' ', s);
      if (e == std::string::npos) e = line.size();
      words.push_back(line.substr(s, e - s));
      at = e;
    }
    if (words.size() < 5 || !(isdigit(static_cast<unsigned char>(words[0][0])) != 0)) continue;
    const long calls = strtol(words[3].c_str(), nullptr, 10);
    if (words.back() == "total") {
      *total = calls;
      found = true;
    } else {
      byKind->push_back({calls, words.back()});
    }
  }
  std::sort(byKind->rbegin(), byKind->rend());
  return found;
}

std::string quillbar_path, strace_path;
int runs = 51;
// Runs of each case: one to warm the caches, the timed runs, one under strace and
// the runs for peak memory.
constexpr int kMemoryRuns = 3;
int RunsPerCase() {
  return runs + 2 + kMemoryRuns;
}

std::vector<std::string> Command(const Case& c, int k) {
  std::vector<std::string> command = {quillbar_path};
  std::vector<std::string> a = c.args(k);
  command.insert(command.end(), a.begin(), a.end());
  return command;
}

void Larger(Memory& m, const Memory& run) {
  m.peakRssKib = std::max(m.peakRssKib, run.peakRssKib);
  m.peakSizeKib = std::max(m.peakSizeKib, run.peakSizeKib);
}

Figures Measure(Case& c) {
  Figures f;
  const std::string out = c.dir + "/.bench-out";
  const std::vector<std::string> truth = {"/bin/true"};
  // Every run of the utility starts from the case's state and says what it should.
  auto start = [&](int k) {
    if (c.prepare) c.prepare(k);
    SyncAll();
    return Command(c, k);
  };
  auto checkOutput = [&](int k, int exitCode) {
    const std::string text = ReadText(out);
    if (exitCode == 0 && c.check(text, k)) return;
    if (f.badRuns++ == 0) {
      f.firstBad = "exit " + std::to_string(exitCode) + ": " + text.substr(0, 200);
    }
  };
  auto runCase = [&](int k) {
    RunResult r = Run(c.dir, out, start(k));
    checkOutput(k, r.started ? r.exitCode : -1);
    f.ms.push_back(r.ms);
  };
  auto runTrue = [&]() { f.trueMs.push_back(Run(c.dir, out, truth).ms); };
  // One run of each first, to fill the page cache and the dentry cache.
  runCase(0);
  runTrue();
  f.ms.clear();
  f.trueMs.clear();
  for (int i = 1; i <= runs; ++i) {
    // Alternate which goes first, so that neither always follows the set-up.
    if (i % 2 == 0) {
      runTrue();
      runCase(i);
    } else {
      runCase(i);
      runTrue();
    }
  }
  int k = runs + 1;
  if (!strace_path.empty()) {
    const std::string counts = c.dir + "/.bench-strace";
    std::vector<std::string> traced = {strace_path, "-f", "-c", "-o", counts, "--"};
    std::vector<std::string> command = start(k);
    traced.insert(traced.end(), command.begin(), command.end());
    RunResult r = Run(c.dir, out, traced);
    checkOutput(k, r.started ? r.exitCode : -1);
    if (!StraceCounts(counts, &f.hostCalls, &f.byKind)) f.hostCalls = -1;
    std::vector<std::pair<long, std::string>> ignored;
    Run(c.dir, out, {strace_path, "-f", "-c", "-o", counts, "--", "/bin/true"});
    if (!StraceCounts(counts, &f.trueHostCalls, &ignored)) f.trueHostCalls = -1;
    fs::remove(counts);
  }
  for (int i = 0; i < kMemoryRuns; ++i) {
    ++k;
    Memory m = RunForMemory(c.dir, out, start(k));
    checkOutput(k, m.exitCode);
    Larger(f.memory, m);
    Larger(f.trueMemory, RunForMemory(c.dir, out, truth));
  }
  fs::remove(out);
  return f;
}

std::string Line(const std::string& s) {
  return s + "\r\n";
}

std::string Typed(std::string name) {
  std::replace(name.begin(), name.end(), ' ', '_');
  return name;
}

// The sizes of the large BBSes and whether their targets apply.
struct Sizes {
  int subboards = 5000;
  long users = 1000000;
  long chain = 100000;
  bool targets = true;  // the time targets are those of the full sizes
};

std::mt19937_64 random_numbers(20240611);

// VALIDATE, JOIN, CATCHUP, DELETE and the usage text on the sample BBS.
void SmallCases(const std::string& root, std::vector<Case>& cases) {
  const std::string dir = root + "/small";
  if (!Build(dir, bld::SampleBbs(), "the sample BBS")) return;
  const Bytes users = ReadFile(dir + "/DATA/USER.SL2");
  const Bytes games = ReadFile(dir + "/MSG/GAMES.MBR");
  const Bytes general = ReadFile(dir + "/MSG/GENERAL.MBR");
  auto fixed = [](std::vector<std::string> a) { return [a](int) { return a; }; };
  auto exactly = [](std::string line) {
    return [expected = Line(line)](const std::string& out, int) { return out == expected; };
  };
  auto restore = [dir](std::string file, Bytes bytes) {
    return [path = dir + "/" + file, bytes](int) { WriteFile(path, bytes); };
  };
  const char* group = "small BBS";
  cases.push_back(
      {group, "usage", dir, fixed({}), nullptr,
       [](const std::string& out, int) { return out.find("Usage:\r\n") != std::string::npos; }, 0,
       1.3});
  cases.push_back({group, "VALIDATE ALICE_COOPER 3", dir, fixed({"VALIDATE", "ALICE_COOPER", "3"}),
                   nullptr, exactly("User ALICE COOPER Validated to Access Level REGULAR."), 0,
                   1.3});
  cases.push_back({group, "JOIN ALICE_COOPER GAMES", dir, fixed({"JOIN", "ALICE_COOPER", "GAMES"}),
                   restore("MSG/GAMES.MBR", games),
                   exactly("User ALICE COOPER Joined To Subboard GAMES."), 0, 1.3});
  cases.push_back({group, "CATCHUP JOHN_SMITH GENERAL", dir,
                   fixed({"CATCHUP", "JOHN_SMITH", "GENERAL"}), restore("MSG/GENERAL.MBR", general),
                   exactly("User JOHN SMITH Updated On Subboard GENERAL."), 0, 1.3});
  cases.push_back({group, "DELETE ZED_ZULU", dir, fixed({"DELETE", "ZED_ZULU"}),
                   restore("DATA/USER.SL2", users), exactly("User ZED ZULU Deleted."), 0, 1.3});
}

// CATCHUP _ALL on many subboards, each with a few members, the user a member of
// every one: with members to update, with every member caught up already, and the
// same on a BBS of one node, which takes no locks.
void SubboardCases(const std::string& root, const Sizes& sizes, std::vector<Case>& cases) {
  const std::string dir = root + "/subboards";
  bld::Bbs bbs = PlainBbs();
  bbs.users = {{"SYSOP", {}}, {"BENCH USER", {}}};
  bbs.currentUser = 2;
  std::vector<std::string> names;
  for (int i = 1; i <= sizes.subboards; ++i) names.push_back(Numbered("S", i, 4));
  std::vector<std::string> order = names;
  std::shuffle(order.begin(), order.end(), random_numbers);
  for (size_t i = 0; i < order.size(); ++i) {
    bld::Subboard s = Board(order[i], 1, 100 + static_cast<int32_t>(i % 900));
    s.members.push_back(MemberNamed("BENCH USER", 0));
    while (s.members.size() < 4) {
      const std::string other =
          Numbered("MEMBER ", static_cast<long>(random_numbers() % 100000), 5);
      if (std::none_of(s.members.begin(), s.members.end(),
                       [&](const bld::Member& m) { return m.name == other; })) {
        s.members.push_back(MemberNamed(other, 0));
      }
    }
    bbs.subboards.push_back(std::move(s));
  }
  const std::string what = Thousands(sizes.subboards) + " subboards";
  const long files = 3L * sizes.subboards + 3;
  if (!Build(dir, bbs, what.c_str(), [files](long created, int64_t) {
        printf("    %s of %s files\n", Thousands(created).c_str(), Thousands(files).c_str());
        fflush(stdout);
      })) {
    return;
  }
  // The members' files and the configuration as they were made, to be put back
  // before each run.
  auto pristine = std::make_shared<std::vector<Bytes>>();
  for (const std::string& n : names) pristine->push_back(ReadFile(dir + "/MSG/" + n + ".MBR"));
  const Bytes nodes = ReadFile(dir + "/CONFIG.SL2");
  Bytes oneNode = nodes;
  qb::PutI16(oneNode.data(), qb::kConfigNodeCountOffset, 1);
  auto restore = [dir, names, pristine](const Bytes& config) {
    return [dir, names, pristine, config](int) {
      WriteFile(dir + "/CONFIG.SL2", config);
      for (size_t i = 0; i < names.size(); ++i) {
        WriteFile(dir + "/MSG/" + names[i] + ".MBR", (*pristine)[i]);
      }
    };
  };
  std::string expected;
  for (const std::string& n : names) {
    expected += Line("User BENCH USER Updated On Subboard " + n + ".");
  }
  auto catchUp = [](int) { return std::vector<std::string>{"CATCHUP", "BENCH_USER", "_ALL"}; };
  auto same = [expected](const std::string& out, int) { return out == expected; };
  const double limit = sizes.targets ? 100 : 0;
  cases.push_back({what, "CATCHUP _ALL", dir, catchUp, restore(nodes), same, limit});
  cases.push_back(
      {what, "CATCHUP _ALL, nothing to write", dir, catchUp,
       [dir, nodes, first = true](int) mutable {
         WriteFile(dir + "/CONFIG.SL2", nodes);
         if (!first) return;
         first = false;
         Run(dir, dir + "/.bench-out", {quillbar_path, "CATCHUP", "BENCH_USER", "_ALL"});
       },
       same, limit});
  cases.push_back({what, "CATCHUP _ALL, one node", dir, catchUp, restore(oneNode), same, limit});
}

// DELETE of the user victim(k) in the k-th run, each run another user.
Case DeleteCase(const std::string& group, const std::string& name, const std::string& dir,
                std::function<std::string(int)> victim, double maxMs) {
  return {group,
          name,
          dir,
          [victim](int k) {
            return std::vector<std::string>{"DELETE", Typed(victim(k))};
          },
          nullptr,
          [victim](const std::string& out, int k) {
            return out == Line("User " + victim(k) + " Deleted.");
          },
          maxMs};
}

// JOIN and DELETE on a large USER.SL2 whose users were inserted in random order.
void UserCases(const std::string& root, const Sizes& sizes, std::vector<Case>& cases) {
  const std::string dir = root + "/users";
  std::vector<std::string> names;
  bool built = false;
  const std::string what = Thousands(sizes.users) + " users";
  {
    bld::Bbs bbs = PlainBbs();
    names.reserve(static_cast<size_t>(sizes.users));
    for (long i = 1; i <= sizes.users; ++i) names.push_back(Numbered("CALLER ", i, 7));
    std::shuffle(names.begin(), names.end(), random_numbers);
    bbs.users.reserve(names.size());
    for (const std::string& n : names) bbs.users.push_back({n, {}});
    bbs.currentUser = 1;
    bld::Subboard general = Board("GENERAL", 1, 500);
    for (const char* m : {"SYSOP", "MEMBER 00017", "MEMBER 00512"}) {
      general.members.push_back(MemberNamed(m, 20));
    }
    bbs.subboards.push_back(general);
    const uint16_t recordSize = bbs.userRecordSize;
    const long total = sizes.users;
    built = Build(dir, bbs, what.c_str(), [recordSize, total](long, int64_t written) {
      printf("    USER.SL2: %s of %s users\n",
             Thousands((written - qb::kKeyedDataOffsetMin) / recordSize).c_str(),
             Thousands(total).c_str());
      fflush(stdout);
    });
  }
  if (!built) return;
  // JOIN acts on the current user, record 1: the user inserted first.
  const Bytes members = ReadFile(dir + "/MSG/GENERAL.MBR");
  const std::string current = names[0];
  cases.push_back({what, "JOIN", dir,
                   [typed = Typed(current)](int) {
                     return std::vector<std::string>{"JOIN", typed, "GENERAL"};
                   },
                   [dir, members](int) { WriteFile(dir + "/MSG/GENERAL.MBR", members); },
                   [expected = Line("User " + current + " Joined To Subboard GENERAL.")](
                       const std::string& out, int) { return out == expected; }});
  // Each run deletes another user, drawn at random (never the current user).
  auto victims = std::make_shared<std::vector<std::string>>();
  std::vector<size_t> picks(names.size() - 1);
  for (size_t i = 0; i < picks.size(); ++i) picks[i] = i + 1;
  std::shuffle(picks.begin(), picks.end(), random_numbers);
  for (int k = 0; k < RunsPerCase() && k < static_cast<int>(picks.size()); ++k) {
    victims->push_back(names[picks[static_cast<size_t>(k)]]);
  }
  cases.push_back(DeleteCase(
      what, "DELETE", dir,
      [victims](int k) { return (*victims)[static_cast<size_t>(k) % victims->size()]; },
      sizes.targets ? 5.0 : 0.0));
}

// DELETE at the end of a chain: users inserted in sorted order, each the right
// child of the one before.
void ChainCases(const std::string& root, const Sizes& sizes, std::vector<Case>& cases) {
  const std::string dir = root + "/chain";
  std::vector<std::string> names;
  for (long i = 1; i <= sizes.chain; ++i) names.push_back(Numbered("CHAIN ", i, 6));
  bld::Bbs bbs = PlainBbs();
  constexpr size_t kChecked = 100;
  for (size_t i = 0; i < kChecked; ++i) bbs.users.push_back({names[i], {}});
  const std::string what = Thousands(sizes.chain) + "-user chain";
  if (!Build(dir, bbs, what.c_str())) return;
  const std::string file = dir + "/DATA/USER.SL2";
  const std::vector<std::string> head(names.begin(), names.begin() + static_cast<long>(kChecked));
  if (ReadFile(file) == SortedChain(head, bbs.userRecordSize)) {
    printf("  the chain of %zu users written at once is byte for byte the builder's\n", kChecked);
  } else {
    printf(
        "  WARNING: the chain written at once differs from the builder's; its figures are not "
        "those of a BBS file\n");
  }
  WriteFile(file, SortedChain(names, bbs.userRecordSize));
  // Each run deletes the user at the end of the chain: the last, then the one before.
  cases.push_back(DeleteCase(
      what, "DELETE at the end", dir,
      [names](int k) { return names[names.size() - 1 - static_cast<size_t>(k)]; }, 0));
}

void PrintTable(const std::vector<Case>& cases, const std::vector<Figures>& figures) {
  printf("\n%-20s %-31s %9s %8s %8s %6s %10s %8s %8s  %-20s %s\n", "BBS", "case", "median ms",
         "p90 ms", "true ms", "ratio", "host calls", "peak KiB", "size KiB", "target", "");
  Memory trueMemory;
  long trueCalls = -1;
  auto kib = [](long v) { return v >= 0 ? std::to_string(v) : std::string("-"); };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Figures& f = figures[i];
    const double median = Quantile(f.ms, 0.5), p90 = Quantile(f.ms, 0.9);
    const double trueMedian = Quantile(f.trueMs, 0.5);
    const double ratio = trueMedian > 0 ? median / trueMedian : 0;
    std::string target, missed;
    if (c.maxRatio > 0) {
      char t[32];
      snprintf(t, sizeof t, "<=%.1fx true, ", c.maxRatio);
      target += t;
      if (ratio > c.maxRatio) missed += " time";
    }
    if (c.maxMs > 0) {
      target += "<" + std::to_string(static_cast<int>(c.maxMs)) + " ms, ";
      if (median >= c.maxMs) missed += " time";
    }
    target += "<8 MiB";
    if (f.memory.peakRssKib >= c.maxKib) missed += " memory";
    std::string verdict = missed.empty() ? "met" : "NOT MET:" + missed;
    if (f.memory.peakRssKib < 0) verdict += " (memory not measured)";
    if (f.badRuns > 0) verdict += " (" + std::to_string(f.badRuns) + " runs with wrong output)";
    printf("%-20s %-31s %9.3f %8.3f %8.3f %6.2f %10s %8s %8s  %-20s %s\n", c.group.c_str(),
           c.name.c_str(), median, p90, trueMedian, ratio,
           f.hostCalls >= 0 ? Thousands(f.hostCalls).c_str() : "-",
           kib(f.memory.peakRssKib).c_str(), kib(f.memory.peakSizeKib).c_str(), target.c_str(),
           verdict.c_str());
    Larger(trueMemory, f.trueMemory);
    if (f.trueHostCalls >= 0) trueCalls = f.trueHostCalls;
  }
  printf("%-20s %-31s %9s %8s %8s %6s %10s %8s %8s\n", "", "/bin/true", "", "", "", "",
         trueCalls >= 0 ? Thousands(trueCalls).c_str() : "-", kib(trueMemory.peakRssKib).c_str(),
         kib(trueMemory.peakSizeKib).c_str());
  printf(
      "\nmedian and p90: wall time of whole runs, from the start to the reaped process; "
      "true ms: the median\nof /bin/true in the same loop; ratio: median / true ms; host "
      "calls: strace -f -c total of one\nrun; peak KiB and size KiB: the largest peak "
      "resident set (VmHWM) and address space (VmPeak)\nof %d runs, read as each was "
      "about to exit.\n",
      kMemoryRuns);
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!figures[i].firstBad.empty()) {
      printf("wrong output in %s / %s, first: %s\n", cases[i].group.c_str(), cases[i].name.c_str(),
             figures[i].firstBad.c_str());
    }
  }
  if (strace_path.empty()) return;
  printf("\nhost calls by kind (one run):\n");
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string kinds;
    int shown = 0;
    for (const auto& [calls, name] : figures[i].byKind) {
      if (shown++ == 8) break;
      kinds += " " + name + " " + Thousands(calls);
    }
    printf("  %s / %s:%s\n", cases[i].group.c_str(), cases[i].name.c_str(), kinds.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool keep = false;
  Sizes sizes;
  std::string base = getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp";
#ifdef QB_QUILLBAR_PATH
  quillbar_path = QB_QUILLBAR_PATH;
#endif
  int runsAsked = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--quick") {
      sizes = {500, 100000, 10000, false};
    } else if (a == "--keep") {
      keep = true;
    } else if (a == "--runs" && i + 1 < argc) {
      runsAsked = atoi(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      base = argv[++i];
    } else if (a == "--quillbar" && i + 1 < argc) {
      quillbar_path = argv[++i];
    } else {
      printf("usage: %s [--quick] [--runs N] [--dir DIR] [--keep] [--quillbar PATH]\n", argv[0]);
      return 0;
    }
  }
  runs = runsAsked > 0 ? runsAsked : sizes.targets ? 51 : 11;

  std::error_code ec;
  quillbar_path = fs::absolute(quillbar_path, ec).string();
  if (quillbar_path.empty() || access(quillbar_path.c_str(), X_OK) != 0) {
    printf("the utility was not found at \"%s\" (give --quillbar PATH); nothing measured\n",
           quillbar_path.c_str());
    return 0;
  }
  strace_path = FindOnPath("strace");
  // The BBS is found in the directory of each run, never through the environment.
  unsetenv("ZOZUD");

  std::string pattern = base + "/qbcmd.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    printf("cannot make a directory below %s: %s; nothing measured\n", base.c_str(),
           strerror(errno));
    return 0;
  }
  const std::string root = pattern;
  // Every path the utility opens must fit in a DOS path.
  if (root.size() + 24 > 79) {
    printf(
        "the directory %s is too long for the DOS paths of the BBS (give --dir); nothing "
        "measured\n",
        root.c_str());
    fs::remove_all(root, ec);
    return 0;
  }
  sync_fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  printf("command_bench: %s, %d timed runs a case, each beside /bin/true\n", quillbar_path.c_str(),
         runs);
  printf("files in %s (%s); host calls by %s\n", root.c_str(), FileSystemName(root).c_str(),
         strace_path.empty() ? "nobody (strace is not installed)" : strace_path.c_str());
  if (!sizes.targets) printf("--quick: the time targets of the large BBSes are left out\n");
  fflush(stdout);
  const Clock::time_point buildStart = Clock::now();
  std::vector<Case> cases;
  SmallCases(root, cases);
  SubboardCases(root, sizes, cases);
  UserCases(root, sizes, cases);
  ChainCases(root, sizes, cases);
  SyncAll();
  printf("set-up done in %.1f s\n\n", Seconds(buildStart));
  fflush(stdout);

  std::vector<Figures> figures;
  for (Case& c : cases) {
    printf("  measuring %s: %s ...\n", c.group.c_str(), c.name.c_str());
    fflush(stdout);
    figures.push_back(Measure(c));
  }
  PrintTable(cases, figures);
  if (sync_fd >= 0) close(sync_fd);
  if (keep) {
    printf("\nthe BBSes stay in %s\n", root.c_str());
  } else {
    fs::remove_all(root, ec);
  }
  return 0;
}
