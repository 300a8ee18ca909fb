#include "dosenv/heap.h"

#include <new>

#include "dosenv/runtime.h"

namespace qb {

namespace {
int32_t takes_left = -1;  // no limit
size_t most_bytes = 0;    // no limit

// One take more: false once the tests' limit is reached.
bool TakeAllowed() {
  if (takes_left == 0) return false;
  if (takes_left > 0) --takes_left;
  return true;
}
}  // namespace

uint8_t* TakeHeapBytes(size_t bytes) {
  if (most_bytes != 0 && bytes > most_bytes) return nullptr;
  if (!TakeAllowed()) return nullptr;
  return new (std::nothrow) uint8_t[bytes];
}

FarRef TakeFarBytes(size_t bytes) {
  if (bytes == 0 || bytes > kFarBlockMax || !TakeAllowed()) return kNoFarBlock;
  return PlatformTakeFar(bytes);
}

void GiveBackFarBytes(FarRef block) {
  if (block != kNoFarBlock) PlatformGiveBackFar(block);
}

void PutFarBytes(FarRef block, size_t offset, const void* from, size_t count) {
  if (count != 0) PlatformPutFar(block, offset, from, count);
}

void GetFarBytes(FarRef block, size_t offset, void* to, size_t count) {
  if (count != 0) PlatformGetFar(block, offset, to, count);
}

size_t FindInFarSlots(FarRef block, size_t stride, size_t count, size_t at, uint32_t value) {
  return count == 0 ? 0 : PlatformFindInSlots(block, stride, count, at, value);
}

void GiveBackHeapBytes(uint8_t* bytes) {
  delete[] bytes;
}

HeapBuffer::HeapBuffer(size_t bytes, const char* location)
    : bytes_(bytes != 0 ? TakeHeapBytes(bytes) : nullptr) {
  if (bytes != 0 && bytes_ == nullptr) RunError(kHeapOverflow, location);
}

void LimitHeapTakes(int32_t takes) {
  takes_left = takes;
}

void LimitHeapBytes(size_t bytes) {
  most_bytes = bytes;
}

}  // namespace qb
