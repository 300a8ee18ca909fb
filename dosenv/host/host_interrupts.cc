#include "dosenv/host/host_interrupts.h"

namespace qb::host {

namespace {

void AnswerDos21(HostClock& clock, Registers& regs) {
  switch (regs.ah()) {
    case 0x2B: {  // set date; the DESQview test's date is not one, so AL = FFh
      DosDate date;
      date.year = regs.cx;
      date.month = static_cast<uint8_t>(regs.dx >> 8);
      date.day = regs.dl();
      regs.set_al(clock.SetDate(date) ? 0x00 : 0xFF);
      break;
    }
    case 0x30: {
      const VersionNumber v = HostDosVersion();
      regs.ax = static_cast<uint16_t>(v.minor << 8 | v.major);
      break;
    }
    case 0x35:  // get interrupt vector: nothing is installed on the host
      regs.es = 0;
      regs.bx = 0;
      break;
    case 0xE4:  // DoubleDOS status: not present
      regs.set_al(0x00);
      break;
    default:
      break;
  }
}

}  // namespace

VersionNumber HostDosVersion() {
  VersionNumber v;
  v.major = 5;
  v.minor = 0;
  return v;
}

void AnswerInterrupt(HostClock& clock, uint8_t number, Registers& regs) {
  switch (number) {
    case 0x21:
      AnswerDos21(clock, regs);
      break;
    case 0x15:  // give up the time slice
      if (regs.ax == 0x1000) clock.SleepToNextTick();
      break;
    case 0x28:  // DOS idle
      clock.SleepToNextTick();
      break;
    case 0x2F:
      if (regs.ax == 0x1600) {
        regs.set_al(0x00);  // no enhanced-mode Windows
      } else if (regs.ax == 0x1680) {
        regs.set_al(0x80);  // no virtual machine release: the caller idles with INT 28h
      }
      // 4680h: AX stays as it was, not 0000h, so no real/standard-mode Windows.
      break;
    default:  // INT 7Eh and the rest: no resident console device, nothing answers
      break;
  }
}

}  // namespace qb::host
