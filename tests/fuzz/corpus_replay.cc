// Runs a fuzz target's entry on every kept input of its corpus, in name order, once
// each: the inputs that fuzzing found and kept are tests like any other, with the
// same answer on every run.  A failing input ends the program (the target traps),
// and the last "input" line names it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::filesystem::path> InputsIn(const std::filesystem::path& corpus) {
  std::vector<std::filesystem::path> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (entry.is_regular_file()) inputs.push_back(entry.path());
  }
  std::sort(inputs.begin(), inputs.end());
  return inputs;
}

std::vector<uint8_t> BytesOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || !std::filesystem::is_directory(argv[1])) {
    std::fprintf(stderr, "usage: %s CORPUS-DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::vector<std::filesystem::path> inputs = InputsIn(argv[1]);
  if (inputs.empty()) {
    std::fprintf(stderr, "%s holds no inputs\n", argv[1]);
    return 2;
  }
  for (const std::filesystem::path& input : inputs) {
    std::printf("input %s\n", input.filename().string().c_str());
    std::fflush(stdout);  // named before it runs, so that a trap leaves the name behind
    const std::vector<uint8_t> bytes = BytesOf(input);
    // The target is given its own copy, as libFuzzer gives it: nothing it does to
    // the bytes reaches the next input.
    LLVMFuzzerTestOneInput(bytes.empty() ? nullptr : bytes.data(), bytes.size());
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
