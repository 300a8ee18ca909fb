// Little-endian field access on record buffers.  Records are byte arrays; every
// field is read and written through these helpers, never through a struct.
#pragma once

#include <cstdint>

#include "dosenv/text.h"

namespace qb {

inline uint8_t GetU8(const uint8_t* p, int off) {
  return p[off];
}
inline uint16_t GetU16(const uint8_t* p, int off) {
  return static_cast<uint16_t>(p[off] | (p[off + 1] << 8));
}
inline int16_t GetI16(const uint8_t* p, int off) {
  return static_cast<int16_t>(GetU16(p, off));
}
inline uint32_t GetU32(const uint8_t* p, int off) {
  return static_cast<uint32_t>(p[off]) | (static_cast<uint32_t>(p[off + 1]) << 8) |
         (static_cast<uint32_t>(p[off + 2]) << 16) | (static_cast<uint32_t>(p[off + 3]) << 24);
}
inline int32_t GetI32(const uint8_t* p, int off) {
  return static_cast<int32_t>(GetU32(p, off));
}

inline void PutU8(uint8_t* p, int off, uint8_t v) {
  p[off] = v;
}
inline void PutU16(uint8_t* p, int off, uint16_t v) {
  p[off] = static_cast<uint8_t>(v);
  p[off + 1] = static_cast<uint8_t>(v >> 8);
}
inline void PutI16(uint8_t* p, int off, int16_t v) {
  PutU16(p, off, static_cast<uint16_t>(v));
}
inline void PutU32(uint8_t* p, int off, uint32_t v) {
  p[off] = static_cast<uint8_t>(v);
  p[off + 1] = static_cast<uint8_t>(v >> 8);
  p[off + 2] = static_cast<uint8_t>(v >> 16);
  p[off + 3] = static_cast<uint8_t>(v >> 24);
}
inline void PutI32(uint8_t* p, int off, int32_t v) {
  PutU32(p, off, static_cast<uint32_t>(v));
}

// A text field of at most max characters occupies max + 1 bytes: a length byte,
// then the characters.  A stored length above max is read as max.
Text GetText(const uint8_t* p, int off, int max);
// Stores t cut to max characters; the bytes behind the text are left as they were.
void PutText(uint8_t* p, int off, int max, const Text& t);

}  // namespace qb
