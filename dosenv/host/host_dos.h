// The Linux host behind the platform seam: DOS paths mapped to host paths
// (drive variables QUILLBAR_DRIVE_X, case-blind lookup), open-file-description
// region locks and the kernel's wait for a refused one, host errors mapped to DOS
// numbers, real clocks, SIGINT/SIGTERM/SIGHUP as Ctrl-Break, and releases of the
// time slice that sleep so that a waiting node costs next to no processor time.
#pragma once

#include <signal.h>

#include "dosenv/dos.h"
#include "dosenv/host/host_clock.h"

namespace qb {

class HostDos : public Dos {
 public:
  HostDos();
  ~HostDos() override;
  // Catches SIGINT, SIGTERM and SIGHUP as Ctrl-Break requests (a signal that was
  // ignored when the program started stays ignored) and ignores SIGPIPE, so that a
  // reader that went away cannot end the run in the middle of a change.
  static void InstallBreakHandlers();
  // The contention benchmark's choice, never a sysop's: a refused lock is not
  // waited for (WaitForRegion declines), so the caller pauses and tries again, as
  // where no wait exists, and the old pause can be measured beside the wait.
  void SetSleepingPause(bool on) { sleepingPause_ = on; }

  IoStatus Open(const Text& path, uint8_t mode, DosHandle* handle) override;
  IoStatus Create(const Text& path, DosHandle* handle) override;
  IoStatus Close(DosHandle handle) override;
  IoStatus ReadAt(DosHandle handle, int32_t position, uint8_t* buffer, uint16_t count,
                  uint16_t* moved) override;
  IoStatus WriteAt(DosHandle handle, int32_t position, const uint8_t* buffer, uint16_t count,
                   uint16_t* moved) override;
  IoStatus FileSize(DosHandle handle, int32_t* size) override;
  IoStatus LockRegion(uint8_t action, DosHandle handle, uint32_t offset, uint32_t length) override;
  // The kernel's wait for the lock (F_OFD_SETLKW on the same bytes), ended by a
  // timer where the pause would end, or by a Ctrl-Break that comes while it waits.
  bool WaitForRegion(DosHandle handle, uint32_t offset, uint32_t length, int16_t ticks,
                     IoStatus* status) override;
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
  // Blocks, from the first write of a change to its last, every signal whose
  // default action ends the process and that a sender can hold back: QUIT, ABRT,
  // USR1, USR2, ALRM, PIPE, XCPU, XFSZ, VTALRM, PROF, IO, PWR, STKFLT and the
  // real-time signals.  At the end the mask the run had is put back, and a signal
  // that came in between ends the run then, as it would have.  A fault of the
  // program itself (SEGV, BUS, FPE, ILL, TRAP, SYS) is never held; INT, TERM and
  // HUP are Ctrl-Break, honoured at the next safe point.
  void HoldEndingSignals(bool hold) override;
  void RunBody(void (*body)()) override;
  [[noreturn]] void EndRun() override;

 private:
  void Dos21(Registers& regs);

  host::HostClock clock_;
  bool sleepingPause_ = false;
  // The signal mask the run had before the sequence under way held its signals.
  sigset_t maskBeforeHold_{};
  bool holding_ = false;
};

}  // namespace qb
