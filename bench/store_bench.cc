// Tree search, insertion and deletion on record files of 1,000, 100,000 and
// 1,000,000 records built in random order, and on a 100,000-record chain built in
// sorted order, on real files through the host platform.  Besides the time per
// operation it reports the records read per operation and the host calls made per
// DOS file step (every DOS step should cost one host call).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dosenv/bytes.h"
#include "dosenv/host/host_dos.h"
#include "dosenv/runtime.h"
#include "dosenv/timed_waits.h"
#include "store/free_list.h"
#include "store/record_file.h"
#include "store/tree_index.h"

// ---- Host calls, counted at link time (-Wl,--wrap=...).
namespace {
long host_calls = 0;
}

extern "C" {
ssize_t __real_pread(int, void*, size_t, off_t);
ssize_t __real_pwrite(int, const void*, size_t, off_t);
int __real_fcntl(int, int, ...);
int __real_fstat(int, struct stat*);
int __real_fdatasync(int);
int __real_open(const char*, int, ...);
int __real_close(int);
int __real_stat(const char*, struct stat*);
DIR* __real_opendir(const char*);
struct dirent* __real_readdir(DIR*);
int __real_closedir(DIR*);
char* __real_realpath(const char*, char*);
char* __real_getcwd(char*, size_t);

ssize_t __wrap_pread(int fd, void* b, size_t n, off_t o) {
  ++host_calls;
  return __real_pread(fd, b, n, o);
}
ssize_t __wrap_pwrite(int fd, const void* b, size_t n, off_t o) {
  ++host_calls;
  return __real_pwrite(fd, b, n, o);
}
int __wrap_fcntl(int fd, int cmd, ...) {
  ++host_calls;
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return __real_fcntl(fd, cmd, arg);
}
int __wrap_fstat(int fd, struct stat* st) {
  ++host_calls;
  return __real_fstat(fd, st);
}
int __wrap_fdatasync(int fd) {
  ++host_calls;
  return __real_fdatasync(fd);
}
int __wrap_open(const char* p, int flags, ...) {
  ++host_calls;
  va_list ap;
  va_start(ap, flags);
  int mode = va_arg(ap, int);
  va_end(ap);
  return __real_open(p, flags, mode);
}
int __wrap_close(int fd) {
  ++host_calls;
  return __real_close(fd);
}
int __wrap_stat(const char* p, struct stat* st) {
  ++host_calls;
  return __real_stat(p, st);
}
DIR* __wrap_opendir(const char* p) {
  ++host_calls;
  return __real_opendir(p);
}
struct dirent* __wrap_readdir(DIR* d) {
  ++host_calls;
  return __real_readdir(d);
}
int __wrap_closedir(DIR* d) {
  ++host_calls;
  return __real_closedir(d);
}
char* __wrap_realpath(const char* p, char* r) {
  ++host_calls;
  return __real_realpath(p, r);
}
char* __wrap_getcwd(char* b, size_t n) {
  ++host_calls;
  return __real_getcwd(b, n);
}
}

namespace qb {
namespace {

// ---- DOS file steps, counted by a platform that hands every call to the host.
class CountingDos : public HostDos {
 public:
  long steps = 0;
  long recordReads = 0;
  uint16_t recordSize = 0;

