#include "dosenv/host/unwind.h"

namespace qb {
namespace {
struct RunEnded {};
}  // namespace

void RunUnwinding(void (*body)()) {
  try {
    body();
  } catch (const RunEnded&) {
  }
}

void UnwindRun() {
  throw RunEnded{};
}

}  // namespace qb
