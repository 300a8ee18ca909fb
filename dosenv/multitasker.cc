#include "dosenv/multitasker.h"

#include "dosenv/dos.h"

namespace qb {

uint8_t MultitaskerKind = 0;
bool VmReleaseUsable = true;

namespace {

constexpr uint8_t kNone = 0;
constexpr uint8_t kDoubleDos = 1;
constexpr uint8_t kDesqview = 2;
constexpr uint8_t kWindowsStandard = 3;
constexpr uint8_t kWindowsEnhanced = 4;
constexpr uint8_t kOs2 = 5;

Registers Call(uint8_t number, uint16_t ax) {
  Registers r;
  r.ax = ax;
  CurrentDos().Interrupt(number, r);
  return r;
}

bool DesqviewAnswers() {
  // The date 4445h/53h/51h ("DESQ") is invalid for DOS; DESQview answers it.
  Registers r;
  r.ax = 0x2B01;
  r.cx = 0x4445;
  r.dx = 0x5351;
  r.es = 0x00B0;
  r.di = 0x0000;
  CurrentDos().Interrupt(0x21, r);
  return r.al() != 0xFF;
}

bool WindowsEnhancedAnswers() {
  const uint8_t al = Call(0x2F, 0x1600).al();
  return al != 0x00 && al != 0x80;
}

// OS/2's DOS box reports major version 20 (10 is taken for a plain DOS).
bool Os2Answers() {
  return CurrentDos().GetVersion().major == 20;
}

bool WindowsStandardAnswers() {
  return Call(0x2F, 0x4680).ax == 0x0000;
}

bool DoubleDosAnswers() {
  return Call(0x21, 0xE400).al() != 0x00;
}

}  // namespace

void DetectMultitasker() {
  VmReleaseUsable = true;
  MultitaskerKind = kNone;
  // The first test in this order that answers wins; later ones are not made.
  if (DesqviewAnswers()) MultitaskerKind = kDesqview;
  if (MultitaskerKind == kNone && WindowsEnhancedAnswers()) MultitaskerKind = kWindowsEnhanced;
  if (MultitaskerKind == kNone && Os2Answers()) MultitaskerKind = kOs2;
  if (MultitaskerKind == kNone && WindowsStandardAnswers()) MultitaskerKind = kWindowsStandard;
  if (MultitaskerKind == kNone && DoubleDosAnswers()) MultitaskerKind = kDoubleDos;
  if (MultitaskerKind == kDoubleDos && Call(0x21, 0xE400).al() == 0x02) Call(0x21, 0xEA00);
}

void ReleaseTimeSlice() {
  if (MultitaskerKind == kDesqview) {
    Call(0x15, 0x1000);
  } else if (MultitaskerKind == kDoubleDos) {
    Call(0x21, 0xEE01);
  } else {
    // Once the release call has said it is not supported it is never tried again;
    // the DOS idle call stands in for it.
    if (VmReleaseUsable) {
      if (Call(0x2F, 0x1680).al() == 0x00) return;
      VmReleaseUsable = false;
    }
    Call(0x28, 0x0000);
  }
  // Maskable interrupts are never masked on this platform, so every return leaves
  // them enabled.
}

}  // namespace qb
