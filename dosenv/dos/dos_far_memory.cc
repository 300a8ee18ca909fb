// Far blocks in the DOS program: chunks of memory from INT 21h 48h, each handed out
// in pieces from its start; a chunk goes back to DOS (49h) when its last piece is
// given back.  A piece is preceded by the segment of its chunk, a chunk by a
// paragraph whose first word counts the pieces still taken from it.  A FarRef is
// the linear address of a piece's first byte, so that any offset in it becomes a
// segment and an offset below 16, and a copy of up to kFarBlockMax bytes stays
// within the 64 KB that a segment register reaches.
//
// Before the first chunk is taken, the program's block is given all the room its
// data segment can grow into (to 64 KB): chunks cut from the memory above it could
// otherwise leave the heap a few paragraphs short of its next growth, and a command
// would stop for want of memory with more memory free than another run that worked.
// So for each BBS and command there is one amount of free memory below which it
// stops with the error for exhausted memory and above which it works.  The chunks
// are taken with DOS's "last fit", from the top of free memory; where 16 KB do not
// fit, a chunk is the largest block DOS has, down to what one piece needs.
#include "dosenv/bytes.h"
#include "dosenv/dos/dos_runtime.h"
#include "dosenv/far_memory.h"

namespace qb {

namespace {

constexpr uint16_t kChunkParagraphs = 0x400;  // 16 KB: about 70 subboard entries
constexpr uint32_t kPieceHeader = 2;          // the chunk's segment
constexpr uint32_t kChunkHeader = 16;         // the count of pieces taken

// The chunk that new pieces come from.
uint16_t current_segment = 0;
uint32_t current_size = 0;
uint32_t current_used = 0;

uint16_t SegmentOf(uint32_t linear) {
  return static_cast<uint16_t>(linear >> 4);
}
uint32_t OffsetOf(uint32_t linear) {
  return linear & 15;
}

// Copies between the data segment and far memory: ES:DI from DS:SI, or the other
// way with DS named by the far segment for the length of the copy.
// Four bytes a step, the last one to three singly, as the runtime's memcpy.
void CopyToFar(uint32_t linear, const void* from, uint32_t count) {
  uint32_t di = OffsetOf(linear);
  uint32_t si = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(from));
  uint32_t words = count >> 2;
  asm volatile(
      "pushw %%es\n\t"
      "movw %w[seg], %%es\n\t"
      "rep movsl\n\t"
      "movl %[rest], %%ecx\n\t"
      "rep movsb\n\t"
      "popw %%es"
      : "+D"(di), "+S"(si), "+c"(words)
      : [seg] "r"(SegmentOf(linear)), [rest] "r"(count & 3)
      : "memory");
}

void CopyFromFar(uint32_t linear, void* to, uint32_t count) {
  uint32_t si = OffsetOf(linear);
  uint32_t di = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(to));
  uint32_t words = count >> 2;
  asm volatile(
      "pushw %%ds\n\t"
      "movw %w[seg], %%ds\n\t"
      "rep movsl\n\t"
      "movl %[rest], %%ecx\n\t"
      "rep movsb\n\t"
      "popw %%ds"
      : "+D"(di), "+S"(si), "+c"(words)
      : [seg] "r"(SegmentOf(linear)), [rest] "r"(count & 3)
      : "memory");
}

uint16_t GetWord(uint32_t linear) {
  uint16_t w = 0;
  CopyFromFar(linear, &w, 2);
  return w;
}
void PutWord(uint32_t linear, uint16_t w) {
  CopyToFar(linear, &w, 2);
}

