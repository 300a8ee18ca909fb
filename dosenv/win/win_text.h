// The BBS's texts on Windows: its bytes are code page 437, Windows speaks UTF-16.
// Names, the environment and the console are turned here, never through the
// machine's ANSI code page, so that a BBS's names mean on Windows what they mean
// in the DOS nodes.
#pragma once

#include <string>

namespace qb::win {

std::wstring WideOf437(const std::string& bytes);
// A character code page 437 lacks becomes '?'.
std::string BytesOf437(const std::wstring& wide);
// The environment variable, as UTF-16; false when it is not set.
bool WideEnvironment(const wchar_t* name, std::wstring* value);

}  // namespace qb::win
