#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "utils/base64.h"
#include "utils/hash.h"
#include "utils/unicode.h"

using namespace qx;

// The straightforward codec the block codec replaced: one character at a time. The block
// codec must give the same bytes for every input, line breaks and stray characters included.
namespace reference {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Encode(const TBytes& AData, size_t ALineLength) {
  std::string out;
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
    for (int shift : {18, 12, 6, 0}) put(kAlphabet[(n >> shift) & 63]);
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

TBytes Decode(std::string_view AText) {
  TBytes out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : AText) {
    if (c == '=') break;
    const char* at = std::strchr(kAlphabet, c);
    if (c == 0 || !at) continue;
    acc = (acc << 6) | static_cast<uint32_t>(at - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}
}  // namespace reference

TEST(Base64, BlockCodecMatchesCharacterCodecOnRandomInput) {
  std::mt19937 random(4711);
  const char kNoise[] = "\r\n =-.*\t\x80\xff";
  for (int round = 0; round < 3000; ++round) {
    const size_t size = round < 300 ? static_cast<size_t>(round) : random() % 5000;
    TBytes data(size);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    for (size_t line : {size_t(0), size_t(76), size_t(64), size_t(4), size_t(7), size_t(1)}) {
      const std::string text = Base64Encode(data, line);
      ASSERT_EQ(text, reference::Encode(data, line)) << "size " << size << ", line " << line;
      ASSERT_EQ(Base64Decode(text), data) << "size " << size << ", line " << line;
    }
    // Lenient decoding of damaged text: stray characters anywhere, padding in the middle,
    // a cut group at the end.
    std::string text = Base64Encode(data, round % 2 ? 76 : 0);
    const size_t damage = random() % 6;
    for (size_t k = 0; k < damage && !text.empty(); ++k)
      text.insert(text.begin() + static_cast<std::ptrdiff_t>(random() % text.size()),
                  kNoise[random() % (sizeof kNoise - 1)]);
    if (!text.empty() && random() % 3 == 0) text.resize(random() % text.size());
    ASSERT_EQ(Base64Decode(text), reference::Decode(text)) << "damaged text " << text.substr(0, 200);
  }
}

TEST(Base64, KnownTextsAndLines) {
  EXPECT_EQ(Base64Encode(BytesOf("")), "");
  EXPECT_EQ(Base64Encode(BytesOf("f")), "Zg==");
  EXPECT_EQ(Base64Encode(BytesOf("fo")), "Zm8=");
  EXPECT_EQ(Base64Encode(BytesOf("foobar")), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode(TBytes{0xFB, 0xFF}), "+/8=");
  EXPECT_EQ(TextOf(Base64Decode("Zm9v\r\nYmFy")), "foobar");
  EXPECT_EQ(Base64Encode(TBytes(57, 0), 76).find("\r\n"), std::string::npos) << "exactly 76 characters: no break";
  TBytes out;
  EXPECT_TRUE(TryBase64DecodeStrict("Zm8=", out));
  EXPECT_EQ(TextOf(out), "fo");
  EXPECT_FALSE(TryBase64DecodeStrict("Zm8", out));
  EXPECT_FALSE(TryBase64DecodeStrict("Zm 8", out));
}

TEST(Hash, Sha256AndHmacKnownAnswers) {
  EXPECT_EQ(HexText(Sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2
  EXPECT_EQ(HexText(HmacSha256(BytesOf("Jefe"), std::string_view("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  TSha256 inc;
  inc.Update(reinterpret_cast<const uint8_t*>("a"), 1);
  inc.Update(reinterpret_cast<const uint8_t*>("bc"), 2);
  EXPECT_EQ(inc.Final(), Sha256(std::string_view("abc")));
}

TEST(Hash, RandomAndConstantTimeCompare) {
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
  EXPECT_TRUE(SecureBytesEqual(TBytes{1, 2, 3}, TBytes{1, 2, 3}));
  EXPECT_FALSE(SecureBytesEqual(TBytes{1, 2, 3}, TBytes{1, 2, 4}));
  EXPECT_FALSE(SecureBytesEqual(TBytes{1, 2}, TBytes{1, 2, 3}));
}

TEST(Unicode, Utf16RoundTripAndRepair) {
  std::string text = "Grüße \xF0\x9F\x98\x80";
  std::u16string wide = Utf8ToUtf16(text);
  EXPECT_EQ(wide.size(), 8u);
  EXPECT_EQ(Utf16ToUtf8(wide), text);
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("a\xFF"
                                    "b")),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));  // overlong
  EXPECT_TRUE(IsValidUtf8(text));
  EXPECT_TRUE(SameTextAscii("AutoRun", "AUTORUN"));
  EXPECT_FALSE(SameTextAscii("RESUMEX", "RESUME"));
}
