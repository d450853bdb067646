#include "utils/base64.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace qx {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters per 12 input bits: one load per half group instead of two.
struct TPairTable {
  char v[4096][2];
};
const TPairTable& PairTable() {
  static const TPairTable table = [] {
    TPairTable t;
    for (int i = 0; i < 4096; ++i) {
      t.v[i][0] = kAlphabet[i >> 6];
      t.v[i][1] = kAlphabet[i & 63];
    }
    return t;
  }();
  return table;
}

// Each character's 6 bits already shifted into its place of a 24-bit group, so a group of
// four is three ORs; 0xFFFFFFFF marks a character outside the alphabet (the OR keeps it).
constexpr uint32_t kInvalid = 0xFFFFFFFFu;
struct TShiftTables {
  uint32_t v[4][256];
};
const TShiftTables& ShiftTables() {
  static const TShiftTables tables = [] {
    TShiftTables t;
    for (auto& row : t.v)
      for (auto& x : row) x = kInvalid;
    for (uint32_t i = 0; i < 64; ++i) {
      const auto c = static_cast<uint8_t>(kAlphabet[i]);
      t.v[0][c] = i << 18;
      t.v[1][c] = i << 12;
      t.v[2][c] = i << 6;
      t.v[3][c] = i;
    }
    return t;
  }();
  return tables;
}

inline bool IsAlphabet(uint8_t AChar) { return ShiftTables().v[3][AChar] != kInvalid; }

// Whole groups of three bytes; returns the end of the written characters.
inline char* EncodeGroups(const uint8_t* AData, size_t AGroups, char* AOut) {
  const auto& t = PairTable().v;
  for (size_t g = 0; g < AGroups; ++g, AData += 3, AOut += 4) {
    const uint32_t n = (uint32_t(AData[0]) << 16) | (uint32_t(AData[1]) << 8) | AData[2];
    std::memcpy(AOut, t[n >> 12], 2);
    std::memcpy(AOut + 2, t[n & 0xFFF], 2);
  }
  return AOut;
}

}  // namespace

std::string Base64Encode(const uint8_t* AData, size_t ASize, size_t ALineLength) {
  const size_t plain = (ASize + 2) / 3 * 4;
  // A break after every full line except the last one.
  const size_t breaks = ALineLength && plain ? (plain - 1) / ALineLength : 0;
  std::string out(plain + 2 * breaks, '\0');
  char* p = out.data();
  const size_t groups = ASize / 3;
  if (ALineLength % 4 == 0) {
    // Lines hold whole groups (76 = 19 groups): encode line by line.
    const size_t perLine = ALineLength ? ALineLength / 4 : std::numeric_limits<size_t>::max();
    size_t done = 0;
    while (done < groups) {
      if (done && done % perLine == 0) {
        *p++ = '\r';
        *p++ = '\n';
      }
      const size_t n = std::min(groups - done, perLine - done % perLine);
      p = EncodeGroups(AData + 3 * done, n, p);
      done += n;
    }
    if (ASize % 3) {
      if (done && done % perLine == 0) {
        *p++ = '\r';
        *p++ = '\n';
      }
      const uint32_t n = (uint32_t(AData[3 * done]) << 16) | (ASize % 3 == 2 ? uint32_t(AData[3 * done + 1]) << 8 : 0);
      *p++ = kAlphabet[(n >> 18) & 63];
      *p++ = kAlphabet[(n >> 12) & 63];
      *p++ = ASize % 3 == 2 ? kAlphabet[(n >> 6) & 63] : '=';
      *p++ = '=';
    }
    return out;
  }
  // Lines that split groups: encode without breaks, then spread the lines out.
  std::string flat = Base64Encode(AData, ASize, 0);
  for (size_t at = 0; at < flat.size(); at += ALineLength) {
    if (at) {
      *p++ = '\r';
      *p++ = '\n';
    }
    const size_t n = std::min(ALineLength, flat.size() - at);
    std::memcpy(p, flat.data() + at, n);
    p += n;
  }
  return out;
}

namespace {
// Whether one of the four characters of a group (24 bits) is "/" (all six bits set): the
// zero-lane test on the inverted bits.
inline bool HasSlash(uint32_t AGroup) {
  const uint32_t x = ~AGroup & 0xFFFFFFu;
  return ((x - 0x041041u) & ~x & 0x820820u) != 0;
}

inline char* EscapedGroup(uint32_t AGroup, char* AOut) {
  for (int shift = 18; shift >= 0; shift -= 6) {
    const char c = kAlphabet[(AGroup >> shift) & 63];
    if (c == '/') *AOut++ = '\\';
    *AOut++ = c;
  }
  return AOut;
}
}  // namespace

