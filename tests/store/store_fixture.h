// Fixtures for the store tests: record-file bytes built by hand, byte surgery, a
// keyed tree over one-letter keys, and whole runs on the simulation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dosenv/sim/sim_dos.h"
#include "store/record_file.h"

namespace qb::testing {

// The DOS path every simulated store test works on.
extern const char* const kTestPath;

// A record file: FileHeader (reserved word 0x5A5A so that a rewrite that loses it
// shows), zeros up to dataOffset, then `records` records of zeros.
std::vector<uint8_t> RecordFileBytes(uint16_t recordSize, int32_t dataOffset, int32_t freeHead,
                                     int records);
void SetI32(std::vector<uint8_t>& bytes, size_t offset, int32_t value);
int32_t GetI32At(const std::vector<uint8_t>& bytes, size_t offset);

// Runs body as a whole program on the platform (the simulation, or a fault
// injector over it), after the store's start-up with
// the BBS's open mode and the given Multinode setting; answers the exit code.
int RunStore(Dos& dos, const std::function<void()>& body, bool multinode = false);
// Checks that `waited` virtual ticks are `pauses` pauses of 9 ticks: within half a
// pause of that many times what one such pause takes on a fresh simulation (the
// clock's phase at the start may move it by a tick).
void ExpectPausesOf9Ticks(int64_t waited, int pauses);
// Inside a run: sets the path and opens the test file into TestFile; fails the
// test when the open fails.
extern RecordFile TestFile;
bool OpenTestFile(const char* path = kTestPath);

// ---- Keyed files: records of kKeyedRecordSize bytes whose key is the letter at
// record offset 9; tree header at 12, records from 24.
constexpr uint16_t kKeyedRecordSize = 16;
constexpr int kKeyOffset = 9;
uint8_t LetterComparator(const uint8_t* key, const uint8_t* node);
std::vector<uint8_t> EmptyKeyedFile();
// A keyed file whose tree holds the letters inserted in this order (through
// TreeInsert on a scratch simulation), so that the order decides the shape.
std::vector<uint8_t> KeyedFileWith(const std::string& letters);
// The tree as text, read from the file bytes: "D(B(A,C),F(E,-))", a node without
// children as its letter alone, "-" for a missing child; "" for an empty tree.
std::string TreeShape(const std::vector<uint8_t>& file);
std::string InOrder(const std::vector<uint8_t>& file);
int32_t TreeCountField(const std::vector<uint8_t>& file);
// Record number of the node holding the letter, 0 when none (searched by scan).
int32_t RecordOf(const std::vector<uint8_t>& file, char letter);

}  // namespace qb::testing
