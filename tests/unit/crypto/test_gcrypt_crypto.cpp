/*
 * Tests the gcrypt-backed suite. It checks HKDF, GCM, ECDSA and ECDH on P-256 against shared
 * known-answer vectors, the fixed key-blob layout from crypto_formats, and mutation loops where
 * damaged input must be rejected or raise EqxRemoteSecurity rather than crash. It also runs the
 * shared CryptoSuiteContract for this implementation and seals envelopes end to end between two
 * peers. The random loops use fixed seeds so a failing case reproduces.
 */
#include <gtest/gtest.h>

#include "crypto/crypto_formats.h"
#include "crypto/gcrypt_crypto.h"
#include "crypto_suite_contract.h"
#include "crypto_vectors.h"
#include "protocol/sealer.h"
#include "test_support.h"
#include "utils/base64.h"
#include "utils/hash.h"

using namespace qx;
using namespace qx::test;

// The requested length is half the hex length of the expected output. More than 255 blocks of 32
// bytes, that is 8161 bytes, must throw.
TEST(GcryptPrimitives, HkdfKnownAnswers) {
  for (const auto& v : HkdfVectors()) {
    SCOPED_TRACE(v.Name);
    EXPECT_EQ(HexText(gcry::HkdfSha256(v.Ikm, v.Salt, v.Info, v.Okm.size() / 2)), v.Okm);
  }
  // An empty salt means 32 zero bytes.
  EXPECT_EQ(gcry::HkdfSha256(TBytes(22, 0x0b), TBytes(32, 0), {}, 42), HexBytes(HkdfVectors()[2].Okm));
  EXPECT_THROW(gcry::HkdfSha256(TBytes(22, 0x0b), {}, {}, 255 * 32 + 1), EqxRemoteSecurity);
}

// Sealing with a fixed nonce must match the vector exactly. The output is preset to {1} so the
// check proves GcmOpen replaces the buffer rather than appending to it.
TEST(GcryptPrimitives, GcmKnownAnswersSealAndOpen) {
  for (const auto& v : GcmVectors()) {
    SCOPED_TRACE(v.Name);
    EXPECT_EQ(gcry::GcmSealWithNonce(HexBytes(v.Key), HexBytes(v.Iv), HexBytes(v.Plain)), SealedOf(v));
    TBytes plain{1};
    ASSERT_TRUE(gcry::GcmOpen(HexBytes(v.Key), SealedOf(v), plain));
    EXPECT_EQ(HexText(plain), v.Plain);
  }
}

// Sealing adds 28 bytes of overhead and uses a fresh nonce each time. Every single-bit flip
// anywhere in the sealed buffer must fail and leave the output empty. A wrong key, or a key of bad
// length, also fails, although Seal throws on the bad length.
TEST(GcryptPrimitives, GcmRejectsShortDamagedAndForeign) {
  const TBytes key = RandomBytes(32), plain = BytesOf("Gruppenschlüssel-Nutzlast");
  const TBytes sealed = gcry::GcmSeal(key, plain);
  ASSERT_EQ(sealed.size(), plain.size() + 28);
  EXPECT_NE(gcry::GcmSeal(key, plain), sealed) << "fresh nonce per call";
  TBytes out;
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    TBytes damaged = sealed;
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    out = {9};
    ASSERT_FALSE(gcry::GcmOpen(key, damaged, out)) << "bit " << bit;
    ASSERT_TRUE(out.empty());
  }
  EXPECT_FALSE(gcry::GcmOpen(RandomBytes(32), sealed, out));
  EXPECT_FALSE(gcry::GcmOpen(TBytes(7, 1), sealed, out)) << "bad key length is false, not an exception";
  EXPECT_THROW(gcry::GcmSeal(TBytes(7, 1), plain), EqxRemoteSecurity);
  // 27 bytes cannot hold nonce and tag; 28 bytes with a correct tag is an empty plaintext.
  const TBytes empty = gcry::GcmSeal(key, {});
  ASSERT_EQ(empty.size(), 28u);
  EXPECT_FALSE(gcry::GcmOpen(key, TBytes(empty.begin(), empty.end() - 1), out));
  out = {9};
  EXPECT_TRUE(gcry::GcmOpen(key, empty, out));
  EXPECT_TRUE(out.empty());
}

