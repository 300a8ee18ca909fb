// A Windows node of the tests: holds the header lock (bytes 0 to 11) of a file,
// as a node in the middle of a change does, for the given milliseconds.
//   qbwinlock FILE MILLISECONDS
// Prints "locked" once it holds the lock, "refused" when another node has it.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  HANDLE h = CreateFileA(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 2;
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 12, 0, &at)) {
    std::puts("refused");
    return 1;
  }
  std::puts("locked");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(std::atol(argv[2])));
  UnlockFileEx(h, 0, 12, 0, &at);
  CloseHandle(h);
  return 0;
}
