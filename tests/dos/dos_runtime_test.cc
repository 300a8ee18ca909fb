// The DOS program's own runtime: the string functions at the end of the data
// segment (run in the emulator), and the processor test at the program's entry
// (run here, instruction by instruction, on models of an 8086, a 286 and a 386).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/dos/dosbox_run.h"
#include "tests/support/test_support.h"

namespace qb::testing {
namespace {

namespace fs = std::filesystem;

// memcpy, memset, memmove both ways, memcmp and strlen on ranges that end exactly
// at offset 10000h: each gives the right bytes and comes back; and the copies and
// the fill of every length, alignment and overlap of a table.
TEST(DosRuntime, StringFunctionsAtTheEndOfTheDataSegment) {
  QB_REQUIRE_DOSBOX();
  TempDir temp;
  const std::string root = temp / "dos";
  fs::create_directories(root);
  CopyTestProgram("QBPROBE.EXE", root);
  RunDosBox(root, {"QBPROBE.EXE S > STRINGS.TXT"}, 30);
  if (HasFatalFailure()) return;
  EXPECT_EQ(ReadText(root + "/STRINGS.TXT"),
            "MEMCPY OK\r\nMEMSET OK\r\nMEMMOVE DOWN OK\r\nMEMMOVE UP OK\r\nMEMCMP OK\r\n"
            "STRLEN OK\r\nLENGTHS OK\r\n");
}

// ---- The processor test: the instructions from the entry to the first one of the
// 386 code (qb_cpu_ok in the link map), run on a model of each processor's FLAGS.

enum class Cpu { k8086, k286, k386 };

struct EntryRun {
  bool reached386Code = false;
  bool exited = false;
  int exitCode = -1;
  std::string printed;
  uint16_t flags = 0;
  std::string fault;  // an instruction the model does not know: not 8086 code
};

// What POPF leaves in FLAGS: an 8086 keeps bits 12 to 15 set, a 286 in real mode
// keeps them clear, a 386 in real mode lets bits 12 to 14 (IOPL, NT) change.
uint16_t Popped(Cpu cpu, uint16_t value) {
  switch (cpu) {
    case Cpu::k8086:
      return static_cast<uint16_t>(value | 0xF000);
    case Cpu::k286:
      return static_cast<uint16_t>(value & 0x0FFF);
    case Cpu::k386:
      break;
  }
  return static_cast<uint16_t>(value & 0x7FFF);
}

// The 8086 instructions a processor test needs; any other byte ends the run as a
// fault.  Only ZF of the flags is computed (the test branches on nothing else).
EntryRun RunEntry(const std::vector<uint8_t>& code, uint16_t entry, uint16_t firstOf386, Cpu cpu) {
  EntryRun run;
  uint16_t reg[8] = {};  // AX CX DX BX SP BP SI DI
  std::vector<uint16_t> stack;
  const uint16_t startFlags = Popped(cpu, 0x0202);
  uint16_t flags = startFlags;
  bool zero = false, dsIsCode = false;
  uint16_t ip = entry;
  auto imm16 = [&](uint16_t at) {
    return static_cast<uint16_t>(code.at(at) | code.at(at + 1) << 8);
  };
  auto jump = [&](bool taken) {
    const int8_t rel = static_cast<int8_t>(code.at(ip + 1));
    ip = static_cast<uint16_t>(ip + 2 + (taken ? rel : 0));
  };
  for (int steps = 0; steps < 200; ++steps) {
    if (ip == firstOf386) {
      run.reached386Code = true;
      run.flags = flags;
      return run;
    }
    const uint8_t op = code.at(ip);
    if (op == 0x9C) {  // pushf
      stack.push_back(flags);
      ++ip;
    } else if (op == 0x9D) {  // popf
      flags = Popped(cpu, stack.back());
      stack.pop_back();
      ++ip;
    } else if (op >= 0x50 && op <= 0x57) {  // push r16
      stack.push_back(reg[op - 0x50]);
      ++ip;
    } else if (op >= 0x58 && op <= 0x5F) {  // pop r16
      reg[op - 0x58] = stack.back();
      stack.pop_back();
      ++ip;
    } else if (op == 0x0E) {  // push cs
      stack.push_back(0xC0DE);
      ++ip;
    } else if (op == 0x1F) {  // pop ds
      dsIsCode = stack.back() == 0xC0DE;
      stack.pop_back();
      ++ip;
    } else if (op == 0x89 && (code.at(ip + 1) & 0xC0) == 0xC0) {  // mov r16, r16
      reg[code[ip + 1] & 7] = reg[(code[ip + 1] >> 3) & 7];
      ip += 2;
    } else if (op == 0x25 || op == 0x0D || op == 0x3D || op == 0xA9) {  // and/or/cmp/test ax
      const uint16_t v = imm16(ip + 1);
      const uint16_t r = op == 0x25   ? (reg[0] & v)
                         : op == 0x0D ? (reg[0] | v)
                         : op == 0x3D ? static_cast<uint16_t>(reg[0] - v)
                                      : (reg[0] & v);
      zero = r == 0;
      if (op == 0x25 || op == 0x0D) reg[0] = r;
      ip += 3;
    } else if (op == 0x74 || op == 0x75) {  // je, jne
      jump((op == 0x74) == zero);
    } else if (op == 0xEB) {  // jmp short
      jump(true);
    } else if (op >= 0xB8 && op <= 0xBF) {  // mov r16, imm16
      reg[op - 0xB8] = imm16(ip + 1);
      ip += 3;
    } else if (op == 0xB4) {  // mov ah, imm8
      reg[0] = static_cast<uint16_t>((reg[0] & 0xFF) | code.at(ip + 1) << 8);
      ip += 2;
    } else if (op == 0xCD && code.at(ip + 1) == 0x21) {  // int 21h
      const uint8_t ah = static_cast<uint8_t>(reg[0] >> 8);
      if (ah == 0x09 && dsIsCode) {
        for (uint16_t at = reg[2]; code.at(at) != '$'; ++at)
          run.printed += static_cast<char>(code[at]);
      } else if (ah == 0x4C) {
        run.exited = true;
        run.exitCode = reg[0] & 0xFF;
        return run;
      } else {
        run.fault = "INT 21h function " + std::to_string(ah);
        return run;
      }
      ip += 2;
    } else {
      char s[64];
      std::snprintf(s, sizeof s, "byte %02X at %04X", op, ip);
      run.fault = s;
      return run;
    }
  }
  run.fault = "no end";
  return run;
}

// The offset of a symbol of the code segment, from the link map.
int MapAddress(const std::string& map, const std::string& symbol) {
  std::ifstream in(map);
  for (std::string line; std::getline(in, line);) {
    unsigned long address = 0;
    char name[64];
    if (std::sscanf(line.c_str(), " 0x%lx %63s", &address, name) == 2 && symbol == name) {
      return static_cast<int>(address);
    }
  }
  return -1;
}

TEST(DosRuntime, ProcessorTestAtTheEntryRunsOnAny8086) {
  if (!HostFileExists(QB_DOS_EXE)) GTEST_SKIP() << "QUILLBAR.EXE is not in this build";
  const std::vector<uint8_t> exe = ReadHostFile(QB_DOS_EXE);
  auto word = [&](size_t at) { return static_cast<uint16_t>(exe.at(at) | exe.at(at + 1) << 8); };
  const size_t image = static_cast<size_t>(word(8)) * 16;
  ASSERT_EQ(word(0x16), 0) << "the code segment starts the image";
  const std::vector<uint8_t> code(exe.begin() + static_cast<std::ptrdiff_t>(image), exe.end());
  const int firstOf386 =
      MapAddress((fs::path(QB_DOS_EXE).parent_path() / "QUILLBAR.MAP").string(), "qb_cpu_ok");
  ASSERT_GT(firstOf386, 0) << "no qb_cpu_ok in the link map";
  struct Case {
    const char* name;
    Cpu cpu;
    bool runs;
  } cases[] = {{"8086", Cpu::k8086, false}, {"286", Cpu::k286, false}, {"386", Cpu::k386, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EntryRun run = RunEntry(code, word(0x14), static_cast<uint16_t>(firstOf386), c.cpu);
    EXPECT_EQ(run.fault, "");
    EXPECT_EQ(run.reached386Code, c.runs);
    if (c.runs) {
      EXPECT_EQ(run.flags, 0x0202) << "the flags as DOS left them";
      EXPECT_EQ(run.printed, "");
    } else {
      EXPECT_EQ(run.printed, "QUILLBAR needs an 80386 or later processor.\r\n");
      EXPECT_TRUE(run.exited);
      EXPECT_EQ(run.exitCode, 254);
    }
  }
}

}  // namespace
}  // namespace qb::testing
