#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/types.h"
#include "protocol/role_claim.h"
#include "utils/bytes.h"
#include "utils/datetime.h"
#include "utils/hash.h"  // SecureBytesEqual

namespace qx {

// The key pair that identifies one peer.
class IqxDeviceIdentity {
 public:
  virtual ~IqxDeviceIdentity() = default;
  virtual TqxPeerID GetPeerID() = 0;
  virtual TBytes GetPublicKey() = 0;  // format of the suite
  virtual bool GetIsPersistent() = 0;
  virtual TBytes Sign(const TBytes& AData) = 0;
  virtual TBytes ExportPrivateKey() = 0;  // format of the suite
};
using PqxDeviceIdentity = std::shared_ptr<IqxDeviceIdentity>;

// An ephemeral key-agreement pair. Each suite derives its own record; the pair is
// released when the last handle goes away, DestroyKeyPair only drops the caller's.
class TqxKeyPair {
 public:
  virtual ~TqxKeyPair() = default;
};
using TqxKeyPairHandle = std::shared_ptr<TqxKeyPair>;

// All cryptography of a session. Implementations are safe to call from several threads.
// Platform failures raise EqxRemoteSecurity; Verify and the Try operations report by result.
class IqxRemoteCrypto {
 public:
  virtual ~IqxRemoteCrypto() = default;
  virtual std::string GetAlgorithmName() = 0;
  // Empty APrivateKey: a new key pair; otherwise the identity restored from ExportPrivateKey.
  virtual PqxDeviceIdentity CreateIdentity(const TqxPeerID& APeerID, const TBytes& APrivateKey, bool AIsPersistent) = 0;
  virtual TqxKeyPairHandle CreateEphemeralKeyPair(TBytes& APublicKey) = 0;
  virtual void DestroyKeyPair(TqxKeyPairHandle& AHandle) = 0;
  // 32 bytes that both sides of an agreement compute.
  virtual TBytes DeriveSharedSecret(const TqxKeyPairHandle& AHandle, const TBytes& APeerPublicKey) = 0;
  virtual TBytes Sign(const PqxDeviceIdentity& AIdentity, const TBytes& AData) = 0;
  virtual bool Verify(const TBytes& APublicKey, const TBytes& AData, const TBytes& ASignature) = 0;
  virtual TBytes NewGroupKey() = 0;
  // The current epoch rises to AEpoch when that is higher.
  virtual void SetGroupKey(uint32_t AEpoch, const TBytes& AKey) = 0;
  virtual bool HasGroupKey(uint32_t AEpoch) = 0;
  virtual uint32_t CurrentEpoch() = 0;
  virtual void RaiseEpochFloor(uint32_t AEpoch) = 0;
  virtual TBytes WrapGroupKey(const TBytes& ASharedSecret, const TBytes& AGroupKey) = 0;
  virtual bool TryUnwrapGroupKey(const TBytes& ASharedSecret, const TBytes& AWrapped, TBytes& AGroupKey) = 0;
  // Under the key of the current epoch.
  virtual TBytes Encrypt(const TBytes& APlain) = 0;
  virtual bool TryDecrypt(uint32_t AEpoch, const TBytes& ACipher, TBytes& APlain) = 0;
  virtual bool VerifyRoleClaim(const TqxRoleClaim& AClaim, const TBytes& AGatewayKey, TDateTime ANowUtc) = 0;
};
using PqxRemoteCrypto = std::shared_ptr<IqxRemoteCrypto>;

using TqxRemoteCryptoFactory = std::function<PqxRemoteCrypto()>;

// Process-wide choice of the crypto suite, filled once at start-up.
class TqxRemoteCryptoRegistry {
 public:
  TqxRemoteCryptoRegistry() = delete;
  // An empty value clears the registration.
  static void RegisterCrypto(PqxRemoteCrypto ACrypto);
  static void RegisterFactory(TqxRemoteCryptoFactory AFactory);
  // The shared instance (identities); a null crypto is created and kept when none is registered.
  static PqxRemoteCrypto Crypto();
  // A new instance per session, so group keys and epochs are per session.
  static PqxRemoteCrypto CreateInstance();
  // The shared suite is not the null crypto and sessions get theirs from a factory.
  static bool IsStrong();
  static void RequireStrong();
};

// An identity held in memory; it cannot sign (the null crypto's identity).
class TqxMemoryDeviceIdentity : public IqxDeviceIdentity {
 public:
  TqxMemoryDeviceIdentity(TqxPeerID APeerID, TBytes APublicKey, TBytes APrivateKey, bool AIsPersistent);
  ~TqxMemoryDeviceIdentity() override;
  TqxPeerID GetPeerID() override { return FPeerID; }
  TBytes GetPublicKey() override { return FPublicKey; }
  bool GetIsPersistent() override { return FIsPersistent; }
  TBytes Sign(const TBytes& AData) override;
  TBytes ExportPrivateKey() override { return FPrivateKey; }
  const TBytes& PrivateKey() const { return FPrivateKey; }

