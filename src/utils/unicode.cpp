/*
 * Converts between UTF-8, UTF-16 and code points, and does ASCII-only case work. DecodeOne is the
 * single strict decoder: it rejects overlong forms, surrogates and values above U+10FFFF. On
 * failure it advances one byte, so IsValidUtf8 can stop there and Utf8ToUtf16 can put in U+FFFD
 * and resynchronize.
 */
#include "utils/unicode.h"

namespace qx {

namespace {

// Decodes one UTF-8 sequence at APos; false for an invalid one (APos then moves by one).
bool DecodeOne(std::string_view s, size_t& APos, char32_t& ACp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(APos);
  if (c < 0x80) {
    ACp = c;
    ++APos;
    return true;
  }
  size_t len;
  char32_t cp, min;
  // The lead byte fixes the length: 110xxxxx means two bytes, 1110xxxx three, 11110xxx four. A
  // stray continuation byte, or 0xF8 and above, is invalid.
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++APos;
    return false;
  }
  if (APos + len > s.size()) {
    ++APos;
    return false;
  }
  for (size_t i = 1; i < len; ++i) {
    unsigned char n = b(APos + i);
    if ((n & 0xC0) != 0x80) {
      ++APos;
      return false;
    }
    cp = (cp << 6) | (n & 0x3F);
  }
  // Examples: C0 80 decodes to 0, below the two-byte minimum of 0x80, so it is overlong. ED A0 80
  // gives the surrogate D800, and F4 90 80 80 gives 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++APos;
    return false;
  }
  APos += len;
  ACp = cp;
  return true;
}

}  // namespace

bool IsValidUtf8(std::string_view AText) {
  size_t pos = 0;
  char32_t cp;
  while (pos < AText.size()) {
    // ASCII bytes skip the decoder call.
    if (static_cast<unsigned char>(AText[pos]) < 0x80) {
      ++pos;
      continue;
    }
    if (!DecodeOne(AText, pos, cp)) return false;
  }
  return true;
}

void AppendUtf8(std::string& AOut, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    AOut += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // Example: U+00E9 gives C3 A9, from 0xC0 | 3 and 0x80 | 0x29.
    AOut += static_cast<char>(0xC0 | (cp >> 6));
    AOut += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    AOut += static_cast<char>(0xE0 | (cp >> 12));
    AOut += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    AOut += static_cast<char>(0xF0 | (cp >> 18));
    AOut += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    AOut += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    AOut += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u16string Utf8ToUtf16(std::string_view AText) {
  std::u16string r;
  // Each byte yields at most one unit, and a four-byte sequence yields two, so this reservation
  // always suffices.
  r.reserve(AText.size());
  size_t pos = 0;
  while (pos < AText.size()) {
    char32_t cp;
    // Each bad byte becomes its own U+FFFD. E2 82 followed by A yields two replacement characters,
    // then A.
    if (!DecodeOne(AText, pos, cp)) cp = 0xFFFD;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // Example: U+1F600 minus 0x10000 is 0xF600, which gives D83D and then DE00.
      r += static_cast<char16_t>(0xD800 + (cp >> 10));
      r += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      r += static_cast<char16_t>(cp);
    }
  }
  return r;
}

std::string Utf16ToUtf8(std::u16string_view AText) {
  std::string r;
  r.reserve(AText.size());
  for (size_t i = 0; i < AText.size(); ++i) {
    char32_t c = AText[i];
    // Only a high surrogate directly followed by a low one combines. A lone surrogate reaches
    // AppendUtf8 and becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < AText.size() && AText[i + 1] >= 0xDC00 && AText[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (AText[i + 1] - 0xDC00);
      ++i;
    }
    AppendUtf8(r, c);
  }
  return r;
}

std::string AsciiLower(std::string_view AText) {
  std::string r(AText);
  // Bytes 0x80 and above stay unchanged, so multibyte UTF-8 sequences pass through intact.
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string AsciiUpper(std::string_view AText) {
  std::string r(AText);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

// Only ASCII letters fold; every other byte must match exactly.
bool SameTextAscii(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    char a = A[i], b = B[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

size_t Utf16Length(std::string_view AText) {
  size_t units = 0;
  // A lead byte starts one unit; one of four bytes starts a surrogate pair.
  for (unsigned char c : AText)
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  return units;
}

}  // namespace qx
