#include "dosenv/win/win_path.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "dosenv/host/host_path.h"
#include "dosenv/win/win_text.h"

namespace qb::win {

namespace {

bool IsDriveLetter(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsSeparator(uint8_t c) {
  return c == '\\' || c == '/';
}

bool Exists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The names of the path from `from` on, each with the separator behind it (the
// last one without, unless the path ends with one).
std::vector<std::string> NamesOf(const uint8_t* p, size_t n, size_t from) {
  std::vector<std::string> names(1);
  for (size_t i = from; i < n; ++i) {
    if (IsSeparator(p[i])) {
      names.back().push_back('\\');
      names.emplace_back();
    } else {
      names.back().push_back(static_cast<char>(p[i]));
    }
  }
  if (names.back().empty()) names.pop_back();
  return names;
}

// One name with its separator, as DOS names it.
std::wstring DosNamed(const std::string& name) {
  const bool slash = !name.empty() && name.back() == '\\';
  std::string bare = slash ? name.substr(0, name.size() - 1) : name;
  return WideOf437(host::DosName(bare) + (slash ? "\\" : ""));
}

unsigned long MapBelowDrive(const uint8_t* p, size_t n, std::wstring* path) {
  char variable[] = "QUILLBAR_DRIVE_X";
  variable[sizeof variable - 2] = static_cast<char>(p[0] & ~0x20);
  std::wstring root;
  if (!WideEnvironment(WideOf437(variable).c_str(), &root) || root.empty()) {
    return ERROR_PATH_NOT_FOUND;
  }
  *path = root;
  const bool rooted = n > 2 && IsSeparator(p[2]);
  // The drive has no current directory of its own: X:REST is REST in its root.
  if (n > 2 && path->back() != L'\\' && path->back() != L'/') path->push_back(L'\\');
  for (const std::string& name : NamesOf(p, n, rooted ? 3 : 2)) path->append(DosNamed(name));
  return 0;
}

// A host path: as written when it is there; else name by name, each one that is
// not there as written taken under its DOS name.
unsigned long MapHostPath(const uint8_t* p, size_t n, LastName last, std::wstring* path) {
  const std::string whole(reinterpret_cast<const char*>(p), n);
  *path = WideOf437(whole);
  if (Exists(*path)) return 0;
  size_t from = 0;
  std::wstring built;
  while (from < n && IsSeparator(p[from])) built.push_back(p[from++] == '/' ? L'/' : L'\\');
  const std::vector<std::string> names = NamesOf(p, n, from);
  for (size_t i = 0; i < names.size(); ++i) {
    const std::wstring asWritten = built + WideOf437(names[i]);
    const bool keep = Exists(asWritten) || (i + 1 == names.size() && last == LastName::kMayBeNew);
    built = keep ? asWritten : built + DosNamed(names[i]);
  }
  *path = built;
  return 0;
}

}  // namespace

unsigned long MapDosPath(const Text& dosPath, std::wstring* path, LastName last) {
  const uint8_t* p = dosPath.Bytes();
  const size_t n = static_cast<size_t>(dosPath.Length());
  path->clear();
  if (std::memchr(p, 0, n) != nullptr) return ERROR_INVALID_NAME;
  if (n >= 2 && p[1] == ':' && IsDriveLetter(p[0])) return MapBelowDrive(p, n, path);
  return MapHostPath(p, n, last, path);
}

bool DriveHolds(const std::wstring& root, const std::wstring& directory, size_t* rootLength) {
  wchar_t full[MAX_PATH];
  const DWORD n = GetFullPathNameW(root.c_str(), MAX_PATH, full, nullptr);
  if (n == 0 || n >= MAX_PATH) return false;
  size_t length = n;
  while (length > 3 && (full[length - 1] == L'\\' || full[length - 1] == L'/')) --length;
  if (directory.size() < length) return false;
  if (CompareStringOrdinal(full, static_cast<int>(length), directory.c_str(),
                           static_cast<int>(length), TRUE) != CSTR_EQUAL) {
    return false;
  }
  const bool whole =
      directory.size() == length || directory[length] == L'\\' || full[length - 1] == L'\\';
  if (whole) *rootLength = length;
  return whole;
}

}  // namespace qb::win
