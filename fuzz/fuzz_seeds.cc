// Writes the seed corpus of the fuzz targets from the sweep BBS: for the record
// file target each keyed file (behind one byte choosing the keys), for the command
// target each file under each command (behind its two selector bytes).
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/proof/proof_support.h"

namespace {

void Write(const std::string& path, uint8_t a, int b, const qb::proof::Bytes& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fputc(a, f);
  if (b >= 0) std::fputc(b, f);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus directory>\n");
    return 2;
  }
  namespace fs = std::filesystem;
  const std::string dir = argv[1];
  fs::create_directories(dir + "/fuzz_record_file");
  fs::create_directories(dir + "/fuzz_command");
  const qb::proof::Files& files = qb::proof::SweepFiles();
  int index = 0;
  for (auto& [path, bytes] : files) {
    std::string name = path;  // a DOS path: DATA\USER.SL2 becomes DATA_USER.SL2
    for (char& c : name) {
      if (c == '\\') c = '_';
    }
    if (qb::proof::NameMaxOf(path) == 25) {
      Write(dir + "/fuzz_record_file/" + name, static_cast<uint8_t>(index * 37), -1, bytes);
    }
    // Each file under the command that reads it most (one seed per file).
    if (path.find("CONFIG") == std::string::npos) {
      Write(dir + "/fuzz_command/" + name, static_cast<uint8_t>(index), index, bytes);
    }
    ++index;
  }
  return 0;
}
