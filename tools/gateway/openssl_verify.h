#pragma once
#include <map>
#include <mutex>

#include "crypto/crypto.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace qx {

// The portable suite with signature checks by OpenSSL, which verifies P-256 signatures
// several times faster than libgcrypt: the gateway checks every envelope of every session.
// Same formats (ECS1 public blob, r || s); everything else is the wrapped suite's.
class TqxOpenSslVerifyCrypto : public IqxRemoteCrypto {
 public:
  explicit TqxOpenSslVerifyCrypto(PqxRemoteCrypto ASuite);
  ~TqxOpenSslVerifyCrypto() override;

  bool Verify(const TBytes& APublicKey, const TBytes& AData, const TBytes& ASignature) override;

  std::string GetAlgorithmName() override { return FSuite->GetAlgorithmName(); }
  PqxDeviceIdentity CreateIdentity(const TqxPeerID& APeerID, const TBytes& APrivateKey, bool AIsPersistent) override {
    return FSuite->CreateIdentity(APeerID, APrivateKey, AIsPersistent);
  }
  TqxKeyPairHandle CreateEphemeralKeyPair(TBytes& APublicKey) override {
    return FSuite->CreateEphemeralKeyPair(APublicKey);
  }
  void DestroyKeyPair(TqxKeyPairHandle& AHandle) override { FSuite->DestroyKeyPair(AHandle); }
  TBytes DeriveSharedSecret(const TqxKeyPairHandle& AHandle, const TBytes& APeerPublicKey) override {
    return FSuite->DeriveSharedSecret(AHandle, APeerPublicKey);
  }
  TBytes Sign(const PqxDeviceIdentity& AIdentity, const TBytes& AData) override {
    return FSuite->Sign(AIdentity, AData);
  }
  TBytes NewGroupKey() override { return FSuite->NewGroupKey(); }
  void SetGroupKey(uint32_t AEpoch, const TBytes& AKey) override { FSuite->SetGroupKey(AEpoch, AKey); }
  bool HasGroupKey(uint32_t AEpoch) override { return FSuite->HasGroupKey(AEpoch); }
  uint32_t CurrentEpoch() override { return FSuite->CurrentEpoch(); }
  void RaiseEpochFloor(uint32_t AEpoch) override { FSuite->RaiseEpochFloor(AEpoch); }
  TBytes WrapGroupKey(const TBytes& ASharedSecret, const TBytes& AGroupKey) override {
    return FSuite->WrapGroupKey(ASharedSecret, AGroupKey);
  }
  bool TryUnwrapGroupKey(const TBytes& ASharedSecret, const TBytes& AWrapped, TBytes& AGroupKey) override {
    return FSuite->TryUnwrapGroupKey(ASharedSecret, AWrapped, AGroupKey);
  }
  TBytes Encrypt(const TBytes& APlain) override { return FSuite->Encrypt(APlain); }
  bool TryDecrypt(uint32_t AEpoch, const TBytes& ACipher, TBytes& APlain) override {
    return FSuite->TryDecrypt(AEpoch, ACipher, APlain);
  }
  // The claim's validity window as every suite checks it, the signature by Verify.
  bool VerifyRoleClaim(const TqxRoleClaim& AClaim, const TBytes& AGatewayKey, TDateTime ANowUtc) override;

 private:
  // The key for a public blob, imported once (nullptr for a blob that is no P-256 point).
  EVP_PKEY* Key(const TBytes& APublicKey);

  PqxRemoteCrypto FSuite;
  std::mutex FLock;
  std::map<TBytes, EVP_PKEY*> FKeys;  // each holds one reference
};

}  // namespace qx
