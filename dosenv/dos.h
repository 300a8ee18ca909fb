// The platform seam: the DOS, BIOS and multitasker services that the utility calls,
// as one narrow interface.  Four platforms stand behind it, each in its own folder:
// the Linux host (host/), a simulation for tests (sim/), the DOS program (dos/) and
// Windows (win/); fault/ wraps any of them to make its file steps fail.  Everything above this file
// speaks DOS: handles, DOS error numbers, DOS path texts, clock ticks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dosenv/far_memory.h"
#include "dosenv/text.h"

namespace qb {

using DosHandle = uint16_t;
// Status of one file step: 0 success, else a DOS error number or one of the
// file layer's own (100 short read, 101 short write, 103 not open, 150 + code for a
// critical error).  These numbers are printed in error lines.
using IoStatus = uint16_t;

namespace dos_error {
constexpr IoStatus kFileNotFound = 2;
constexpr IoStatus kPathNotFound = 3;
constexpr IoStatus kTooManyFiles = 4;
constexpr IoStatus kAccessDenied = 5;
constexpr IoStatus kInvalidHandle = 6;
constexpr IoStatus kInvalidFunction = 1;  // region locks without SHARE
constexpr IoStatus kLockViolation = 33;
constexpr IoStatus kSharingBufferFull = 36;
constexpr IoStatus kShortRead = 100;
constexpr IoStatus kShortWrite = 101;
constexpr IoStatus kNotOpen = 103;
constexpr IoStatus kCriticalBase = 150;  // + the critical-error code
constexpr IoStatus kGeneralFailure = kCriticalBase + 12;
}  // namespace dos_error

// The process-wide open mode of the BBS: read and write, deny none.
constexpr uint8_t kOpenReadWriteDenyNone = 0x42;

struct VersionNumber {
  uint8_t major = 0;
  uint8_t minor = 0;  // hundredths: 3.30 is major 3, minor 30
};
inline bool VersionAtLeast(VersionNumber v, uint8_t major, uint8_t minor) {
  return v.major != major ? v.major > major : v.minor >= minor;
}

struct DosDate {
  uint16_t year = 1980;
  uint8_t month = 1;
  uint8_t day = 1;
};

struct DosTime {
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint8_t hundredths = 0;
};

// INT 1Ah AH=00h: DX is the low word of the ticks since midnight, AL the midnight
// indication (which the read clears, as the BIOS does).
struct BiosClockReading {
  uint16_t ticksLow = 0;
  uint8_t midnight = 0;
};

// A register block for the interrupt services (multitasker, resident console device,
// interrupt vectors).  Only the 16-bit general registers and ES are modelled.
struct Registers {
  uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, es = 0;
  uint8_t al() const { return static_cast<uint8_t>(ax); }
  uint8_t ah() const { return static_cast<uint8_t>(ax >> 8); }
  uint8_t bl() const { return static_cast<uint8_t>(bx); }
  uint8_t dl() const { return static_cast<uint8_t>(dx); }
  void set_al(uint8_t v) { ax = static_cast<uint16_t>((ax & 0xFF00) | v); }
  void set_ah(uint8_t v) { ax = static_cast<uint16_t>((ax & 0x00FF) | (v << 8)); }
  void set_bl(uint8_t v) { bx = static_cast<uint16_t>((bx & 0xFF00) | v); }
};

class Dos {
 public:
  virtual ~Dos() = default;

