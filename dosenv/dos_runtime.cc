#include "dosenv/dos_runtime.h"

#include <new>

// What the linker script places: the zeroed data, the stack above it, the heap
// above the stack, and the constructors of the modules' globals.
extern "C" {
extern char __bss_start[];
extern char __bss_end[];
extern char __heap_start[];
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();

// Shared with the interrupt handlers below, which find the data segment through a
// word kept in the code segment.
volatile uint8_t qb_break_pending;
volatile uint8_t qb_critical_pending;
volatile uint8_t qb_critical_code;
uint16_t qb_psp_segment;
extern char qb_break_handler[];
extern char qb_critical_handler[];
[[noreturn]] void qb_start();
}

// Entry from DOS: DS = ES = the PSP, SS:SP and CS:IP as the EXE header says (SS is
// the data segment).  Names the data segment in DS and ES, zeroes the zeroed data,
// takes a stack whose upper half of ESP is 0 (the code addresses the stack through
// ESP), and goes on in qb_start.  The INT 23h handler notes a Ctrl-Break and lets
// DOS go on; the INT 24h handler notes the critical-error code and fails the call
// (on DOS before 3.10, which has no "fail", it ignores it: the call's status comes
// from the noted code in both cases).
asm(R"(
  .section .startup,"ax",@progbits
  .globl _start
_start:
  movw %es, %dx
  movw %ss, %ax
  movw %ax, %ds
  movw %ax, %es
  cld
  movw $__bss_start, %di
  movw $__bss_end, %cx
  subw %di, %cx
  xorb %al, %al
  rep stosb
  movl $__stack_top, %esp
  movw %dx, qb_psp_segment
  movw %ds, %cs:qb_handler_ds
  calll qb_start

  .text
  .globl qb_break_handler
qb_break_handler:
  pushw %ds
  pushw %ax
  movw %cs:qb_handler_ds, %ax
  movw %ax, %ds
  movb $1, qb_break_pending
  popw %ax
  popw %ds
  iretw

  .globl qb_critical_handler
qb_critical_handler:
  pushw %ds
  movw %cs:qb_handler_ds, %ax
  movw %ax, %ds
  movw %di, %ax
  movb %al, qb_critical_code
  movb $1, qb_critical_pending
  movb %cs:qb_critical_answer, %al
  popw %ds
  iretw

qb_handler_ds:
  .word 0
  .globl qb_critical_answer
qb_critical_answer:
  .byte 3
)");

