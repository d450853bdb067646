// The portable suite checked against an independent implementation: the openssl command line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/crypto_formats.h"
#include "crypto/gcrypt_crypto.h"
#include "test_support.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/hash.h"

using namespace qx;
using namespace qx::test;

namespace {

const TBytes kSpkiPrefix = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
                            0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

// Appends the parts in order into one buffer; the helpers below use it to assemble DER structures
// from constant headers and key bytes.
TBytes Cat(std::initializer_list<TBytes> AParts) {
  TBytes r;
  for (const auto& p : AParts) r.insert(r.end(), p.begin(), p.end());
  return r;
}

// SubjectPublicKeyInfo of an uncompressed P-256 point.
TBytes PublicKeyDer(const TBytes& AX, const TBytes& AY) { return Cat({kSpkiPrefix, AX, AY}); }

// SEC 1 ECPrivateKey with the named curve and the public point.
TBytes PrivateKeyDer(const TqxEccKeyParts& AKey) {
  // The fixed pieces around D, X and Y carry no computed lengths. The result is only valid DER
  // when each part has the size GenerateP256Key gives it.
  return Cat(
      {{0x30, 0x77, 0x02, 0x01, 0x01, 0x04, 0x20},
       AKey.D,
       {0xa0, 0x0a, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0xa1, 0x44, 0x03, 0x42, 0x00, 0x04},
       AKey.X,
       AKey.Y});
}

// Encodes an unsigned big-endian value as a DER INTEGER. It drops leading zeros that do not
// protect the sign bit, then prepends a zero if the top bit is set. Example: 00 00 85 becomes 02
// 02 00 85, and 00 7f becomes 02 01 7f.
TBytes DerInteger(TBytes AValue) {
  while (AValue.size() > 1 && AValue[0] == 0 && AValue[1] < 0x80) AValue.erase(AValue.begin());
  if (AValue[0] >= 0x80) AValue.insert(AValue.begin(), 0);
  return Cat({{0x02, static_cast<uint8_t>(AValue.size())}, AValue});
}

TBytes SignatureDer(const TBytes& ARS) {
  // Splits the 64-byte r||s into two INTEGERs. Each holds at most 33 content bytes, so the body
  // stays under 128 and one-byte lengths suffice.
  TBytes body =
      Cat({DerInteger(TBytes(ARS.begin(), ARS.begin() + 32)), DerInteger(TBytes(ARS.begin() + 32, ARS.end()))});
  return Cat({{0x30, static_cast<uint8_t>(body.size())}, body});
}

// r||s from a DER ECDSA signature.
TBytes SignatureRaw(const TBytes& ADer) {
  TBytes result;
  // Skips the SEQUENCE tag and its one length byte. Each INTEGER is then a tag, one length byte
  // and its content, which PadBigEndian brings back to 32 bytes.
  size_t at = 2;
  for (int i = 0; i < 2; ++i) {
    const size_t len = ADer.at(at + 1);
    TBytes padded;
    EXPECT_TRUE(PadBigEndian(TBytes(ADer.begin() + at + 2, ADer.begin() + at + 2 + len), 32, padded));
    result.insert(result.end(), padded.begin(), padded.end());
    at += 2 + len;
  }
  return result;
}

// Runs the command through the shell with all output discarded and returns the system() status,
// which is 0 only when the command exited with 0.
int Shell(const std::string& ACommand) { return std::system((ACommand + " >/dev/null 2>&1").c_str()); }

class OpensslInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("openssl version") != 0) GTEST_SKIP() << "the openssl command line is not installed";
  }
  std::string Write(const std::string& AName, const TBytes& AData) {
    const std::string path = FDir.File(AName);
    EXPECT_TRUE(WriteFileBytes(path, AData));
    return path;
  }
  TTempDir FDir;
};

}  // namespace

