// QUILLBAR.ZIP as the archivers of DOS wrote their archives, so that the unpackers of
// that era take it: every member stored as it is, under an upper-case 8.3 name, with
// a DOS date and time and the archive attribute, and no field that only Unix hosts
// write (owners, Unix times, permissions).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qb::archive {

struct Member {
  std::string name;  // as DOS shows it: upper case, 8.3
  std::vector<uint8_t> bytes;
};

// A local time as DOS keeps it in a directory entry (two-second steps).
struct DosTime {
  int year, month, day, hour, minute, second;
};

// Whether DOS can hold the name as it is: one to eight of the characters DOS
// takes, then at most a dot and one to three more, no lower case.
bool IsDosName(const std::string& name);

// Whether the time fits a DOS directory entry (1980 to 2107).
bool IsDosTime(const DosTime& t);

// The standard CRC-32 that the archive keeps of each member.
uint32_t Crc32(const std::vector<uint8_t>& bytes);

// The whole archive: a local header and the bytes of each member in turn, the
// central directory, its end record.  Every member gets the same time.  The
// names and the time must have been checked with IsDosName and IsDosTime.
std::vector<uint8_t> MakeArchive(const std::vector<Member>& members, const DosTime& time);

}  // namespace qb::archive