// The signature for the fixed key and message must match the vector exactly. Verify must reject an
// altered message, swapped coordinates, a truncated signature and an all-zero one. A generated key
// must lie on the curve and be able to sign an empty message.
TEST(GcryptPrimitives, EcdsaKnownAnswerAndRoundTrip) {
  const TBytes d = HexBytes(kRfc6979D), x = HexBytes(kRfc6979X), y = HexBytes(kRfc6979Y);
  TBytes px, py;
  ASSERT_TRUE(gcry::TryP256PublicFromPrivate(d, px, py));
  EXPECT_EQ(px, x);
  EXPECT_EQ(py, y);
  const TBytes sig = gcry::EcdsaSignSha256(d, BytesOf("sample"));
  EXPECT_EQ(HexText(sig), kRfc6979SampleSig);
  EXPECT_TRUE(gcry::EcdsaVerifySha256(x, y, BytesOf("sample"), sig));
  EXPECT_FALSE(gcry::EcdsaVerifySha256(x, y, BytesOf("samplf"), sig));
  EXPECT_FALSE(gcry::EcdsaVerifySha256(y, x, BytesOf("sample"), sig));
  EXPECT_FALSE(gcry::EcdsaVerifySha256(x, y, BytesOf("sample"), TBytes(sig.begin(), sig.end() - 1)));
  EXPECT_FALSE(gcry::EcdsaVerifySha256(x, y, BytesOf("sample"), TBytes(64, 0)));

  const TqxEccKeyParts key = gcry::GenerateP256Key("Erzeugen der Geräte-Identität");
  EXPECT_TRUE(gcry::IsP256Point(key.X, key.Y));
  EXPECT_TRUE(gcry::EcdsaVerifySha256(key.X, key.Y, {}, gcry::EcdsaSignSha256(key.D, {})));
}

// A zero scalar, the value held in order, and a 31-byte scalar are all refused without throwing.
// Signing with a 5-byte key throws.
TEST(GcryptPrimitives, PrivateScalarOutOfRange) {
  TBytes x, y;
  const TBytes order = HexBytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  EXPECT_FALSE(gcry::TryP256PublicFromPrivate(TBytes(32, 0), x, y));
  EXPECT_FALSE(gcry::TryP256PublicFromPrivate(order, x, y));
  EXPECT_FALSE(gcry::TryP256PublicFromPrivate(TBytes(31, 1), x, y));
  EXPECT_THROW(gcry::EcdsaSignSha256(TBytes(5, 1), {}), EqxRemoteSecurity);
}

// Both sides of an exchange agree on the shared x. The agreement secret is HKDF over the
// byte-reversed x with the dh label, and the wrapping key is HKDF of that secret with the wrap
// label. Flipping the last bit of Y leaves the curve, and the error text starts with the
// import-failure message followed by a hex status.
TEST(GcryptPrimitives, EcdhKnownAnswerAndAgreement) {
  EXPECT_EQ(HexText(gcry::EcdhSharedX(HexBytes(kCdhD), HexBytes(kCdhPeerX), HexBytes(kCdhPeerY))), kCdhZ);
  const TqxEccKeyParts a = gcry::GenerateP256Key("a"), b = gcry::GenerateP256Key("b");
  const TBytes ab = gcry::EcdhSharedX(a.D, b.X, b.Y);
  EXPECT_EQ(ab, gcry::EcdhSharedX(b.D, a.X, a.Y));
  // CNG hands out the shared x little-endian; that order is what enters HKDF.
  const TBytes secret = gcry::AgreementSecretFromSharedX(ab);
  EXPECT_EQ(secret, gcry::HkdfSha256(ReversedBytes(ab), {}, BytesOf("quandor.remote.dh.v1"), 32));
  EXPECT_NE(secret, gcry::HkdfSha256(ab, {}, BytesOf("quandor.remote.dh.v1"), 32));
  EXPECT_EQ(gcry::WrappingKeyFromSecret(secret), gcry::HkdfSha256(secret, {}, BytesOf("quandor.remote.wrap.v1"), 32));

  TBytes offCurve = b.Y;
  offCurve[31] ^= 1;
  try {
    gcry::EcdhSharedX(a.D, b.X, offCurve);
    FAIL() << "a point off the curve must be refused";
  } catch (const EqxRemoteSecurity& e) {
    EXPECT_EQ(
        std::string(e.what()).rfind("Importieren des fremden öffentlichen Schlüssels ist fehlgeschlagen (Status 0x", 0),
        0u)
        << e.what();
  }
}

