// The real DOS behind the platform seam: every service is the INT 21h, BIOS or
// multitasker call itself, made by the 16-bit DOS program.  Critical errors fail the
// step with 150 + the critical-error code; Ctrl-Break (the BIOS's INT 1Bh, or DOS's
// INT 23h) is noted by the runtime and honoured at the safe points; the console is
// the video BIOS, or DOS handle 1 when standard output is not the console.  Only the
// DOS build compiles it.
#pragma once

#include "dosenv/dos.h"

namespace qb {

class DosTarget : public Dos {
 public:
  DosTarget();

  IoStatus Open(const Text& path, uint8_t mode, DosHandle* handle) override;
  IoStatus Create(const Text& path, DosHandle* handle) override;
  IoStatus Close(DosHandle handle) override;
  IoStatus ReadAt(DosHandle handle, int32_t position, uint8_t* buffer, uint16_t count,
                  uint16_t* moved) override;
  IoStatus ReadAtFar(DosHandle handle, int32_t position, FarRef block, uint16_t count,
                     uint16_t* moved) override;
  IoStatus WriteAt(DosHandle handle, int32_t position, const uint8_t* buffer, uint16_t count,
                   uint16_t* moved) override;
  IoStatus FileSize(DosHandle handle, int32_t* size) override;
  IoStatus LockRegion(uint8_t action, DosHandle handle, uint32_t offset, uint32_t length) override;
  IoStatus Commit(DosHandle handle) override;
  IoStatus Duplicate(DosHandle handle, DosHandle* duplicate) override;
  bool FindFile(const Text& path, int32_t* size) override;
  VersionNumber GetVersion() override;
  DosDate GetDate() override;
  void SetDate(const DosDate& date) override;
  DosTime GetTime() override;
  uint8_t GetCurrentDrive() override;
  bool GetEnvironment(const char* name, Text* value) override;
  BiosClockReading ReadBiosClock() override;
  uint32_t ReadTickCounter() override;
  void Interrupt(uint8_t number, Registers& regs) override;
  IoStatus ConsoleWrite(const uint8_t* bytes, size_t count) override;
  bool BreakRequested() override;
  void RunBody(void (*body)()) override;
  [[noreturn]] void EndRun() override;

 private:
  bool consoleIsScreen_ = true;
  uint8_t videoPage_ = 0;
};

}  // namespace qb