// INT 21h 58h: the allocation strategy (0 first fit, 1 best fit, 2 last fit, with
// 40h or 80h for upper memory).  The carry of 5800h says nothing here: a DOS that
// answers the call may leave the carry as it came in, and a resident program that
// hooks INT 21h passes DOS the flags of its own tests, not the program's.  So the
// call is judged by its answer alone: a DOS without it answers error 1 (invalid
// function), which is also best fit, and only setting last fit and reading 2 back
// tells that the strategy can be set.
uint16_t Strategy() {
  uint16_t ax = 0x5800;
  asm volatile("int $0x21" : "+a"(ax) : : "bx", "cx", "dx", "cc", "memory");
  return ax;
}
void SetStrategy(uint16_t strategy) {
  uint16_t ax = 0x5801;
  asm volatile("int $0x21" : "+a"(ax), "+b"(strategy) : : "cx", "dx", "cc", "memory");
}

// INT 21h 48h by last fit: the segment of a block of at least `minimum` paragraphs,
// `wanted` when DOS has them, else the largest it has; 0 when it has none as large
// as `minimum`.
uint16_t TakeDosBlock(uint16_t wanted, uint16_t minimum, uint16_t* taken) {
  const uint16_t old = Strategy();
  SetStrategy(2);
  const bool known = Strategy() == 2;
  uint16_t segment = 0;
  for (uint16_t ask = wanted;;) {
    uint16_t ax = 0x4800, bx = ask;
    bool failed;
    asm volatile("int $0x21" : "+a"(ax), "+b"(bx), "=@ccc"(failed) : : "cx", "dx", "memory");
    if (!failed) {
      segment = ax;
      *taken = ask;
      break;
    }
    // Error 8: BX is the largest block DOS has.
    if (ax != 8 || bx >= ask || bx < minimum) break;
    ask = bx;
  }
  if (known) SetStrategy(old);
  return segment;
}

void GiveBackDosBlock(uint16_t segment) {
  uint16_t ax = 0x4900;
  asm volatile(
      "pushw %%es\n\t"
      "movw %w[seg], %%es\n\t"
      "int $0x21\n\t"
      "popw %%es"
      : "+a"(ax)
      : [seg] "r"(segment)
      : "bx", "cx", "dx", "cc", "memory");
}

bool NewChunk(uint32_t need) {
  if (!dosrt::KeepDataSegmentRoom()) return false;
  const uint16_t minimum = static_cast<uint16_t>((kChunkHeader + need + 15) / 16);
  const uint16_t wanted = minimum > kChunkParagraphs ? minimum : kChunkParagraphs;
  uint16_t taken = 0;
  const uint16_t segment = TakeDosBlock(wanted, minimum, &taken);
  if (segment == 0) return false;
  current_segment = segment;
  current_size = static_cast<uint32_t>(taken) * 16;
  current_used = kChunkHeader;
  PutWord(static_cast<uint32_t>(segment) << 4, 0);
  return true;
}

}  // namespace

FarRef PlatformTakeFar(size_t bytes) {
  const uint32_t need = kPieceHeader + static_cast<uint32_t>(bytes);
  if (current_segment == 0 || current_used + need > current_size) {
    if (!NewChunk(need)) return kNoFarBlock;
  }
  const uint32_t chunk = static_cast<uint32_t>(current_segment) << 4;
  const uint32_t piece = chunk + current_used;
  current_used += need;
  PutWord(piece, current_segment);
  PutWord(chunk, static_cast<uint16_t>(GetWord(chunk) + 1));
  return piece + kPieceHeader;
}

void PlatformGiveBackFar(FarRef block) {
  const uint16_t segment = GetWord(static_cast<uint32_t>(block) - kPieceHeader);
  const uint32_t chunk = static_cast<uint32_t>(segment) << 4;
  const uint16_t left = static_cast<uint16_t>(GetWord(chunk) - 1);
  PutWord(chunk, left);
  if (left != 0) return;
  GiveBackDosBlock(segment);
  if (segment == current_segment) current_segment = 0;
}

void PlatformPutFar(FarRef block, size_t offset, const void* from, size_t count) {
  CopyToFar(static_cast<uint32_t>(block + offset), from, static_cast<uint32_t>(count));
}

