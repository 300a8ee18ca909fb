#include "app/result_line.h"

#include "dosenv/runtime.h"

namespace qb {

void WriteResultLine(const char* opening, const Text& name, const char* middle, const Text& tail) {
  ConsoleLine line(opening);
  line.Append(name);
  line.Append(middle);
  line.Append(tail);
  line.Append(".");
  WriteLine(line);
}

}  // namespace qb
