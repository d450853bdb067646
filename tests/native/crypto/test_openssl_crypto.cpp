// The OpenSSL suite of the native peers: the suite contract, known answers, and every step
// cross-checked against the portable libgcrypt suite, which the host under wine uses.
#include <gtest/gtest.h>

#include "crypto/gcrypt_crypto.h"
#include "crypto/posix/openssl_crypto.h"
#include "crypto_suite_contract.h"
#include "crypto_vectors.h"
#include "protocol/sealer.h"
#include "test_support.h"
#include "utils/base64.h"

using namespace qx;
using namespace qx::test;

namespace {
// Factories for the shared contract and the cross checks; each call returns a new suite object
// with its own group keys and handles.
PqxRemoteCrypto NewOpenSsl() { return std::make_shared<TqxOpenSslRemoteCrypto>(); }
PqxRemoteCrypto NewGcrypt() { return std::make_shared<TqxGcryptRemoteCrypto>(); }
}  // namespace

// Runs the shared contract tests once against the OpenSSL suite, with the third parameter field
// left null.
INSTANTIATE_TEST_SUITE_P(OpenSsl, CryptoSuiteContract,
                         ::testing::Values(TCryptoSuiteParam{"openssl", NewOpenSsl, nullptr}), SuiteName);

TEST(OpenSslPrimitives, GcmKnownAnswers) {
  for (const auto& v : GcmVectors()) {
    SCOPED_TRACE(v.Name);
    // Sealing with the vector's fixed nonce must give the expected sealed bytes exactly, and
    // opening them must restore the plain text.
    EXPECT_EQ(ossl::GcmSealWithNonce(HexBytes(v.Key), HexBytes(v.Iv), HexBytes(v.Plain)), SealedOf(v));
    // Starts non-empty, so the text comparison shows that GcmOpen replaces the output rather than
    // appending to it.
    TBytes plain{1};
    ASSERT_TRUE(ossl::GcmOpen(HexBytes(v.Key), SealedOf(v), plain));
    EXPECT_EQ(HexText(plain), v.Plain);
  }
  TBytes out{1};
  // A 31-byte key is refused, and the output, which started with one byte, ends up empty on
  // failure.
  EXPECT_FALSE(ossl::GcmOpen(TBytes(31, 1), TBytes(40, 0), out)) << "a key of no AES length";
  EXPECT_TRUE(out.empty());
}

TEST(OpenSslPrimitives, KnownSignatureAndAgreement) {
  PqxRemoteCrypto crypto = NewOpenSsl();
  // Builds a public blob from the fixed X and Y so the known signature over "sample" can be
  // checked, then rejected for a changed message.
  const TBytes rfcKey = BuildEccBlob(kEcdsaPublicBlobMagic, HexBytes(kRfc6979X), HexBytes(kRfc6979Y));
  EXPECT_TRUE(crypto->Verify(rfcKey, BytesOf("sample"), HexBytes(kRfc6979SampleSig)));
  EXPECT_FALSE(crypto->Verify(rfcKey, BytesOf("sampLe"), HexBytes(kRfc6979SampleSig)));
  // A point off the curve is no key, also from the cache's point of view.
  TBytes offCurve = HexBytes(kRfc6979Y);
  offCurve[31] ^= 1;
  EXPECT_FALSE(crypto->Verify(BuildEccBlob(kEcdsaPublicBlobMagic, HexBytes(kRfc6979X), offCurve), BytesOf("sample"),
                              HexBytes(kRfc6979SampleSig)));
  // NIST CAVS ECDH vector: d times the peer's point.
  ossl::TqxOpenSslKey own = ossl::ImportP256Key(HexBytes(kCdhX), HexBytes(kCdhY), HexBytes(kCdhD));
  ossl::TqxOpenSslKey peer = ossl::ImportP256Key(HexBytes(kCdhPeerX), HexBytes(kCdhPeerY));
  ASSERT_TRUE(own && peer);
  EXPECT_EQ(HexText(ossl::EcdhSharedX(own.get(), peer.get())), kCdhZ);
}

