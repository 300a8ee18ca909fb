// The resident console interface that the BBS may leave in memory (interrupt 7Eh,
// marked by a fixed value in the vector of interrupt 79h), and the two one-character
// text streams over it.
#pragma once

#include <cstdint>

#include "dosenv/text.h"

namespace qb {

extern bool ConsolePresent;
extern uint32_t ConsoleAnswer;
extern uint16_t NotifyOnExit;

// A device text stream: a one-character buffer whose device operations move each
// character to or from the interface.  Each operation answers an I/O status, 0 for
// success.  Before the stream is opened only `open` is set; opening selects the rest.
enum class StreamMode : uint8_t { kClosed, kInput, kOutput };
struct DeviceStream;
using DeviceOperation = uint16_t (*)(DeviceStream& stream);
struct DeviceStream {
  StreamMode mode = StreamMode::kClosed;
  uint16_t capacity = 0;
  uint16_t position = 0;
  uint16_t end = 0;
  uint8_t buffer[1] = {};
  Text name;
  DeviceOperation open = nullptr;
  DeviceOperation transfer = nullptr;
  DeviceOperation flush = nullptr;
  DeviceOperation close = nullptr;
};

extern DeviceStream ConsoleIn;
extern DeviceStream ConsoleOut;

// REQUIRES InitConsoleDevice.  Sets up and opens both streams, queries the interface
// when present, and chains ConsoleExitHook.
void InitConsoleDevice();
void ConsoleExitHook();

// The general text I/O over a device stream.  One write statement: every character
// goes into the buffer and leaves by the transfer as the buffer fills, then the
// flush runs.  Answers the first failing status, 105 when not open for output.
uint16_t ConsoleOutWrite(const Text& text);
// One character read: a transfer whenever the buffer is used up.  *status is 104
// when the stream is not open for input.
uint8_t ConsoleInRead(uint16_t* status = nullptr);

}  // namespace qb
