#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "dosenv/fault/fault_dos.h"
#include "dosenv/runtime.h"
#include "dosenv/timed_waits.h"
#include "store/free_list.h"
#include "store/tree_index.h"
#include "tests/store/store_fixture.h"

namespace qb::testing {

const char* const kTestPath = "C:\\BBS\\TEST.SL2";
RecordFile TestFile;

namespace {

std::function<void()> run_body;
bool run_multinode = false;

void Trampoline() {
  InitTimedWaits();
  InitRecordFiles();
  Multinode = run_multinode;
  FileMode = kOpenReadWriteDenyNone;
  TestFile = ClosedRecordFile;
  // The owner's exit hook: every end of the run closes the file, releasing its lock.
  static ExitHook saved = nullptr;
  saved = ExitProcedure;
  ExitProcedure = [] {
    ExitProcedure = saved;
    CloseRecordFile(TestFile);
  };
  run_body();
}

void Walk(const std::vector<uint8_t>& file, int32_t n, std::string& out, bool shape, int depth) {
  if (depth > 64) {
    out += "!";
    return;
  }
  size_t at = 24 + static_cast<size_t>(n - 1) * kKeyedRecordSize;
  if (n <= 0 || at + kKeyedRecordSize > file.size()) {
    out += "?";
    return;
  }
  const uint8_t* r = file.data() + at;
  int32_t left = NodeLeft(r), right = NodeRight(r);
  char letter = static_cast<char>(r[kKeyOffset]);
  if (!shape) {
    if (left) Walk(file, left, out, shape, depth + 1);
    out += letter;
    if (right) Walk(file, right, out, shape, depth + 1);
    return;
  }
  out += letter;
  if (left == 0 && right == 0) return;
  out += "(";
  if (left)
    Walk(file, left, out, shape, depth + 1);
  else
    out += "-";
  out += ",";
  if (right)
    Walk(file, right, out, shape, depth + 1);
  else
    out += "-";
  out += ")";
}

}  // namespace

std::vector<uint8_t> RecordFileBytes(uint16_t recordSize, int32_t dataOffset, int32_t freeHead,
                                     int records) {
  // Never shorter than the header written below.
  std::vector<uint8_t> b(std::max<size_t>(
      12, static_cast<size_t>(dataOffset) + static_cast<size_t>(records) * recordSize));
  b[0] = 0x5A;
  b[1] = 0x5A;
  b[2] = static_cast<uint8_t>(recordSize);
  b[3] = static_cast<uint8_t>(recordSize >> 8);
  SetI32(b, 4, dataOffset);
  SetI32(b, 8, freeHead);
  return b;
}

void SetI32(std::vector<uint8_t>& bytes, size_t offset, int32_t value) {
  for (int i = 0; i < 4; ++i)
    bytes[offset + i] = static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i));
}

int32_t GetI32At(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(bytes[offset + i]) << (8 * i);
  return static_cast<int32_t>(v);
}

int RunStore(Dos& dos, const std::function<void()>& body, bool multinode) {
  run_body = body;
  run_multinode = multinode;
  const int code = RunProgram(dos, Trampoline);
  Dos* platform = &dos;
  if (auto* fault = dynamic_cast<FaultDos*>(platform)) platform = &fault->Inner();
  if (auto* sim = dynamic_cast<SimDos*>(platform)) {
    EXPECT_EQ(sim->LocksDroppedByClose(), 0) << "a handle was closed under a lock it dropped";
  }
  return code;
}

namespace {

int64_t TicksOfOnePause(int16_t ticks) {
  SimDos sim;
  int64_t waited = 0;
  RunStore(sim, [&] {
    const int64_t before = sim.Ticks();
    Pause(ticks);
    waited = sim.Ticks() - before;
  });
  return waited;
}

}  // namespace

void ExpectPausesOf9Ticks(int64_t waited, int pauses) {
  const int64_t one = TicksOfOnePause(9);
  ASSERT_LT(TicksOfOnePause(8), one) << "pauses of 9 ticks can be told apart";
  EXPECT_NEAR(static_cast<double>(waited), static_cast<double>(pauses * one),
              static_cast<double>(one) / 2)
      << pauses << " pauses of " << one << " ticks each";
}

bool OpenTestFile(const char* path) {
  AssignPath(TestFile.dosFile, Text(path));
  bool ok = OpenRecordFile(TestFile);
  EXPECT_TRUE(ok) << "open of " << path;
  return ok;
}

uint8_t LetterComparator(const uint8_t* key, const uint8_t* node) {
  if (key[kKeyOffset] < node[kKeyOffset]) return 0;
  return key[kKeyOffset] == node[kKeyOffset] ? 1 : 2;
}

std::vector<uint8_t> EmptyKeyedFile() {
  std::vector<uint8_t> b = RecordFileBytes(kKeyedRecordSize, 24, 0, 0);
  b[16] = 0x11;  // reserved word of the tree header, kept by every rewrite
  b[17] = 0x22;
  return b;
}

std::vector<uint8_t> KeyedFileWith(const std::string& letters) {
  SimDos sim;
  sim.AddFile(kTestPath, EmptyKeyedFile());
  int code = RunStore(sim, [&] {
    if (!OpenTestFile()) return;
    for (char c : letters) {
      uint8_t record[kKeyedRecordSize] = {};
      record[kKeyOffset] = static_cast<uint8_t>(c);
      EXPECT_NE(TreeInsert(TestFile, record, LetterComparator, 0), 0) << c;
    }
  });
  EXPECT_EQ(code, 0);
  return sim.FileBytes(kTestPath);
}

std::string TreeShape(const std::vector<uint8_t>& file) {
  std::string out;
  int32_t root = GetI32At(file, 12);
  if (root != 0) Walk(file, root, out, true, 0);
  return out;
}

std::string InOrder(const std::vector<uint8_t>& file) {
  std::string out;
  int32_t root = GetI32At(file, 12);
  if (root != 0) Walk(file, root, out, false, 0);
  return out;
}

int32_t TreeCountField(const std::vector<uint8_t>& file) {
  return GetI32At(file, 20);
}

int32_t RecordOf(const std::vector<uint8_t>& file, char letter) {
  for (size_t at = 24, n = 1; at + kKeyedRecordSize <= file.size(); at += kKeyedRecordSize, ++n) {
    if (file[at] != 255 && file[at + kKeyOffset] == static_cast<uint8_t>(letter)) {
      return static_cast<int32_t>(n);
    }
  }
  return 0;
}

}  // namespace qb::testing
