#include "dosenv/dos/dos_target.h"

#include "dosenv/dos/dos_runtime.h"
#include "dosenv/runtime.h"

// ES for the interrupt services: kept in memory, since every general register of
// the call is taken by the register block.
extern "C" {
uint16_t qb_int_es;
// DS for a read into a far block, kept in memory for the same reason.
uint16_t qb_call_ds;
}

namespace qb {

namespace {

// One INT 21h call: the general registers in, the same registers and the carry
// flag out.  BP is kept by the call itself; it is saved anyway, as a handler that
// is not DOS may use it.
struct Call {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0;
  bool carry = false;
};

void Int21(Call& c) {
  asm volatile(
      "pushl %%ebp\n\t"
      "int $0x21\n\t"
      "popl %%ebp"
      : "+a"(c.ax), "+b"(c.bx), "+c"(c.cx), "+d"(c.dx), "+S"(c.si), "+D"(c.di), "=@ccc"(c.carry)
      :
      : "memory");
}

uint16_t Near(const void* p) {
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(p));
}
uint16_t High(uint32_t v) {
  return static_cast<uint16_t>(v >> 16);
}
uint16_t Low(uint32_t v) {
  return static_cast<uint16_t>(v);
}

// With DS naming another segment for the length of the call (qb_call_ds): the
// program's own handlers (INT 23h, 24h) take their data segment from CS.
void Int21WithDs(Call& c) {
  asm volatile(
      "pushl %%ebp\n\t"
      "pushw %%ds\n\t"
      "movw qb_call_ds, %%ds\n\t"
      "int $0x21\n\t"
      "popw %%ds\n\t"
      "popl %%ebp"
      : "+a"(c.ax), "+b"(c.bx), "+c"(c.cx), "+d"(c.dx), "+S"(c.si), "+D"(c.di), "=@ccc"(c.carry)
      :
      : "memory");
}

// A file step: the DOS error number when the carry is set, 150 + the code when DOS
// raised a critical error on the way that the handler failed or ignored.  A
// critical error that the handler could only answer with Retry leaves no note: the
// call's own answer stands, and a retried call that went through succeeded.  ds: the
// segment that DS names for the call, 0 for the program's own.
IoStatus FileStep(Call& c, uint16_t ds = 0) {
  dosrt::ForgetCriticalError();
  if (ds != 0) {
    qb_call_ds = ds;
    Int21WithDs(c);
  } else {
    Int21(c);
  }
  uint8_t code;
  if (dosrt::TakeCriticalError(&code))
    return static_cast<IoStatus>(dos_error::kCriticalBase + code);
  return c.carry ? c.ax : 0;
}

// Where each handle's file pointer stands, as far as the program knows it: a read
// or a write at that very place needs no seek (CATCHUP _ALL reads each file's
// header, then the record behind it, where the pointer already is).  Only the
// program moves a handle's pointer, and DOS moves it by the bytes moved; each open
// of a file has a pointer of its own, but a duplicate shares its original's, so
// neither is trusted again until it is closed.
constexpr int kTrackedHandles = 32;
constexpr int32_t kUnknown = -1;
constexpr int32_t kShared = -2;
int32_t pointer_at[kTrackedHandles];

bool Tracked(DosHandle handle) {
  return handle < kTrackedHandles;
}

void NotePointer(DosHandle handle, int32_t position) {
  if (Tracked(handle) && pointer_at[handle] != kShared) pointer_at[handle] = position;
}

bool PointerIsAt(DosHandle handle, int32_t position) {
  return Tracked(handle) && pointer_at[handle] == position;
}

// 42h from the start: CX:DX is the position.  None where the pointer is there.
IoStatus Seek(DosHandle handle, int32_t position) {
  if (PointerIsAt(handle, position)) return 0;
  Call c;
  c.ax = 0x4200;
  c.bx = handle;
  c.cx = High(static_cast<uint32_t>(position));
  c.dx = Low(static_cast<uint32_t>(position));
  const IoStatus status = FileStep(c);
  NotePointer(handle, status == 0 ? position : kUnknown);
  return status;
}

// 3Fh read or 40h write of count bytes at DS:DX; ds 0 names the program's own data
// segment, another a far block's.
IoStatus Transfer(uint8_t function, DosHandle handle, uint16_t ds, uint16_t dx, uint16_t count,
                  uint16_t* moved) {
  Call c;
  c.ax = static_cast<uint16_t>(function << 8);
  c.bx = handle;
  c.cx = count;
  c.dx = dx;
  const IoStatus status = FileStep(c, ds);
  if (status == 0) *moved = c.ax;
  return status;
}

// A read or write at the position, where the seek to it went well: the pointer
// stands behind the bytes moved, or is unknown after a failure.
IoStatus TransferAt(uint8_t function, DosHandle handle, int32_t position, uint16_t ds, uint16_t dx,
                    uint16_t count, uint16_t* moved) {
  const IoStatus status = Transfer(function, handle, ds, dx, count, moved);
  NotePointer(handle, status == 0 ? position + *moved : kUnknown);
  return status;
}

// 3Dh, 3Ch, 4Eh: DS:DX names the file as an ASCIIZ text.
IoStatus PathStep(uint16_t ax, uint16_t cx, const Text& path, Call* out) {
  char name[256];
  path.CopyTo(name);
  Call c;
  c.ax = ax;
  c.cx = cx;
  c.dx = Near(name);
  const IoStatus status = FileStep(c);
  *out = c;
  return status;
}

// The disk transfer area of the directory search (set with 1Ah at start).
uint8_t search_area[128];

}  // namespace

