#pragma once
#include <string>
#include <string_view>

namespace qx {

bool IsValidUtf8(std::string_view AText);
// How many UTF-16 units the text has: what Windows counts as the length of a name or path.
size_t Utf16Length(std::string_view AText);
// Invalid sequences become U+FFFD, so a converted text is always well-formed.
std::u16string Utf8ToUtf16(std::string_view AText);
std::string Utf16ToUtf8(std::u16string_view AText);
// Appends the UTF-8 form of one code point (U+FFFD for values that are not scalar values).
void AppendUtf8(std::string& AOut, char32_t ACodePoint);
// Lower-cases ASCII letters only (switches, header names, wire names).
std::string AsciiLower(std::string_view AText);
std::string AsciiUpper(std::string_view AText);
bool SameTextAscii(std::string_view A, std::string_view B);

}  // namespace qx
