// The entry of the 16-bit DOS program: the runtime has set itself up and hands over
// the command tail; the run ends through the same exit-hook chain as on the host.
#include "app/dispatcher.h"
#include "dosenv/dos/dos_runtime.h"
#include "dosenv/dos/dos_target.h"
#include "dosenv/runtime.h"

extern "C" int QbMain(const char* commandTail) {
  qb::DosTarget dos;
  const char* const tail[] = {commandTail};
  qb::SetCommandLine(1, tail);
  return qb::RunProgram(dos, qb::DispatcherMain);
}
