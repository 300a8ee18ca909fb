// QBPROBE.EXE: what the DOS under the emulator answers to the utility's own
// platform code.  It runs the multitasker detection, two releases of the time slice
// and a 9-tick wait by each timing method over the real DOS, and prints one line
// per interrupt call and per wait, for the test to hold against what it expects.
// Started with S it runs the runtime's string functions on ranges that end at the
// very end of the data segment instead, one line per function.
#include <cstring>

#include "dosenv/dos/dos_runtime.h"
#include "dosenv/dos/dos_target.h"
#include "dosenv/multitasker.h"
#include "dosenv/runtime.h"
#include "dosenv/timed_waits.h"

namespace {

void AppendHex(qb::Text& t, uint16_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    t.AppendChar(static_cast<uint8_t>("0123456789ABCDEF"[(v >> shift) & 15]));
  }
}

// The real DOS, with a line for every interrupt call made through the block while
// `logging` is on.
class LoggingDos : public qb::DosTarget {
 public:
  bool logging = true;
  void Interrupt(uint8_t number, qb::Registers& regs) override {
    if (!logging) return qb::DosTarget::Interrupt(number, regs);
    qb::Text line("INT ");
    AppendHex(line, number, 2);
    line.Append(" AX=");
    AppendHex(line, regs.ax, 4);
    qb::DosTarget::Interrupt(number, regs);
    line.Append(" -> AX=");
    AppendHex(line, regs.ax, 4);
    qb::WriteLine(line);
  }
};

void TimedPause(uint8_t method) {
  qb::TimingMethod = method;
  const uint32_t before = qb::CurrentDos().ReadTickCounter();
  qb::Pause(9);
  const uint32_t after = qb::CurrentDos().ReadTickCounter();
  qb::Text line("PAUSE 9 METHOD ");
  line.AppendNumber(method);
  line.Append(" TICKS ");
  line.AppendNumber(static_cast<long long>(after - before));
  qb::WriteLine(line);
}

void Probe() {
  const qb::VersionNumber v = qb::CurrentDos().GetVersion();
  qb::Text line("VERSION ");
  line.AppendNumber(v.major);
  line.Append(".");
  line.AppendNumber(v.minor);
  qb::WriteLine(line);
  qb::DetectMultitasker();
  line = "KIND ";
  line.AppendNumber(qb::MultitaskerKind);
  qb::WriteLine(line);
  qb::WriteLine("RELEASE");
  qb::ReleaseTimeSlice();
  qb::WriteLine("RELEASE");
  qb::ReleaseTimeSlice();
  static_cast<LoggingDos&>(qb::CurrentDos()).logging = false;  // a wait polls many times
  for (uint8_t method = 0; method < 3; ++method) TimedPause(method);
}

// INT 21h 4Ah: the program's memory block up to the end of its data segment.
bool OwnTheWholeDataSegment() {
  uint16_t ax = 0x4A00;
  uint16_t bx = static_cast<uint16_t>(qb::dosrt::DataSegment() - qb::dosrt::PspSegment() + 0x1000);
  bool failed;
  asm volatile(
      "pushw %%es\n\t"
      "movw %[psp], %%es\n\t"
      "int $0x21\n\t"
      "popw %%es"
      : "+a"(ax), "+b"(bx), "=@ccc"(failed)
      : [psp] "r"(qb::dosrt::PspSegment())
      : "memory");
  return !failed;
}

uint8_t* At(uint32_t offset) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(offset));
}

// The bytes from offset on hold first, first + 1, ...
bool Holds(uint32_t offset, uint32_t count, uint8_t first) {
  for (uint32_t i = 0; i < count; ++i) {
    if (*At(offset + i) != static_cast<uint8_t>(first + i)) return false;
  }
  return true;
}

void Fill(uint32_t offset, uint32_t count, uint8_t first) {
  for (uint32_t i = 0; i < count; ++i) *At(offset + i) = static_cast<uint8_t>(first + i);
}

void Report(const char* name, bool ok) {
  qb::Text line(name);
  line.Append(ok ? " OK" : " WRONG");
  qb::WriteLine(line);
}

