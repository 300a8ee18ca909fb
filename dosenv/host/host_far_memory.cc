// Far blocks on the host and in the simulation: plain memory, the reference being
// the block's address.
#include <cstring>
#include <new>

#include "dosenv/bytes.h"
#include "dosenv/far_memory.h"

namespace qb {

FarRef PlatformTakeFar(size_t bytes) {
  return reinterpret_cast<FarRef>(new (std::nothrow) uint8_t[bytes]);
}

void PlatformGiveBackFar(FarRef block) {
  delete[] reinterpret_cast<uint8_t*>(block);
}

void PlatformPutFar(FarRef block, size_t offset, const void* from, size_t count) {
  std::memcpy(reinterpret_cast<uint8_t*>(block) + offset, from, count);
}

void PlatformGetFar(FarRef block, size_t offset, void* to, size_t count) {
  std::memcpy(to, reinterpret_cast<const uint8_t*>(block) + offset, count);
}

size_t PlatformFindInSlots(FarRef block, size_t stride, size_t count, size_t at, uint32_t value) {
  const uint8_t* slot = reinterpret_cast<const uint8_t*>(block) + at;
  for (size_t i = 0; i < count; ++i, slot += stride) {
    if (GetU32(slot, 0) == value || GetU32(slot, 4) == value) return i;
  }
  return count;
}

}  // namespace qb