namespace qb::dosrt {

namespace {

uint16_t ReadDs() {
  uint16_t ds;
  asm volatile("movw %%ds, %0" : "=r"(ds));
  return ds;
}

// INT 21h 25h: the vector points at a handler in the code segment.
void SetVectorToCode(uint8_t number, const char* handler) {
  const uint16_t ax = static_cast<uint16_t>(0x2500 | number);
  const uint16_t dx = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(handler));
  asm volatile(
      "pushw %%ds\n\t"
      "pushw %%cs\n\t"
      "popw %%ds\n\t"
      "int $0x21\n\t"
      "popw %%ds"
      :
      : "a"(ax), "d"(dx)
      : "memory", "cc");
}

// DOS 3.10 and later let a critical-error handler fail the call.
bool DosCanFailACall() {
  uint16_t ax = 0x3000;
  asm volatile("int $0x21" : "+a"(ax) : : "bx", "cx", "cc");
  const uint8_t major = static_cast<uint8_t>(ax);
  const uint8_t minor = static_cast<uint8_t>(ax >> 8);
  return major > 3 || (major == 3 && minor >= 10);
}

// ---- The heap: blocks of [size (whole block), in use] words, first fit, free
// neighbours joined as the search passes them.  The end of the heap moves up as the
// program's memory block grows; the data segment ends at 64 KB.
constexpr uint32_t kSegmentEnd = 0x10000;
constexpr uint16_t kBlockHeader = 4;
constexpr uint16_t kGrowStep = 1024;

uint32_t heap_begin = 0;  // first block
uint32_t heap_end = 0;    // end of the last block
uint32_t owned_end = 0;   // end of the memory DOS has given the program
uint32_t heap_top = 0;    // the highest heap_end of the run

uint16_t* BlockAt(uint32_t offset) {
  return reinterpret_cast<uint16_t*>(static_cast<uintptr_t>(offset));
}

uint16_t ParagraphsUpTo(uint32_t end) {
  return static_cast<uint16_t>((DataSegment() - PspSegment()) + (end + 15) / 16);
}

// INT 21h 4Ah on the PSP's block: true when DOS gave the program memory up to end.
bool OwnUpTo(uint32_t end) {
  if (end <= owned_end) return true;
  if (end > kSegmentEnd) return false;
  uint32_t want = (end + kGrowStep - 1) / kGrowStep * kGrowStep;
  if (want > kSegmentEnd) want = kSegmentEnd;
  uint16_t ax = 0x4A00;
  uint16_t bx = ParagraphsUpTo(want);
  bool failed;
  asm volatile(
      "pushw %%es\n\t"
      "movw %[psp], %%es\n\t"
      "int $0x21\n\t"
      "popw %%es"
      : "+a"(ax), "+b"(bx), "=@ccc"(failed)
      : [psp] "r"(PspSegment())
      : "memory");
  if (failed) return false;
  owned_end = want;
  return true;
}

// DOS loads the program into the largest free block, all of it (the EXE header
// asks for more than any DOS has): so that a hole in low memory that just holds the
// program's start cannot be where it must grow.  The block is cut at once to what
// the start needs; the data segment grows into the rest (OwnUpTo), far blocks come
// from its top.
void GiveBackTheRest() {
  uint16_t ax = 0x4A00;
  uint16_t bx = ParagraphsUpTo(heap_end);
  asm volatile(
      "pushw %%es\n\t"
      "movw %[psp], %%es\n\t"
      "int $0x21\n\t"
      "popw %%es"
      : "+a"(ax), "+b"(bx)
      : [psp] "r"(PspSegment())
      : "memory", "cc");
  owned_end = (heap_end + 15) & ~15u;
}

void* Allocate(size_t bytes) {
  if (bytes > kSegmentEnd - kBlockHeader - 4) return nullptr;
  const uint32_t need = (static_cast<uint32_t>(bytes) + kBlockHeader + 3) & ~3u;
  uint32_t tail_free = 0;  // a free block that ends the heap
  for (uint32_t at = heap_begin; at < heap_end;) {
    uint16_t* b = BlockAt(at);
    if (b[1] == 0) {
      for (uint32_t next = at + b[0]; next < heap_end && BlockAt(next)[1] == 0; next = at + b[0]) {
        b[0] = static_cast<uint16_t>(b[0] + BlockAt(next)[0]);
      }
      if (b[0] >= need) {
        if (b[0] - need >= 8) {
          uint16_t* rest = BlockAt(at + need);
          rest[0] = static_cast<uint16_t>(b[0] - need);
          rest[1] = 0;
          b[0] = static_cast<uint16_t>(need);
        }
        b[1] = 1;
        return b + 2;
      }
      if (at + b[0] == heap_end) tail_free = at;
    }
    at += b[0];
  }
  const uint32_t at = tail_free != 0 ? tail_free : heap_end;
  // A block's size is a 16-bit word: the largest is just under 64 KB.
  if (need > 0xFFFC || !OwnUpTo(at + need)) return nullptr;
  uint16_t* b = BlockAt(at);
  b[0] = static_cast<uint16_t>(need);
  b[1] = 1;
  heap_end = at + need;
  if (heap_end > heap_top) heap_top = heap_end;
  return b + 2;
}

void Free(void* p) {
  if (p != nullptr) static_cast<uint16_t*>(p)[-1] = 0;
}

char command_tail[128];

// The PSP's command tail: a length byte at 80h, the characters from 81h, ended by
// CR; at most 127 characters.
void CopyCommandTail() {
  const uint16_t psp = PspSegment();
  uint8_t n = PeekByte(psp, 0x80);
  if (n > 127) n = 127;
  int i = 0;
  for (; i < n; ++i) {
    const uint8_t c = PeekByte(psp, static_cast<uint16_t>(0x81 + i));
    if (c == '\r') break;
    command_tail[i] = static_cast<char>(c);
  }
  command_tail[i] = '\0';
}

}  // namespace

uint16_t PspSegment() {
  return qb_psp_segment;
}
uint16_t DataSegment() {
  return ReadDs();
}

uint8_t PeekByte(uint16_t segment, uint16_t offset) {
  uint8_t value;
  asm volatile("movw %1, %%fs\n\tmovb %%fs:(%%bx), %0" : "=q"(value) : "r"(segment), "b"(offset));
  return value;
}

