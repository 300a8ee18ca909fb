#include "dosenv/bytes.h"

#include <cstring>

namespace qb {

Text GetText(const uint8_t* p, int off, int max) {
  int n = p[off];
  if (n > max) n = max;
  return Text(p + off + 1, static_cast<size_t>(n));
}

void PutText(uint8_t* p, int off, int max, const Text& t) {
  int n = t.Length() < max ? t.Length() : max;
  p[off] = static_cast<uint8_t>(n);
  std::memcpy(p + off + 1, t.Bytes(), static_cast<size_t>(n));
}

}  // namespace qb
