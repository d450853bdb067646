#include <gtest/gtest.h>

#include "crypto/gcrypt_crypto.h"
#include "crypto/win/cng_crypto.h"
#include "crypto_suite_contract.h"
#include "crypto_vectors.h"
#include "protocol/sealer.h"
#include "test_support.h"
#include "utils/base64.h"

using namespace qx;
using namespace qx::test;

TEST(CngPrimitives, HkdfKnownAnswers) {
  for (const auto& v : HkdfVectors()) {
    SCOPED_TRACE(v.Name);
    EXPECT_EQ(HexText(cng::HkdfSha256(v.Ikm, v.Salt, v.Info, v.Okm.size() / 2)), v.Okm);
  }
}

TEST(CngPrimitives, GcmKnownAnswersSealAndOpen) {
  for (const auto& v : GcmVectors()) {
    SCOPED_TRACE(v.Name);
    EXPECT_EQ(cng::GcmSealWithNonce(HexBytes(v.Key), HexBytes(v.Iv), HexBytes(v.Plain)), SealedOf(v));
    TBytes plain{1};
    ASSERT_TRUE(cng::GcmOpen(HexBytes(v.Key), SealedOf(v), plain));
    EXPECT_EQ(HexText(plain), v.Plain);
  }
}

TEST(CngPrimitives, GcmEdgesAndStatusText) {
  const TBytes key = cng::RandomBytes(32);
  EXPECT_NE(key, cng::RandomBytes(32));
  const TBytes sealed = cng::GcmSeal(key, BytesOf("abc"));
  ASSERT_EQ(sealed.size(), 31u);
  TBytes out;
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    TBytes damaged = sealed;
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ASSERT_FALSE(cng::GcmOpen(key, damaged, out)) << "bit " << bit;
    ASSERT_TRUE(out.empty());
  }
  const TBytes empty = cng::GcmSeal(key, {});
  EXPECT_FALSE(cng::GcmOpen(key, TBytes(empty.begin(), empty.begin() + 27), out));
  out = {1};
  EXPECT_TRUE(cng::GcmOpen(key, empty, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(cng::GcmOpen(TBytes(5, 1), sealed, out));
  try {
    cng::CheckStatus(static_cast<NTSTATUS>(0xC000A002), "Verschlüsseln");
    FAIL();
  } catch (const EqxRemoteSecurity& e) {
    EXPECT_STREQ(e.what(), "Verschlüsseln ist fehlgeschlagen (Status 0xC000A002).");
  }
  EXPECT_NO_THROW(cng::CheckStatus(0, "Signieren"));
}

TEST(CngInterop, SealedDataOpensAcrossSuites) {
  const TBytes key = cng::RandomBytes(32);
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

namespace {

std::string CngAgreementUnavailable() {
  std::string error;
  return CngKeyAgreementWorks(error) ? std::string()
                                     : "CNG cannot derive an ECDH secret here (wine 8 stubs BCryptDeriveKey): " + error;
}

PqxRemoteCrypto NewCng() { return std::make_shared<TqxCngRemoteCrypto>(); }
PqxRemoteCrypto NewGcrypt() { return std::make_shared<TqxGcryptRemoteCrypto>(); }

}  // namespace

INSTANTIATE_TEST_SUITE_P(Cng, CryptoSuiteContract,
                         ::testing::Values(TCryptoSuiteParam{"cng", NewCng, CngAgreementUnavailable}), SuiteName);

TEST(CngSuite, KnownSignatureVerifiesAndOwnSignaturesVerifyAcrossSuites) {
  PqxRemoteCrypto cngSuite = NewCng(), portable = NewGcrypt();
  const TBytes rfcKey = BuildEccBlob(kEcdsaPublicBlobMagic, HexBytes(kRfc6979X), HexBytes(kRfc6979Y));
  EXPECT_TRUE(cngSuite->Verify(rfcKey, BytesOf("sample"), HexBytes(kRfc6979SampleSig)));
  EXPECT_FALSE(cngSuite->Verify(rfcKey, BytesOf("sampLe"), HexBytes(kRfc6979SampleSig)));

  const TBytes data = BytesOf("QXRE envelope signing bytes");
  for (auto [signer, checker] : {std::pair{cngSuite, portable}, std::pair{portable, cngSuite}}) {
    SCOPED_TRACE(signer->GetAlgorithmName() + " -> " + checker->GetAlgorithmName());
    PqxDeviceIdentity id = signer->CreateIdentity("p", {}, false);
    const TBytes sig = signer->Sign(id, data);
    EXPECT_TRUE(checker->Verify(id->GetPublicKey(), data, sig));
    EXPECT_FALSE(checker->Verify(id->GetPublicKey(), BytesOf("other"), sig));
    // A stored identity stays usable when the other suite is registered on the next start.
    PqxDeviceIdentity moved = checker->CreateIdentity("p", id->ExportPrivateKey(), true);
    EXPECT_EQ(moved->GetPublicKey(), id->GetPublicKey());
    EXPECT_TRUE(signer->Verify(id->GetPublicKey(), data, checker->Sign(moved, data)));
  }
}

TEST(CngSuite, RoleClaimsAndEnvelopesAcrossSuites) {
  PqxRemoteCrypto cngSuite = NewCng(), portable = NewGcrypt();
  PqxDeviceIdentity gateway = portable->CreateIdentity("gateway", {}, false);
  TqxRoleClaim claim;
  claim.SessionID = "S1";
  claim.PeerID = "host-1";
  claim.Role = rrHost;
  claim.Signature = portable->Sign(gateway, claim.SigningBytes());
  EXPECT_TRUE(cngSuite->VerifyRoleClaim(claim, gateway->GetPublicKey(), TDateTime::FromUnixMs(1714564800000)));

  const TBytes key = cngSuite->NewGroupKey();
  cngSuite->SetGroupKey(3, key);
  portable->SetGroupKey(3, key);
  PqxDeviceIdentity hostId = cngSuite->CreateIdentity("host-1", {}, false);
  PqxDeviceIdentity viewerId = portable->CreateIdentity("viewer-1", {}, false);
  for (auto [from, fromId, to] : {std::tuple{cngSuite, hostId, portable}, std::tuple{portable, viewerId, cngSuite}}) {
    SCOPED_TRACE(from->GetAlgorithmName());
    TqxRemoteEnvelope e = TqxRemoteEnvelope::Create("rc", "S1", "desktop", ckConflated, "", BytesOf("kachel"));
    TqxEnvelopeSealer(from, fromId).Seal(e);
    ASSERT_TRUE(e.Flags.Has(efEncrypted));
    TqxRemoteEnvelope received = TqxRemoteEnvelope::FromBytes(e.ToBytes());
    std::string error;
    ASSERT_TRUE(TqxEnvelopeSealer(to, nullptr).TryOpen(received, fromId->GetPublicKey(), error)) << error;
    EXPECT_EQ(TextOf(received.Payload), "kachel");
  }
}

TEST(CngSuite, WrappedGroupKeysAndEphemeralBlobsAcrossSuites) {
  PqxRemoteCrypto cngSuite = NewCng(), portable = NewGcrypt();
  const TBytes secret = cngSuite->NewGroupKey(), key = cngSuite->NewGroupKey();
  TBytes out;
  ASSERT_TRUE(portable->TryUnwrapGroupKey(secret, cngSuite->WrapGroupKey(secret, key), out));
  EXPECT_EQ(out, key);
  ASSERT_TRUE(cngSuite->TryUnwrapGroupKey(secret, portable->WrapGroupKey(secret, key), out));
  EXPECT_EQ(out, key);
  // CNG's ephemeral public blob is a valid agreement key for a portable peer.
  TBytes cngPub, portablePub;
  TqxKeyPairHandle c = cngSuite->CreateEphemeralKeyPair(cngPub);
  TqxKeyPairHandle p = portable->CreateEphemeralKeyPair(portablePub);
  EXPECT_EQ(portable->DeriveSharedSecret(p, cngPub).size(), 32u);
  EXPECT_THROW(portable->DeriveSharedSecret(c, cngPub), EqxRemoteSecurity) << "another suite's handle";
}

TEST(CngSuite, EcdhAgreementWithPortablePeer) {
  if (std::string why = CngAgreementUnavailable(); !why.empty()) GTEST_SKIP() << why;
  PqxRemoteCrypto cngSuite = NewCng(), portable = NewGcrypt();
  TBytes cngPub, portablePub;
  TqxKeyPairHandle c = cngSuite->CreateEphemeralKeyPair(cngPub), p = portable->CreateEphemeralKeyPair(portablePub);
  EXPECT_EQ(cngSuite->DeriveSharedSecret(c, portablePub), portable->DeriveSharedSecret(p, cngPub));
}

TEST(CngSuite, DeriveReportsTheFailingStep) {
  if (CngAgreementUnavailable().empty())
    GTEST_SKIP() << "CNG derives ECDH secrets here; the failure path is not reachable";
  TqxCngRemoteCrypto crypto;
  TBytes a, b;
  TqxKeyPairHandle ha = crypto.CreateEphemeralKeyPair(a), hb = crypto.CreateEphemeralKeyPair(b);
  try {
    crypto.DeriveSharedSecret(ha, b);
    FAIL();
  } catch (const EqxRemoteSecurity& e) {
    const std::string text = e.what();
    EXPECT_TRUE(text.rfind("Schlüsseleinigung ist fehlgeschlagen (Status 0x", 0) == 0 ||
                text.rfind("Ermitteln der Geheimnisgröße ist fehlgeschlagen (Status 0x", 0) == 0)
        << text;
  }
}

TEST(CngSuite, RegistrationFollowsTheProbeAndIsLogged) {
  auto log = std::make_shared<TRecordingLog>();
  EXPECT_EQ(qxUseCngCrypto(log, [](std::string&) { return true; }), "cng-p256-aesgcm");
  EXPECT_EQ(TqxRemoteCryptoRegistry::Crypto()->GetAlgorithmName(), "cng-p256-aesgcm");
  EXPECT_EQ(TqxRemoteCryptoRegistry::CreateInstance()->GetAlgorithmName(), "cng-p256-aesgcm");
  EXPECT_NO_THROW(TqxRemoteCryptoRegistry::RequireStrong());
  ASSERT_EQ(log->Lines().size(), 1u);
  EXPECT_EQ(log->Lines()[0], "Krypto-Suite cng-p256-aesgcm (Windows CNG) registriert.");

  auto log2 = std::make_shared<TRecordingLog>();
  EXPECT_EQ(qxUseCngCrypto(log2, [](std::string& e) { return e = "Schlüsseleinigung ist fehlgeschlagen", false; }),
            "gcrypt-p256-aesgcm");
  EXPECT_EQ(TqxRemoteCryptoRegistry::Crypto()->GetAlgorithmName(), "gcrypt-p256-aesgcm");
  EXPECT_EQ(TqxRemoteCryptoRegistry::CreateInstance()->GetAlgorithmName(), "gcrypt-p256-aesgcm");
  EXPECT_NO_THROW(TqxRemoteCryptoRegistry::RequireStrong());
  ASSERT_EQ(log2->Lines().size(), 1u);
  EXPECT_EQ(
      log2->Lines()[0],
      "Windows CNG kann keine ECDH-Schlüsseleinigung ableiten (Schlüsseleinigung ist fehlgeschlagen); die portable "
      "Krypto-Suite gcrypt-p256-aesgcm ist registriert.");
}

TEST(CngSuite, DefaultProbeChoosesWhatThisSystemCanDo) {
  auto log = std::make_shared<TRecordingLog>();
  const std::string name = qxUseCngCrypto(log);
  EXPECT_EQ(name, CngAgreementUnavailable().empty() ? "cng-p256-aesgcm" : "gcrypt-p256-aesgcm");
  EXPECT_EQ(TqxRemoteCryptoRegistry::Crypto()->GetAlgorithmName(), name);
  EXPECT_NO_THROW(TqxRemoteCryptoRegistry::RequireStrong());
  EXPECT_EQ(log->Lines().size(), 1u);
}