TEST(OpenSslSuite, SignaturesAndIdentitiesAcrossSuites) {
  PqxRemoteCrypto openssl = NewOpenSsl(), portable = NewGcrypt();
  const TBytes data = BytesOf("QXRE envelope signing bytes");
  // Runs once in each direction, so each suite both signs and checks the other's signatures.
  for (auto [signer, checker] : {std::pair{openssl, portable}, std::pair{portable, openssl}}) {
    SCOPED_TRACE(signer->GetAlgorithmName() + " -> " + checker->GetAlgorithmName());
    PqxDeviceIdentity id = signer->CreateIdentity("p", {}, false);
    for (int i = 0; i < 20; ++i) {  // r and s with leading zero bytes come up now and then
      const TBytes message = BytesOf("message " + std::to_string(i));
      const TBytes sig = signer->Sign(id, message);
      // Signatures from either suite have the fixed r||s length.
      ASSERT_EQ(sig.size(), kP256SignatureSize);
      ASSERT_TRUE(checker->Verify(id->GetPublicKey(), message, sig));
      TBytes damaged = sig;
      // Flips one bit at byte position i, so over the 20 rounds bytes 0 to 19 are damaged in turn.
      damaged[static_cast<size_t>(i) % sig.size()] ^= 0x40;
      ASSERT_FALSE(checker->Verify(id->GetPublicKey(), message, damaged));
    }
    EXPECT_FALSE(checker->Verify(id->GetPublicKey(), BytesOf("other"), signer->Sign(id, data)));
    // A stored identity stays usable when the other suite restores it.
    PqxDeviceIdentity moved = checker->CreateIdentity("p", id->ExportPrivateKey(), true);
    EXPECT_EQ(moved->GetPublicKey(), id->GetPublicKey());
    EXPECT_EQ(moved->ExportPrivateKey(), id->ExportPrivateKey());
    // The restored identity signs with the same private key, so the original suite accepts its
    // signature.
    EXPECT_TRUE(signer->Verify(id->GetPublicKey(), data, checker->Sign(moved, data)));
  }
}

TEST(OpenSslSuite, RestoreRefusesMismatchedOrBrokenKeys) {
  TqxOpenSslRemoteCrypto crypto;
  // Splits a valid private blob into D, X and Y so the broken variants below can be built from it.
  const TBytes prv = crypto.CreateIdentity("p", {}, false)->ExportPrivateKey();
  TqxEccKeyParts parts;
  ASSERT_TRUE(TryParseEccBlob(prv, kEcdsaPrivateBlobMagic, parts));
  const TBytes other = crypto.CreateIdentity("q", {}, false)->GetPublicKey();
  // The slices show the public blob layout: 8 bytes before X, then 32 bytes of X and 32 of Y.
  const TBytes otherX(other.begin() + 8, other.begin() + 40), otherY(other.begin() + 40, other.end());
  // The value the "d = n" case uses as a private scalar.
  const TBytes order = HexBytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  struct TCase {
    const char* Name;
    TBytes Blob;
  } cases[] = {
      {"another key's point with this d", BuildEccBlob(kEcdsaPrivateBlobMagic, otherX, otherY, parts.D)},
      {"d = 0", BuildEccBlob(kEcdsaPrivateBlobMagic, parts.X, parts.Y, TBytes(32, 0))},
      {"d = n", BuildEccBlob(kEcdsaPrivateBlobMagic, parts.X, parts.Y, order)},
      {"public blob", BuildEccBlob(kEcdsaPublicBlobMagic, parts.X, parts.Y)},
      {"cut blob", TBytes(prv.begin(), prv.end() - 1)},
  };
  // Every blob must make CreateIdentity throw EqxRemoteSecurity whose text starts with the
  // restore-failure prefix and a hex status. Returning normally is a failure, and any other
  // exception type escapes and fails the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    try {
      crypto.CreateIdentity("p", c.Blob, false);
      ADD_FAILURE() << "restored";
    } catch (const EqxRemoteSecurity& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Wiederherstellen der Geräte-Identität ist fehlgeschlagen (Status 0x", 0),
                0u)
          << e.what();
    }
  }
}