DosTarget::DosTarget() {
  for (int32_t& p : pointer_at) p = kUnknown;
  Call c;
  c.ax = 0x1A00;
  c.dx = Near(search_area);
  Int21(c);
  // IOCTL 4400h on handle 1: a device whose "console output" bit is set is the
  // screen; anything else (a file, NUL, a serial port) gets the bytes through DOS.
  c = Call();
  c.ax = 0x4400;
  c.bx = 1;
  Int21(c);
  consoleIsScreen_ = !c.carry && (c.dx & 0x0080) != 0 && (c.dx & 0x0002) != 0;
  if (consoleIsScreen_) {
    uint16_t ax = 0x0F00, bx = 0;
    asm volatile("pushl %%ebp\n\tint $0x10\n\tpopl %%ebp" : "+a"(ax), "+b"(bx) : : "cc");
    videoPage_ = static_cast<uint8_t>(bx >> 8);
  }
}

IoStatus DosTarget::Open(const Text& path, uint8_t mode, DosHandle* handle) {
  Call c;
  const IoStatus status = PathStep(static_cast<uint16_t>(0x3D00 | mode), 0, path, &c);
  if (status == 0) {
    *handle = c.ax;
    NotePointer(*handle, 0);
  }
  return status;
}

IoStatus DosTarget::Create(const Text& path, DosHandle* handle) {
  Call c;
  const IoStatus status = PathStep(0x3C00, 0x0000, path, &c);
  if (status == 0) {
    *handle = c.ax;
    NotePointer(*handle, 0);
  }
  return status;
}

IoStatus DosTarget::Close(DosHandle handle) {
  if (Tracked(handle)) pointer_at[handle] = kUnknown;
  Call c;
  c.ax = 0x3E00;
  c.bx = handle;
  return FileStep(c);
}

IoStatus DosTarget::ReadAt(DosHandle handle, int32_t position, uint8_t* buffer, uint16_t count,
                           uint16_t* moved) {
  *moved = 0;
  if (position < 0) return 0;  // nothing lies before the start of a file
  IoStatus status = Seek(handle, position);
  if (status == 0) status = TransferAt(0x3F, handle, position, 0, Near(buffer), count, moved);
  return status;
}

IoStatus DosTarget::ReadAtFar(DosHandle handle, int32_t position, FarRef block, uint16_t count,
                              uint16_t* moved) {
  *moved = 0;
  if (position < 0) return 0;
  IoStatus status = Seek(handle, position);
  // A far block is a linear address: its segment, and an offset below 16.
  const uint32_t linear = static_cast<uint32_t>(block);
  if (status == 0) {
    status = TransferAt(0x3F, handle, position, static_cast<uint16_t>(linear >> 4),
                        static_cast<uint16_t>(linear & 15), count, moved);
  }
  return status;
}

IoStatus DosTarget::WriteAt(DosHandle handle, int32_t position, const uint8_t* buffer,
                            uint16_t count, uint16_t* moved) {
  *moved = 0;
  if (position < 0) return 0;
  IoStatus status = Seek(handle, position);
  // A write of 0 bytes would cut the file at the position: nothing asks for that,
  // so an empty write only moves the pointer.
  if (status == 0 && count > 0)
    status = TransferAt(0x40, handle, position, 0, Near(buffer), count, moved);
  return status;
}