void PlatformGetFar(FarRef block, size_t offset, void* to, size_t count) {
  CopyFromFar(static_cast<uint32_t>(block + offset), to, static_cast<uint32_t>(count));
}

// The segment of the slots being searched, for the search loop, which has every
// general register in use.
extern "C" {
uint16_t qb_slots_segment;
}

namespace {

bool SlotHolds(uint32_t linear, uint32_t value) {
  uint8_t links[8];
  CopyFromFar(linear, links, sizeof links);
  return GetU32(links, 0) == value || GetU32(links, 4) == value;
}

}  // namespace

// Four slots a round, each named by one base and a multiple of the stride (ESI)
// that the 386's addressing forms reach: 1, 2 and 4 times it, 3 times (EDI); the
// round's last compare decides LOOPNE, whose reach is what holds a round to four
// slots.  Two instructions a number compared, of which no prefix costs an emulator a
// cycle: 4.25 a slot.  The rounds' rest (count below 4) one slot a round.  The loop
// only tells that and about where a slot holds the value; the slots from there on
// are then looked at one by one.
size_t PlatformFindInSlots(FarRef block, size_t stride, size_t count, size_t at, uint32_t value) {
  const uint32_t linear = static_cast<uint32_t>(block) + static_cast<uint32_t>(at);
  const uint32_t start = OffsetOf(linear);
  const uint32_t slotStride = static_cast<uint32_t>(stride);
  qb_slots_segment = SegmentOf(linear);
  uint32_t bx = start;
  // CX counts the rounds of four, the upper half of ECX the slots behind them.
  uint32_t cx = (static_cast<uint32_t>(count) & 3) << 16 | static_cast<uint32_t>(count) >> 2;
  bool found;
  asm volatile(
      "pushw %%es\n\t"
      "movw qb_slots_segment, %%es\n\t"
      "leal (%%esi,%%esi,2), %%edi\n\t"
      "testw %%cx, %%cx\n\t"
      "jz 4f\n"
      "1:\n\t"
      "cmpl %%edx, %%es:(%%ebx)\n\t"
      "je 2f\n\t"
      "cmpl %%edx, %%es:4(%%ebx)\n\t"
      "je 2f\n\t"
      "cmpl %%edx, %%es:(%%ebx,%%esi)\n\t"
      "je 2f\n\t"
      "cmpl %%edx, %%es:4(%%ebx,%%esi)\n\t"
      "je 2f\n\t"
      "cmpl %%edx, %%es:(%%ebx,%%esi,2)\n\t"
      "je 2f\n\t"
      "cmpl %%edx, %%es:4(%%ebx,%%esi,2)\n\t"
      "je 2f\n\t"
      "cmpl %%edx, %%es:(%%ebx,%%edi)\n\t"
      "je 2f\n\t"
      "cmpl %%edx, %%es:4(%%ebx,%%edi)\n\t"
      "leal (%%ebx,%%esi,4), %%ebx\n\t"
      "loopne 1b\n\t"
      "je 2f\n"
      "4:\n\t"
      "shrl $16, %%ecx\n\t"
      "jz 5f\n"
      "3:\n\t"
      "cmpl %%edx, %%es:(%%ebx)\n\t"
      "je 2f\n\t"
      "cmpl %%edx, %%es:4(%%ebx)\n\t"
      "leal (%%ebx,%%esi), %%ebx\n\t"
      "loopne 3b\n\t"
      "je 2f\n"
      "5:\n\t"
      "testl %%esp, %%esp\n"
      "2:\n\t"
      "popw %%es"
      : "+b"(bx), "+c"(cx), "=@ccz"(found)
      : "S"(slotStride), "d"(value)
      : "edi", "memory");
  if (!found) return count;
  // BX stands at the round (or slot) that held it, or one round past it.
  const uint32_t near = (bx - start) / slotStride;
  for (uint32_t i = near > 4 ? near - 4 : 0; i < count; ++i) {
    if (SlotHolds(linear + i * slotStride, value)) return i;
  }
  return count;
}

}  // namespace qb
