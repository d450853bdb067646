#pragma once
#include <memory>
#include <string_view>

#include "crypto/crypto.h"
#include "crypto/crypto_formats.h"
#include "crypto/key_cache.h"
#include "protocol/group_keys.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace qx {

// The P-256 / AES-256-GCM suite over OpenSSL for the native peers: the byte formats of the
// other suites (blobs, r||s, reversed shared x before HKDF, nonce|tag|ciphertext), with
// OpenSSL's much faster P-256. Random bytes and HKDF stay the core's (libgcrypt).
namespace ossl {

using TqxOpenSslKey = std::shared_ptr<EVP_PKEY>;

// Raises EqxRemoteSecurity "<step> ist fehlgeschlagen (Status 0x........)." with OpenSSL's
// last error code.
[[noreturn]] void Fail(std::string_view AStep);

// A P-256 key from blob parts; with AD the pair must belong together (and d lie in range).
// nullptr for anything that is not a valid key.
TqxOpenSslKey ImportP256Key(const TBytes& AX, const TBytes& AY, const TBytes& AD = {});
// A new key; X, Y, D receive its parts. AStep names the step in the error text.
TqxOpenSslKey GenerateP256Key(TqxEccKeyParts& AParts, std::string_view AStep);

TBytes EcdsaSignSha256(EVP_PKEY* AKey, const TBytes& AData);
bool EcdsaVerifySha256(EVP_PKEY* AKey, const TBytes& AData, const TBytes& ASignature);
// The big-endian x-coordinate of the shared point.
TBytes EcdhSharedX(EVP_PKEY* AOwn, EVP_PKEY* APeer);

TBytes GcmSeal(const TBytes& AKey, const TBytes& APlain);
TBytes GcmSealWithNonce(const TBytes& AKey, const TBytes& ANonce, const TBytes& APlain);
bool GcmOpen(const TBytes& AKey, const TBytes& ASealed, TBytes& APlain);

}  // namespace ossl

class TqxOpenSslDeviceIdentity : public IqxDeviceIdentity {
 public:
  TqxOpenSslDeviceIdentity(TqxPeerID APeerID, TBytes APublicKey, TBytes APrivateKey, ossl::TqxOpenSslKey AKey,
                           bool AIsPersistent);
  ~TqxOpenSslDeviceIdentity() override;
  TqxPeerID GetPeerID() override { return FPeerID; }
  TBytes GetPublicKey() override { return FPublicKey; }
  bool GetIsPersistent() override { return FIsPersistent; }
  TBytes Sign(const TBytes& AData) override;
  TBytes ExportPrivateKey() override { return FPrivateKey; }

 private:
  const TqxPeerID FPeerID;
  const TBytes FPublicKey;
  TBytes FPrivateKey;
  const ossl::TqxOpenSslKey FKey;
  const bool FIsPersistent;
};

struct TqxOpenSslKeyPair : TqxKeyPair {
  ossl::TqxOpenSslKey Key;
};

class TqxOpenSslRemoteCrypto : public IqxRemoteCrypto {
 public:
  static constexpr std::string_view kAlgorithmName = "openssl-p256-aesgcm";

  std::string GetAlgorithmName() override { return std::string(kAlgorithmName); }
  PqxDeviceIdentity CreateIdentity(const TqxPeerID& APeerID, const TBytes& APrivateKey, bool AIsPersistent) override;
  TqxKeyPairHandle CreateEphemeralKeyPair(TBytes& APublicKey) override;
  void DestroyKeyPair(TqxKeyPairHandle& AHandle) override { AHandle.reset(); }
  TBytes DeriveSharedSecret(const TqxKeyPairHandle& AHandle, const TBytes& APeerPublicKey) override;
  TBytes Sign(const PqxDeviceIdentity& AIdentity, const TBytes& AData) override;
  bool Verify(const TBytes& APublicKey, const TBytes& AData, const TBytes& ASignature) override;
  TBytes NewGroupKey() override;
  void SetGroupKey(uint32_t AEpoch, const TBytes& AKey) override { FGroupKeys.Set(AEpoch, AKey); }
  bool HasGroupKey(uint32_t AEpoch) override { return FGroupKeys.Has(AEpoch); }
  uint32_t CurrentEpoch() override { return FGroupKeys.Current(); }
  void RaiseEpochFloor(uint32_t AEpoch) override { FGroupKeys.RaiseFloor(AEpoch); }
  TBytes WrapGroupKey(const TBytes& ASharedSecret, const TBytes& AGroupKey) override;
  bool TryUnwrapGroupKey(const TBytes& ASharedSecret, const TBytes& AWrapped, TBytes& AGroupKey) override;
  TBytes Encrypt(const TBytes& APlain) override;
  bool TryDecrypt(uint32_t AEpoch, const TBytes& ACipher, TBytes& APlain) override;
  bool VerifyRoleClaim(const TqxRoleClaim& AClaim, const TBytes& AGatewayKey, TDateTime ANowUtc) override;

 private:
  TqxGroupKeyTable FGroupKeys;
  // Shared by every instance: the gateway and each session check the same peers.
  static TqxKeyCache<EVP_PKEY>& VerifyKeys();
};

// Registers the OpenSSL suite as shared instance and session factory (qxviewer, qxgateway).
void qxUseOpenSslCrypto();

}  // namespace qx
