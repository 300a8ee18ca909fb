// qb-dos-archive ARCHIVE "YYYY-MM-DD HH:MM:SS" FILE...: the build's maker of the DOS
// release archive.  Each FILE goes in under its own name, which must already be
// a DOS name; every member gets the given time, the release's, so that the same
// sources give the same archive.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "tools/builder/dos_archive.h"

namespace {

using qb::archive::DosTime;
using qb::archive::Member;

int Fail(const std::string& what) {
  std::cerr << "qb-dos-archive: " << what << "\n";
  return 1;
}

bool ReadTime(const char* text, DosTime* t) {
  char end = 0;
  return std::sscanf(text, "%d-%d-%d %d:%d:%d%c", &t->year, &t->month, &t->day, &t->hour,
                     &t->minute, &t->second, &end) == 6 &&
         qb::archive::IsDosTime(*t);
}

bool ReadMember(const std::string& path, Member* m) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  m->name = std::filesystem::path(path).filename().string();
  char piece[4096];
  while (in.read(piece, sizeof piece) || in.gcount() > 0) {
    m->bytes.insert(m->bytes.end(), piece, piece + in.gcount());
  }
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return Fail("usage: qb-dos-archive ARCHIVE \"YYYY-MM-DD HH:MM:SS\" FILE...");
  DosTime time{};
  if (!ReadTime(argv[2], &time)) return Fail(std::string("not a DOS time: ") + argv[2]);
  std::vector<Member> members;
  for (int i = 3; i < argc; ++i) {
    Member m;
    if (!ReadMember(argv[i], &m)) return Fail(std::string("cannot read ") + argv[i]);
    if (!qb::archive::IsDosName(m.name)) return Fail("not a DOS name: " + m.name);
    members.push_back(std::move(m));
  }
  const std::vector<uint8_t> bytes = qb::archive::MakeArchive(members, time);
  const std::string temporary = std::string(argv[1]) + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return Fail("cannot write " + temporary);
  }
  std::error_code error;
  std::filesystem::rename(temporary, argv[1], error);
  if (error) return Fail("cannot write " + std::string(argv[1]) + ": " + error.message());
  return 0;
}