IoStatus DosTarget::FileSize(DosHandle handle, int32_t* size) {
  Call c;
  c.ax = 0x4202;
  c.bx = handle;
  const IoStatus status = FileStep(c);
  NotePointer(handle, kUnknown);
  if (status != 0) return status;
  const uint32_t bytes = static_cast<uint32_t>(c.dx) << 16 | c.ax;
  if (bytes > 0x7FFFFFFFu) return dos_error::kGeneralFailure;  // no size may wrap
  *size = static_cast<int32_t>(bytes);
  return 0;
}

IoStatus DosTarget::LockRegion(uint8_t action, DosHandle handle, uint32_t offset, uint32_t length) {
  Call c;
  c.ax = static_cast<uint16_t>(0x5C00 | action);
  c.bx = handle;
  c.cx = High(offset);
  c.dx = Low(offset);
  c.si = High(length);
  c.di = Low(length);
  return FileStep(c);
}

IoStatus DosTarget::Commit(DosHandle handle) {
  Call c;
  c.ax = 0x6800;
  c.bx = handle;
  return FileStep(c);
}

IoStatus DosTarget::Duplicate(DosHandle handle, DosHandle* duplicate) {
  Call c;
  c.ax = 0x4500;
  c.bx = handle;
  const IoStatus status = FileStep(c);
  if (Tracked(handle)) pointer_at[handle] = kShared;
  if (status == 0) {
    *duplicate = c.ax;
    if (Tracked(*duplicate)) pointer_at[*duplicate] = kShared;
  }
  return status;
}

bool DosTarget::FindFile(const Text& path, int32_t* size) {
  Call c;
  if (PathStep(0x4E00, 0x0021, path, &c) != 0) return false;
  // The size is the double word at 1Ah of the search area.
  uint32_t bytes = 0;
  for (int i = 3; i >= 0; --i) bytes = bytes << 8 | search_area[0x1A + i];
  if (bytes > 0x7FFFFFFFu) return false;
  *size = static_cast<int32_t>(bytes);
  return true;
}

VersionNumber DosTarget::GetVersion() {
  Call c;
  c.ax = 0x3000;
  Int21(c);
  VersionNumber v;
  v.major = static_cast<uint8_t>(c.ax);
  v.minor = static_cast<uint8_t>(c.ax >> 8);
  return v;
}

DosDate DosTarget::GetDate() {
  Call c;
  c.ax = 0x2A00;
  Int21(c);
  DosDate d;
  d.year = c.cx;
  d.month = static_cast<uint8_t>(c.dx >> 8);
  d.day = static_cast<uint8_t>(c.dx);
  return d;
}

void DosTarget::SetDate(const DosDate& date) {
  Call c;
  c.ax = 0x2B00;
  c.cx = date.year;
  c.dx = static_cast<uint16_t>(date.month << 8 | date.day);
  Int21(c);
}

DosTime DosTarget::GetTime() {
  Call c;
  c.ax = 0x2C00;
  Int21(c);
  DosTime t;
  t.hour = static_cast<uint8_t>(c.cx >> 8);
  t.minute = static_cast<uint8_t>(c.cx);
  t.second = static_cast<uint8_t>(c.dx >> 8);
  t.hundredths = static_cast<uint8_t>(c.dx);
  return t;
}

uint8_t DosTarget::GetCurrentDrive() {
  Call c;
  c.ax = 0x1900;
  Int21(c);
  return static_cast<uint8_t>(c.ax);
}

bool DosTarget::GetEnvironment(const char* name, Text* value) {
  // The environment block (its segment at 2Ch of the PSP): NAME=VALUE texts, each
  // ended by a 0 byte, the block by an empty one.  At most 32 KB.
  const uint16_t env = static_cast<uint16_t>(dosrt::PeekByte(dosrt::PspSegment(), 0x2C) |
                                             dosrt::PeekByte(dosrt::PspSegment(), 0x2D) << 8);
  if (env == 0 || name == nullptr) return false;
  uint16_t at = 0;
  while (at < 0x8000 && dosrt::PeekByte(env, at) != 0) {
    uint16_t i = 0;
    while (name[i] != '\0' &&
           dosrt::PeekByte(env, static_cast<uint16_t>(at + i)) == static_cast<uint8_t>(name[i])) {
      ++i;
    }
    at = static_cast<uint16_t>(at + i);
    const bool match = name[i] == '\0' && dosrt::PeekByte(env, at) == '=';
    if (match) ++at;
    value->Clear();
    for (uint8_t ch; at < 0x8000 && (ch = dosrt::PeekByte(env, at)) != 0; ++at) {
      if (match) value->AppendChar(ch);  // cut to what a text holds
    }
    if (match) return true;
    ++at;
  }
  value->Clear();
  return false;
}

