// Memory that one call takes from the heap and gives back when it returns: the
// record buffers of the store, sized to the records of the file at hand, so that
// no buffer of the largest record size lies on the stack or in static data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dosenv/far_memory.h"

namespace qb {

// The general fatal stop's number for exhausted memory.
constexpr int kHeapOverflow = 203;

// The one way the core takes heap memory: `bytes` bytes, or nullptr when the heap
// cannot give them (or a test has made it refuse).
uint8_t* TakeHeapBytes(size_t bytes);
void GiveBackHeapBytes(uint8_t* bytes);

// A buffer for the length of one call.  When the heap is exhausted the run ends
// with "Runtime error 203 at LOCATION.", before the caller has done anything with it.
// A buffer of 0 bytes takes nothing (Bytes() is nullptr).
class HeapBuffer {
 public:
  HeapBuffer(size_t bytes, const char* location);
  ~HeapBuffer() { GiveBackHeapBytes(bytes_); }
  HeapBuffer(const HeapBuffer&) = delete;
  HeapBuffer& operator=(const HeapBuffer&) = delete;

  uint8_t* Bytes() const { return bytes_; }

 private:
  uint8_t* bytes_;
};

// What grows with the BBS's files lives in far blocks (far_memory.h), which can
// fill the memory of the system rather than the program's data segment.  A take of
// 0 bytes, or of more than kFarBlockMax, answers kNoFarBlock; so does a system
// with no memory left.  Giving back kNoFarBlock does nothing.
FarRef TakeFarBytes(size_t bytes);
void GiveBackFarBytes(FarRef block);
// Copies in and out of a block, within the bytes it was taken with.
void PutFarBytes(FarRef block, size_t offset, const void* from, size_t count);
void GetFarBytes(FarRef block, size_t offset, void* to, size_t count);
// PlatformFindInSlots (far_memory.h).
size_t FindInFarSlots(FarRef block, size_t stride, size_t count, size_t at, uint32_t value);

// For tests: the next `takes` takes (of either kind) succeed and every one after them fails, as an
// exhausted heap would; a negative count lifts the limit.
void LimitHeapTakes(int32_t takes);
// For tests: a take of more than `bytes` bytes of the heap (not of far blocks)
// fails, as the DOS program's data segment refuses a piece it has no room for; 0
// lifts the limit.
void LimitHeapBytes(size_t bytes);

}  // namespace qb