 private:
  TqxPeerID FPeerID;
  TBytes FPublicKey;
  TBytes FPrivateKey;
  bool FIsPersistent;
};

// SHA-256(seed | label | "#" | k) for k = 0, 1, ... concatenated and cut to ALength.
TBytes ExpandLabelBytes(const TBytes& ASeed, std::string_view ALabel, size_t ALength);

// HKDF with SHA-256 over a suite's own HMAC (key, data) -> 32 bytes; every intermediate
// value is zeroed. EqxRemoteSecurity for more than 255 blocks.
using TqxHmacSha256 = std::function<TBytes(const TBytes& AKey, const TBytes& AData)>;
TBytes HkdfSha256With(const TqxHmacSha256& AHmac, const TBytes& AKeyMaterial, const TBytes& ASalt, const TBytes& AInfo,
                      size_t ALength);

// Keeps every contract of the interface and protects nothing: for builds and tests
// without a crypto suite. Its name "null" makes IsStrong false.
class TqxNullRemoteCrypto : public IqxRemoteCrypto {
 public:
  static TBytes ExpandLabelBytes(const TBytes& ASeed, std::string_view ALabel, size_t ALength) {
    return qx::ExpandLabelBytes(ASeed, ALabel, ALength);
  }

  std::string GetAlgorithmName() override { return "null"; }
  PqxDeviceIdentity CreateIdentity(const TqxPeerID& APeerID, const TBytes& APrivateKey, bool AIsPersistent) override;
  TqxKeyPairHandle CreateEphemeralKeyPair(TBytes& APublicKey) override;
  void DestroyKeyPair(TqxKeyPairHandle& AHandle) override { AHandle.reset(); }
  TBytes DeriveSharedSecret(const TqxKeyPairHandle& AHandle, const TBytes& APeerPublicKey) override;
  TBytes Sign(const PqxDeviceIdentity&, const TBytes&) override { return TBytes(); }
  bool Verify(const TBytes&, const TBytes&, const TBytes&) override { return true; }
  TBytes NewGroupKey() override;
  void SetGroupKey(uint32_t AEpoch, const TBytes& AKey) override;
  bool HasGroupKey(uint32_t) override { return true; }
  uint32_t CurrentEpoch() override;
  void RaiseEpochFloor(uint32_t AEpoch) override;
  TBytes WrapGroupKey(const TBytes&, const TBytes& AGroupKey) override { return AGroupKey; }
  bool TryUnwrapGroupKey(const TBytes&, const TBytes& AWrapped, TBytes& AGroupKey) override;
  TBytes Encrypt(const TBytes& APlain) override { return APlain; }
  bool TryDecrypt(uint32_t, const TBytes& ACipher, TBytes& APlain) override;
  bool VerifyRoleClaim(const TqxRoleClaim& AClaim, const TBytes& AGatewayKey, TDateTime ANowUtc) override;

 private:
  std::mutex FLock;
  uint32_t FEpoch = 0;
  std::map<uint32_t, TBytes> FKeys;
};

// The validity window of a claim, shared by every suite: false for rrUnknown, before
// NotBefore or after NotAfter (a 0 date is no limit).
bool RoleClaimIsCurrent(const TqxRoleClaim& AClaim, TDateTime ANowUtc);

// A key from configuration or from the gateway: line breaks, blanks and tabs are
// ignored; an empty text gives no bytes.
TBytes KeyFromBase64Text(std::string_view AText);

}  // namespace qx