// A public blob is 72 bytes and a private one 104: an 8-byte header plus 32 bytes per part.
// Parsing requires the matching magic, the header length byte at offset 4 and the exact total
// size. A public blob parses with an empty D.
TEST(CryptoFormats, BlobsParseOnlyTheirOwnLayout) {
  const TBytes x = RandomBytes(32), y = RandomBytes(32), d = RandomBytes(32);
  const TBytes pub = BuildEccBlob(kEcdsaPublicBlobMagic, x, y);
  const TBytes prv = BuildEccBlob(kEcdsaPrivateBlobMagic, x, y, d);
  EXPECT_EQ(HexText(TBytes(pub.begin(), pub.begin() + 8)), "4543533120000000");
  EXPECT_EQ(HexText(TBytes(prv.begin(), prv.begin() + 8)), "4543533220000000");
  EXPECT_EQ(pub.size(), 72u);
  EXPECT_EQ(prv.size(), 104u);
  TqxEccKeyParts parts;
  ASSERT_TRUE(TryParseEccBlob(prv, kEcdsaPrivateBlobMagic, parts));
  EXPECT_EQ(parts.X, x);
  EXPECT_EQ(parts.Y, y);
  EXPECT_EQ(parts.D, d);
  ASSERT_TRUE(TryParseEccBlob(pub, kEcdsaPublicBlobMagic, parts));
  EXPECT_TRUE(parts.D.empty());
  EXPECT_FALSE(TryParseEccBlob(pub, kEcdhPublicBlobMagic, parts));
  EXPECT_FALSE(TryParseEccBlob(prv, kEcdsaPublicBlobMagic, parts));
  TBytes wrongLength = pub;
  wrongLength[4] = 48;
  EXPECT_FALSE(TryParseEccBlob(wrongLength, kEcdsaPublicBlobMagic, parts));
  EXPECT_FALSE(TryParseEccBlob(TBytes(pub.begin(), pub.end() - 1), kEcdsaPublicBlobMagic, parts));
  // Short coordinates are left-padded; oversized ones cannot be built.
  const TBytes padded = BuildEccBlob(kEcdhPublicBlobMagic, TBytes{1}, TBytes{0, 0, 2});
  ASSERT_TRUE(TryParseEccBlob(padded, kEcdhPublicBlobMagic, parts));
  EXPECT_EQ(parts.X, HexBytes("0000000000000000000000000000000000000000000000000000000000000001"));
  EXPECT_TRUE(BuildEccBlob(kEcdhPublicBlobMagic, TBytes(33, 1), y).empty());
}

// A mutated buffer must open or verify exactly when Mutate happened to leave it unchanged. A
// mutated blob that still parses must be refused by EcdhSharedX. Random junk of up to 120 bytes
// must never open and never parse into a point on the curve.
TEST(GcryptPrimitives, RandomAndMutatedInputNeverCrash) {
  std::mt19937 rng(4711);
  const TqxEccKeyParts key = gcry::GenerateP256Key("k");
  const TBytes gk = RandomBytes(32);
  const TBytes sealed = gcry::GcmSeal(gk, BytesOf("payload"));
  const TBytes sig = gcry::EcdsaSignSha256(key.D, BytesOf("m"));
  const TBytes blob = BuildEccBlob(kEcdhPublicBlobMagic, key.X, key.Y);
  for (int i = 0; i < 300; ++i) {
    TBytes out;
    const TBytes ms = Mutate(rng, sealed), mg = Mutate(rng, sig);
    EXPECT_EQ(gcry::GcmOpen(gk, ms, out), ms == sealed);
    EXPECT_EQ(gcry::EcdsaVerifySha256(key.X, key.Y, BytesOf("m"), mg), mg == sig);
    TqxEccKeyParts parts;
    const TBytes m = Mutate(rng, blob);
    if (TryParseEccBlob(m, kEcdhPublicBlobMagic, parts) && m != blob) {
      try {
        gcry::EcdhSharedX(key.D, parts.X, parts.Y);
        ADD_FAILURE() << "a damaged point was accepted";
      } catch (const EqxRemoteSecurity&) {
      }
    }
    const TBytes junk = RandomTestBytes(rng, 120);
    EXPECT_FALSE(gcry::GcmOpen(gk, junk, out));
    EXPECT_FALSE(TryParseEccBlob(junk, kEcdsaPrivateBlobMagic, parts) && gcry::IsP256Point(parts.X, parts.Y));
  }
}

