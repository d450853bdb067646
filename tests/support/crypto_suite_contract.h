/*
 * Checks that a crypto suite, built fresh for each test by the parameter's Make in SetUp, meets
 * one fixed contract. The contract covers identity blobs and signatures, group-key epochs and
 * which keys are kept, the size of sealed payloads and how damaged ones fail, wrapped group keys,
 * ephemeral key pairs, two-peer agreement with a key grant, and role claims. Tests that need real
 * ECDH call RequireAgreement first and return if it skipped them. SecurityMessage turns an
 * expected EqxRemoteSecurity into text to compare, and FlipEachBitFails checks that every
 * single-bit flip of a sealed payload fails to open.
 */
#pragma once
// The contract every P-256 / AES-256-GCM suite keeps, run against each suite by the test
// program that instantiates CryptoSuiteContract with it.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "crypto/crypto.h"
#include "crypto/crypto_formats.h"
#include "protocol/role_claim.h"

namespace qx::test {

// Make builds a new, independent suite on each call. Name labels the test through PrintTo and
// SuiteName.
struct TCryptoSuiteParam {
  std::string Name;
  std::function<PqxRemoteCrypto()> Make;
  // Empty when the suite can agree on ECDH secrets here, else why it cannot.
  std::function<std::string()> AgreementUnavailable;
};

// gtest finds this overload and prints the parameter by its name in failure output, rather than as
// raw bytes.
inline void PrintTo(const TCryptoSuiteParam& AParam, std::ostream* AOut) { *AOut << AParam.Name; }

// gtest requires these names to be unique, non-empty and made only of letters, digits and
// underscores, so each Name must follow that rule.
inline std::string SuiteName(const ::testing::TestParamInfo<TCryptoSuiteParam>& AInfo) { return AInfo.param.Name; }

class CryptoSuiteContract : public ::testing::TestWithParam<TCryptoSuiteParam> {
 protected:
  // Each test gets its own suite instance, so keys and epochs never carry over from one test to
  // the next.
  void SetUp() override { FCrypto = GetParam().Make(); }
  void RequireAgreement() {
    // An unset AgreementUnavailable counts as an empty reason, so the test runs. GTEST_SKIP only
    // returns from this helper, which is why the caller must check IsSkipped afterwards.
    if (std::string why = GetParam().AgreementUnavailable ? GetParam().AgreementUnavailable() : ""; !why.empty())
      GTEST_SKIP() << "ECDH agreement cannot run here: " << why;
  }
  template <class F>
  static std::string SecurityMessage(F AAction) {
    try {
      AAction();
    } catch (const EqxRemoteSecurity& e) {
      return e.what();
    }
    return "(no exception)";
  }
  // Flips each bit of a copy exactly once, which is 8 × size attempts; a 16-byte payload gives
  // 128. plain starts as {1} to show that a failed TryDecrypt empties its output. A failing ASSERT
  // only leaves this helper.
  static void FlipEachBitFails(IqxRemoteCrypto& ACrypto, uint32_t AEpoch, const TBytes& ASealed) {
    for (size_t bit = 0; bit < ASealed.size() * 8; ++bit) {
      TBytes damaged = ASealed, plain{1};
      damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      ASSERT_FALSE(ACrypto.TryDecrypt(AEpoch, damaged, plain)) << "bit " << bit;
      ASSERT_TRUE(plain.empty());
    }
  }
  PqxRemoteCrypto FCrypto;
};

// Reads the first four bytes as little-endian, so 01 02 03 04 gives 0x04030201. Blobs shorter than
// 4 bytes give 0. Byte 3 is widened before the 24-bit shift so that values above 0x7F do not shift
// into int's sign bit.
inline uint32_t BlobMagic(const TBytes& ABlob) {
  return ABlob.size() < 4 ? 0 : ABlob[0] | (ABlob[1] << 8) | (ABlob[2] << 16) | (static_cast<uint32_t>(ABlob[3]) << 24);
}

TEST_P(CryptoSuiteContract, IdentityBlobsSignaturesAndRestore) {
  EXPECT_NE(FCrypto->GetAlgorithmName(), "null");
  PqxDeviceIdentity id = FCrypto->CreateIdentity("peer-1", {}, true);
  EXPECT_EQ(id->GetPeerID(), "peer-1");
  EXPECT_TRUE(id->GetIsPersistent());
  const TBytes pub = id->GetPublicKey(), prv = id->ExportPrivateKey();
  ASSERT_EQ(pub.size(), kEccPublicBlobSize);
  ASSERT_EQ(prv.size(), kEccPrivateBlobSize);
  EXPECT_EQ(BlobMagic(pub), kEcdsaPublicBlobMagic);
  EXPECT_EQ(BlobMagic(prv), kEcdsaPrivateBlobMagic);
  // std::equal runs over the public blob's length only, so any bytes after that in the private
  // blob are not compared.
  EXPECT_TRUE(std::equal(pub.begin() + 4, pub.end(), prv.begin() + 4)) << "same key length, X and Y";

  const TBytes data = BytesOf("signing bytes");
  const TBytes sig = FCrypto->Sign(id, data);
  ASSERT_EQ(sig.size(), kP256SignatureSize);
  EXPECT_TRUE(FCrypto->Verify(pub, data, sig));
  // A single changed letter in the data must break the signature.
  EXPECT_FALSE(FCrypto->Verify(pub, BytesOf("signing byteS"), sig));
  EXPECT_FALSE(FCrypto->Verify(pub, data, {}));
  EXPECT_FALSE(FCrypto->Verify({}, data, sig));
  // A public blob one byte short must be refused, not read past its end.
  EXPECT_FALSE(FCrypto->Verify(TBytes(pub.begin(), pub.end() - 1), data, sig));
  EXPECT_FALSE(FCrypto->Verify(prv, data, sig)) << "a private blob is no public key";
  EXPECT_FALSE(FCrypto->Verify(pub, data, TBytes(sig.begin(), sig.begin() + 63)));
  // A null identity gives an empty signature rather than a throw.
  EXPECT_TRUE(FCrypto->Sign(nullptr, data).empty());

  // Restored from its exported private blob, the identity signs for the same public key.
  PqxDeviceIdentity restored = FCrypto->CreateIdentity("peer-1", prv, false);
  EXPECT_EQ(restored->GetPublicKey(), pub);
  EXPECT_FALSE(restored->GetIsPersistent());
  EXPECT_TRUE(FCrypto->Verify(pub, data, FCrypto->Sign(restored, data)));
  EXPECT_NE(FCrypto->CreateIdentity("peer-2", {}, false)->GetPublicKey(), pub);

  TBytes wrongMagic = prv;
  // Changing the top byte of the private magic must make the restore fail. rfind at 0 is a
  // starts-with check, because the status code after the prefix is allowed to vary.
  wrongMagic[3] = 0x31;
  EXPECT_EQ(SecurityMessage([&] {
              FCrypto->CreateIdentity("x", wrongMagic, false);
            }).rfind("Wiederherstellen der Geräte-Identität ist fehlgeschlagen (Status 0x", 0),
            0u);
  // A 50-byte prefix of the private blob must also be rejected with EqxRemoteSecurity.
  EXPECT_THROW(FCrypto->CreateIdentity("x", TBytes(prv.begin(), prv.begin() + 50), false), EqxRemoteSecurity);
}

TEST_P(CryptoSuiteContract, GroupKeyEpochsAndRetention) {
  // A new suite is at epoch 0 with no key, so Encrypt must throw until a key is installed.
  EXPECT_EQ(FCrypto->CurrentEpoch(), 0u);
  EXPECT_EQ(SecurityMessage([&] { FCrypto->Encrypt(BytesOf("x")); }),
            "Es liegt kein Gruppenschlüssel vor. Die Schlüsseleinigung ist noch nicht abgeschlossen.");
  const TBytes k1 = FCrypto->NewGroupKey(), k2 = FCrypto->NewGroupKey(), k3 = FCrypto->NewGroupKey();
  ASSERT_EQ(k1.size(), kGroupKeySize);
  EXPECT_NE(k1, k2);
  FCrypto->SetGroupKey(1, k1);
  FCrypto->SetGroupKey(2, k2);
  const TBytes sealedIn2 = FCrypto->Encrypt(BytesOf("epoch 2"));
  FCrypto->SetGroupKey(3, k3);
  // Only the current epoch and the one before it are kept: installing 3 drops 1 but keeps 2.
  EXPECT_FALSE(FCrypto->HasGroupKey(1));
  EXPECT_TRUE(FCrypto->HasGroupKey(2));
  EXPECT_TRUE(FCrypto->HasGroupKey(3));
  EXPECT_EQ(FCrypto->CurrentEpoch(), 3u);
  TBytes plain;
  EXPECT_TRUE(FCrypto->TryDecrypt(2, sealedIn2, plain)) << "the previous epoch still opens";
  EXPECT_EQ(TextOf(plain), "epoch 2");
  EXPECT_FALSE(FCrypto->TryDecrypt(3, sealedIn2, plain)) << "sealed under epoch 2's key";
  EXPECT_FALSE(FCrypto->TryDecrypt(1, sealedIn2, plain));

  // An empty key is ignored completely; it neither installs epoch 5 nor moves the current epoch.
  FCrypto->SetGroupKey(5, {});
  EXPECT_EQ(FCrypto->CurrentEpoch(), 3u) << "a key-less call changes nothing";
  EXPECT_FALSE(FCrypto->HasGroupKey(5));
  // The floor only ever rises. 2 is below 3, so nothing changes; 7 makes epoch 7 current even
  // though 7 has no key.
  FCrypto->RaiseEpochFloor(2);
  EXPECT_EQ(FCrypto->CurrentEpoch(), 3u);
  FCrypto->RaiseEpochFloor(7);
  EXPECT_EQ(FCrypto->CurrentEpoch(), 7u);
  EXPECT_TRUE(FCrypto->HasGroupKey(3)) << "raising the floor removes nothing";
  EXPECT_THROW(FCrypto->Encrypt(BytesOf("x")), EqxRemoteSecurity) << "epoch 7 has no key";
  // A lower epoch installed later is kept only while it is the previous one.
  FCrypto->SetGroupKey(6, k1);
  // Trace: with current 7, epoch 6 is kept as the previous epoch, and installing it drops 3. Epoch
  // 4 is neither current nor previous, so it is not kept.
  FCrypto->SetGroupKey(4, k2);
  EXPECT_TRUE(FCrypto->HasGroupKey(6));
  EXPECT_FALSE(FCrypto->HasGroupKey(4));
  EXPECT_FALSE(FCrypto->HasGroupKey(3));
}

TEST_P(CryptoSuiteContract, SealedPayloadFormatAndDamage) {
  FCrypto->SetGroupKey(1, FCrypto->NewGroupKey());
  const TBytes plain = BytesOf("Bildschirmkachel");
  const TBytes a = FCrypto->Encrypt(plain), b = FCrypto->Encrypt(plain);
  // Sealing adds a fixed kSealedOverhead whatever the plaintext length.
  EXPECT_EQ(a.size(), plain.size() + kSealedOverhead);
  EXPECT_NE(a, b) << "fresh nonce";
  TBytes out;
  ASSERT_TRUE(FCrypto->TryDecrypt(1, a, out));
  EXPECT_EQ(out, plain);
  FlipEachBitFails(*FCrypto, 1, a);

  const TBytes empty = FCrypto->Encrypt({});
  // An empty plaintext seals to 28 bytes and must open to an empty result. A 27-byte prefix and an
  // empty input must both fail.
  ASSERT_EQ(empty.size(), 28u);
  // out is preset to {1} to show that a successful open replaces its contents.
  out = {1};
  EXPECT_TRUE(FCrypto->TryDecrypt(1, empty, out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(FCrypto->TryDecrypt(1, TBytes(empty.begin(), empty.begin() + 27), out));
  EXPECT_FALSE(FCrypto->TryDecrypt(1, {}, out));
  // Epoch 2 was never installed, so even an intact payload fails.
  EXPECT_FALSE(FCrypto->TryDecrypt(2, a, out)) << "no key for epoch 2";
}

TEST_P(CryptoSuiteContract, WrappedGroupKeys) {
  const TBytes secret = FCrypto->NewGroupKey(), other = FCrypto->NewGroupKey(), key = FCrypto->NewGroupKey();
  const TBytes wrapped = FCrypto->WrapGroupKey(secret, key);
  // A group key wraps to exactly 60 bytes. Flipping a bit at byte 40, or cutting the input to 27
  // bytes, must make the unwrap fail.
  ASSERT_EQ(wrapped.size(), 60u);
  TBytes out;
  ASSERT_TRUE(FCrypto->TryUnwrapGroupKey(secret, wrapped, out));
  EXPECT_EQ(out, key);
  EXPECT_FALSE(FCrypto->TryUnwrapGroupKey(other, wrapped, out));
  // A failed unwrap must clear the output, not leave a stale key in it.
  EXPECT_TRUE(out.empty());
  TBytes damaged = wrapped;
  damaged[40] ^= 0x20;
  EXPECT_FALSE(FCrypto->TryUnwrapGroupKey(secret, damaged, out));
  EXPECT_FALSE(FCrypto->TryUnwrapGroupKey(secret, TBytes(wrapped.begin(), wrapped.begin() + 27), out));
  // Wrapping the same key twice must give different bytes.
  EXPECT_NE(FCrypto->WrapGroupKey(secret, key), wrapped);
}

TEST_P(CryptoSuiteContract, EphemeralKeyPairs) {
  TBytes pubA;
  TqxKeyPairHandle a = FCrypto->CreateEphemeralKeyPair(pubA);
  ASSERT_TRUE(a);
  ASSERT_EQ(pubA.size(), kEccPublicBlobSize);
  EXPECT_EQ(BlobMagic(pubA), kEcdhPublicBlobMagic);
  const std::string missing = "Für die Schlüsseleinigung fehlen Angaben.";
  EXPECT_EQ(SecurityMessage([&] { FCrypto->DeriveSharedSecret(nullptr, pubA); }), missing);
  EXPECT_EQ(SecurityMessage([&] { FCrypto->DeriveSharedSecret(a, {}); }), missing);
  TqxKeyPairHandle none;
  // Destroying an empty handle does nothing. Destroying a real one resets the handle, so a later
  // DeriveSharedSecret sees it as missing.
  FCrypto->DestroyKeyPair(none);
  FCrypto->DestroyKeyPair(a);
  EXPECT_FALSE(a);
  EXPECT_EQ(SecurityMessage([&] { FCrypto->DeriveSharedSecret(a, pubA); }), missing);
}

TEST_P(CryptoSuiteContract, EcdhAgreementBetweenTwoPeers) {
  RequireAgreement();
  // Needed because GTEST_SKIP inside RequireAgreement returns only from that helper.
  if (IsSkipped()) return;
  // The host reuses the fixture's suite and the member is a second instance from Make, so each
  // side holds only its own key pairs.
  PqxRemoteCrypto host = FCrypto, member = GetParam().Make();
  TBytes pubH, pubM;
  TqxKeyPairHandle h = host->CreateEphemeralKeyPair(pubH), m = member->CreateEphemeralKeyPair(pubM);
  const TBytes sh = host->DeriveSharedSecret(h, pubM), sm = member->DeriveSharedSecret(m, pubH);
  ASSERT_EQ(sh.size(), kSharedSecretSize);
  EXPECT_EQ(sh, sm);
  TBytes pubX;
  TqxKeyPairHandle x = host->CreateEphemeralKeyPair(pubX);
  // A third key pair paired with h must give a different secret.
  EXPECT_NE(host->DeriveSharedSecret(h, pubX), sh);

  // The key-grant round: the host wraps its group key, the member unwraps it.
  const TBytes groupKey = host->NewGroupKey();
  host->SetGroupKey(1, groupKey);
  TBytes unwrapped;
  // The unwrap works only because sh and sm are equal; the host wraps with its secret and the
  // member unwraps with its own.
  ASSERT_TRUE(member->TryUnwrapGroupKey(sm, host->WrapGroupKey(sh, groupKey), unwrapped));
  member->SetGroupKey(1, unwrapped);
  TBytes plain;
  EXPECT_TRUE(member->TryDecrypt(1, host->Encrypt(BytesOf("hallo")), plain));
  EXPECT_EQ(TextOf(plain), "hallo");

  TBytes offCurve = pubM;
  // Flipping the lowest bit of Y is expected to move the point off the curve, and such a point
  // must be refused.
  offCurve.back() ^= 1;
  EXPECT_THROW(host->DeriveSharedSecret(h, offCurve), EqxRemoteSecurity);
  TBytes ecdsaBlob = FCrypto->CreateIdentity("p", {}, false)->GetPublicKey();
  // A 40-byte prefix of a signing public blob is not a valid agreement key and must throw.
  EXPECT_THROW(host->DeriveSharedSecret(h, TBytes(ecdsaBlob.begin(), ecdsaBlob.begin() + 40)), EqxRemoteSecurity);
}

TEST_P(CryptoSuiteContract, RoleClaims) {
  PqxDeviceIdentity gateway = FCrypto->CreateIdentity("gateway", {}, false);
  // A fixed instant keeps the test independent of the wall clock.
  const TDateTime now = TDateTime::FromUnixMs(1714564800000);
  TqxRoleClaim claim;
  claim.SessionID = "S1";
  claim.PeerID = "viewer-7";
  claim.Role = rrController;
  claim.Signature = FCrypto->Sign(gateway, claim.SigningBytes());
  // Both checks pass because the claim has no NotBefore or NotAfter.
  EXPECT_TRUE(FCrypto->VerifyRoleClaim(claim, gateway->GetPublicKey(), now)) << "no window: valid at any time";
  EXPECT_TRUE(FCrypto->VerifyRoleClaim(claim, gateway->GetPublicKey(), TDateTime::FromUnixMs(4102444800000)));
  EXPECT_FALSE(FCrypto->VerifyRoleClaim(claim, {}, now));
  EXPECT_FALSE(FCrypto->VerifyRoleClaim(claim, FCrypto->CreateIdentity("x", {}, false)->GetPublicKey(), now));
  TqxRoleClaim other = claim;
  other.Role = rrViewer;
  // Changing the role without signing again must fail, so the role is part of SigningBytes.
  EXPECT_FALSE(FCrypto->VerifyRoleClaim(other, gateway->GetPublicKey(), now)) << "role is signed";

  TqxRoleClaim windowed = claim;
  windowed.NotBefore = now.AddSeconds(-60);
  windowed.NotAfter = now.AddSeconds(60);
  windowed.Signature = FCrypto->Sign(gateway, windowed.SigningBytes());
  EXPECT_TRUE(FCrypto->VerifyRoleClaim(windowed, gateway->GetPublicKey(), now));
  // One second past either edge of the ±60-second window must fail.
  EXPECT_FALSE(FCrypto->VerifyRoleClaim(windowed, gateway->GetPublicKey(), now.AddSeconds(61)));
  EXPECT_FALSE(FCrypto->VerifyRoleClaim(windowed, gateway->GetPublicKey(), now.AddSeconds(-61)));
  TqxRoleClaim unknown = claim;
  unknown.Role = rrUnknown;
  unknown.Signature = FCrypto->Sign(gateway, unknown.SigningBytes());
  // rrUnknown is refused even when its signature is valid.
  EXPECT_FALSE(FCrypto->VerifyRoleClaim(unknown, gateway->GetPublicKey(), now));
}

}  // namespace qx::test
