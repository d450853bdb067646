/*
 * Tests the Windows CNG crypto backend, first at the level of its HKDF and AES-GCM helpers against
 * known-answer vectors and tamper and size edges. It then tests the whole remote-crypto suite
 * against the libgcrypt suite in both directions for sealing, signatures, identities, wrapped
 * group keys, envelopes and ECDH. The shared CryptoSuiteContract runs twice: once with CNG for
 * every step, and once with only the agreement step on the portable engine. The registration tests
 * call qxUseCngCrypto, which changes the process-wide TqxRemoteCryptoRegistry, so later reads of
 * Crypto() and CreateInstance() reflect the most recent registration. Tests that need a CNG ECDH
 * derivation branch or skip on CngAgreementUnavailable.
 */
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
    // Okm is hex text, so half its length is the byte count asked of HKDF; for example, a
    // 64-character Okm asks for 32 bytes.
    EXPECT_EQ(HexText(cng::HkdfSha256(v.Ikm, v.Salt, v.Info, v.Okm.size() / 2)), v.Okm);
  }
}

TEST(CngPrimitives, GcmKnownAnswersSealAndOpen) {
  for (const auto& v : GcmVectors()) {
    SCOPED_TRACE(v.Name);
    // The sealed bytes must equal SealedOf(v) exactly, so the output layout is pinned by the
    // vectors and not just by a round trip.
    EXPECT_EQ(cng::GcmSealWithNonce(HexBytes(v.Key), HexBytes(v.Iv), HexBytes(v.Plain)), SealedOf(v));
    // The buffer is pre-filled with one byte so the check below proves that GcmOpen replaces the
    // output rather than appending to it.
    TBytes plain{1};
    ASSERT_TRUE(cng::GcmOpen(HexBytes(v.Key), SealedOf(v), plain));
    EXPECT_EQ(HexText(plain), v.Plain);
  }
}

TEST(CngPrimitives, GcmEdgesAndStatusText) {
  const TBytes key = cng::RandomBytes(32);
  // Two draws must differ, which catches a RandomBytes that returns a fixed buffer.
  EXPECT_NE(key, cng::RandomBytes(32));
  const TBytes sealed = cng::GcmSeal(key, BytesOf("abc"));
  // Three plaintext bytes seal to 31 bytes, so the seal adds 28 bytes of fixed overhead whatever
  // the plaintext length.
  ASSERT_EQ(sealed.size(), 31u);
  TBytes out;
  // Flips each of the 31 * 8 = 248 bits one at a time; every single-bit change anywhere in the
  // sealed bytes must fail authentication and must leave out empty.
  for (size_t bit = 0; bit < sealed.size() * 8; ++bit) {
    TBytes damaged = sealed;
    damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    ASSERT_FALSE(cng::GcmOpen(key, damaged, out)) << "bit " << bit;
    ASSERT_TRUE(out.empty());
  }
  const TBytes empty = cng::GcmSeal(key, {});
  // An empty plaintext seals to the 28 overhead bytes alone; cut to 27 bytes, the input is too
  // short and must be rejected.
  EXPECT_FALSE(cng::GcmOpen(key, TBytes(empty.begin(), empty.begin() + 27), out));
  // out is set to one byte first, so the check below shows that a successful open of an empty
  // plaintext clears the output.
  out = {1};
  EXPECT_TRUE(cng::GcmOpen(key, empty, out));
  EXPECT_TRUE(out.empty());
  // A 5-byte key is no AES key length; GcmOpen must answer false here and not throw, since any
  // exception would fail the test.
  EXPECT_FALSE(cng::GcmOpen(TBytes(5, 1), sealed, out));
  // CheckStatus throws EqxRemoteSecurity for a failing status, with the step name and the status
  // in hex in German text; FAIL() is reached only if nothing is thrown.
  try {
    cng::CheckStatus(static_cast<NTSTATUS>(0xC000A002), "Verschlüsseln");
    FAIL();
  } catch (const EqxRemoteSecurity& e) {
    EXPECT_STREQ(e.what(), "Verschlüsseln ist fehlgeschlagen (Status 0xC000A002).");
  }
  // Status 0 counts as success and must pass silently.
  EXPECT_NO_THROW(cng::CheckStatus(0, "Signieren"));
}