// Runs the shared contract tests against a fresh TqxGcryptRemoteCrypto for each test.
INSTANTIATE_TEST_SUITE_P(Gcrypt, CryptoSuiteContract,
                         ::testing::Values(TCryptoSuiteParam{
                             "gcrypt", [] { return std::make_shared<TqxGcryptRemoteCrypto>(); }, nullptr}),
                         SuiteName);

// The exported public key holds X at bytes 8 to 40 and Y after that, behind the blob header.
// Restoring must check that d yields exactly those coordinates, and must refuse a zero d.
TEST(GcryptSuite, RestoreRefusesMismatchedKeyParts) {
  TqxGcryptRemoteCrypto crypto;
  const TBytes prv = crypto.CreateIdentity("p", {}, false)->ExportPrivateKey();
  TqxEccKeyParts parts;
  ASSERT_TRUE(TryParseEccBlob(prv, kEcdsaPrivateBlobMagic, parts));
  const TBytes foreignX = crypto.CreateIdentity("q", {}, false)->GetPublicKey();
  // X and Y of another key with this key's d: it would announce a key it cannot sign for.
  const TBytes mixed = BuildEccBlob(kEcdsaPrivateBlobMagic, TBytes(foreignX.begin() + 8, foreignX.begin() + 40),
                                    TBytes(foreignX.begin() + 40, foreignX.end()), parts.D);
  EXPECT_THROW(crypto.CreateIdentity("p", mixed, false), EqxRemoteSecurity);
  const TBytes zeroD = BuildEccBlob(kEcdsaPrivateBlobMagic, parts.X, parts.Y, TBytes(32, 0));
  EXPECT_THROW(crypto.CreateIdentity("p", zeroD, false), EqxRemoteSecurity);
}

// An identity built with an empty private key can exist, but Sign throws with this exact message.
TEST(GcryptSuite, IdentityWithoutPrivateKeyCannotSign) {
  TqxGcryptRemoteCrypto crypto;
  auto id = crypto.CreateIdentity("p", {}, false);
  PqxDeviceIdentity publicOnly = std::make_shared<TqxGcryptDeviceIdentity>("p", id->GetPublicKey(), TBytes(), false);
  try {
    crypto.Sign(publicOnly, BytesOf("x"));
    FAIL();
  } catch (const EqxRemoteSecurity& e) {
    EXPECT_STREQ(e.what(), "Diese Identität besitzt keinen privaten Schlüssel und kann nicht signieren.");
  }
}

// qxUseGcryptCrypto registers both the shared suite and the factory. Instances from the factory
// are separate objects from the shared one and keep their own epochs.
TEST(GcryptSuite, RegistrationMakesTheRegistryStrong) {
  qxUseGcryptCrypto();
  EXPECT_EQ(TqxRemoteCryptoRegistry::Crypto()->GetAlgorithmName(), "gcrypt-p256-aesgcm");
  EXPECT_NO_THROW(TqxRemoteCryptoRegistry::RequireStrong());
  PqxRemoteCrypto a = TqxRemoteCryptoRegistry::CreateInstance(), b = TqxRemoteCryptoRegistry::CreateInstance();
  a->SetGroupKey(4, a->NewGroupKey());
  EXPECT_EQ(b->CurrentEpoch(), 0u) << "each session has its own keys";
  EXPECT_NE(a, TqxRemoteCryptoRegistry::Crypto());
}

