#include "dosenv/win/win_text.h"

#include <windows.h>

namespace qb::win {

namespace {
constexpr UINT kBbsCodePage = 437;
}

std::wstring WideOf437(const std::string& bytes) {
  if (bytes.empty()) return std::wstring();
  const int n = static_cast<int>(bytes.size());
  std::wstring wide(static_cast<size_t>(n), L'\0');  // one UTF-16 unit per byte
  const int made = MultiByteToWideChar(kBbsCodePage, 0, bytes.data(), n, wide.data(), n);
  wide.resize(made > 0 ? static_cast<size_t>(made) : 0);
  return wide;
}

std::string BytesOf437(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int n = static_cast<int>(wide.size());
  std::string bytes(static_cast<size_t>(n), '\0');
  // No best fit: a character the code page lacks must not become a different
  // letter (another user's name), only '?'.
  const int made = WideCharToMultiByte(kBbsCodePage, WC_NO_BEST_FIT_CHARS, wide.data(), n,
                                       bytes.data(), n, "?", nullptr);
  bytes.resize(made > 0 ? static_cast<size_t>(made) : 0);
  return bytes;
}

bool WideEnvironment(const wchar_t* name, std::wstring* value) {
  SetLastError(0);
  const DWORD need = GetEnvironmentVariableW(name, nullptr, 0);
  if (need == 0) {
    value->clear();
    return GetLastError() != ERROR_ENVVAR_NOT_FOUND;  // set, but empty
  }
  std::wstring v(need, L'\0');
  const DWORD got = GetEnvironmentVariableW(name, v.data(), need);
  v.resize(got < need ? got : 0);
  *value = v;
  return true;
}

}  // namespace qb::win
