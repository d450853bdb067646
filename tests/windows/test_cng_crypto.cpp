/*
 * Tests the CNG-based HKDF-SHA256 and AES-GCM helpers against shared known-answer vectors, against
 * bit flips and truncation, and against libgcrypt in both directions. The sealed format is checked
 * only through its size and through round trips.
 */
#include <gtest/gtest.h>

#include "crypto_vectors.h"
#include "remote/gcrypt_crypto.h"
#include "test_support.h"
#include "utils/base64.h"
#include "windows/cng_crypto.h"

using namespace qx;
using namespace qx::test;

TEST(CngPrimitives, HkdfKnownAnswers) {
  for (const auto& v : HkdfVectors()) {
    SCOPED_TRACE(v.Name);
    // The vectors give the output in hex, so the length in bytes is half the hex length.
    EXPECT_EQ(HexText(cng::HkdfSha256(v.Ikm, v.Salt, v.Info, v.Okm.size() / 2)), v.Okm);
  }
}

TEST(CngPrimitives, GcmKnownAnswersSealAndOpen) {
  for (const auto& v : GcmVectors()) {
    SCOPED_TRACE(v.Name);
    EXPECT_EQ(cng::GcmSealWithNonce(HexBytes(v.Key), HexBytes(v.Iv), HexBytes(v.Plain)), SealedOf(v));
    // The output starts non-empty to show that a successful open replaces its contents.
    TBytes plain{1};
    ASSERT_TRUE(cng::GcmOpen(HexBytes(v.Key), SealedOf(v), plain));
    EXPECT_EQ(HexText(plain), v.Plain);
  }
}

TEST(CngPrimitives, GcmEdgesAndStatusText) {
  const TBytes key = cng::RandomBytes(32);
  EXPECT_NE(key, cng::RandomBytes(32));
  const TBytes sealed = cng::GcmSeal(key, BytesOf("abc"));
  // Three bytes of plaintext give 31 bytes, so sealing adds 28 bytes.
  ASSERT_EQ(sealed.size(), 31u);
  TBytes out;
  // Every single-bit flip anywhere in the sealed data must fail to open and must leave the output
  // empty.
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    TBytes damaged = sealed;
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ASSERT_FALSE(cng::GcmOpen(key, damaged, out)) << "bit " << bit;
    ASSERT_TRUE(out.empty());
  }
  const TBytes empty = cng::GcmSeal(key, {});
  // Sealing nothing gives 28 bytes; one byte short of that must be refused.
  EXPECT_FALSE(cng::GcmOpen(key, TBytes(empty.begin(), empty.begin() + 27), out));
  out = {1};
  EXPECT_TRUE(cng::GcmOpen(key, empty, out));
  EXPECT_TRUE(out.empty());
  // A 5-byte key must fail instead of opening.
  EXPECT_FALSE(cng::GcmOpen(TBytes(5, 1), sealed, out));
  try {
    // A failure status becomes EqxRemoteSecurity, whose text names the step and the status in hex.
    cng::CheckStatus(static_cast<NTSTATUS>(0xC000A002), "Verschlüsseln");
    FAIL();
  } catch (const EqxRemoteSecurity& e) {
    EXPECT_STREQ(e.what(), "Verschlüsseln ist fehlgeschlagen (Status 0xC000A002).");
  }
  EXPECT_NO_THROW(cng::CheckStatus(0, "Signieren"));
}

TEST(CngInterop, SealedDataOpensAcrossSuites) {
  const TBytes key = cng::RandomBytes(32);
  // Sizes 0, 1, 16 and 1000 cover an empty message, a single byte, exactly one AES block and many
  // blocks.
  for (size_t size : {0u, 1u, 16u, 1000u}) {
    const TBytes plain = cng::RandomBytes(size);
    TBytes out;
    ASSERT_TRUE(gcry::GcmOpen(key, cng::GcmSeal(key, plain), out)) << size;
    EXPECT_EQ(out, plain);
    ASSERT_TRUE(cng::GcmOpen(key, gcry::GcmSeal(key, plain), out)) << size;
    EXPECT_EQ(out, plain);
  }
  const TBytes ikm = cng::RandomBytes(32);
  EXPECT_EQ(cng::HkdfSha256(ikm, {}, BytesOf(kKeyWrapLabel), 32),
            gcry::HkdfSha256(ikm, {}, BytesOf(kKeyWrapLabel), 32));
}