void AppendBase64JSON(std::string& AOut, const uint8_t* AData, size_t ASize) {
  constexpr size_t kGroupsPerLine = 19;  // 76 characters
  const size_t plain = (ASize + 2) / 3 * 4;
  const size_t breaks = plain ? (plain - 1) / 76 : 0;
  // Room for the usual text ("/" is one character in 64), growing geometrically so that a
  // body of many envelopes does not copy itself per envelope.
  const size_t needed = AOut.size() + plain + plain / 32 + 4 * breaks + 2;
  if (needed > AOut.capacity()) AOut.reserve(std::max(needed + needed / 4, 2 * AOut.capacity()));
  AOut += '"';
  const auto& t = PairTable().v;
  // One line at a time through a buffer: 19 groups, each escaped at worst, and a break.
  char line[4 + kGroupsPerLine * 8];
  const size_t groups = ASize / 3;
  size_t g = 0;
  while (g < groups) {
    char* o = line;
    if (g) {
      std::memcpy(o, "\\r\\n", 4);
      o += 4;
    }
    for (const size_t end = std::min(groups, g + kGroupsPerLine); g < end; ++g, AData += 3) {
      const uint32_t n = (uint32_t(AData[0]) << 16) | (uint32_t(AData[1]) << 8) | AData[2];
      if (HasSlash(n)) {
        o = EscapedGroup(n, o);
      } else {
        std::memcpy(o, t[n >> 12], 2);
        std::memcpy(o + 2, t[n & 0xFFF], 2);
        o += 4;
      }
    }
    AOut.append(line, static_cast<size_t>(o - line));
  }
  if (ASize % 3) {
    if (g && g % kGroupsPerLine == 0) AOut += "\\r\\n";
    const uint32_t n = (uint32_t(AData[0]) << 16) | (ASize % 3 == 2 ? uint32_t(AData[1]) << 8 : 0);
    char last[8];
    char* o = EscapedGroup(n, last);
    // The padding replaces what the missing bytes would have given (never "/": they are zero).
    o[-1] = '=';
    if (ASize % 3 == 1) o[-2] = '=';
    AOut.append(last, static_cast<size_t>(o - last));
  }
  AOut += '"';
}

TBytes Base64Decode(std::string_view AText) {
  const auto& t = ShiftTables().v;
  const auto* s = reinterpret_cast<const uint8_t*>(AText.data());
  const size_t size = AText.size();
  TBytes out(size / 4 * 3 + 3);
  uint8_t* o = out.data();
  size_t i = 0;
  uint32_t acc = 0;
  int count = 0;  // characters in acc
  while (i < size) {
    if (count == 0) {
      // Whole groups of four alphabet characters (padding and line breaks end the run).
      while (i + 4 <= size) {
        const uint32_t n = t[0][s[i]] | t[1][s[i + 1]] | t[2][s[i + 2]] | t[3][s[i + 3]];
        if (n == kInvalid) break;
        o[0] = static_cast<uint8_t>(n >> 16);
        o[1] = static_cast<uint8_t>(n >> 8);
        o[2] = static_cast<uint8_t>(n);
        o += 3;
        i += 4;
      }
      if (i >= size) break;
    }
    // One character at a time until a group is complete again: other characters are
    // skipped, "=" ends the text.
    const uint8_t c = s[i++];
    if (c == '=') break;
    const uint32_t v = t[3][c];
    if (v == kInvalid) continue;
    acc = (acc << 6) | v;
    if (++count == 4) {
      o[0] = static_cast<uint8_t>(acc >> 16);
      o[1] = static_cast<uint8_t>(acc >> 8);
      o[2] = static_cast<uint8_t>(acc);
      o += 3;
      acc = 0;
      count = 0;
    }
  }
  // A partial group gives its whole bytes: 2 characters one byte, 3 characters two.
  if (count == 2) {
    *o++ = static_cast<uint8_t>(acc >> 4);
  } else if (count == 3) {
    *o++ = static_cast<uint8_t>(acc >> 10);
    *o++ = static_cast<uint8_t>(acc >> 2);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

bool TryBase64DecodeStrict(std::string_view AText, TBytes& AResult) {
  if (AText.size() % 4 != 0) return false;
  size_t pad = 0;
  if (!AText.empty() && AText.back() == '=') pad = (AText.size() >= 2 && AText[AText.size() - 2] == '=') ? 2 : 1;
  for (size_t i = 0; i < AText.size() - pad; ++i)
    if (!IsAlphabet(static_cast<uint8_t>(AText[i]))) return false;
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