TEST(CngInterop, SealedDataOpensAcrossSuites) {
  const TBytes key = cng::RandomBytes(32);
  // Sizes 0, 1, one AES block and 1000 bytes; each size is sealed by one suite and opened by the
  // other, in both directions.
  for (size_t size : {0u, 1u, 16u, 1000u}) {
    const TBytes plain = cng::RandomBytes(size);
    TBytes out;
    ASSERT_TRUE(gcry::GcmOpen(key, cng::GcmSeal(key, plain), out)) << size;
    EXPECT_EQ(out, plain);
    ASSERT_TRUE(cng::GcmOpen(key, gcry::GcmSeal(key, plain), out)) << size;
    EXPECT_EQ(out, plain);
  }
  const TBytes ikm = cng::RandomBytes(32);
  // The same input, an empty salt and the key-wrap label must give identical 32-byte output in
  // both suites.
  EXPECT_EQ(cng::HkdfSha256(ikm, {}, BytesOf(kKeyWrapLabel), 32),
            gcry::HkdfSha256(ikm, {}, BytesOf(kKeyWrapLabel), 32));
}

namespace {

// Returns an empty string when CNG can derive an ECDH secret on this system; otherwise it returns
// a skip reason that carries the probe's error text. Tests use the result both as a condition and
// as GTEST_SKIP text.
std::string CngAgreementUnavailable() {
  std::string error;
  return CngKeyAgreementWorks(error) ? std::string()
                                     : "CNG cannot derive an ECDH secret here (wine 8 stubs BCryptDeriveKey): " + error;
}

PqxRemoteCrypto NewCng() { return std::make_shared<TqxCngRemoteCrypto>(); }
PqxRemoteCrypto NewGcrypt() { return std::make_shared<TqxGcryptRemoteCrypto>(); }

// Only the agreement step is moved to the portable engine; signatures and sealing keep the
// defaults of TqxCngSteps.
PqxRemoteCrypto NewCngWithPortableAgreement() {
  TqxCngSteps steps;
  steps.Agreement = TqxCryptoEngine::cePortable;
  return std::make_shared<TqxCngRemoteCrypto>(steps);
}

}  // namespace

// The plain CNG variant carries CngAgreementUnavailable as its availability check; the variant
// with portable agreement carries none.
INSTANTIATE_TEST_SUITE_P(Cng, CryptoSuiteContract,
                         ::testing::Values(TCryptoSuiteParam{"cng", NewCng, CngAgreementUnavailable},
                                           TCryptoSuiteParam{"cng_portable_agreement", NewCngWithPortableAgreement,
                                                             nullptr}),
                         SuiteName);

