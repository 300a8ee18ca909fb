// A simulated DOS for tests: in-memory files with DOS semantics (each handle keeps
// its own idea of the file size), region locks held by other simulated nodes, a
// disk that fills, a virtual tick clock that moves only when the program polls it
// or gives up its time slice, scripted interrupt answers, and a log of every call.
// Refusals and critical errors of file steps come from the fault wrapper
// (dosenv/fault/fault_dos.h) over it, as over any platform.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "dosenv/dos.h"

namespace qb {

struct SimOpen;

class SimDos : public Dos {
 public:
  SimDos();
  ~SimDos() override;

  // ---- Files.  Paths are DOS texts, compared case-blind with / and \ alike; a
  // drive letter is part of the name.  A missing file opens with 2.  Each open keeps
  // its own file size (duplicates share it): set at the open, raised by its own
  // writes, and reads stop there.  Handles opened with access 0 refuse writes with 5,
  // with access 1 refuse reads.  Closing a handle writes the file out as a commit
  // does.  Region locks belong to the open: they conflict with every other lock on
  // the same bytes (also of this program, also of the same handle), and go with the
  // open's last handle.  Unlocking a range not locked exactly so answers 33.
  void AddFile(const std::string& path, const std::vector<uint8_t>& bytes);
  bool HasFile(const std::string& path) const;
  std::vector<uint8_t> FileBytes(const std::string& path) const;
  void RemoveFile(const std::string& path);
  // Another node writes (or appends) behind this program's handles: handles opened
  // before keep the size they knew.
  void ForeignWrite(const std::string& path, int32_t position, const std::vector<uint8_t>& bytes);

  // ---- Other nodes and faults.
  // Another node holds a lock on the range for the given number of virtual ticks
  // (-1: for ever); lock attempts that overlap it answer 33.
  void HoldForeignLock(const std::string& path, uint32_t offset, uint32_t length, int64_t ticks);
  // Total bytes that all files may hold; a write beyond stores what fits and answers
  // 0 with fewer bytes moved, as DOS does on a full disk (the file layer makes 101).
  void SetDiskCapacity(int64_t bytes);
  // Data written since the file's last commit (or since it was added) is dropped,
  // as a crash of the machine would drop it.
  void DropUncommitted();
  // A crash of the process: every handle is closed and its locks are released,
  // without anything else running.
  void KillProcess();
  // Classic, process-owned locks, as emulators that pass DOS's region locks on to
  // their host as classic fcntl locks have them: the close of any handle of a file
  // drops every lock this program holds on that file, whichever handle took it.  Off
  // by default (DOS's own: the locks go with their open); the environment variable
  // QB_SIM_LOCKS=classic turns it on for every simulation a test makes.
  void SetClassicLocks(bool on);
  // Locks that a close dropped while another handle of the file was still open: the
  // program believed it still held them.
  int LocksDroppedByClose() const;

  // ---- System.
  void SetVersion(VersionNumber v);
  void SetDate(const DosDate& date) override;
  void SetEnvironment(const std::string& name, const std::string& value);
  void SetCurrentDrive(uint8_t drive);  // 0 = A
  void RequestBreak();

  // ---- Clock.  Every clock reading and every release of the time slice moves the
  // virtual clock on by one tick.  The clock starts at 10:00 of the day; crossing a
  // midnight sets the BIOS midnight indication (the next ReadBiosClock answers AL=01h
  // and clears it) but leaves the DOS date alone, as the BIOS does.
  int64_t Ticks() const;
  void AdvanceTicks(int64_t ticks);
  // Puts the clock at this time of the day (the day stays the same).
  void SetTimeOfDay(uint8_t hour, uint8_t minute, uint8_t second);
  // Scripted readings, answered in turn before the virtual clock is consulted (each
  // reading still moves the virtual clock on by one tick).
  std::deque<BiosClockReading> biosClockScript;  // ReadBiosClock
  std::deque<uint8_t> hundredthsScript;          // GetTime: only the hundredths scripted
  std::deque<uint32_t> tickCounterScript;        // ReadTickCounter
  int DateSets() const;  // SetDate calls so far that DOS accepted (tests included)
  // A scripted interrupt service: answers the call (return true) or leaves it to the
  // simulation's defaults (no multitasker, no resident console device).
  std::function<bool(uint8_t number, Registers& regs)> interruptHandler;
  struct InterruptCall {
    uint8_t number;
    Registers in;
    Registers out;
  };
  std::vector<InterruptCall> interruptLog;
  int TimeSliceReleases() const;  // INT 15h 1000h, 21h EE01h, 28h, 2Fh 1680h

  // ---- Console.
  const std::string& Output() const;
  std::vector<std::string> Lines() const;  // without their CR LF
  void ClearOutput();

  // ---- Call log of file steps (a create is logged as kOpen).
  enum class FileStep { kOpen, kRead, kWrite, kLock, kUnlock, kCommit, kSize, kClose };
  struct FileCall {
    FileStep step;
    std::string path;
    int32_t position;
    uint32_t count;
    IoStatus status;
  };
  std::vector<FileCall> fileLog;
  int CountSteps(FileStep step, const std::string& path = "") const;
  int OpenHandles() const;
  int HeldLocks() const;  // this program's region locks
  // Whether this program holds a lock on exactly this range of the file.
  bool HoldsLock(const std::string& path, uint32_t offset, uint32_t length) const;
  // The file size that a handle believes in (-1 for a handle not open).
  int32_t HandleSize(DosHandle handle) const;

  // ---- Dos.
  IoStatus Open(const Text& path, uint8_t mode, DosHandle* handle) override;
  IoStatus Create(const Text& path, DosHandle* handle) override;
  IoStatus Close(DosHandle handle) override;
  IoStatus ReadAt(DosHandle handle, int32_t position, uint8_t* buffer, uint16_t count,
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
  struct State;
  // One step on an open handle: an unknown handle answers 6, else the body's
  // status; the step is logged in every case.
  IoStatus HandleStep(DosHandle handle, FileStep step, int32_t position, uint32_t count,
                      const std::function<IoStatus(SimOpen& open)>& body);
  State* state_;
};

}  // namespace qb
