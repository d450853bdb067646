/*
 * Holds published known-answer data for HKDF-SHA-256, AES-256-GCM, P-256 signing and P-256 ECDH,
 * plus the small helpers that turn it into bytes. HKDF inputs are built as byte vectors; all other
 * values, and every expected output, stay as hex text that tests decode with HexBytes. SealedOf
 * puts a GCM case together in the IV, tag, ciphertext layout, so it can be compared with a sealed
 * payload.
 */
#pragma once
// Published known-answer vectors shared by the tests of both crypto suites.
#include <stdexcept>
#include <string_view>
#include <vector>

#include "utils/bytes.h"

namespace qx::test {

// Reads two characters per byte and accepts both letter cases, so "0aF1" gives {0x0a, 0xf1}. Any
// other character throws std::invalid_argument. A trailing odd character is dropped without being
// checked, and empty input gives empty bytes.
inline TBytes HexBytes(std::string_view AHex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("hex");
  };
  TBytes r;
  for (size_t i = 0; i + 1 < AHex.size(); i += 2)
    r.push_back(static_cast<uint8_t>(nibble(AHex[i]) * 16 + nibble(AHex[i + 1])));
  return r;
}

// Values wrap modulo 256. Counting(0xf0, 10) gives f0 through f9; starting at 0xfe with a count of
// 3 would give fe, ff, 00.
inline TBytes Counting(uint8_t AFirst, size_t ACount) {
  TBytes r(ACount);
  for (size_t i = 0; i < ACount; ++i) r[i] = static_cast<uint8_t>(AFirst + i);
  return r;
}

// RFC 5869, appendix A, test cases 1-3 (SHA-256).
struct THkdfVector {
  const char* Name;
  TBytes Ikm, Salt, Info;
  // Expected output is kept as hex, and its length sets how many bytes the test derives.
  std::string_view Okm;
};
inline std::vector<THkdfVector> HkdfVectors() {
  return {
      {"case 1", TBytes(22, 0x0b), Counting(0x00, 13), Counting(0xf0, 10),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"case 2", Counting(0x00, 80), Counting(0x60, 80), Counting(0xb0, 80),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f09b"
       "8"
       "367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"case 3",
       TBytes(22, 0x0b),
       {},
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
}

// AES-256-GCM with 96-bit IV and no associated data (test cases 13-15 of McGrew and Viega's GCM paper).
struct TGcmVector {
  const char* Name;
  // Every field is hex. Case 13 has an empty plaintext and ciphertext, so only the tag is checked.
  std::string_view Key, Iv, Plain, Cipher, Tag;
};
inline std::vector<TGcmVector> GcmVectors() {
  return {
      {"case 13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"case 14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
       "7ba"
       "637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0"
       "abc"
       "c9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
}

// The IV comes first, then the tag, then the ciphertext. Case 13 gives 12 + 16 + 0 = 28 bytes;
// case 14 gives 12 + 16 + 16 = 44 bytes.
inline TBytes SealedOf(const TGcmVector& AV) {
  TBytes r = HexBytes(AV.Iv);
  // The order of this list is what puts the tag before the ciphertext.
  for (auto part : {AV.Tag, AV.Cipher}) {
    TBytes b = HexBytes(part);
    r.insert(r.end(), b.begin(), b.end());
  }
  return r;
}

// RFC 6979, A.2.5: P-256 key and the deterministic SHA-256 signature of "sample".
inline constexpr std::string_view kRfc6979D = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";
inline constexpr std::string_view kRfc6979X = "60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6";
inline constexpr std::string_view kRfc6979Y = "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
inline constexpr std::string_view kRfc6979SampleSig =
    "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";

// NIST CAVS ECC CDH, P-256, COUNT = 0.
inline constexpr std::string_view kCdhPeerX = "700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287";
inline constexpr std::string_view kCdhPeerY = "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac";
inline constexpr std::string_view kCdhD = "7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534";
inline constexpr std::string_view kCdhX = "ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230";
inline constexpr std::string_view kCdhY = "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141";
inline constexpr std::string_view kCdhZ = "46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b";

}  // namespace qx::test
