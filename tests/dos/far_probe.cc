// QBFAR.EXE: the far blocks of the DOS program over the real DOS.  It fills blocks
// of several sizes with a pattern each and reads every byte back, lets the data
// segment grow while far blocks are taken, takes blocks until DOS has no more, and
// gives them all back, printing one line per finding for the test to hold against
// what it expects.
#include <new>

#include "dosenv/dos/dos_runtime.h"
#include "dosenv/dos/dos_target.h"
#include "dosenv/heap.h"
#include "dosenv/runtime.h"

namespace {

using qb::FarRef;

// The largest block DOS could give now, in paragraphs (INT 21h 48h for FFFFh),
// with the program's own block, which grows into the free memory above it.
uint32_t LargestFree() {
  uint16_t ax = 0x4800, bx = 0xFFFF;
  asm volatile("int $0x21" : "+a"(ax), "+b"(bx) : : "cx", "dx", "cc", "memory");
  return static_cast<uint32_t>(bx) + qb::dosrt::BlockParagraphs();
}

uint8_t PatternAt(int block, size_t at) {
  return static_cast<uint8_t>(block * 31 + at * 7 + at / 251);
}

void Say(const char* what, bool holds) {
  qb::Text line(what);
  line.Append(holds ? " YES" : " NO");
  qb::WriteLine(line);
}

constexpr int kBlocks = 16;  // 4 of the largest: 256 KB
// Entries of a subboard, taken until DOS has no more.
FarRef taken[8000];
const size_t kSizes[] = {1, 223, 4000, qb::kFarBlockMax};

void Probe() {
  const uint32_t before = LargestFree();
  FarRef blocks[kBlocks] = {};
  uint8_t piece[256];
  bool same = true;
  for (int b = 0; b < kBlocks; ++b) {
    const size_t size = kSizes[b % 4];
    blocks[b] = qb::TakeFarBytes(size);
    if (blocks[b] == qb::kNoFarBlock) break;
    for (size_t at = 0; at < size; at += sizeof piece) {
      const size_t n = size - at < sizeof piece ? size - at : sizeof piece;
      for (size_t i = 0; i < n; ++i) piece[i] = PatternAt(b, at + i);
      qb::PutFarBytes(blocks[b], at, piece, n);
    }
  }
  // The data segment grows into the memory right above the program's block.
  uint8_t* near = new (std::nothrow) uint8_t[20000];
  Say("NEAR GROWS", near != nullptr);
  delete[] near;
  for (int b = 0; b < kBlocks && blocks[b] != qb::kNoFarBlock; ++b) {
    const size_t size = kSizes[b % 4];
    for (size_t at = 0; at < size; at += sizeof piece) {
      const size_t n = size - at < sizeof piece ? size - at : sizeof piece;
      qb::GetFarBytes(blocks[b], at, piece, n);
      for (size_t i = 0; i < n; ++i) same = same && piece[i] == PatternAt(b, at + i);
    }
  }
  Say("BYTES KEPT", same && blocks[kBlocks - 1] != qb::kNoFarBlock);
  // Given back out of order: odd ones first.
  for (int pass = 1; pass >= 0; --pass) {
    for (int b = pass; b < kBlocks; b += 2) qb::GiveBackFarBytes(blocks[b]);
  }
  Say("ALL GIVEN BACK", LargestFree() == before);
  // Entries of a subboard until DOS has no more, then all given back.
  int count = 0;
  while (count < 8000 && (taken[count] = qb::TakeFarBytes(224)) != qb::kNoFarBlock) ++count;
  Say("MEMORY ENDS", count > 0 && count < 8000);
  for (int i = 0; i < count; ++i) qb::GiveBackFarBytes(taken[i]);
  Say("ALL GIVEN BACK", LargestFree() == before);
}

// Started with R: entries of a subboard until DOS has no more, before the data
// segment has grown at all; then the data segment still grows to the end of its
// 64 KB, as the blocks never took the room it grows into.
void ProbeRoom() {
  int count = 0;
  while (count < 8000 && (taken[count] = qb::TakeFarBytes(224)) != qb::kNoFarBlock) ++count;
  Say("MEMORY ENDS", count > 0 && count < 8000);
  constexpr size_t kNearStep = 3000;
  uint8_t* nearBlocks[24] = {};
  int nears = 0;
  while (nears < 24 && (nearBlocks[nears] = new (std::nothrow) uint8_t[kNearStep]) != nullptr) {
    ++nears;
  }
  Say("NEAR GROWS TO ITS END", qb::dosrt::HeapTop() + kNearStep + 8 > 0x10000);
  for (int i = 0; i < nears; ++i) delete[] nearBlocks[i];
  for (int i = 0; i < count; ++i) qb::GiveBackFarBytes(taken[i]);
}

}  // namespace

extern "C" int QbMain(const char* tail) {
  qb::DosTarget dos;
  while (*tail == ' ') ++tail;
  return qb::RunProgram(dos, *tail == 'R' ? ProbeRoom : Probe);
}
