#include "dosenv/multitasker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dosenv/sim/sim_dos.h"

namespace qb {
namespace {

// "21:2B01" for INT 21h entered with AX = 2B01h.
std::vector<std::string> Calls(const SimDos& sim) {
  std::vector<std::string> calls;
  for (const auto& c : sim.interruptLog) {
    char s[16];
    std::snprintf(s, sizeof s, "%02X:%04X", c.number, c.in.ax);
    calls.push_back(s);
  }
  return calls;
}

// What each environment answers; -1 leaves the call to the plain-DOS default.
struct Environment {
  const char* name;
  int desqviewAl;      // INT 21h 2B01h
  int enhancedAl;      // INT 2Fh 1600h
  uint8_t dosMajor;    // get version
  int standardAx;      // INT 2Fh 4680h
  int doubleDosAl;     // INT 21h E400h, first call
  int doubleDosAgain;  // INT 21h E4h, second call
  uint8_t kind;
  std::vector<std::string> calls;
};

void Script(SimDos& sim, const Environment& e) {
  sim.SetVersion({e.dosMajor, 0});
  auto doubleDosCalls = std::make_shared<int>(0);
  sim.interruptHandler = [e, doubleDosCalls](uint8_t n, Registers& r) {
    auto answer = [&](int v, bool whole) {
      if (v < 0) return false;
      if (whole) {
        r.ax = static_cast<uint16_t>(v);
      } else {
        r.set_al(static_cast<uint8_t>(v));
      }
      return true;
    };
    if (n == 0x21 && r.ax == 0x2B01) return answer(e.desqviewAl, false);
    if (n == 0x2F && r.ax == 0x1600) return answer(e.enhancedAl, false);
    if (n == 0x2F && r.ax == 0x4680) return answer(e.standardAx, true);
    if (n == 0x21 && r.ah() == 0xE4) {
      return answer(++*doubleDosCalls == 1 ? e.doubleDosAl : e.doubleDosAgain, false);
    }
    return false;
  };
}

TEST(DetectMultitasker, FirstTestThatAnswersWinsAndLaterTestsAreNotMade) {
  const std::vector<std::string> all = {"21:2B01", "2F:1600", "2F:4680", "21:E400"};
  const Environment cases[] = {
      {"plain DOS", -1, -1, 5, -1, -1, -1, 0, all},
      // DESQview where Windows would answer too: Windows is never asked.
      {"DESQview over Windows", 0x02, 0x03, 5, 0, -1, -1, 2, {"21:2B01"}},
      {"Windows enhanced AL=01h", -1, 0x01, 5, -1, -1, -1, 4, {"21:2B01", "2F:1600"}},
      {"Windows enhanced AL=FFh", -1, 0xFF, 5, -1, -1, -1, 4, {"21:2B01", "2F:1600"}},
      {"1600h AL=80h is no Windows", -1, 0x80, 5, -1, -1, -1, 0, all},
      {"OS/2 version 20", -1, -1, 20, 0, -1, -1, 5, {"21:2B01", "2F:1600"}},
      {"version 10 is not OS/2", -1, -1, 10, -1, -1, -1, 0, all},
      {"Windows standard AX=0", -1, -1, 5, 0x0000, 1, -1, 3, {"21:2B01", "2F:1600", "2F:4680"}},
      {"AL=00h with AH set is not Windows", -1, -1, 5, 0x0100, -1, -1, 0, all},
      {"DoubleDOS status 01h: no EAh",
       -1,
       -1,
       5,
       -1,
       1,
       1,
       1,
       {"21:2B01", "2F:1600", "2F:4680", "21:E400", "21:E400"}},
      {"DoubleDOS status 02h: EAh once",
       -1,
       -1,
       5,
       -1,
       1,
       2,
       1,
       {"21:2B01", "2F:1600", "2F:4680", "21:E400", "21:E400", "21:EA00"}},
  };
  for (const auto& e : cases) {
    SCOPED_TRACE(e.name);
    SimDos sim;
    SetCurrentDos(&sim);
    Script(sim, e);
    MultitaskerKind = 99;
    VmReleaseUsable = false;
    DetectMultitasker();
    EXPECT_EQ(MultitaskerKind, e.kind);
    EXPECT_TRUE(VmReleaseUsable);
    EXPECT_EQ(Calls(sim), e.calls);
  }
}

TEST(ReleaseTimeSlice, EachKindReleasesItsOwnWay) {
  struct Case {
    const char* name;
    uint8_t kind;
    bool vmReleaseAnswers;  // INT 2Fh 1680h answers AL=00h
    std::vector<std::string> threeReleases;
  };
  const Case cases[] = {
      {"DESQview", 2, true, {"15:1000", "15:1000", "15:1000"}},
      {"DoubleDOS", 1, true, {"21:EE01", "21:EE01", "21:EE01"}},
      // Without a handler the release call is tried once, then DOS idle alone.
      {"none, unsupported", 0, false, {"2F:1680", "28:0000", "28:0000", "28:0000"}},
      {"Windows standard", 3, true, {"2F:1680", "2F:1680", "2F:1680"}},
      {"Windows enhanced", 4, true, {"2F:1680", "2F:1680", "2F:1680"}},
      {"OS/2", 5, true, {"2F:1680", "2F:1680", "2F:1680"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimDos sim;
    SetCurrentDos(&sim);
    if (c.vmReleaseAnswers) {
      sim.interruptHandler = [](uint8_t n, Registers& r) {
        if (n != 0x2F || r.ax != 0x1680) return false;
        r.set_al(0x00);
        return true;
      };
    }
    MultitaskerKind = c.kind;
    VmReleaseUsable = true;
    for (int i = 0; i < 3; ++i) ReleaseTimeSlice();
    EXPECT_EQ(Calls(sim), c.threeReleases);
    EXPECT_EQ(VmReleaseUsable, c.vmReleaseAnswers || c.kind == 1 || c.kind == 2);
  }
}

TEST(ReleaseTimeSlice, UnsupportedReleaseCallIsNeverTriedAgain) {
  SimDos sim;
  SetCurrentDos(&sim);
  int vmCalls = 0;
  sim.interruptHandler = [&](uint8_t n, Registers& r) {
    if (n != 0x2F || r.ax != 0x1680) return false;
    r.set_al(++vmCalls == 1 ? 0x80 : 0x00);  // refused once, honoured afterwards
    return true;
  };
  MultitaskerKind = 4;
  VmReleaseUsable = true;
  for (int i = 0; i < 4; ++i) ReleaseTimeSlice();
  EXPECT_EQ(vmCalls, 1);
  EXPECT_FALSE(VmReleaseUsable);
  EXPECT_EQ(Calls(sim),
            (std::vector<std::string>{"2F:1680", "28:0000", "28:0000", "28:0000", "28:0000"}));
}

}  // namespace
}  // namespace qb