TEST_F(OpensslInterop, OpensslVerifiesOurSignaturesAndRejectsForgeries) {
  const TqxEccKeyParts key = gcry::GenerateP256Key("test");
  const TBytes message = BytesOf("QXRE signing bytes \x01\x02");
  const std::string pub = Write("pub.der", PublicKeyDer(key.X, key.Y));
  const std::string msg = Write("msg.bin", message);
  const std::string verify = "openssl dgst -sha256 -verify " + pub + " -keyform DER -signature ";
  for (int i = 0; i < 4; ++i) {  // several signatures, so short r or s values get exercised now and then
    // Each round appends a different trailing byte, so every signature covers a fresh input.
    const TBytes sig = gcry::EcdsaSignSha256(key.D, Cat({message, TBytes{static_cast<uint8_t>(i)}}));
    const std::string m = Write("m.bin", Cat({message, TBytes{static_cast<uint8_t>(i)}}));
    EXPECT_EQ(Shell(verify + Write("sig.der", SignatureDer(sig)) + " " + m), 0);
    // The same signature checked against the message without the trailing byte must be rejected.
    EXPECT_NE(Shell(verify + Write("sig.der", SignatureDer(sig)) + " " + msg), 0) << "other message";
  }
}

TEST_F(OpensslInterop, WeVerifyOpensslSignatures) {
  const TqxEccKeyParts key = gcry::GenerateP256Key("test");
  const std::string prv = Write("prv.der", PrivateKeyDer(key));
  const std::string msg = Write("msg.bin", BytesOf("von openssl signiert"));
  // openssl signs using the private key written as SEC 1 DER and produces a DER signature, which
  // SignatureRaw turns back into r||s.
  ASSERT_EQ(Shell("openssl dgst -sha256 -keyform DER -sign " + prv + " -out " + FDir.File("sig.der") + " " + msg), 0);
  TBytes der;
  ASSERT_TRUE(ReadFileBytes(FDir.File("sig.der"), der));
  const TBytes raw = SignatureRaw(der);
  EXPECT_TRUE(gcry::EcdsaVerifySha256(key.X, key.Y, BytesOf("von openssl signiert"), raw));
  // One changed letter in the message must make verification fail.
  EXPECT_FALSE(gcry::EcdsaVerifySha256(key.X, key.Y, BytesOf("von openssl signierT"), raw));
}

TEST_F(OpensslInterop, EcdhSharedXMatchesOpenssl) {
  const TqxEccKeyParts a = gcry::GenerateP256Key("a"), b = gcry::GenerateP256Key("b");
  const std::string out = FDir.File("z.bin");
  // openssl derives from a's private key and b's public key; the result must equal our shared X in
  // both directions.
  ASSERT_EQ(Shell("openssl pkeyutl -derive -keyform DER -inkey " + Write("a.der", PrivateKeyDer(a)) +
                  " -peerform DER -peerkey " + Write("b.der", PublicKeyDer(b.X, b.Y)) + " -out " + out),
            0);
  TBytes z;
  ASSERT_TRUE(ReadFileBytes(out, z));
  EXPECT_EQ(z, gcry::EcdhSharedX(a.D, b.X, b.Y));
  EXPECT_EQ(z, gcry::EcdhSharedX(b.D, a.X, a.Y));
}

TEST_F(OpensslInterop, HkdfMatchesOpenssl) {
  const TBytes ikm = RandomBytes(32), salt = RandomBytes(16);
  const std::string out = FDir.File("okm.bin");
  // Asks for 77 bytes, not a multiple of the 32-byte SHA-256 block, so the partial last block is
  // compared too; key and salt are random per run and passed as hex.
  ASSERT_EQ(Shell("openssl kdf -keylen 77 -binary -out " + out + " -kdfopt digest:SHA256 -kdfopt hexkey:" +
                  HexText(ikm) + " -kdfopt hexsalt:" + HexText(salt) + " -kdfopt info:quandor.remote.wrap.v1 HKDF"),
            0);
  TBytes okm;
  ASSERT_TRUE(ReadFileBytes(out, okm));
  EXPECT_EQ(okm, gcry::HkdfSha256(ikm, salt, BytesOf("quandor.remote.wrap.v1"), 77));
}
