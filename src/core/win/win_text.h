#pragma once
#include <string>
#include <string_view>

#include "utils/unicode.h"

namespace qx {

// UTF-8 in the core, UTF-16 at every Win32 call.
inline std::wstring WideFromUtf8(std::string_view AText) {
  std::u16string u = Utf8ToUtf16(AText);
  return std::wstring(u.begin(), u.end());
}
inline std::string Utf8FromWide(std::wstring_view AText) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(AText.data()), AText.size()));
}

}  // namespace qx
