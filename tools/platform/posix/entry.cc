// The toolkit's entry on Linux: the arguments' bytes as they came.
#include "tools/platform/host.h"

int main(int argc, char** argv) {
  return qb::tool::platform::ToolMain(argc, argv);
}