TEST(CngSuite, KnownSignatureVerifiesAndOwnSignaturesVerifyAcrossSuites) {
  PqxRemoteCrypto cngSuite = NewCng(), portable = NewGcrypt();
  // The blob is built from the RFC 6979 test key's coordinates. The known sample signature must
  // verify, and a one-letter change in the message ("sampLe") must not.
  const TBytes rfcKey = BuildEccBlob(kEcdsaPublicBlobMagic, HexBytes(kRfc6979X), HexBytes(kRfc6979Y));
  EXPECT_TRUE(cngSuite->Verify(rfcKey, BytesOf("sample"), HexBytes(kRfc6979SampleSig)));
  EXPECT_FALSE(cngSuite->Verify(rfcKey, BytesOf("sampLe"), HexBytes(kRfc6979SampleSig)));

  const TBytes data = BytesOf("QXRE envelope signing bytes");
  // The pair is run twice with the roles swapped, so each suite's signatures are checked by the
  // other.
  for (auto [signer, checker] : {std::pair{cngSuite, portable}, std::pair{portable, cngSuite}}) {
    SCOPED_TRACE(signer->GetAlgorithmName() + " -> " + checker->GetAlgorithmName());
    PqxDeviceIdentity id = signer->CreateIdentity("p", {}, false);
    const TBytes sig = signer->Sign(id, data);
    EXPECT_TRUE(checker->Verify(id->GetPublicKey(), data, sig));
    EXPECT_FALSE(checker->Verify(id->GetPublicKey(), BytesOf("other"), sig));
    // A stored identity stays usable when the other suite is registered on the next start.
    PqxDeviceIdentity moved = checker->CreateIdentity("p", id->ExportPrivateKey(), true);
    EXPECT_EQ(moved->GetPublicKey(), id->GetPublicKey());
    // The imported identity keeps the same public key, and the original suite accepts signatures
    // made with it.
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
  // The claim is signed over SigningBytes() by a portable gateway identity, and CNG must accept it
  // against the gateway key at a fixed check time.
  claim.Signature = portable->Sign(gateway, claim.SigningBytes());
  EXPECT_TRUE(cngSuite->VerifyRoleClaim(claim, gateway->GetPublicKey(), TDateTime::FromUnixMs(1714564800000)));

  const TBytes key = cngSuite->NewGroupKey();
  // Both suites hold the same group key under the same number, which is what lets an envelope
  // sealed by one open in the other.
  cngSuite->SetGroupKey(3, key);
  portable->SetGroupKey(3, key);
  PqxDeviceIdentity hostId = cngSuite->CreateIdentity("host-1", {}, false);
  PqxDeviceIdentity viewerId = portable->CreateIdentity("viewer-1", {}, false);
  // One round in each direction: a CNG host sends to the portable suite, then a portable viewer
  // sends to CNG.
  for (auto [from, fromId, to] : {std::tuple{cngSuite, hostId, portable}, std::tuple{portable, viewerId, cngSuite}}) {
    SCOPED_TRACE(from->GetAlgorithmName());
    TqxRemoteEnvelope e = TqxRemoteEnvelope::Create("rc", "S1", "desktop", ckConflated, "", BytesOf("kachel"));
    TqxEnvelopeSealer(from, fromId).Seal(e);
    ASSERT_TRUE(e.Flags.Has(efEncrypted));
    // A trip through ToBytes/FromBytes mimics the wire. The opening sealer gets nullptr as its
    // identity and checks the envelope only against the sender's public key.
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
  // Wraps in one suite and unwraps in the other with the same secret, in both directions.
  ASSERT_TRUE(portable->TryUnwrapGroupKey(secret, cngSuite->WrapGroupKey(secret, key), out));
  EXPECT_EQ(out, key);
  ASSERT_TRUE(cngSuite->TryUnwrapGroupKey(secret, portable->WrapGroupKey(secret, key), out));
  EXPECT_EQ(out, key);
  // CNG's ephemeral public blob is a valid agreement key for a portable peer.
  TBytes cngPub, portablePub;
  TqxKeyPairHandle c = cngSuite->CreateEphemeralKeyPair(cngPub);
  TqxKeyPairHandle p = portable->CreateEphemeralKeyPair(portablePub);
  // A portable key pair combined with CNG's public blob must give a 32-byte secret.
  EXPECT_EQ(portable->DeriveSharedSecret(p, cngPub).size(), 32u);
  // Key-pair handles belong to the suite that made them; giving a CNG handle to the portable suite
  // must throw.
  EXPECT_THROW(portable->DeriveSharedSecret(c, cngPub), EqxRemoteSecurity) << "another suite's handle";
}

TEST(CngSuite, EcdhAgreementWithPortablePeer) {
  // Skipped where CNG cannot derive; otherwise both ends must reach the same secret.
  if (std::string why = CngAgreementUnavailable(); !why.empty()) GTEST_SKIP() << why;
  PqxRemoteCrypto cngSuite = NewCng(), portable = NewGcrypt();
  TBytes cngPub, portablePub;
  TqxKeyPairHandle c = cngSuite->CreateEphemeralKeyPair(cngPub), p = portable->CreateEphemeralKeyPair(portablePub);
  EXPECT_EQ(cngSuite->DeriveSharedSecret(c, portablePub), portable->DeriveSharedSecret(p, cngPub));
}

TEST(CngSuite, DeriveReportsTheFailingStep) {
  // Runs only where CNG derivation fails. The error must name the step that failed, either the
  // agreement itself or the query for the secret size, and give the status in hex.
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

TEST(CngSuite, RegistrationFollowsTheProbesStepByStepAndIsLogged) {
  // Fake probes: works reports success, and fails stores a German error text and returns false. In
  // TqxCngProbes the probes are ordered signatures, sealing, agreement.
  const TqxCryptoProbe works = [](std::string&) { return true; };
  const TqxCryptoProbe fails = [](std::string& e) { return e = "Schlüsseleinigung ist fehlgeschlagen", false; };
  using E = TqxCryptoEngine;
  // Each case gives the probe results and what must follow from them: the suite name, the engine
  // chosen for each step, and the exact log lines. An empty Log marks the all-failing case, which
  // is checked separately below.
  struct TCase {
    const char* Name;
    TqxCngProbes Probes;
    std::string Suite;
    TqxCngSteps Steps;
    std::vector<std::string> Log;
  } cases[] = {
      {"everything",
       {works, works, works},
       "cng-p256-aesgcm",
       {E::ceCng, E::ceCng, E::ceCng},
       {"Krypto-Suite cng-p256-aesgcm (Windows CNG) registriert."}},
      {"no ECDH derivation (wine, Windows before 10)",
       {works, works, fails},
       "cng-p256-aesgcm",
       {E::ceCng, E::ceCng, E::cePortable},
       {"Windows CNG kann die ECDH-Schlüsseleinigung nicht leisten (Schlüsseleinigung ist fehlgeschlagen); sie "
        "übernimmt libgcrypt.",
        "Krypto-Suite cng-p256-aesgcm registriert: Signaturen mit Windows CNG, Verschlüsselung mit Windows CNG, "
        "Schlüsseleinigung mit libgcrypt."}},
      {"no signatures",
       {fails, works, works},
       "cng-p256-aesgcm",
       {E::cePortable, E::ceCng, E::ceCng},
       {"Windows CNG kann die Signaturen nicht leisten (Schlüsseleinigung ist fehlgeschlagen); sie übernimmt "
        "libgcrypt.",
        "Krypto-Suite cng-p256-aesgcm registriert: Signaturen mit libgcrypt, Verschlüsselung mit Windows CNG, "
        "Schlüsseleinigung mit Windows CNG."}},
      {"nothing", {fails, fails, fails}, "gcrypt-p256-aesgcm", {E::cePortable, E::cePortable, E::cePortable}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto log = std::make_shared<TRecordingLog>();
    // qxUseCngCrypto registers the chosen suite and returns its name. The shared instance and a
    // new session instance must then report the same name, and RequireStrong must accept it.
    EXPECT_EQ(qxUseCngCrypto(log, c.Probes), c.Suite);
    PqxRemoteCrypto shared = TqxRemoteCryptoRegistry::Crypto(), session = TqxRemoteCryptoRegistry::CreateInstance();
    EXPECT_EQ(shared->GetAlgorithmName(), c.Suite);
    EXPECT_EQ(session->GetAlgorithmName(), c.Suite);
    EXPECT_NO_THROW(TqxRemoteCryptoRegistry::RequireStrong());
    // Steps are checked only when the session is a CNG suite; in the "nothing" case it is the
    // gcrypt suite, and the cast gives null.
    if (auto* cngSuite = dynamic_cast<TqxCngRemoteCrypto*>(session.get())) {
      EXPECT_EQ(cngSuite->Steps().Signatures, c.Steps.Signatures);
      EXPECT_EQ(cngSuite->Steps().Sealing, c.Steps.Sealing);
      EXPECT_EQ(cngSuite->Steps().Agreement, c.Steps.Agreement);
    }
    if (c.Log.empty()) {
      // With all three probes failing there is one line per failing step plus the final choice: 3
      // + 1 = 4 lines, and the last one names libgcrypt for every step.
      ASSERT_EQ(log->Lines().size(), 4u) << "one line per step that CNG cannot do, and the choice";
      EXPECT_EQ(log->Lines()[3],
                "Krypto-Suite gcrypt-p256-aesgcm registriert: Signaturen mit libgcrypt, Verschlüsselung mit "
                "libgcrypt, Schlüsseleinigung mit libgcrypt.");
    } else {
      EXPECT_EQ(log->Lines(), c.Log);
    }
  }
}

// With the portable agreement every step of the suite works under wine too, and a session
// of that suite agrees with a plain CNG peer and a portable peer alike.
TEST(CngSuite, PortableAgreementStepMeetsEveryPeer) {
  TqxCngSteps steps;
  steps.Agreement = TqxCryptoEngine::cePortable;
  PqxRemoteCrypto mixed = std::make_shared<TqxCngRemoteCrypto>(steps), portable = NewGcrypt();
  TBytes mixedPub, portablePub;
  TqxKeyPairHandle m = mixed->CreateEphemeralKeyPair(mixedPub), p = portable->CreateEphemeralKeyPair(portablePub);
  EXPECT_EQ(mixed->DeriveSharedSecret(m, portablePub), portable->DeriveSharedSecret(p, mixedPub));
  // A plain CNG peer is tried only where CNG derivation works here.
  if (CngAgreementUnavailable().empty()) {
    PqxRemoteCrypto cngSuite = NewCng();
    TBytes cngPub;
    TqxKeyPairHandle c = cngSuite->CreateEphemeralKeyPair(cngPub);
    EXPECT_EQ(mixed->DeriveSharedSecret(m, cngPub), cngSuite->DeriveSharedSecret(c, mixedPub));
  }
  // Signatures and sealing are CNG's: its identities, checked by the portable code.
  PqxDeviceIdentity id = mixed->CreateIdentity("host", {}, false);
  // The identity must be a CNG identity even though agreement is portable, and portable code must
  // verify its signature.
  EXPECT_NE(dynamic_cast<TqxCngDeviceIdentity*>(id.get()), nullptr);
  EXPECT_TRUE(portable->Verify(id->GetPublicKey(), BytesOf("x"), mixed->Sign(id, BytesOf("x"))));
}

TEST(CngSuite, DefaultProbesChooseWhatThisSystemCanDo) {
  auto log = std::make_shared<TRecordingLog>();
  // Uses the real probes; signatures and AES-GCM are expected to work in CNG on the test system.
  EXPECT_EQ(qxUseCngCrypto(log), "cng-p256-aesgcm") << "signatures and AES-GCM work in CNG here";
  PqxRemoteCrypto session = TqxRemoteCryptoRegistry::CreateInstance();
  auto* registered = dynamic_cast<TqxCngRemoteCrypto*>(session.get());
  ASSERT_NE(registered, nullptr);
  EXPECT_EQ(registered->Steps().Signatures, TqxCryptoEngine::ceCng);
  EXPECT_EQ(registered->Steps().Sealing, TqxCryptoEngine::ceCng);
  EXPECT_EQ(registered->Steps().Agreement,
            CngAgreementUnavailable().empty() ? TqxCryptoEngine::ceCng : TqxCryptoEngine::cePortable);
  EXPECT_NO_THROW(TqxRemoteCryptoRegistry::RequireStrong());
  // One log line when CNG does everything, and one more for the agreement fallback when it does
  // not.
  EXPECT_EQ(log->Lines().size(), CngAgreementUnavailable().empty() ? 1u : 2u);
}
