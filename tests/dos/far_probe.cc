// QBFAR.EXE: the far blocks of the DOS program over the real DOS.  It fills blocks
// of several sizes with a pattern each and reads every byte back, lets the data
// segment grow while far blocks are taken, takes blocks until DOS has no more, and
// gives them all back, printing one line per finding for the test to hold against
// what it expects.  Started with S it searches blocks for links (every stride, count
// and place of a table, held against a plain loop) and reads a file into a far block.
#include <new>

#include "dosenv/bytes.h"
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

// The plain search that the platform's loop must agree with.
size_t PlainFind(FarRef block, size_t stride, size_t count, size_t at, uint32_t value) {
  for (size_t i = 0; i < count; ++i) {
    uint8_t links[8];
    qb::GetFarBytes(block, i * stride + at, links, sizeof links);
    if (qb::GetU32(links, 0) == value || qb::GetU32(links, 4) == value) return i;
  }
  return count;
}

void PutLink(FarRef block, size_t offset, uint32_t value) {
  const uint8_t l[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  qb::PutFarBytes(block, offset, l, sizeof l);
}

// Slots of several strides, counts around the loop's rounds of four and up to the
// largest block, the value nowhere or in either link of one slot, and in every slot
// links that differ from it in one byte only.
void ProbeSearch() {
  constexpr uint32_t kValue = 0x00012A07;
  const FarRef block = qb::TakeFarBytes(qb::kFarBlockMax);
  if (block == qb::kNoFarBlock) return qb::WriteLine("NO MEMORY");
  uint8_t fill[256];
  for (size_t i = 0; i < sizeof fill; ++i) fill[i] = static_cast<uint8_t>(i * 13 + 7);
  int cases = 0, wrong = 0;
  const size_t strides[] = {9, 37, 256, 4095};
  for (const size_t stride : strides) {
    const size_t most = qb::kFarBlockMax / stride;
    const size_t counts[] = {0, 1, 3, 4, 5, 7, 8, 9, most - 1, most};
    for (const size_t count : counts) {
      // place: 0 nowhere, then each slot's left and right link in turn: those of
      // the first three rounds and of the last slot.
      for (size_t place = 0; place <= 2 * count; ++place) {
        if (place > 24 && place < 2 * count - 1) place = 2 * count - 1;
        for (size_t at = 0; at < qb::kFarBlockMax; at += sizeof fill) {
          const size_t n =
              qb::kFarBlockMax - at < sizeof fill ? qb::kFarBlockMax - at : sizeof fill;
          qb::PutFarBytes(block, at, fill, n);
        }
        for (size_t i = 0; i < count; ++i) {  // near misses in every slot
          PutLink(block, i * stride + 1, kValue | 0x01000000);
          PutLink(block, i * stride + 5, kValue + 0x100);
        }
        if (place > 0) {
          const size_t slot = (place - 1) / 2;
          PutLink(block, slot * stride + 1 + ((place - 1) % 2) * 4, kValue);
        }
        const size_t want = PlainFind(block, stride, count, 1, kValue);
        const size_t got = qb::FindInFarSlots(block, stride, count, 1, kValue);
        ++cases;
        if (got != want) {
          ++wrong;
          qb::Text line("WRONG STRIDE ");
          line.AppendNumber(static_cast<long long>(stride));
          line.Append(" COUNT ");
          line.AppendNumber(static_cast<long long>(count));
          line.Append(" PLACE ");
          line.AppendNumber(static_cast<long long>(place));
          line.Append(" GOT ");
          line.AppendNumber(static_cast<long long>(got));
          qb::WriteLine(line);
        }
      }
    }
  }
  qb::Text line("SEARCHES ");
  line.AppendNumber(cases);
  line.Append(wrong == 0 ? " YES" : " NO");
  qb::WriteLine(line);
  // A read of almost 64 KB into the block, from an odd place of a file.
  qb::DosTarget& dos = static_cast<qb::DosTarget&>(qb::CurrentDos());
  qb::DosHandle file = 0;
  bool read = dos.Create(qb::Text("FARREAD.DAT"), &file) == 0;
  for (uint32_t at = 0; read && at < 0x11000; at += sizeof fill) {
    for (size_t i = 0; i < sizeof fill; ++i) fill[i] = PatternAt(3, at + i);
    uint16_t moved = 0;
    read = dos.WriteAt(file, static_cast<int32_t>(at), fill, sizeof fill, &moved) == 0 &&
           moved == sizeof fill;
  }
  uint16_t moved = 0;
  read = read && dos.ReadAtFar(file, 777, block, 0xFF00, &moved) == 0 && moved == 0xFF00;
  for (size_t at = 0; read && at < 0xFF00; at += sizeof fill) {
    qb::GetFarBytes(block, at, fill, sizeof fill);
    for (size_t i = 0; i < sizeof fill; ++i) read = read && fill[i] == PatternAt(3, 777 + at + i);
  }
  dos.Close(file);
  Say("FAR READ", read);
  qb::GiveBackFarBytes(block);
}

}  // namespace

extern "C" int QbMain(const char* tail) {
  qb::DosTarget dos;
  while (*tail == ' ') ++tail;
  return qb::RunProgram(dos, *tail == 'R' ? ProbeRoom : *tail == 'S' ? ProbeSearch : Probe);
}
