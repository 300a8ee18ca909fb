// QBPROBE.EXE: what the DOS under the emulator answers to the utility's own
// platform code.  It runs the multitasker detection, two releases of the time slice
// and a 9-tick wait by each timing method over the real DOS, and prints one line
// per interrupt call and per wait, for the test to hold against what it expects.
#include "dosenv/dos_runtime.h"
#include "dosenv/dos_target.h"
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

}  // namespace

extern "C" int QbMain(const char*) {
  LoggingDos dos;
  return qb::RunProgram(dos, Probe);
}
