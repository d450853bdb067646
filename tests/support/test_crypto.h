#pragma once
#include <map>
#include <mutex>

#include "crypto/crypto.h"
#include "protocol/group_keys.h"

namespace qx::test {

// A deterministic crypto for protocol tests that really signs, agrees and encrypts, so
// that a wrong key, a tampered envelope or a missing group key fail as they would with
// the real suites (which also keep only the current and the previous epoch's key).
// Not secure: a "signature" is an HMAC keyed with the public key.
class TTestCrypto : public IqxRemoteCrypto {
 public:
  std::string GetAlgorithmName() override { return "test"; }
  PqxDeviceIdentity CreateIdentity(const TqxPeerID& APeerID, const TBytes& APrivateKey, bool AIsPersistent) override;
  TqxKeyPairHandle CreateEphemeralKeyPair(TBytes& APublicKey) override;
  void DestroyKeyPair(TqxKeyPairHandle& AHandle) override { AHandle.reset(); }
  TBytes DeriveSharedSecret(const TqxKeyPairHandle& AHandle, const TBytes& APeerPublicKey) override;
  TBytes Sign(const PqxDeviceIdentity& AIdentity, const TBytes& AData) override;
  bool Verify(const TBytes& APublicKey, const TBytes& AData, const TBytes& ASignature) override;
  TBytes NewGroupKey() override;
  void SetGroupKey(uint32_t AEpoch, const TBytes& AKey) override;
  bool HasGroupKey(uint32_t AEpoch) override;
  uint32_t CurrentEpoch() override;
  void RaiseEpochFloor(uint32_t AEpoch) override;
  TBytes WrapGroupKey(const TBytes& ASharedSecret, const TBytes& AGroupKey) override;
  bool TryUnwrapGroupKey(const TBytes& ASharedSecret, const TBytes& AWrapped, TBytes& AGroupKey) override;
  TBytes Encrypt(const TBytes& APlain) override;
  bool TryDecrypt(uint32_t AEpoch, const TBytes& ACipher, TBytes& APlain) override;
  bool VerifyRoleClaim(const TqxRoleClaim& AClaim, const TBytes& AGatewayKey, TDateTime ANowUtc) override;

 private:
  TqxGroupKeyTable FGroupKeys;
};

}  // namespace qx::test