  IoStatus Open(const Text& p, uint8_t m, DosHandle* h) override {
    ++steps;
    return HostDos::Open(p, m, h);
  }
  IoStatus Close(DosHandle h) override {
    ++steps;
    return HostDos::Close(h);
  }
  IoStatus ReadAt(DosHandle h, int32_t pos, uint8_t* b, uint16_t n, uint16_t* moved) override {
    ++steps;
    if (n == recordSize) ++recordReads;
    return HostDos::ReadAt(h, pos, b, n, moved);
  }
  IoStatus WriteAt(DosHandle h, int32_t pos, const uint8_t* b, uint16_t n,
                   uint16_t* moved) override {
    ++steps;
    return HostDos::WriteAt(h, pos, b, n, moved);
  }
  IoStatus FileSize(DosHandle h, int32_t* size) override {
    ++steps;
    return HostDos::FileSize(h, size);
  }
  IoStatus LockRegion(uint8_t a, DosHandle h, uint32_t off, uint32_t len) override {
    ++steps;
    return HostDos::LockRegion(a, h, off, len);
  }
  IoStatus Commit(DosHandle h) override {
    ++steps;
    return HostDos::Commit(h);
  }
  IoStatus Duplicate(DosHandle h, DosHandle* d) override {
    ++steps;
    return HostDos::Duplicate(h, d);
  }
};

// ---- The files.  Records of 32 bytes: the node fields, then a 32-bit key.
constexpr uint16_t kRecordSize = 32;
constexpr int32_t kDataOffset = 24;
constexpr int kKeyOffset = 9;

uint8_t KeyComparator(const uint8_t* key, const uint8_t* node) {
  uint32_t a = GetU32(key, kKeyOffset), b = GetU32(node, kKeyOffset);
  return a < b ? 0 : a == b ? 1 : 2;
}

struct TreeFile {
  std::string path;
  std::vector<uint32_t> keys;  // the keys in the file (even numbers)
};

// Writes a tree file whose nodes were inserted in the given key order.  The shape
// is built in memory, as TreeInsert would build it, and written in one go.
std::string WriteTreeFile(const std::string& name, const std::vector<uint32_t>& order) {
  const size_t n = order.size();
  std::vector<uint8_t> bytes(kDataOffset + n * kRecordSize);
  PutU16(bytes.data(), 2, kRecordSize);
  PutI32(bytes.data(), 4, kDataOffset);
  std::vector<int32_t> left(n + 1), right(n + 1);
  std::vector<uint32_t> key(n + 1);
  int32_t root = 0;
  for (size_t i = 0; i < n; ++i) {
    const int32_t rec = static_cast<int32_t>(i + 1);
    key[rec] = order[i];
    if (root == 0) {
      root = rec;
      continue;
    }
    int32_t at = root;
    for (;;) {
      int32_t& next = order[i] < key[at] ? left[at] : right[at];
      if (next == 0) {
        next = rec;
        break;
      }
      at = next;
    }
  }
  for (size_t rec = 1; rec <= n; ++rec) {
    uint8_t* r = bytes.data() + kDataOffset + (rec - 1) * kRecordSize;
    PutI32(r, 1, left[rec]);
    PutI32(r, 5, right[rec]);
    PutU32(r, kKeyOffset, key[rec]);
  }
  PutI32(bytes.data(), 12, root);
  PutI32(bytes.data(), 20, static_cast<int32_t>(n));
  static const std::string dir = [] {
    char tmpl[] = "/tmp/quillbar-bench-XXXXXX";
    const char* d = mkdtemp(tmpl);
    if (d == nullptr) std::abort();
    static std::string made = d;
    std::atexit([] { std::filesystem::remove_all(made); });
    return made;
  }();
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path;
}

const TreeFile& File(int64_t records, bool sorted) {
  static std::map<std::pair<int64_t, bool>, TreeFile> files;
  auto it = files.find({records, sorted});
  if (it != files.end()) return it->second;
  TreeFile f;
  for (int64_t i = 0; i < records; ++i) f.keys.push_back(static_cast<uint32_t>(2 * i + 2));
  std::vector<uint32_t> order = f.keys;
  if (!sorted) std::shuffle(order.begin(), order.end(), std::mt19937(42));
  f.path = WriteTreeFile((sorted ? "chain" : "random") + std::to_string(records) + ".SL2", order);
  return files.emplace(std::make_pair(records, sorted), f).first->second;
}

// ---- One benchmark is one run of the program on the counting host.
enum class Op { kSearch, kInsert, kDelete };

benchmark::State* bench_state = nullptr;
const TreeFile* bench_file = nullptr;
Op bench_op = Op::kSearch;
CountingDos* counting = nullptr;
RecordFile BenchFile;

struct Counts {
  long steps = 0, calls = 0, reads = 0;
  static Counts Now() { return {counting->steps, host_calls, counting->recordReads}; }
};

void Record(const uint32_t key, uint8_t* out) {
  std::fill(out, out + kRecordSize, 0);
  PutU32(out, kKeyOffset, key);
}

void BenchBody() {
  benchmark::State& state = *bench_state;
  InitTimedWaits();
  InitRecordFiles();
  Multinode = true;
  FileMode = kOpenReadWriteDenyNone;
  BenchFile = ClosedRecordFile;
  AssignPath(BenchFile.dosFile, Text(bench_file->path.c_str()));
  if (!OpenRecordFile(BenchFile)) {
    state.SkipWithError("cannot open the file");
    return;
  }
  counting->recordSize = BenchFile.recordSize;
  const std::vector<uint32_t>& keys = bench_file->keys;
  std::mt19937 pick(7);
  std::uniform_int_distribution<size_t> any(0, keys.size() - 1);
  Counts timed;
  uint8_t record[kRecordSize];
  for (auto _ : state) {
    const uint32_t key = keys[any(pick)];
    Counts before = Counts::Now();
    switch (bench_op) {
      case Op::kSearch: {
        Record(key, record);
        benchmark::DoNotOptimize(TreeSearch(BenchFile, record, KeyComparator));
        break;
      }
      case Op::kInsert: {
        Record(key + 1, record);  // an odd key is never in the file
        RecordNumber n = TreeInsert(BenchFile, record, KeyComparator, 0);
        Counts after = Counts::Now();
        timed = {timed.steps + after.steps - before.steps, timed.calls + after.calls - before.calls,
                 timed.reads + after.reads - before.reads};
        state.PauseTiming();
        Record(key + 1, record);
        if (TreeDelete(BenchFile, record, KeyComparator) == n) FreeRecord(BenchFile, n);
        state.ResumeTiming();
        continue;
      }
      case Op::kDelete: {
        Record(key, record);
        RecordNumber n = TreeDelete(BenchFile, record, KeyComparator);
        Counts after = Counts::Now();
        timed = {timed.steps + after.steps - before.steps, timed.calls + after.calls - before.calls,
                 timed.reads + after.reads - before.reads};
        state.PauseTiming();
        FreeRecord(BenchFile, n);
        Record(key, record);
        TreeInsert(BenchFile, record, KeyComparator, 0);
        state.ResumeTiming();
        continue;
      }
    }
    Counts after = Counts::Now();
    timed = {timed.steps + after.steps - before.steps, timed.calls + after.calls - before.calls,
             timed.reads + after.reads - before.reads};
  }
  CloseRecordFile(BenchFile);
  const double ops = static_cast<double>(state.iterations());
  state.counters["records_read/op"] = static_cast<double>(timed.reads) / ops;
  state.counters["dos_steps/op"] = static_cast<double>(timed.steps) / ops;
  state.counters["host_calls/step"] =
      timed.steps ? static_cast<double>(timed.calls) / static_cast<double>(timed.steps) : 0;
}

void BM_Tree(benchmark::State& state, Op op, bool sorted) {
  static CountingDos host;
  counting = &host;
  bench_state = &state;
  bench_file = &File(state.range(0), sorted);
  bench_op = op;
  RunProgram(host, BenchBody);
}

void RandomSizes(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
}
void ChainSize(benchmark::internal::Benchmark* b) {
  b->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(50);
}

BENCHMARK_CAPTURE(BM_Tree, search_random, Op::kSearch, false)->Apply(RandomSizes);
BENCHMARK_CAPTURE(BM_Tree, insert_random, Op::kInsert, false)->Apply(RandomSizes);
BENCHMARK_CAPTURE(BM_Tree, delete_random, Op::kDelete, false)->Apply(RandomSizes);
BENCHMARK_CAPTURE(BM_Tree, search_chain, Op::kSearch, true)->Apply(ChainSize);
BENCHMARK_CAPTURE(BM_Tree, insert_chain, Op::kInsert, true)->Apply(ChainSize);
BENCHMARK_CAPTURE(BM_Tree, delete_chain, Op::kDelete, true)->Apply(ChainSize);

}  // namespace
}  // namespace qb

BENCHMARK_MAIN();