BiosClockReading DosTarget::ReadBiosClock() {
  uint16_t ax = 0x0000, cx, dx;
  asm volatile("int $0x1a" : "+a"(ax), "=c"(cx), "=d"(dx) : : "cc");
  BiosClockReading r;
  r.ticksLow = dx;
  r.midnight = static_cast<uint8_t>(ax);
  return r;
}

uint32_t DosTarget::ReadTickCounter() {
  return dosrt::PeekDword(0x0040, 0x006C);
}

// INT n with the register block; ES from the block when it names a segment, else
// the data segment.  Interrupts are enabled on return.
#define QB_INTERRUPT(n)                                                                          \
  asm volatile(                                                                                  \
      "pushw %%es\n\t"                                                                           \
      "movw qb_int_es, %%es\n\t"                                                                 \
      "pushl %%ebp\n\t"                                                                          \
      "int $" #n                                                                                 \
      "\n\t"                                                                                     \
      "popl %%ebp\n\t"                                                                           \
      "movw %%es, qb_int_es\n\t"                                                                 \
      "popw %%es\n\t"                                                                            \
      "sti"                                                                                      \
      : "+a"(regs.ax), "+b"(regs.bx), "+c"(regs.cx), "+d"(regs.dx), "+S"(regs.si), "+D"(regs.di) \
      :                                                                                          \
      : "memory", "cc")

void DosTarget::Interrupt(uint8_t number, Registers& regs) {
  qb_int_es = regs.es != 0 ? regs.es : dosrt::DataSegment();
  switch (number) {
    case 0x15:
      QB_INTERRUPT(0x15);
      break;
    case 0x21:
      QB_INTERRUPT(0x21);
      break;
    case 0x28:
      QB_INTERRUPT(0x28);
      break;
    case 0x2F:
      QB_INTERRUPT(0x2f);
      break;
    case 0x7E:
      QB_INTERRUPT(0x7e);
      break;
    default:  // no other service is called through the block
      return;
  }
  regs.es = qb_int_es;
}

#undef QB_INTERRUPT

IoStatus DosTarget::ConsoleWrite(const uint8_t* bytes, size_t count) {
  if (!consoleIsScreen_) {
    // Standard output is a file, a device or a pipe: a full disk stores fewer
    // bytes, a failing drive raises a critical error, a closed handle refuses.
    uint16_t moved = 0;
    const IoStatus status = Transfer(0x40, 1, 0, Near(bytes), static_cast<uint16_t>(count), &moved);
    if (status != 0) return status;
    return moved < count ? dos_error::kShortWrite : 0;
  }
  // INT 10h 0Eh: teletype output on the active page; CR and LF move the cursor.
  for (size_t i = 0; i < count; ++i) {
    uint16_t ax = static_cast<uint16_t>(0x0E00 | bytes[i]);
    uint16_t bx = static_cast<uint16_t>(videoPage_ << 8 | 0x07);
    asm volatile("pushl %%ebp\n\tint $0x10\n\tpopl %%ebp" : "+a"(ax), "+b"(bx) : : "cc");
  }
  return 0;
}

bool DosTarget::BreakRequested() {
  // Only the note of the runtime's INT 1Bh and INT 23h handlers: a safe point (every
  // poll of a wait among them) makes no DOS call of its own to look for a break.
  return dosrt::BreakNoted();
}

void DosTarget::RunBody(void (*body)()) {
  body();
}

void DosTarget::EndRun() {
  // The end from deep inside: the rest of the exit-hook chain, then the process
  // ends through DOS with the run's code.  A hook that ends the run itself comes
  // back here, and the chain goes on with what it reinstated.
  RunExitHooks();
  dosrt::ExitToDos(static_cast<uint8_t>(ExitCode()));
}

}  // namespace qb
