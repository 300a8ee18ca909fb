// Length-prefixed texts of at most 255 characters, as every text value of the BBS
// files and of the command line is.  Fixed storage, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qb {

class Text {
 public:
  static constexpr int kMax = 255;

  Text() = default;
  Text(const char* s) { Assign(s); }  // NOLINT: implicit by design, as a literal is a text
  Text(const uint8_t* p, size_t n) { Assign(p, n); }

  int Length() const { return len_; }
  bool Empty() const { return len_ == 0; }
  const uint8_t* Bytes() const { return ch_; }
  uint8_t* Bytes() { return ch_; }
  uint8_t operator[](int i) const { return ch_[i]; }
  uint8_t Last() const { return len_ ? ch_[len_ - 1] : 0; }

  void Clear() { len_ = 0; }
  // Copies at most kMax characters; anything beyond is cut off.
  void Assign(const uint8_t* p, size_t n);
  void Assign(const char* s);
  void Append(const Text& t) { Append(t.ch_, t.len_); }
  void Append(const char* s);
  void Append(const uint8_t* p, size_t n);
  void AppendChar(uint8_t c);
  void AppendNumber(long long v);  // decimal, no leading blanks or zeros
  // Cuts the text to at most n characters.
  void Truncate(int n) {
    if (n < len_) len_ = static_cast<uint8_t>(n < 0 ? 0 : n);
  }
  void SetChar(int i, uint8_t c) { ch_[i] = c; }

  bool operator==(const Text& o) const;
  bool operator!=(const Text& o) const { return !(*this == o); }
  bool Equals(const char* s) const { return *this == Text(s); }
  bool StartsWith(const Text& prefix) const;
  // Positions count from 1, as the BBS's own texts do, unlike operator[] (from 0):
  // the first character is at position 1, and 0 means absent.  The position of
  // the first occurrence of needle (an empty needle is found nowhere), of c.
  int PositionOf(const Text& needle) const;
  int PositionOf(uint8_t c) const;

  // A NUL-terminated copy for the host side; the caller's buffer holds 256 bytes.
  void CopyTo(char (&out)[256]) const;

 private:
  uint8_t len_ = 0;
  uint8_t ch_[kMax] = {};
};

// The system's text order: byte by byte as unsigned values over the shorter
// length; then the shorter text is the smaller.  No case folding.
// Answers -1, 0 or 1.
int CompareTexts(const Text& a, const Text& b);

// Replaces a..z by A..Z; every other byte, national letters included, stays.
Text UpperCase(const Text& t);
void UpcaseInPlace(Text& t);
Text UnderscoresToBlanks(const Text& t);

}  // namespace qb
