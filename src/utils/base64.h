#pragma once
#include <string>
#include <string_view>

#include "utils/bytes.h"

namespace qx {

// Standard alphabet with padding. ALineLength > 0 inserts CR LF after every that many
// characters (not after the last line).
std::string Base64Encode(const uint8_t* AData, size_t ASize, size_t ALineLength = 0);
inline std::string Base64Encode(const TBytes& ABytes, size_t ALineLength = 0) {
  return Base64Encode(ABytes.data(), ABytes.size(), ALineLength);
}
// The JSON string (quotes included) of Base64Encode(AData, ASize, 76), with "/" and the line
// breaks escaped, appended to AOut without the text in between.
void AppendBase64JSON(std::string& AOut, const uint8_t* AData, size_t ASize);
// Lenient: every character outside the alphabet is skipped; decoding stops at "=".
TBytes Base64Decode(std::string_view AText);
// Strict: only the alphabet, correct padding, no other characters.
bool TryBase64DecodeStrict(std::string_view AText, TBytes& AResult);

std::string HexText(const uint8_t* AData, size_t ASize);
inline std::string HexText(const TBytes& ABytes) { return HexText(ABytes.data(), ABytes.size()); }
// Pairs of hex digits (either case) to bytes; false for an empty or odd-length text or
// any other character.
bool TryHexDecode(std::string_view AText, TBytes& AResult);

}  // namespace qx
