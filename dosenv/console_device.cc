#include "dosenv/console_device.h"

#include "dosenv/dos.h"
#include "dosenv/runtime.h"

namespace qb {

bool ConsolePresent = false;
uint32_t ConsoleAnswer = 0;
uint16_t NotifyOnExit = 0;
DeviceStream ConsoleIn;
DeviceStream ConsoleOut;

namespace {

constexpr uint8_t kConsoleInterrupt = 0x7E;
constexpr uint16_t kSignature = 0x736C;  // the marker offset, also the query's answer
constexpr uint16_t kQuery = 0x00C7;
constexpr uint16_t kReadChar = 0x0005;
constexpr uint16_t kWriteChar = 0x0006;
constexpr uint16_t kExitNotice = 0x0001;
constexpr uint8_t kEndOfText = 0x1A;
constexpr uint16_t kNotOpenForInput = 104;
constexpr uint16_t kNotOpenForOutput = 105;

ExitHook saved_exit_hook = nullptr;

Registers CallConsole(Registers r) {
  CurrentDos().Interrupt(kConsoleInterrupt, r);
  return r;
}

// Without the interface nothing may be called through interrupt 7Eh (its vector
// points nowhere): input then reads as end of text and output goes nowhere.
uint16_t InputTransfer(DeviceStream& s) {
  uint8_t c = kEndOfText;
  if (ConsolePresent) {
    Registers r;
    r.ax = kReadChar;
    c = CallConsole(r).bl();
  }
  s.buffer[0] = c;
  s.position = 0;
  s.end = 1;
  return 0;
}

uint16_t OutputTransfer(DeviceStream& s) {
  if (s.position > 0 && ConsolePresent) {
    Registers r;
    r.ax = kWriteChar;
    r.bx = s.buffer[0];
    CallConsole(r);
  }
  s.position = 0;
  return 0;
}

uint16_t Flush(DeviceStream&) {
  return 0;
}

uint16_t Close(DeviceStream& s) {
  s.mode = StreamMode::kClosed;
  return 0;
}

uint16_t Open(DeviceStream& s) {
  s.transfer = s.mode == StreamMode::kInput ? InputTransfer : OutputTransfer;
  s.flush = Flush;
  s.close = Close;
  return 0;
}

void SetUpStream(DeviceStream& s) {
  s = DeviceStream();
  s.capacity = 1;
  s.open = Open;
}

uint16_t OpenStream(DeviceStream& s, StreamMode mode) {
  s.mode = mode;
  s.position = 0;
  s.end = 0;
  return s.open(s);
}

bool VectorMarksInterface() {
  Registers r;
  r.ax = 0x3579;
  CurrentDos().Interrupt(0x21, r);
  return r.es == 0x0000 && r.bx == kSignature;
}

uint32_t QueryInterface() {
  if (!ConsolePresent) return 0;
  Registers r;
  r.ax = kQuery;
  r.cx = 0x0000;
  r = CallConsole(r);
  if (r.cx != kSignature) return 0;
  return static_cast<uint32_t>(r.ax) << 16 | r.bx;
}

}  // namespace

void InitConsoleDevice() {
  ConsolePresent = VectorMarksInterface();
  ConsoleAnswer = QueryInterface();
  NotifyOnExit = 0;
  SetUpStream(ConsoleIn);
  SetUpStream(ConsoleOut);
  OpenStream(ConsoleIn, StreamMode::kInput);
  OpenStream(ConsoleOut, StreamMode::kOutput);
  saved_exit_hook = ExitProcedure;
  ExitProcedure = ConsoleExitHook;
}

void ConsoleExitHook() {
  ExitProcedure = saved_exit_hook;
  if (NotifyOnExit != 0) {
    Registers r;
    r.ax = kExitNotice;
    CallConsole(r);
  }
  NotifyOnExit = 0;
}

uint16_t ConsoleOutWrite(const Text& text) {
  DeviceStream& s = ConsoleOut;
  if (s.mode != StreamMode::kOutput) return kNotOpenForOutput;
  uint16_t status = 0;
  for (int i = 0; i < text.Length() && status == 0; ++i) {
    s.buffer[s.position++] = text[i];
    if (s.position >= s.capacity) status = s.transfer(s);
  }
  const uint16_t flushed = s.flush(s);
  return status != 0 ? status : flushed;
}

uint8_t ConsoleInRead(uint16_t* status) {
  DeviceStream& s = ConsoleIn;
  uint16_t result = 0;
  uint8_t c = kEndOfText;
  if (s.mode != StreamMode::kInput) {
    result = kNotOpenForInput;
  } else {
    if (s.position >= s.end) result = s.transfer(s);
    if (result == 0 && s.position < s.end) c = s.buffer[s.position++];
  }
  if (status != nullptr) *status = result;
  return c;
}

}  // namespace qb
