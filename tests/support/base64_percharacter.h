// The one-character-at-a-time Base64 codec the block codec replaced: the yardstick its
// tests compare bytes with and its benchmark compares speed with.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/bytes.h"

namespace qx::test {
namespace percharacter {

inline constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each full 3-byte group becomes four characters. A tail of one or two bytes gives two or three
// characters, padded with '=' to four. put breaks the line before a character once the line
// already holds ALineLength characters, so the text never ends in CRLF; zero means one unbroken
// line.
inline std::string Encode(const TBytes& AData, size_t ALineLength) {
  std::string out;
  out.reserve((AData.size() + 2) / 3 * 4 * 79 / 76);
  size_t col = 0;
  auto put = [&](char c) {
    if (ALineLength && col == ALineLength) {
      out += "\r\n";
      col = 0;
    }
    out += c;
    ++col;
  };
  size_t i = 0;
  for (; i + 3 <= AData.size(); i += 3) {
    uint32_t n = (uint32_t(AData[i]) << 16) | (uint32_t(AData[i + 1]) << 8) | AData[i + 2];
    put(kAlphabet[(n >> 18) & 63]);
    put(kAlphabet[(n >> 12) & 63]);
    put(kAlphabet[(n >> 6) & 63]);
    put(kAlphabet[n & 63]);
  }
  if (i < AData.size()) {
    uint32_t n = uint32_t(AData[i]) << 16;
    if (i + 1 < AData.size()) n |= uint32_t(AData[i + 1]) << 8;
    put(kAlphabet[(n >> 18) & 63]);
    put(kAlphabet[(n >> 12) & 63]);
    put(i + 1 < AData.size() ? kAlphabet[(n >> 6) & 63] : '=');
    put('=');
  }
  return out;
}

inline TBytes Decode(std::string_view AText) {
  static const auto table = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  TBytes out;
  out.reserve(AText.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  // The first '=' ends decoding, and characters outside the alphabet, such as CR and LF, are
  // skipped. Example "TWE=": T(19) and W(22) make 12 bits, emit 1238>>4 = 77 and keep 6; E(4)
  // makes 388 in 10 bits and emits 97, giving two bytes.
  for (char c : AText) {
    if (c == '=') break;
    int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}
}  // namespace percharacter

}  // namespace qx::test