TEST(OpenSslSuite, AgreementWrappingAndSealingAcrossSuites) {
  PqxRemoteCrypto openssl = NewOpenSsl(), portable = NewGcrypt();
  for (auto [a, b] : {std::pair{openssl, portable}, std::pair{portable, openssl}}) {
    SCOPED_TRACE(a->GetAlgorithmName() + " <-> " + b->GetAlgorithmName());
    TBytes pubA, pubB;
    // Each suite keeps its ephemeral private key behind a handle; both derive the same secret from
    // the other's public key.
    TqxKeyPairHandle ha = a->CreateEphemeralKeyPair(pubA), hb = b->CreateEphemeralKeyPair(pubB);
    const TBytes secret = a->DeriveSharedSecret(ha, pubB);
    ASSERT_EQ(secret, b->DeriveSharedSecret(hb, pubA));
    // A handle from the other suite must be refused, not looked up.
    EXPECT_THROW(a->DeriveSharedSecret(hb, pubA), EqxRemoteSecurity) << "another suite's handle";

    const TBytes groupKey = a->NewGroupKey();
    TBytes unwrapped;
    // One suite wraps the group key under the shared secret and the other unwraps it.
    ASSERT_TRUE(b->TryUnwrapGroupKey(secret, a->WrapGroupKey(secret, groupKey), unwrapped));
    EXPECT_EQ(unwrapped, groupKey);

    // Both suites install the same key under epoch 7, so a payload one encrypts can be opened by
    // the other looking up that epoch.
    a->SetGroupKey(7, groupKey);
    b->SetGroupKey(7, groupKey);
    // Sizes 0, 1 and 100 KiB cover an empty payload, a single byte and a long one; the i*13
    // pattern wraps modulo 256.
    for (size_t size : {size_t(0), size_t(1), size_t(100 * 1024)}) {
      TBytes plain(size);
      for (size_t i = 0; i < size; ++i) plain[i] = static_cast<uint8_t>(i * 13);
      TBytes opened;
      ASSERT_TRUE(b->TryDecrypt(7, a->Encrypt(plain), opened)) << size;
      EXPECT_EQ(opened, plain);
    }
  }
}

TEST(OpenSslSuite, EnvelopesAndRoleClaimsAcrossSuites) {
  PqxRemoteCrypto openssl = NewOpenSsl(), portable = NewGcrypt();
  PqxDeviceIdentity gateway = openssl->CreateIdentity("gateway", {}, false);
  TqxRoleClaim claim;
  claim.SessionID = "S1";
  claim.PeerID = "host-1";
  claim.Role = rrHost;
  // The gateway signs the claim with the OpenSSL suite; the portable suite verifies it against the
  // gateway's public key at a fixed time.
  claim.Signature = openssl->Sign(gateway, claim.SigningBytes());
  EXPECT_TRUE(portable->VerifyRoleClaim(claim, gateway->GetPublicKey(), TDateTime::FromUnixMs(1714564800000)));
  // Changing the peer after signing must invalidate the claim.
  claim.PeerID = "host-2";
  EXPECT_FALSE(openssl->VerifyRoleClaim(claim, gateway->GetPublicKey(), TDateTime::FromUnixMs(1714564800000)));

  const TBytes key = openssl->NewGroupKey();
  openssl->SetGroupKey(3, key);
  portable->SetGroupKey(3, key);
  PqxDeviceIdentity viewerId = openssl->CreateIdentity("viewer-1", {}, false);
  PqxDeviceIdentity hostId = portable->CreateIdentity("host-1", {}, false);
  // Each direction seals with the sender's suite and identity and passes the envelope through its
  // byte form. The other suite then opens it, checking the signature against the sender's public
  // key.
  for (auto [from, fromId, to] : {std::tuple{openssl, viewerId, portable}, std::tuple{portable, hostId, openssl}}) {
    SCOPED_TRACE(from->GetAlgorithmName());
    TqxRemoteEnvelope e = TqxRemoteEnvelope::Create("rc", "S1", "desktop", ckConflated, "", BytesOf("kachel"));
    TqxEnvelopeSealer(from, fromId).Seal(e);
    TqxRemoteEnvelope received = TqxRemoteEnvelope::FromBytes(e.ToBytes());
    std::string error;
    // The opening sealer gets no identity of its own; it needs only the group key set for epoch 3
    // and the sender's public key.
    ASSERT_TRUE(TqxEnvelopeSealer(to, nullptr).TryOpen(received, fromId->GetPublicKey(), error)) << error;
    EXPECT_EQ(TextOf(received.Payload), "kachel");
  }
}