// memcpy, memset and memmove both ways for every length from 0 to 40 and a record's
// 255 to 257 bytes, at each alignment of the source and the destination: the bytes a
// plain loop gives, and none beside the range touched.
uint8_t area[1300];
uint8_t expected[1300];

bool AreaIs() {
  return memcmp(area, expected, sizeof area) == 0;
}

bool EveryLength() {
  bool ok = true;
  for (uint32_t n = 0; n <= 257; n = n == 40 ? 255 : n + 1) {
    for (uint32_t a = 0; a < 4; ++a) {
      for (uint32_t b = 0; b < 4; ++b) {
        for (uint32_t i = 0; i < sizeof area; ++i)
          area[i] = expected[i] = static_cast<uint8_t>(i * 7);
        memcpy(area + 600 + b, area + 8 + a, n);
        for (uint32_t i = 0; i < n; ++i) expected[600 + b + i] = expected[8 + a + i];
        ok = ok && AreaIs();
        memset(area + 300 + a, 0xA5 + static_cast<int>(b), n);
        for (uint32_t i = 0; i < n; ++i) expected[300 + a + i] = static_cast<uint8_t>(0xA5 + b);
        ok = ok && AreaIs();
        // Overlapping by 1 to 4 bytes either way.
        const uint32_t apart = b + 1;
        memmove(area + 700 + a + apart, area + 700 + a, n);
        for (uint32_t i = n; i-- > 0;) expected[700 + a + apart + i] = expected[700 + a + i];
        ok = ok && AreaIs();
        memmove(area + 1000 + a, area + 1000 + a + apart, n);
        for (uint32_t i = 0; i < n; ++i) expected[1000 + a + i] = expected[1000 + a + apart + i];
        ok = ok && AreaIs();
      }
    }
  }
  return ok;
}

// Every range ends at 10000h, the first offset past the data segment.  The sizes
// are read from memory, so that each copy is a call of the function itself.
void StringFunctions() {
  if (!OwnTheWholeDataSegment()) return qb::WriteLine("NO MEMORY");
  volatile uint32_t sixteen = 16, thirtyTwo = 32;
  static uint8_t pattern[16];
  for (int i = 0; i < 16; ++i) pattern[i] = static_cast<uint8_t>(0x40 + i);
  memcpy(At(0xFFF0), pattern, sixteen);
  Report("MEMCPY", Holds(0xFFF0, 16, 0x40));
  memset(At(0xFFE0), 0x5A, thirtyTwo);
  bool set = true;
  for (uint32_t i = 0xFFE0; i < 0x10000; ++i) set = set && *At(i) == 0x5A;
  Report("MEMSET", set);
  Fill(0xFFE0, 32, 0);
  memmove(At(0xFFF0), At(0xFFE8), sixteen);  // overlapping: copied from the top down
  Report("MEMMOVE DOWN", Holds(0xFFF0, 16, 8) && Holds(0xFFE0, 16, 0));
  Fill(0xFFE0, 32, 0);
  memmove(At(0xFFE8), At(0xFFF0), sixteen);  // overlapping: copied from the bottom up
  Report("MEMMOVE UP", Holds(0xFFE8, 16, 16) && Holds(0xFFF8, 8, 24));
  memcpy(At(0xFFF0), pattern, sixteen);
  const bool same = memcmp(At(0xFFF0), pattern, sixteen) == 0;
  *At(0xFFFF) = 0x30;
  const bool below = memcmp(At(0xFFF0), pattern, sixteen) < 0;
  Report("MEMCMP", same && below && memcmp(pattern, At(0xFFF0), sixteen) > 0);
  memset(At(0xFFF0), 'x', sixteen);
  *At(0xFFFF) = 0;
  Report("STRLEN", strlen(reinterpret_cast<const char*>(At(0xFFF0))) == 15);
  Report("LENGTHS", EveryLength());
}

}  // namespace

extern "C" int QbMain(const char* tail) {
  while (*tail == ' ') ++tail;
  LoggingDos dos;
  return qb::RunProgram(dos, *tail == 'S' ? StringFunctions : Probe);
}
