/*
 * Tests TqxEnvelopeSealer. Seal stamps the identity's sender and the key epoch on an envelope,
 * encrypts data payloads through the crypto suite and signs the result. TryOpen checks that
 * signature against the sender's public key before it decrypts. TToyCrypto makes encryption and
 * signatures observable, ToyWithKey installs the shared group key for one epoch, and SealedByHost
 * seals with the host identity and sends the result through bytes, so only wire fields reach the
 * receiver.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/sealer.h"

using namespace qx;

namespace {

// A stand-in suite that really changes the payload and really checks signatures:
// XOR with the epoch's key plus a 4-byte check value; "signatures" are HMACs keyed
// with the signer's public key, so anyone holding that key can check them.
class TToyCrypto : public TqxNullRemoteCrypto {
 public:
  std::string GetAlgorithmName() override { return "toy"; }
  // Returns an empty signature when there is no identity. Otherwise the HMAC is keyed with the
  // public key, so a receiver needs only that key to check it.
  TBytes Sign(const PqxDeviceIdentity& AIdentity, const TBytes& AData) override {
    return AIdentity ? HmacSha256(AIdentity->GetPublicKey(), AData) : TBytes();
  }
  bool Verify(const TBytes& APublicKey, const TBytes& AData, const TBytes& ASignature) override {
    // An empty public key is refused outright.
    return !APublicKey.empty() && SecureBytesEqual(HmacSha256(APublicKey, AData), ASignature);
  }
  void SetGroupKey(uint32_t AEpoch, const TBytes& AKey) override {
    // Forwarding to the base keeps its state in step, and Encrypt reads that state through
    // CurrentEpoch(). FKeys keeps every epoch's key for TryDecrypt.
    TqxNullRemoteCrypto::SetGroupKey(AEpoch, AKey);
    FKeys[AEpoch] = AKey;
  }
  bool HasGroupKey(uint32_t AEpoch) override { return FKeys.count(AEpoch) > 0; }
  // The output is the XOR-ed payload plus the first 4 HMAC bytes, so the ciphertext is 4 bytes
  // longer than the plaintext. With no key for the current epoch it throws, and the exception
  // reaches Seal's caller.
  TBytes Encrypt(const TBytes& APlain) override {
    auto it = FKeys.find(CurrentEpoch());
    if (it == FKeys.end()) throw EqxRemoteSecurity("kein Schlüssel");
    TBytes out = Xor(it->second, APlain);
    TBytes check = HmacSha256(it->second, APlain);
    out.insert(out.end(), check.begin(), check.begin() + 4);
    return out;
  }
  bool TryDecrypt(uint32_t AEpoch, const TBytes& ACipher, TBytes& APlain) override {
    auto it = FKeys.find(AEpoch);
    // A cipher shorter than 4 bytes cannot hold the check value, and an unknown epoch fails as
    // well.
    if (it == FKeys.end() || ACipher.size() < 4) return false;
    TBytes plain = Xor(it->second, TBytes(ACipher.begin(), ACipher.end() - 4));
    TBytes check = HmacSha256(it->second, plain);
    // A mismatch in the 4-byte check rejects the payload; APlain is written only on success.
    if (!std::equal(check.begin(), check.begin() + 4, ACipher.end() - 4)) return false;
    APlain = plain;
    return true;
  }

 private:
  static TBytes Xor(const TBytes& AKey, TBytes AData) {
    // The key repeats every AKey.size() bytes: with a 32-byte key, byte 33 uses key byte 1.
    for (size_t i = 0; i < AData.size(); ++i) AData[i] ^= AKey[i % AKey.size()];
    return AData;
  }
  std::map<uint32_t, TBytes> FKeys;
};

const TBytes kGroupKey(32, 0x3C);

PqxDeviceIdentity HostIdentity() {
  // The tests that verify this host's signatures pass TBytes(32, 0x11) as its public key, and
  // TBytes(32, 0x12) fails.
  return std::make_shared<TqxMemoryDeviceIdentity>("host-1", TBytes(32, 0x11), TBytes(32, 0x22), false);
}

std::shared_ptr<TToyCrypto> ToyWithKey(uint32_t AEpoch) {
  auto c = std::make_shared<TToyCrypto>();
  c->SetGroupKey(AEpoch, kGroupKey);
  return c;
}

TqxRemoteEnvelope DataEnvelope() {
  TqxRemoteEnvelope e =
      TqxRemoteEnvelope::Create("rc", "S1", "file", ckReliable, "someone-else", BytesOf("Rechnung_2024.pdf Inhalt"));
  e.Sequence = 41;
  return e;
}

// Sealed by the host and carried over the wire.
TqxRemoteEnvelope SealedByHost(TqxRemoteEnvelope AEnvelope, uint32_t AEpoch = 2) {
  // Seal works in place on the copy taken by value. The trip through ToBytes and FromBytes drops
  // anything that is not on the wire.
  TqxEnvelopeSealer(ToyWithKey(AEpoch), HostIdentity()).Seal(AEnvelope);
  return TqxRemoteEnvelope::FromBytes(AEnvelope.ToBytes());
}

}  // namespace

TEST(Sealer, NullCryptoSignsNothingAndChangesNoPayload) {
  auto crypto = std::make_shared<TqxNullRemoteCrypto>();
  crypto->SetGroupKey(3, kGroupKey);
  TqxEnvelopeSealer sealer(crypto, HostIdentity());
  TqxRemoteEnvelope e = DataEnvelope();
  // efEncrypted comes from the caller although nothing gets encrypted; Seal clears it and keeps
  // efKeyframe.
  e.Flags = TqxEnvelopeFlags({efKeyframe, efEncrypted});  // a stray flag from the caller
  sealer.Seal(e);
  EXPECT_EQ(e.SenderID, "host-1");
  EXPECT_EQ(e.Epoch, 3u);
  EXPECT_EQ(e.Payload, DataEnvelope().Payload);
  EXPECT_EQ(e.Flags, TqxEnvelopeFlags({efKeyframe})) << "the flag says only what the sealer did";
  EXPECT_FALSE(e.IsSigned());

  // Preset so the check shows that a successful TryOpen clears the error.
  std::string error = "alt";
  EXPECT_TRUE(sealer.TryOpen(e, {}, error));
  EXPECT_EQ(error, "");
  EXPECT_EQ(e.Payload, DataEnvelope().Payload);

  // With no suite the sealer falls back to the registry's crypto, and with no identity it keeps
  // the caller's SenderID.
  TqxEnvelopeSealer fromRegistry(nullptr, nullptr);
  EXPECT_EQ(fromRegistry.Crypto(), TqxRemoteCryptoRegistry::Crypto());
  TqxRemoteEnvelope anonymous = DataEnvelope();
  fromRegistry.Seal(anonymous);
  EXPECT_EQ(anonymous.SenderID, "someone-else") << "without an identity the sender stays";
}

TEST(Sealer, EncryptsDataChannelsAndOpensThemAgain) {
  TqxRemoteEnvelope wire = SealedByHost(DataEnvelope());
  EXPECT_TRUE(wire.Flags.Has(efEncrypted));
  EXPECT_EQ(wire.Epoch, 2u);
  EXPECT_EQ(wire.SenderID, "host-1");
  EXPECT_NE(wire.Payload, DataEnvelope().Payload);
  // The toy cipher adds its 4-byte check value, and the 32-byte signature is one HMAC-SHA-256.
  EXPECT_EQ(wire.PayloadSize(), DataEnvelope().PayloadSize() + 4);
  EXPECT_EQ(wire.Signature.size(), 32u);

  // The receiver needs only the group key and the sender's public key, not an identity of its own.
  TqxEnvelopeSealer receiver(ToyWithKey(2), nullptr);
  std::string error;
  ASSERT_TRUE(receiver.TryOpen(wire, TBytes(32, 0x11), error)) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(wire.Payload, DataEnvelope().Payload);
  EXPECT_FALSE(wire.Flags.Has(efEncrypted));
  EXPECT_EQ(wire.Sequence, 41u);
}

TEST(Sealer, SignatureCoversCiphertextFlagsAndHeader) {
  const TqxRemoteEnvelope sealed = SealedByHost(DataEnvelope());
  struct Case {
    const char* what;
    std::function<void(TqxRemoteEnvelope&)> change;
  } cases[] = {
      {"one ciphertext bit", [](TqxRemoteEnvelope& e) { e.Payload[3] ^= 0x01; }},
      {"encrypted flag removed", [](TqxRemoteEnvelope& e) { e.Flags = e.Flags.Without(efEncrypted); }},
      {"keyframe flag added", [](TqxRemoteEnvelope& e) { e.Flags = e.Flags.With(efKeyframe); }},
      {"other sequence", [](TqxRemoteEnvelope& e) { e.Sequence = 42; }},
      {"other epoch", [](TqxRemoteEnvelope& e) { e.Epoch = 1; }},
      {"other topic", [](TqxRemoteEnvelope& e) { e.Topic = "clip"; }},
      {"other sender", [](TqxRemoteEnvelope& e) { e.SenderID = "host-2"; }},
      {"other channel", [](TqxRemoteEnvelope& e) { e.Channel = ckConflated; }},
      {"signature removed", [](TqxRemoteEnvelope& e) { e.Signature.clear(); }},
  };
  // The receiver holds keys for epochs 1 and 2, so changing the epoch to 1 fails on the signature,
  // not on a missing key.
  TqxEnvelopeSealer receiver(ToyWithKey(1), nullptr);
  receiver.Crypto()->SetGroupKey(2, kGroupKey);
  for (const auto& c : cases) {
    TqxRemoteEnvelope e = sealed;
    c.change(e);
    const TqxRemoteEnvelope before = e;
    std::string error;
    EXPECT_FALSE(receiver.TryOpen(e, TBytes(32, 0x11), error)) << c.what;
    EXPECT_EQ(error, "Signatur des Absenders ist ungültig.") << c.what;
    // TryOpen must not alter an envelope it refuses.
    EXPECT_EQ(e, before) << c.what << ": a refused envelope is left as it was";
  }
  TqxRemoteEnvelope e = sealed;
  std::string error;
  // A valid envelope checked against another sender's key is refused the same way.
  EXPECT_FALSE(receiver.TryOpen(e, TBytes(32, 0x12), error)) << "key of another sender";
  EXPECT_EQ(error, "Signatur des Absenders ist ungültig.");
}

TEST(Sealer, EpochWithoutKeyCannotBeOpened) {
  // Sealed under epoch 7 while the receiver knows only epoch 6: the signature holds, but
  // decryption cannot succeed.
  TqxRemoteEnvelope e = SealedByHost(DataEnvelope(), 7);
  const TqxRemoteEnvelope before = e;
  TqxEnvelopeSealer receiver(ToyWithKey(6), nullptr);
  std::string error;
  EXPECT_FALSE(receiver.TryOpen(e, TBytes(32, 0x11), error));
  EXPECT_EQ(error, "Payload der Epoche 7 konnte nicht entschluesselt werden.");
  EXPECT_EQ(e, before);
}

TEST(Sealer, ControlChannelAndEmptyPayloadsAreSignedButNeverEncrypted) {
  TqxRemoteEnvelope control =
      TqxRemoteEnvelope::Create("rc", "S1", "ctl", ckControl, "", BytesOf(R"({"type":"ping"})"));
  // A stray encrypted flag on a control envelope must be cleared, not honoured.
  control.Flags = TqxEnvelopeFlags({efEncrypted});
  TqxRemoteEnvelope empty = TqxRemoteEnvelope::Create("rc", "S1", "desktop", ckConflated, "", {});
  for (TqxRemoteEnvelope* e : {&control, &empty}) {
    TBytes payload = e->Payload;
    TqxRemoteEnvelope wire = SealedByHost(*e);
    EXPECT_FALSE(wire.Flags.Has(efEncrypted)) << e->Topic;
    EXPECT_EQ(wire.Payload, payload) << e->Topic;
    EXPECT_TRUE(wire.IsSigned()) << e->Topic;
    std::string error;
    // A suite with no keys at all opens these envelopes, since no decryption is needed.
    EXPECT_TRUE(TqxEnvelopeSealer(std::make_shared<TToyCrypto>(), nullptr).TryOpen(wire, TBytes(32, 0x11), error))
        << error;
  }
}

TEST(Sealer, SuiteErrorsReachTheSender) {
  auto crypto = std::make_shared<TToyCrypto>();  // no group key yet
  TqxEnvelopeSealer sealer(crypto, HostIdentity());
  TqxRemoteEnvelope e = DataEnvelope();
  // The toy Encrypt throws for lack of a key, and Seal lets that exception reach the caller.
  EXPECT_THROW(sealer.Seal(e), EqxRemoteSecurity);
}
