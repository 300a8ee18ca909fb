#include "dosenv/text.h"

#include <cstring>

namespace qb {

void Text::Assign(const uint8_t* p, size_t n) {
  len_ = 0;
  Append(p, n);
}

void Text::Assign(const char* s) {
  len_ = 0;
  Append(s);
}

void Text::Append(const char* s) {
  Append(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
}

void Text::Append(const uint8_t* p, size_t n) {
  size_t room = static_cast<size_t>(kMax - len_);
  if (n > room) n = room;
  std::memmove(ch_ + len_, p, n);
  len_ = static_cast<uint8_t>(len_ + n);
}

void Text::AppendChar(uint8_t c) {
  if (len_ < kMax) ch_[len_++] = c;
}

void Text::AppendNumber(long long v) {
  char digits[24];
  int n = 0;
  unsigned long long u =
      v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) AppendChar('-');
  while (n > 0) AppendChar(static_cast<uint8_t>(digits[--n]));
}

bool Text::operator==(const Text& o) const {
  return len_ == o.len_ && std::memcmp(ch_, o.ch_, len_) == 0;
}

bool Text::StartsWith(const Text& prefix) const {
  return prefix.len_ <= len_ && std::memcmp(ch_, prefix.ch_, prefix.len_) == 0;
}

int Text::PositionOf(const Text& needle) const {
  if (needle.len_ == 0 || needle.len_ > len_) return 0;
  for (int i = 0; i + needle.len_ <= len_; ++i) {
    if (std::memcmp(ch_ + i, needle.ch_, needle.len_) == 0) return i + 1;
  }
  return 0;
}

int Text::PositionOf(uint8_t c) const {
  for (int i = 0; i < len_; ++i) {
    if (ch_[i] == c) return i + 1;
  }
  return 0;
}

void Text::CopyTo(char (&out)[256]) const {
  std::memcpy(out, ch_, len_);
  out[len_] = '\0';
}

int CompareTexts(const Text& a, const Text& b) {
  int n = a.Length() < b.Length() ? a.Length() : b.Length();
  int c = std::memcmp(a.Bytes(), b.Bytes(), static_cast<size_t>(n));
  if (c != 0) return c < 0 ? -1 : 1;
  if (a.Length() == b.Length()) return 0;
  return a.Length() < b.Length() ? -1 : 1;
}

void UpcaseInPlace(Text& t) {
  for (int i = 0; i < t.Length(); ++i) {
    uint8_t c = t[i];
    if (c >= 'a' && c <= 'z') t.SetChar(i, static_cast<uint8_t>(c - 32));
  }
}

Text UpperCase(const Text& t) {
  Text r = t;
  UpcaseInPlace(r);
  return r;
}

Text UnderscoresToBlanks(const Text& t) {
  Text r = t;
  for (int i = 0; i < r.Length(); ++i) {
    if (r[i] == '_') r.SetChar(i, ' ');
  }
  return r;
}

}  // namespace qb
