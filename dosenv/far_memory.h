// Memory beyond the program's own data: where what grows with the BBS (the subboard
// list, the walk's bitmap of records seen) is kept, so that it can fill whatever
// memory the system has.  A FarRef names a block; its bytes are reached only by
// copying them in and out, since on DOS they lie outside the data segment that near
// pointers name.  The core takes these blocks through the heap module (heap.h),
// which applies the tests' limit; the platform file gives the memory itself: plain
// memory on the host, blocks of INT 21h 48h in the DOS program.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qb {

// 0 names no block.
using FarRef = uintptr_t;
constexpr FarRef kNoFarBlock = 0;

// The largest block, and the most bytes one copy moves.
constexpr size_t kFarBlockMax = 0xFFF0;

// What the platform provides.  PlatformTakeFar answers kNoFarBlock when the system
// has no memory left for `bytes` bytes (at most kFarBlockMax).  A copy stays within
// the block: offset + count <= the bytes the block was taken with.
FarRef PlatformTakeFar(size_t bytes);
void PlatformGiveBackFar(FarRef block);
void PlatformPutFar(FarRef block, size_t offset, const void* from, size_t count);
void PlatformGetFar(FarRef block, size_t offset, void* to, size_t count);
// The first of `count` slots of `stride` bytes, slot 0 at the block's start, whose
// 32-bit number (low byte first) at `at` or at `at + 4` within the slot is `value`;
// count when none.  The slots stay within the block.  This is the scan for the links
// that name a record, which looks at every record of a file: on DOS every
// instruction of its loop counts.
size_t PlatformFindInSlots(FarRef block, size_t stride, size_t count, size_t at, uint32_t value);

}  // namespace qb
