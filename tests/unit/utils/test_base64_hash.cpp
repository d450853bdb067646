/*
 * Checks the byte helpers. The block Base64 codec is compared against the per-character codec and
 * known texts, alongside strict decoding, SHA-256 and HMAC known answers, random bytes with byte
 * comparison, and UTF-8/UTF-16 conversion.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "base64_percharacter.h"
#include "utils/base64.h"
#include "utils/hash.h"
#include "utils/unicode.h"

using namespace qx;

// The block codec must give the same bytes as the per-character codec it replaced for
// every input, line breaks and stray characters included.
namespace reference = qx::test::percharacter;

// The fixed seed makes any failing round repeatable. The first 300 rounds take sizes 0 to 299, so
// every short length and every remainder modulo 3 is covered, and later sizes run up to 4999.
TEST(Base64, BlockCodecMatchesCharacterCodecOnRandomInput) {
  std::mt19937 random(4711);
  // sizeof minus one leaves out the terminating zero, so only the listed characters are ever
  // inserted.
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
    // Up to five noise characters go in at random places. In about one round of three, the text is
    // then cut to a random length below its full size.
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
  // 57 bytes are 19 groups of three and encode to exactly 76 characters, which fill the line
  // without a break.
  EXPECT_EQ(Base64Encode(TBytes(57, 0), 76).find("\r\n"), std::string::npos) << "exactly 76 characters: no break";
  TBytes out;
  EXPECT_TRUE(TryBase64DecodeStrict("Zm8=", out));
  EXPECT_EQ(TextOf(out), "fo");
  // Strict decoding refuses a missing pad character and an inner space, unlike the lenient decoder
  // that read past CR LF above.
  EXPECT_FALSE(TryBase64DecodeStrict("Zm8", out));
  EXPECT_FALSE(TryBase64DecodeStrict("Zm 8", out));
}

TEST(Hash, Sha256AndHmacKnownAnswers) {
  EXPECT_EQ(HexText(Sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2
  EXPECT_EQ(HexText(HmacSha256(BytesOf("Jefe"), std::string_view("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // Feeding the text in two pieces must give the same digest as the one-shot call.
  TSha256 inc;
  inc.Update(reinterpret_cast<const uint8_t*>("a"), 1);
  inc.Update(reinterpret_cast<const uint8_t*>("bc"), 2);
  EXPECT_EQ(inc.Final(), Sha256(std::string_view("abc")));
}

TEST(Hash, RandomAndConstantTimeCompare) {
  EXPECT_EQ(RandomBytes(32).size(), 32u);
  // Two 16-byte draws match with probability 2^-128, so this inequality is a meaningful check.
  EXPECT_NE(RandomBytes(16), RandomBytes(16));
  EXPECT_TRUE(SecureBytesEqual(TBytes{1, 2, 3}, TBytes{1, 2, 3}));
  EXPECT_FALSE(SecureBytesEqual(TBytes{1, 2, 3}, TBytes{1, 2, 4}));
  // Inputs of different length compare unequal.
  EXPECT_FALSE(SecureBytesEqual(TBytes{1, 2}, TBytes{1, 2, 3}));
}

TEST(Unicode, Utf16RoundTripAndRepair) {
  std::string text = "Grüße \xF0\x9F\x98\x80";
  std::u16string wide = Utf8ToUtf16(text);
  // Six characters precede the four-byte sequence, which needs a surrogate pair: 6 + 2 = 8 units.
  EXPECT_EQ(wide.size(), 8u);
  EXPECT_EQ(Utf16ToUtf8(wide), text);
  // The stray byte becomes the replacement character, EF BF BD in UTF-8, on the round trip.
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("a\xFF"
                                    "b")),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_FALSE(IsValidUtf8("\xC0\xAF"));  // overlong
  EXPECT_TRUE(IsValidUtf8(text));
  EXPECT_TRUE(SameTextAscii("AutoRun", "AUTORUN"));
  // Letter case is ignored, but the lengths must match.
  EXPECT_FALSE(SameTextAscii("RESUMEX", "RESUME"));
}
