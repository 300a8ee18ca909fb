/*
 * Builds a ZIP archive in memory by appending fields to one growing byte vector. MakeArchive notes
 * where each local header starts, then writes the central directory from those offsets and closes
 * with the end record. Both kinds of header take their shared fields from PutCommon, so they
 * cannot disagree on time, checksum or size. Nothing here checks the input: IsDosName and
 * IsDosTime are for the caller to run first.
 */
#include "tools/builder/dos_archive.h"

#include <array>

namespace qb::archive {

namespace {

constexpr uint16_t kNeededToExtract = 10;  // 1.0: stored members only
constexpr uint16_t kMadeByDos = 20;        // host 0 (MS-DOS), format 2.0
constexpr uint32_t kArchiveAttribute = 0x20;

// Low byte first, as ZIP stores its numbers; bits above the sixteenth are dropped.
void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

void PutName(std::vector<uint8_t>& out, const std::string& name) {
  out.insert(out.end(), name.begin(), name.end());
}

bool DosNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '$' ||
         c == '~' || c == '!' || c == '#' || c == '%' || c == '&';
}

bool DosNamePart(const std::string& part, size_t most) {
  if (part.empty() || part.size() > most) return false;
  for (char c : part) {
    if (!DosNameChar(c)) return false;
  }
  return true;
}

// Hours take the top five bits, minutes six, halved seconds five: 13:45:31 gives 26624 + 1440 + 15
// = 28079, which unpacks as 13:45:30.
uint16_t PackedTime(const DosTime& t) {
  return static_cast<uint16_t>(t.hour << 11 | t.minute << 5 | t.second / 2);
}

// The year counts from 1980 in seven bits, hence the limit of 2107: 1994-03-15 gives 7168 + 96 +
// 15 = 7279.
uint16_t PackedDate(const DosTime& t) {
  return static_cast<uint16_t>((t.year - 1980) << 9 | t.month << 5 | t.day);
}

// A text member (printable ASCII and line ends only) is marked as text, as the DOS
// archivers marked them.
bool IsText(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) {
    if ((b < 32 || b > 126) && b != '\r' && b != '\n' && b != '\t') return false;
  }
  return true;
}

// The fields a local header and its central directory entry share.
void PutCommon(std::vector<uint8_t>& out, const Member& m, const DosTime& t) {
  Put16(out, kNeededToExtract);
  Put16(out, 0);  // no flags: no data descriptor, no encryption
  Put16(out, 0);  // stored
  Put16(out, PackedTime(t));
  Put16(out, PackedDate(t));
  Put32(out, Crc32(m.bytes));
  Put32(out, static_cast<uint32_t>(m.bytes.size()));  // stored: packed size as unpacked
  Put32(out, static_cast<uint32_t>(m.bytes.size()));
  Put16(out, static_cast<uint32_t>(m.name.size()));
  Put16(out, 0);  // no extra field
}

void PutLocal(std::vector<uint8_t>& out, const Member& m, const DosTime& t) {
  Put32(out, 0x04034B50);
  PutCommon(out, m, t);
  PutName(out, m.name);
  out.insert(out.end(), m.bytes.begin(), m.bytes.end());
}

void PutCentral(std::vector<uint8_t>& out, const Member& m, const DosTime& t, uint32_t offset) {
  Put32(out, 0x02014B50);
  Put16(out, kMadeByDos);
  PutCommon(out, m, t);
  Put16(out, 0);  // no comment
  Put16(out, 0);  // first disk
  // Bit 0 of the internal attributes marks text; an empty member counts as text.
  Put16(out, IsText(m.bytes) ? 1 : 0);
  Put32(out, kArchiveAttribute);
  Put32(out, offset);
  PutName(out, m.name);
}

void PutEnd(std::vector<uint8_t>& out, size_t count, uint32_t size, uint32_t offset) {
  Put32(out, 0x06054B50);
  Put16(out, 0);  // this disk
  Put16(out, 0);  // the disk the directory starts on
  Put16(out, static_cast<uint32_t>(count));
  Put16(out, static_cast<uint32_t>(count));
  Put32(out, size);
  Put32(out, offset);
  Put16(out, 0);  // no archive comment
}

}  // namespace

bool IsDosName(const std::string& name) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return DosNamePart(name, 8);
  // The split is at the first dot, so a second one lands in the extension and is refused, as is a
  // name ending in a dot.
  return DosNamePart(name.substr(0, dot), 8) && DosNamePart(name.substr(dot + 1), 3);
}

bool IsDosTime(const DosTime& t) {
  return t.year >= 1980 && t.year <= 2107 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= 31 && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 && t.minute <= 59 &&
         t.second >= 0 && t.second <= 59;
}

uint32_t Crc32(const std::vector<uint8_t>& bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // One table entry is eight steps of the bit-reversed polynomial, low bit first.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> MakeArchive(const std::vector<Member>& members, const DosTime& time) {
  std::vector<uint8_t> out;
  std::vector<uint32_t> offsets;
  for (const Member& m : members) {
    // Taken before the header is appended: after a first member A.TXT of 10 bytes, the second
    // starts at 30 + 5 + 10 = 45.
    offsets.push_back(static_cast<uint32_t>(out.size()));
    PutLocal(out, m, time);
  }
  const uint32_t directory = static_cast<uint32_t>(out.size());
  for (size_t i = 0; i < members.size(); ++i) PutCentral(out, members[i], time, offsets[i]);
  // The size is worked out before PutEnd appends anything, so it covers the central directory
  // alone.
  PutEnd(out, members.size(), static_cast<uint32_t>(out.size()) - directory, directory);
  return out;
}

}  // namespace qb::archive