// The host signs with its identity and encrypts under the epoch-2 key both sides hold. The viewer
// opens the envelope after a byte round trip using the host's public key. Raising Sequence after
// sealing breaks the signature check, so Sequence is part of what is signed.
TEST(GcryptSuite, SealedEnvelopesBetweenTwoPeers) {
  auto host = std::make_shared<TqxGcryptRemoteCrypto>(), viewer = std::make_shared<TqxGcryptRemoteCrypto>();
  PqxDeviceIdentity hostId = host->CreateIdentity("host", {}, false);
  const TBytes key = host->NewGroupKey();
  host->SetGroupKey(2, key);
  viewer->SetGroupKey(2, key);
  TqxEnvelopeSealer sealer(host, hostId), opener(viewer, nullptr);
  TqxRemoteEnvelope e = TqxRemoteEnvelope::Create("rc", "S1", "input", ckReliable, "", BytesOf("klick"));
  sealer.Seal(e);
  EXPECT_TRUE(e.Flags.Has(efEncrypted));
  EXPECT_EQ(e.Epoch, 2u);
  TqxRemoteEnvelope received = TqxRemoteEnvelope::FromBytes(e.ToBytes());
  std::string error;
  ASSERT_TRUE(opener.TryOpen(received, hostId->GetPublicKey(), error)) << error;
  EXPECT_EQ(TextOf(received.Payload), "klick");
  TqxRemoteEnvelope forged = TqxRemoteEnvelope::FromBytes(e.ToBytes());
  forged.Sequence += 1;
  EXPECT_FALSE(opener.TryOpen(forged, hostId->GetPublicKey(), error));
  EXPECT_EQ(error, "Signatur des Absenders ist ungültig.");
}

// Each check must pass exactly when the mutated input equals the original: public key, signature,
// wrapped key and ciphertext. Any changed DH public key throws. Junk never verifies, and as a
// private key it always throws; empty junk is replaced by {1} so the empty-input path is not what
// gets tested.
TEST(GcryptSuite, RandomAndMutatedPeerInputNeverCrash) {
  std::mt19937 rng(815);
  TqxGcryptRemoteCrypto crypto;
  PqxDeviceIdentity id = crypto.CreateIdentity("p", {}, false);
  TBytes dhPub;
  TqxKeyPairHandle pair = crypto.CreateEphemeralKeyPair(dhPub);
  const TBytes secret = crypto.NewGroupKey();
  const TBytes wrapped = crypto.WrapGroupKey(secret, crypto.NewGroupKey());
  const TBytes data = BytesOf("data"), sig = crypto.Sign(id, data);
  crypto.SetGroupKey(1, crypto.NewGroupKey());
  const TBytes sealed = crypto.Encrypt(data);
  for (int i = 0; i < 200; ++i) {
    TBytes out;
    const TBytes mPub = Mutate(rng, id->GetPublicKey()), mSig = Mutate(rng, sig), mWrapped = Mutate(rng, wrapped),
                 mSealed = Mutate(rng, sealed), mDh = Mutate(rng, dhPub);
    EXPECT_EQ(crypto.Verify(mPub, data, sig), mPub == id->GetPublicKey());
    EXPECT_EQ(crypto.Verify(id->GetPublicKey(), data, mSig), mSig == sig);
    EXPECT_EQ(crypto.TryUnwrapGroupKey(secret, mWrapped, out), mWrapped == wrapped);
    EXPECT_EQ(crypto.TryDecrypt(1, mSealed, out), mSealed == sealed);
    if (mDh != dhPub) {
      EXPECT_THROW(crypto.DeriveSharedSecret(pair, mDh), EqxRemoteSecurity);
    }
    const TBytes junk = RandomTestBytes(rng, 140);
    EXPECT_FALSE(crypto.Verify(junk, data, sig));
    EXPECT_THROW(crypto.CreateIdentity("j", junk.empty() ? TBytes{1} : junk, false), EqxRemoteSecurity);
  }
}
