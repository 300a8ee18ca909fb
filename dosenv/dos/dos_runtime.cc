#include "dosenv/dos/dos_runtime.h"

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
volatile uint8_t qb_critical_retries;
uint8_t qb_critical_flags_known;  // DOS 3.0 or later: AH of INT 24h says what it allows
uint16_t qb_old_break_vector[2];  // INT 1Bh as the program found it: offset, segment
uint16_t qb_psp_segment;
extern char qb_break_handler[];
extern char qb_critical_handler[];
[[noreturn]] void qb_start();
}

// Entry from DOS: DS = ES = the PSP, SS:SP and CS:IP as the EXE header says (SS is
// the data segment).  First, in code that any 8086 runs, the processor is tested:
// the rest of the program is 386 code (32-bit registers, FS, MOVZX), so an 8086,
// 80186 or 286 gets one line and exit code 254 before any of it runs.  FLAGS bits
// 12 to 15 tell them apart: an 8086 or 80186 keeps them all set, a 286 in real mode
// keeps them all clear, a 386 lets IOPL and NT be set.  Then it names the data
// segment in DS and ES, zeroes the zeroed data, takes a stack whose upper half of
// ESP is 0 (the code addresses the stack through ESP), and goes on in qb_start.
//
// INT 23h (DOS has seen a Ctrl-C or Ctrl-Break) and INT 1Bh (the BIOS has seen the
// Ctrl-Break key) only note the break and return: the run ends at its next safe
// point.  The INT 24h handler notes the critical-error code and answers what DOS
// allows, so that the call comes back to the program: Fail where AH bit 3 allows it,
// else Ignore where AH bit 5 does (the step's status comes from the noted code in
// both cases, as Ignore makes DOS report success); DOS before 3.0, which has neither
// "fail" nor the flags, gets Ignore.  Where DOS allows neither, the call is retried
// a few times, and nothing is noted: a retried call that then goes through did its
// work, and one that fails says so itself.  After the retries DOS's abort is all
// that is left: the INT 1Bh vector is given back first, since DOS restores only its
// own vectors when it ends the program.
asm(R"(
  .section .startup,"ax",@progbits
  .code16
  .globl _start
_start:
  pushf
  popw %cx
  movw %cx, %ax
  andw $0x0FFF, %ax
  pushw %ax
  popf
  pushf
  popw %ax
  andw $0xF000, %ax
  cmpw $0xF000, %ax
  je qb_old_cpu
  movw %cx, %ax
  orw $0xF000, %ax
  pushw %ax
  popf
  pushf
  popw %ax
  pushw %cx
  popf
  testw $0xF000, %ax
  jnz qb_cpu_ok
qb_old_cpu:
  pushw %cx
  popf
  pushw %cs
  popw %ds
  movw $qb_cpu_line, %dx
  movb $0x09, %ah
  int $0x21
  movw $0x4CFE, %ax
  int $0x21
qb_cpu_line:
  .ascii "QUILLBAR needs an 80386 or later processor.\r\n$"
  .globl qb_cpu_ok
qb_cpu_ok:
  .code16gcc
  movw %es, %dx
  movw %ss, %ax
  movw %ax, %ds
  movw %ax, %es
  cld
  movw $__bss_start, %di
  movw $__bss_end, %cx
  subw %di, %cx
  xorl %eax, %eax
  movw %cx, %bx
  shrw $2, %cx
  rep stosl
  movw %bx, %cx
  andw $3, %cx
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
  pushw %bx
  movw %cs:qb_handler_ds, %bx
  movw %bx, %ds
  movw %di, %bx
  movb %bl, qb_critical_code
  movb $0, %al
  cmpb $0, qb_critical_flags_known
  je 3f
  movb $3, %al
  testb $0x08, %ah
  jnz 3f
  movb $0, %al
  testb $0x20, %ah
  jnz 3f
  movb $1, %al
  testb $0x10, %ah
  jz 1f
  incb qb_critical_retries
  cmpb $3, qb_critical_retries
  jbe 2f
1:
  pushw %es
  xorw %bx, %bx
  movw %bx, %es
  cli
  movw qb_old_break_vector, %bx
  movw %bx, %es:0x6C
  movw qb_old_break_vector + 2, %bx
  movw %bx, %es:0x6E
  sti
  popw %es
  movb $2, %al
  jmp 2f
3:
  movb $1, qb_critical_pending
2:
  popw %bx
  popw %ds
  iretw

qb_handler_ds:
  .word 0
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

// DOS 3.0 and later tell the critical-error handler what it may answer.
bool DosTellsWhatIsAllowed() {
  uint16_t ax = 0x3000;
  asm volatile("int $0x21" : "+a"(ax) : : "bx", "cx", "cc");
  return static_cast<uint8_t>(ax) >= 3;
}

// INT 21h 35h: the vector as it is now.
void GetVector(uint8_t number, uint16_t* offset, uint16_t* segment) {
  uint16_t ax = static_cast<uint16_t>(0x3500 | number);
  asm volatile(
      "pushw %%es\n\t"
      "int $0x21\n\t"
      "movw %%es, %%cx\n\t"
      "popw %%es"
      : "+a"(ax), "=b"(*offset), "=c"(*segment)
      :
      : "memory", "cc");
}

// INT 21h 25h with DS = segment.
void SetVector(uint8_t number, uint16_t offset, uint16_t segment) {
  const uint16_t ax = static_cast<uint16_t>(0x2500 | number);
  asm volatile(
      "pushw %%ds\n\t"
      "movw %%cx, %%ds\n\t"
      "int $0x21\n\t"
      "popw %%ds"
      :
      : "a"(ax), "d"(offset), "c"(segment)
      : "memory", "cc");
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
  qb_critical_retries = 0;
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
bool KeepDataSegmentRoom() {
  return OwnUpTo(kSegmentEnd);
}

void ExitToDos(uint8_t code) {
  // DOS gives back INT 22h to 24h itself, but not the BIOS's Ctrl-Break vector.
  SetVector(0x1B, qb_old_break_vector[0], qb_old_break_vector[1]);
  const uint16_t ax = static_cast<uint16_t>(0x4C00 | code);
  asm volatile("int $0x21" : : "a"(ax));
  __builtin_unreachable();
}

}  // namespace qb::dosrt

extern "C" [[noreturn]] void qb_start() {
  using namespace qb::dosrt;
  qb_critical_flags_known = DosTellsWhatIsAllowed() ? 1 : 0;
  GetVector(0x1B, &qb_old_break_vector[0], &qb_old_break_vector[1]);
  SetVectorToCode(0x1B, qb_break_handler);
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

// The string functions step with the 32-bit address size (ESI, EDI, ECX), so that a
// range may end exactly at the end of the data segment: the 16-bit forms would wrap
// DI to 0 there while the end they are compared with is 10000h.  Every range the
// modules pass lies inside the data segment.  They move four bytes a step and the
// last one to three singly: a string instruction's every step costs its time, on a
// real processor and in an emulator alike, and records are copied whole.

void* memcpy(void* dst, const void* src, size_t n) {
  void* d = dst;
  size_t words = n >> 2;
  size_t rest = n & 3;
  asm volatile("addr32 rep movsl\n\tmovl %[rest], %%ecx\n\taddr32 rep movsb"
               : "+D"(d), "+S"(src), "+c"(words)
               : [rest] "r"(rest)
               : "memory");
  return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const auto* s = static_cast<const uint8_t*>(src);
  if (d <= s || d >= s + n) return memcpy(dst, src, n);
  // The destination overlaps the source's tail: copied from the last byte down,
  // the one to three bytes above the last whole four first.
  d += n - 1;
  s += n - 1;
  size_t rest = n & 3;
  size_t words = n >> 2;
  asm volatile(
      "std\n\t"
      "addr32 rep movsb\n\t"
      "subl $3, %%edi\n\t"
      "subl $3, %%esi\n\t"
      "movl %[words], %%ecx\n\t"
      "addr32 rep movsl\n\t"
      "cld"
      : "+D"(d), "+S"(s), "+c"(rest)
      : [words] "r"(words)
      : "memory", "cc");
  return dst;
}

void* memset(void* dst, int c, size_t n) {
  void* d = dst;
  const uint32_t byte = static_cast<uint8_t>(c);
  size_t words = n >> 2;
  size_t rest = n & 3;
  asm volatile("addr32 rep stosl\n\tmovl %[rest], %%ecx\n\taddr32 rep stosb"
               : "+D"(d), "+c"(words)
               : "a"(byte * 0x01010101u), [rest] "r"(rest)
               : "memory");
  return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
  if (n == 0) return 0;
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  // Stops after the first byte that differs, or after the last one.
  asm volatile("addr32 repe cmpsb" : "+S"(x), "+D"(y), "+c"(n) : : "memory", "cc");
  return x[-1] == y[-1] ? 0 : (x[-1] < y[-1] ? -1 : 1);
}

size_t strlen(const char* s) {
  const char* p = s;
  size_t left = ~size_t{0};
  asm volatile("addr32 repne scasb" : "+D"(p), "+c"(left) : "a"(0) : "memory", "cc");
  return static_cast<size_t>(p - s) - 1;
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
