#include "dosenv/heap.h"

#include <new>

#include "dosenv/runtime.h"

namespace qb {

namespace {
int32_t takes_left = -1;  // no limit
}  // namespace

uint8_t* TakeHeapBytes(size_t bytes) {
  if (takes_left == 0) return nullptr;
  if (takes_left > 0) --takes_left;
  return new (std::nothrow) uint8_t[bytes];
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

}  // namespace qb
