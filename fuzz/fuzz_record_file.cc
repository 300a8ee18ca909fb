// A keyed record file of any bytes, under the store's search, insertion, deletion
// and release: the run ends normally or through its error lines, never outside the
// file or its buffers, and a file that was sound stays sound.
#include <cstdint>
#include <cstring>
#include <vector>

#include "bbsfiles/member_list.h"
#include "dosenv/bytes.h"
#include "dosenv/runtime.h"
#include "dosenv/sim/sim_dos.h"
#include "store/free_list.h"
#include "store/record_file.h"
#include "store/tree_index.h"
#include "tests/proof/proof_support.h"

namespace {

// The file is keyed as a member list is.
constexpr int kNameOffset = qb::kMemberNameOffset;
constexpr int kNameMax = qb::kMemberNameMax;
const char* const kPath = "F.MBR";

// The tree hands the comparator buffers of the file's own record size, so it reads
// no byte beyond them: in records too small for the name (which the member list
// refuses at open) every name is the empty one.
int record_size = 0;

qb::Text NameIn(const uint8_t* record) {
  if (record_size < kNameOffset + 1 + kNameMax) return qb::Text();
  return qb::GetText(record, kNameOffset, kNameMax);
}

uint8_t NameComparator(const uint8_t* key, const uint8_t* node) {
  const int c = qb::CompareTexts(NameIn(key), NameIn(node));
  return c < 0 ? 0 : (c == 0 ? 1 : 2);
}

uint8_t key_byte = 0;

void Key(uint8_t* record, const char* name) {
  std::memset(record, 0, qb::kMaxRecordSize);
  qb::PutText(record, kNameOffset, kNameMax, qb::Text(name));
}

void Body() {
  qb::InitRecordFiles();
  qb::Multinode = true;
  qb::FileMode = qb::kOpenReadWriteDenyNone;
  qb::RecordFile file = qb::ClosedRecordFile;
  qb::AssignPath(file.dosFile, qb::Text(kPath));
  if (!qb::OpenRecordFile(file)) return;
  record_size = file.recordSize;
  static uint8_t record[qb::kMaxRecordSize];
  const char* names[] = {"DAVE", "A", "ZZZZ", "M"};
  Key(record, names[key_byte % 4]);
  qb::TreeSearch(file, record, NameComparator);
  Key(record, names[(key_byte >> 2) % 4]);
  qb::TreeInsert(file, record, NameComparator, 0);
  Key(record, names[(key_byte >> 4) % 4]);
  const qb::RecordNumber gone = qb::TreeDelete(file, record, NameComparator);
  qb::FreeRecord(file, gone);
  qb::CloseRecordFile(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 64 * 1024) return 0;
  key_byte = data[0];
  const std::vector<uint8_t> bytes(data + 1, data + size);
  qb::SimDos sim;
  sim.AddFile(kPath, bytes);
  sim.SetDiskCapacity(1 << 20);  // a write far behind the end fails as on a full disk
  qb::RunProgram(sim, Body);
  const qb::proof::FileCheck before = qb::proof::CheckRecordFile(bytes, kNameMax);
  const qb::proof::FileCheck after = qb::proof::CheckRecordFile(sim.FileBytes(kPath), kNameMax);
  if (before.Sound() && !after.Sound()) __builtin_trap();
  return 0;
}
