/*
 * Implements TTestCrypto with SHA-256 and HMAC-SHA-256 alone. An identity's single random secret
 * is both its public and its private key, and it signs and verifies with HMAC. An ephemeral key
 * pair is 32 random public bytes, and the shared secret is the hash of both publics in sorted
 * order. Wrapping and sealing XOR a hash-derived keystream and append a 4-byte HMAC tag. Group
 * keys per epoch live in FGroupKeys, which decides which epochs are kept; Encrypt seals with the
 * current key and TryDecrypt opens with the key of the requested epoch.
 */
#include "test_crypto.h"

#include "utils/hash.h"

namespace qx::test {

namespace {

// Holds only a random public value and no private part; DeriveSharedSecret finds it again by
// dynamic_cast.
struct TTestKeyPair : TqxKeyPair {
  TBytes Public;
};

// Keystream XOR plus a 4-byte tag, so a wrong key is detected.
TBytes Transform(const TBytes& AKey, const TBytes& AData) {
  // Each 32-byte chunk is XORed with SHA-256(key followed by the chunk index as 8 little-endian
  // bytes), so byte 33 uses index 1. With no nonce the output is the same every time, and a second
  // call with the same key gives the data back.
  TBytes out(AData.size());
  TBytes block;
  for (size_t i = 0; i < AData.size(); ++i) {
    if (i % 32 == 0) {
      TBytes counter = AKey;
      uint64_t n = i / 32;
      for (int b = 0; b < 8; ++b) counter.push_back(static_cast<uint8_t>(n >> (8 * b)));
      block = Sha256(counter);
    }
    out[i] = AData[i] ^ block[i % 32];
  }
  return out;
}

}  // namespace

PqxDeviceIdentity TTestCrypto::CreateIdentity(const TqxPeerID& APeerID, const TBytes& APrivateKey, bool AIsPersistent) {
  // An empty private key draws 32 random bytes; any other blob is used as given, whatever its
  // length.
  TBytes priv = APrivateKey.empty() ? RandomBytes(32) : APrivateKey;
  TBytes pub = priv;  // the test scheme verifies with the same key it signs with
  return std::make_shared<TqxMemoryDeviceIdentity>(APeerID, pub, priv, AIsPersistent);
}

TqxKeyPairHandle TTestCrypto::CreateEphemeralKeyPair(TBytes& APublicKey) {
  auto pair = std::make_shared<TTestKeyPair>();
  pair->Public = RandomBytes(32);
  APublicKey = pair->Public;
  return pair;
}

TBytes TTestCrypto::DeriveSharedSecret(const TqxKeyPairHandle& AHandle, const TBytes& APeerPublicKey) {
  auto* pair = dynamic_cast<TTestKeyPair*>(AHandle.get());
  if (!pair || APeerPublicKey.size() != 32) throw EqxRemoteSecurity("Ungültiger Schlüssel für die Einigung.");
  // Putting the smaller public first makes both sides hash the same bytes: the host with (h, m)
  // and the member with (m, h) both hash min followed by max, compared lexicographically.
  TBytes joined = pair->Public < APeerPublicKey ? pair->Public : APeerPublicKey;
  const TBytes& second = pair->Public < APeerPublicKey ? APeerPublicKey : pair->Public;
  joined.insert(joined.end(), second.begin(), second.end());
  return Sha256(joined);
}

TBytes TTestCrypto::Sign(const PqxDeviceIdentity& AIdentity, const TBytes& AData) {
  // Keyed by the public key, which here equals the private key, so Verify can recompute the
  // signature.
  return HmacSha256(AIdentity->GetPublicKey(), AData);
}

bool TTestCrypto::Verify(const TBytes& APublicKey, const TBytes& AData, const TBytes& ASignature) {
  return !APublicKey.empty() && SecureBytesEqual(HmacSha256(APublicKey, AData), ASignature);
}

TBytes TTestCrypto::NewGroupKey() { return RandomBytes(32); }

void TTestCrypto::SetGroupKey(uint32_t AEpoch, const TBytes& AKey) { FGroupKeys.Set(AEpoch, AKey); }

bool TTestCrypto::HasGroupKey(uint32_t AEpoch) { return FGroupKeys.Has(AEpoch); }

uint32_t TTestCrypto::CurrentEpoch() { return FGroupKeys.Current(); }

void TTestCrypto::RaiseEpochFloor(uint32_t AEpoch) { FGroupKeys.RaiseFloor(AEpoch); }

TBytes TTestCrypto::WrapGroupKey(const TBytes& ASharedSecret, const TBytes& AGroupKey) {
  TBytes r = Transform(ASharedSecret, AGroupKey);
  // The tag is the first 4 bytes of an HMAC over the plain input, so the output is 4 bytes longer
  // than the input; a 32-byte key wraps to 36 bytes.
  TBytes tag = HmacSha256(ASharedSecret, AGroupKey);
  r.insert(r.end(), tag.begin(), tag.begin() + 4);
  return r;
}

bool TTestCrypto::TryUnwrapGroupKey(const TBytes& ASharedSecret, const TBytes& AWrapped, TBytes& AGroupKey) {
  // Inputs under 4 bytes fail. Exactly 4 bytes unwraps to an empty key, provided it matches the
  // tag of empty data.
  if (AWrapped.size() < 4) return false;
  TBytes body(AWrapped.begin(), AWrapped.end() - 4);
  TBytes key = Transform(ASharedSecret, body);
  TBytes tag = HmacSha256(ASharedSecret, key);
  // On a tag mismatch AGroupKey is left untouched.
  if (!SecureBytesEqual(TBytes(tag.begin(), tag.begin() + 4), TBytes(AWrapped.end() - 4, AWrapped.end()))) return false;
  AGroupKey = key;
  return true;
}

// Sealing is wrapping under the current epoch's key, so a sealed payload is the plaintext plus 4
// bytes.
TBytes TTestCrypto::Encrypt(const TBytes& APlain) { return WrapGroupKey(FGroupKeys.CurrentKey(), APlain); }

bool TTestCrypto::TryDecrypt(uint32_t AEpoch, const TBytes& ACipher, TBytes& APlain) {
  TBytes key;
  // Fails without unwrapping when FGroupKeys has no key for AEpoch.
  return FGroupKeys.TryKey(AEpoch, key) && TryUnwrapGroupKey(key, ACipher, APlain);
}

bool TTestCrypto::VerifyRoleClaim(const TqxRoleClaim& AClaim, const TBytes& AGatewayKey, TDateTime ANowUtc) {
  // Checks the time window, then that a key is present, then the signature; the first check that
  // fails stops the rest.
  return RoleClaimIsCurrent(AClaim, ANowUtc) && !AGatewayKey.empty() &&
         Verify(AGatewayKey, AClaim.SigningBytes(), AClaim.Signature);
}

}  // namespace qx::test