  // ---- Files (INT 21h).  Every path is a DOS path text as the program built it.
  // 3Dh: opens an existing file with the given access/sharing mode byte.
  virtual IoStatus Open(const Text& path, uint8_t mode, DosHandle* handle) = 0;
  // 3Ch: creates (or truncates) a file, opened read-write.
  virtual IoStatus Create(const Text& path, DosHandle* handle) = 0;
  // 3Eh.
  virtual IoStatus Close(DosHandle handle) = 0;
  // 42h from the start, then 3Fh: one positioned read.  *moved is the number of
  // bytes that came; fewer than count is not an error here (the caller decides).
  virtual IoStatus ReadAt(DosHandle handle, int32_t position, uint8_t* buffer, uint16_t count,
                          uint16_t* moved) = 0;
  // ReadAt into a far block (far_memory.h), from its start: the large pieces of a
  // scan of every record, which the DOS program's data segment has no room for.
  // Everywhere but in the DOS program a far block is the program's own memory.
  virtual IoStatus ReadAtFar(DosHandle handle, int32_t position, FarRef block, uint16_t count,
                             uint16_t* moved) {
    return ReadAt(handle, position, reinterpret_cast<uint8_t*>(block), count, moved);
  }
  // 42h from the start, then 40h: one positioned write; *moved as for ReadAt.
  virtual IoStatus WriteAt(DosHandle handle, int32_t position, const uint8_t* buffer,
                           uint16_t count, uint16_t* moved) = 0;
  // 42h to the end: the file's size as this handle sees it.
  virtual IoStatus FileSize(DosHandle handle, int32_t* size) = 0;
  // 5Ch: action 0 locks, 1 unlocks the byte range [offset, offset + length).
  virtual IoStatus LockRegion(uint8_t action, DosHandle handle, uint32_t offset,
                              uint32_t length) = 0;
  // After a lock of [offset, offset + length) was refused because another node
  // holds the bytes: waits at most `ticks` clock ticks for them to come free,
  // where the platform can wait for a lock itself.  False, with nothing done, where
  // it cannot (as under DOS): the caller pauses and tries again.  True when it
  // waited: the wait was the next lock attempt, and *status is its status as
  // LockRegion would answer it: 0 when the bytes are now locked, exactly as
  // LockRegion locks them; 33 when the time ran out or Ctrl-Break cut it short.
  virtual bool WaitForRegion(DosHandle /*handle*/, uint32_t /*offset*/, uint32_t /*length*/,
                             int16_t /*ticks*/, IoStatus* /*status*/) {
    return false;
  }
  // No DOS call: the file's first `size` bytes mapped for reading, where the
  // platform can map a file that lies on a disk of this machine, so that a scan of
  // every record copies nothing; nullptr where it cannot (the caller reads them).
  // The view shows what reads would, for as long as the file keeps its size (the
  // caller holds the file's header lock); ReleaseView gives it back.
  virtual const uint8_t* ViewForReading(DosHandle /*handle*/, int32_t /*size*/) { return nullptr; }
  virtual void ReleaseView(const uint8_t* /*view*/, int32_t /*size*/) {}
  // 68h: writes the file's buffers to the disk.
  virtual IoStatus Commit(DosHandle handle) = 0;
  // 45h: a second handle to the same open file.
  virtual IoStatus Duplicate(DosHandle handle, DosHandle* duplicate) = 0;
  // 4Eh: finds an ordinary file (read-only or not; attribute mask 33) and tells its
  // size.  False when nothing was found.
  virtual bool FindFile(const Text& path, int32_t* size) = 0;

  // ---- System (INT 21h).
  virtual VersionNumber GetVersion() = 0;         // 30h
  virtual DosDate GetDate() = 0;                  // 2Ah
  virtual void SetDate(const DosDate& date) = 0;  // 2Bh, answer not examined
  virtual DosTime GetTime() = 0;                  // 2Ch
  virtual uint8_t GetCurrentDrive() = 0;          // 19h: 0 = A
  // The process environment; false when the variable is not set.
  virtual bool GetEnvironment(const char* name, Text* value) = 0;

  // ---- BIOS clocks.
  virtual BiosClockReading ReadBiosClock() = 0;  // INT 1Ah AH=00h
  virtual uint32_t ReadTickCounter() = 0;        // 32 bits at 0040:006Ch

  // ---- Software interrupts with a register block: INT 15h, 21h (the multitasker
  // tests, DoubleDOS calls, 35h get vector), 28h, 2Fh, 7Eh.  Maskable interrupts are
  // enabled by the caller's contract; nothing here masks them.
  virtual void Interrupt(uint8_t number, Registers& regs) = 0;

  // ---- Console: whole lines already ended by CR LF, in the program's own bytes.
  // Answers 0 when every byte went out, else the status of the failed write (101
  // when fewer bytes went out, as on a full disk that standard output was sent
  // to; 150 + code for a critical error on the way).
  virtual IoStatus ConsoleWrite(const uint8_t* bytes, size_t count) = 0;
  // Ctrl-Break (on the host SIGINT, SIGTERM, SIGHUP) has been asked for.  Reading
  // does not clear it.
  virtual bool BreakRequested() = 0;

  // ---- A sequence of writes that belong together (one change of a record file's
  // structure) runs from HoldEndingSignals(true) to HoldEndingSignals(false), not
  // nested.  Where the platform has signals that end the process, those that can
  // be held wait meanwhile, and one that came then acts as it would have, once
  // the change is whole.
  virtual void HoldEndingSignals(bool /*hold*/) {}

  // ---- Ending the run.  RunBody calls body() and returns when it returns or when
  // EndRun is called anywhere below it; EndRun never returns to its caller.
  virtual void RunBody(void (*body)()) = 0;
  [[noreturn]] virtual void EndRun() = 0;
};

// The platform the modules use.  Set once by the program entry or by a test.
Dos& CurrentDos();
void SetCurrentDos(Dos* dos);

}  // namespace qb
