// The stops' names, the same in every room: a Windows console's stops are named
// by the Linux signals they stand for.
#include "tools/platform/host.h"

namespace qb::tool::platform {

const char* StopName(int stop) {
  switch (stop) {
    case kStopInterrupt:
      return "SIGINT";
    case kStopTerminate:
      return "SIGTERM";
    case kStopHangup:
      return "SIGHUP";
  }
  return "a signal";
}

}  // namespace qb::tool::platform
