#pragma once
// UTF-8 to and from the wide strings of Win32's W calls, for this folder's Windows files.
#include <string>

namespace platform {

std::wstring widen(const std::string& s);
std::string narrow(const std::wstring& w);

}  // namespace platform