uint32_t PeekDword(uint16_t segment, uint16_t offset) {
  // One 32-bit read: the timer interrupt cannot come between its two halves.
  uint32_t value;
  asm volatile("movw %1, %%fs\n\tmovl %%fs:(%%bx), %0" : "=r"(value) : "r"(segment), "b"(offset));
  return value;
}

bool TakeCriticalError(uint8_t* code) {
  if (qb_critical_pending == 0) return false;
  *code = qb_critical_code;
  qb_critical_pending = 0;
  return true;
}
void ForgetCriticalError() {
  qb_critical_pending = 0;
}
bool BreakNoted() {
  return qb_break_pending != 0;
}

uint32_t HeapTop() {
  return heap_top;
}
uint16_t BlockParagraphs() {
  return ParagraphsUpTo(owned_end);
}

void ExitToDos(uint8_t code) {
  const uint16_t ax = static_cast<uint16_t>(0x4C00 | code);
  asm volatile("int $0x21" : : "a"(ax));
  __builtin_unreachable();
}

}  // namespace qb::dosrt

extern "C" [[noreturn]] void qb_start() {
  using namespace qb::dosrt;
  const uint8_t answer = DosCanFailACall() ? 3 : 0;
  asm volatile("movb %0, %%cs:qb_critical_answer" : : "q"(answer) : "memory");
  SetVectorToCode(0x23, qb_break_handler);
  SetVectorToCode(0x24, qb_critical_handler);
  heap_begin = heap_end = heap_top = owned_end =
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__heap_start));
  GiveBackTheRest();
  CopyCommandTail();
  for (void (**ctor)() = __init_array_start; ctor != __init_array_end; ++ctor) (*ctor)();
  ExitToDos(static_cast<uint8_t>(QbMain(command_tail)));
}

// ---- What the compiler and the modules expect of a C and C++ runtime.

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  while (n-- > 0) *d++ = *s++;
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if (d <= s) {
    while (n-- > 0) *d++ = *s++;
  } else {
    while (n-- > 0) d[n] = s[n];
  }
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  while (n-- > 0) *d++ = static_cast<uint8_t>(c);
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  for (; n > 0; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

size_t strlen(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

// 64-bit division, written here: the system's helpers are 32-bit code.
uint64_t __udivmoddi4(uint64_t n, uint64_t d, uint64_t* remainder) {
  uint64_t q = 0;
  uint64_t r = 0;
  if (d != 0) {
    for (int bit = 63; bit >= 0; --bit) {
      r = r << 1 | ((n >> bit) & 1);
      if (r >= d) {
        r -= d;
        q |= uint64_t{1} << bit;
      }
    }
  }
  if (remainder != nullptr) *remainder = r;
  return q;
}
uint64_t __udivdi3(uint64_t n, uint64_t d) {
  return __udivmoddi4(n, d, nullptr);
}
uint64_t __umoddi3(uint64_t n, uint64_t d) {
  uint64_t r;
  __udivmoddi4(n, d, &r);
  return r;
}
int64_t __divdi3(int64_t n, int64_t d) {
  const bool negative = (n < 0) != (d < 0);
  const uint64_t q = __udivdi3(n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n),
                               d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d));
  return static_cast<int64_t>(negative ? 0 - q : q);
}
int64_t __moddi3(int64_t n, int64_t d) {
  const uint64_t r = __umoddi3(n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n),
                               d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d));
  return static_cast<int64_t>(n < 0 ? 0 - r : r);
}

// A pure virtual call cannot happen in this program; should it, the run ends.
void __cxa_pure_virtual() {
  qb::dosrt::ExitToDos(255);
}
// Globals are never destroyed: the process ends through DOS.
int __cxa_atexit(void (*)(void*), void*, void*) {
  return 0;
}
void* __dso_handle = nullptr;

}  // extern "C"

namespace std {
const nothrow_t nothrow{};
}  // namespace std

void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
  return qb::dosrt::Allocate(bytes);
}
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept {
  return qb::dosrt::Allocate(bytes);
}
void operator delete(void* p) noexcept {
  qb::dosrt::Free(p);
}
void operator delete[](void* p) noexcept {
  qb::dosrt::Free(p);
}
void operator delete(void* p, size_t) noexcept {
  qb::dosrt::Free(p);
}
void operator delete[](void* p, size_t) noexcept {
  qb::dosrt::Free(p);
}
