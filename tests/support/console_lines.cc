// What the tests read from console output: lines, each ended by CR LF.  Kept apart
// from the process helpers so that the tests built for Windows have it too.
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qb::testing {

std::vector<std::string> SplitCrLf(const std::string& out, bool* allCrLf) {
  std::vector<std::string> lines;
  bool ok = true;
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string::npos) {
      ok = false;
      lines.push_back(out.substr(start));
      break;
    }
    if (nl == start || out[nl - 1] != '\r') {
      ok = false;
      lines.push_back(out.substr(start, nl - start));
    } else {
      lines.push_back(out.substr(start, nl - 1 - start));
    }
    start = nl + 1;
  }
  if (allCrLf != nullptr) *allCrLf = ok;
  return lines;
}

}  // namespace qb::testing
