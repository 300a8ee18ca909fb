// A platform that passes every call to another one (the simulation or the host)
// and injects faults into it: the n-th file step fails with a chosen DOS status,
// once (transient) or from then on (persistent); the steps of a kind on one file
// fail a number of times (another node's sharing refusal, a drive that stops
// answering); and the run can be stopped right after its k-th write as a crash
// would stop it.  The faults live here, outside the simulation, so that any
// platform can be made to fail the same way; a step that fails here never reaches
// the platform below.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dosenv/dos.h"

namespace qb {

class FaultDos : public Dos {
 public:
  // The file steps a fault rule counts, as bits.
  enum StepBits : unsigned {
    kOpenStep = 1u << 0,
    kCreateStep = 1u << 1,
    kCloseStep = 1u << 2,
    kReadStep = 1u << 3,
    kWriteStep = 1u << 4,
    kSizeStep = 1u << 5,
    kLockStep = 1u << 6,
    kCommitStep = 1u << 7,
    kDuplicateStep = 1u << 8,
    kFindStep = 1u << 9,
    kUnlockStep = 1u << 10,
    kAllFileSteps = (1u << 11) - 1,
    // A console line's write: no file step (FailNth's default leaves it out); a
    // rule for it names no file (the empty path).  A failed one writes nothing.
    kConsoleStep = 1u << 11,
  };

  // REQUIRES: inner outlives this wrapper.
  explicit FaultDos(Dos& inner) : inner_(inner) {}

  // The n-th step (from 1) among `steps` fails with `status`; persistent: that step
  // and every later one among `steps`.  n 0 injects nothing, but the steps are
  // still counted, so that a clean run tells how many there are.  How a status acts:
  // - 100 on a read: the read comes back short, with nothing moved;
  // - 101 on a write: the disk is full: the part of the range that lies inside the
  //   file is stored (it needs no new space) and the write is short; a write that
  //   lies wholly inside the file is not affected;
  // - any other status, on any step: the step answers it and the platform below is
  //   not called, except for a close, which is done and then answers the status
  //   (the handle is gone either way, as on the host); a failed directory search
  //   finds nothing.
  void FailNth(int n, IoStatus status, bool persistent, unsigned steps = kAllFileSteps);
  // The next `times` steps among `steps` on the file answer `status` as above
  // (times -1: every one from now on).  The file is the path its handle was opened
  // or created with, compared as DOS compares names (case-blind, / and \ alike); an
  // empty path stands for every file.  A later rule for the same file and steps
  // replaces the earlier one; times 0 removes it.
  void FailSteps(const std::string& path, unsigned steps, IoStatus status, int times);
  // Ends the run right after the k-th write that stored anything (from 1), as a
  // crash would: no exit hook runs and nothing else reaches the files, whose
  // handles and locks stay as they were (the caller then lets the simulation close
  // them with KillProcess, and may DropUncommitted).  k 0: never.
  void CrashAfterWrite(int k);

  Dos& Inner() { return inner_; }                // the platform below
  int StepsCounted() const { return counted_; }  // steps among the rule's `steps`
  int FaultsInjected() const { return injected_; }
  int Writes() const { return writes_; }  // writes that stored anything
  bool Crashed() const { return crashed_; }

  IoStatus Open(const Text& path, uint8_t mode, DosHandle* handle) override;
  IoStatus Create(const Text& path, DosHandle* handle) override;
  IoStatus Close(DosHandle handle) override;
  IoStatus ReadAt(DosHandle handle, int32_t position, uint8_t* buffer, uint16_t count,
                  uint16_t* moved) override;
  IoStatus WriteAt(DosHandle handle, int32_t position, const uint8_t* buffer, uint16_t count,
                   uint16_t* moved) override;
  IoStatus FileSize(DosHandle handle, int32_t* size) override;
  IoStatus LockRegion(uint8_t action, DosHandle handle, uint32_t offset, uint32_t length) override;
  // Passed on as it is: a wait is no step of its own to fail.
  bool WaitForRegion(DosHandle handle, uint32_t offset, uint32_t length, int16_t ticks,
                     IoStatus* status) override {
    return !crashed_ && inner_.WaitForRegion(handle, offset, length, ticks, status);
  }
  IoStatus Commit(DosHandle handle) override;
  IoStatus Duplicate(DosHandle handle, DosHandle* duplicate) override;
  bool FindFile(const Text& path, int32_t* size) override;

  VersionNumber GetVersion() override { return inner_.GetVersion(); }
  DosDate GetDate() override { return inner_.GetDate(); }
  void SetDate(const DosDate& date) override { inner_.SetDate(date); }
  DosTime GetTime() override { return inner_.GetTime(); }
  uint8_t GetCurrentDrive() override { return inner_.GetCurrentDrive(); }
  bool GetEnvironment(const char* name, Text* value) override {
    return inner_.GetEnvironment(name, value);
  }
  BiosClockReading ReadBiosClock() override { return inner_.ReadBiosClock(); }
  uint32_t ReadTickCounter() override { return inner_.ReadTickCounter(); }
  void Interrupt(uint8_t number, Registers& regs) override { inner_.Interrupt(number, regs); }
  IoStatus ConsoleWrite(const uint8_t* bytes, size_t count) override;
  bool BreakRequested() override { return inner_.BreakRequested(); }
  void HoldEndingSignals(bool hold) override { inner_.HoldEndingSignals(hold); }
  void RunBody(void (*body)()) override { inner_.RunBody(body); }
  [[noreturn]] void EndRun() override;

 private:
  struct FileRule {
    std::string key;  // empty: every file
    unsigned steps;
    IoStatus status;
    int times;  // -1: every one
  };
  // Counts the step when it is among the n-th rule's steps; answers whether that
  // rule or a rule of the file fails it, and puts the status to answer in fault_.
  bool Faulted(unsigned step, const std::string& key);
  bool Faulted(unsigned step, DosHandle handle);
  IoStatus Inject();  // counts the fault and answers its status
  [[noreturn]] void Crash();

  Dos& inner_;
  std::vector<FileRule> fileRules_;
  std::map<DosHandle, std::string> keys_;  // the file of each open handle
  IoStatus fault_ = 0;                     // the status of the step that fails now
  int failAt_ = 0;
  IoStatus status_ = 0;
  bool persistent_ = false;
  unsigned steps_ = kAllFileSteps;
  int counted_ = 0;
  int injected_ = 0;
  int crashAfter_ = 0;
  int writes_ = 0;
  bool crashed_ = false;
};

}  // namespace qb
