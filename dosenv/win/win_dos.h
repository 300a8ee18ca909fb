// Windows behind the platform seam: DOS handles over Win32 file handles opened
// with the DOS sharing modes, names from code page 437 to UTF-16, byte-range locks
// that interlock with the DOS nodes' (an emulator passes their region locks to the
// same Win32 locks) and a real wait for a refused one, Win32 errors mapped to DOS
// numbers in one place, the local clock, the console in code page 437, and
// Ctrl-C, Ctrl-Break and a console close, logoff or shutdown as the DOS program's
// break.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "dosenv/dos.h"
#include "dosenv/host/host_clock.h"

namespace qb {

class WinDos : public Dos {
 public:
  WinDos();
  ~WinDos() override;
  WinDos(const WinDos&) = delete;
  WinDos& operator=(const WinDos&) = delete;
  // Takes Ctrl-C, Ctrl-Break, a console close, logoff and shutdown as break
  // requests, honoured at the run's next safe point, never inside a sequence of
  // writes.  A close, logoff or shutdown would end the process as soon as the
  // handler returns: the handler never returns, so the process ends when the run
  // has ended through its exit hooks (or when Windows stops waiting).
  static void InstallBreakHandlers();
  // The program's arguments as the C runtime split the Windows command line
  // (quotes taken away), each turned into code page 437 bytes; argv[0] is left out.
  static std::vector<std::string> CommandLineArguments(int argc, wchar_t** argv);

  IoStatus Open(const Text& path, uint8_t mode, DosHandle* handle) override;
  IoStatus Create(const Text& path, DosHandle* handle) override;
  IoStatus Close(DosHandle handle) override;
  IoStatus ReadAt(DosHandle handle, int32_t position, uint8_t* buffer, uint16_t count,
                  uint16_t* moved) override;
  IoStatus WriteAt(DosHandle handle, int32_t position, const uint8_t* buffer, uint16_t count,
                   uint16_t* moved) override;
  IoStatus FileSize(DosHandle handle, int32_t* size) override;
  IoStatus LockRegion(uint8_t action, DosHandle handle, uint32_t offset, uint32_t length) override;
  // LockFileEx without fail-immediately on the overlapped handle: Windows hands
  // the bytes over the moment the other node lets go.  At the deadline the wait is
  // cancelled (CancelIoEx) and one last attempt is made, so that a system whose
  // waiting lock never completes still gets the bytes once they are free.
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
  void RunBody(void (*body)()) override;
  [[noreturn]] void EndRun() override;

 private:
  HANDLE HandleOf(DosHandle handle) const;
  IoStatus Adopt(HANDLE h, DosHandle* handle);
  IoStatus OpenMapped(const Text& path, DWORD access, DWORD share, DWORD disposition,
                      DosHandle* handle);

  host::HostClock clock_;
  std::vector<HANDLE> handles_;  // DOS handle 5 + i; INVALID_HANDLE_VALUE: free
  HANDLE ioEvent_;               // completes this platform's overlapped steps
};

}  // namespace qb
