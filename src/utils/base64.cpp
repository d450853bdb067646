#include "utils/base64.h"

namespace qx {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

const int8_t* DecodeTable() {
  static const auto table = [] {
    struct T {
      int8_t v[256];
    } t;
    for (int i = 0; i < 256; ++i) t.v[i] = -1;
    for (int i = 0; i < 64; ++i) t.v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  return table.v;
}
}  // namespace

std::string Base64Encode(const uint8_t* AData, size_t ASize, size_t ALineLength) {
  size_t plain = (ASize + 2) / 3 * 4;
  std::string out;
  out.reserve(plain + (ALineLength ? plain / ALineLength * 2 : 0));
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
  for (; i + 3 <= ASize; i += 3) {
    uint32_t n = (uint32_t(AData[i]) << 16) | (uint32_t(AData[i + 1]) << 8) | AData[i + 2];
    put(kAlphabet[(n >> 18) & 63]);
    put(kAlphabet[(n >> 12) & 63]);
    put(kAlphabet[(n >> 6) & 63]);
    put(kAlphabet[n & 63]);
  }
  if (i < ASize) {
    uint32_t n = uint32_t(AData[i]) << 16;
    if (i + 1 < ASize) n |= uint32_t(AData[i + 1]) << 8;
    put(kAlphabet[(n >> 18) & 63]);
    put(kAlphabet[(n >> 12) & 63]);
    put(i + 1 < ASize ? kAlphabet[(n >> 6) & 63] : '=');
    put('=');
  }
  return out;
}

TBytes Base64Decode(std::string_view AText) {
  const int8_t* t = DecodeTable();
  TBytes out;
  out.reserve(AText.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : AText) {
    if (c == '=') break;
    int8_t v = t[static_cast<uint8_t>(c)];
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

bool TryBase64DecodeStrict(std::string_view AText, TBytes& AResult) {
  if (AText.size() % 4 != 0) return false;
  const int8_t* t = DecodeTable();
  size_t pad = 0;
  if (!AText.empty() && AText.back() == '=') pad = (AText.size() >= 2 && AText[AText.size() - 2] == '=') ? 2 : 1;
  for (size_t i = 0; i < AText.size() - pad; ++i)
    if (t[static_cast<uint8_t>(AText[i])] < 0) return false;
  AResult = Base64Decode(AText);
  return true;
}

std::string HexText(const uint8_t* AData, size_t ASize) {
  static const char kHex[] = "0123456789abcdef";
  std::string r(ASize * 2, '0');
  for (size_t i = 0; i < ASize; ++i) {
    r[2 * i] = kHex[AData[i] >> 4];
    r[2 * i + 1] = kHex[AData[i] & 15];
  }
  return r;
}

bool TryHexDecode(std::string_view AText, TBytes& AResult) {
  if (AText.empty() || AText.size() % 2 != 0) return false;
  auto digit = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  TBytes bytes(AText.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = digit(AText[2 * i]), lo = digit(AText[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  AResult = std::move(bytes);
  return true;
}

}  // namespace qx
