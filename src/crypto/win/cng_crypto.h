#pragma once
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/intf.h"
#include "core/types.h"
#include "crypto/crypto.h"
#include "crypto/crypto_formats.h"
#include "crypto/gcrypt_crypto.h"
#include "crypto/key_cache.h"
#include "protocol/group_keys.h"
#include "utils/bytes.h"

namespace qx {
namespace cng {

// Raises EqxRemoteSecurity "<step> ist fehlgeschlagen (Status 0x........)." for a non-zero status.
void CheckStatus(NTSTATUS AStatus, std::string_view AStep);
// Bytes from the system-preferred generator.
TBytes RandomBytes(size_t ACount);
// RFC 5869 over CNG's HMAC-SHA-256 (the HKDF provider is not available everywhere).
TBytes HkdfSha256(const TBytes& AKeyMaterial, const TBytes& ASalt, const TBytes& AInfo, size_t ALength);
// AES-GCM, fresh nonce; result nonce|tag|ciphertext.
TBytes GcmSeal(const TBytes& AKey, const TBytes& APlain);
// With a caller-supplied nonce, for known-answer checks only.
TBytes GcmSealWithNonce(const TBytes& AKey, const TBytes& ANonce, const TBytes& APlain);
bool GcmOpen(const TBytes& AKey, const TBytes& ASealed, TBytes& APlain);
TBytes ExportKeyBlob(BCRYPT_KEY_HANDLE AKey, LPCWSTR ABlobType);

}  // namespace cng

// A CNG key handle imported once; calls on it are serialised, as CNG does not promise
// that one key handle serves several threads at once.
struct TqxCngKey {
  BCRYPT_KEY_HANDLE H = nullptr;
  std::mutex Lock;
  TqxCngKey() = default;
  TqxCngKey(const TqxCngKey&) = delete;
  TqxCngKey& operator=(const TqxCngKey&) = delete;
  ~TqxCngKey();
};

// A device identity of the CNG suite: the ECDSA public and private blobs, and the private
// key imported once for signing.
class TqxCngDeviceIdentity : public IqxDeviceIdentity {
 public:
  TqxCngDeviceIdentity(TqxPeerID APeerID, TBytes APublicKey, TBytes APrivateKey, bool AIsPersistent);
  ~TqxCngDeviceIdentity() override;
  TqxPeerID GetPeerID() override { return FPeerID; }
  TBytes GetPublicKey() override { return FPublicKey; }
  bool GetIsPersistent() override { return FIsPersistent; }
  TBytes Sign(const TBytes& AData) override;
  TBytes ExportPrivateKey() override { return FPrivateKey; }

 private:
  const TqxPeerID FPeerID;
  const TBytes FPublicKey;
  TBytes FPrivateKey;
  const bool FIsPersistent;
  std::once_flag FImported;
  std::shared_ptr<TqxCngKey> FKey;
};

// An ephemeral ECDH pair: the opened ECDH P-256 provider and the generated key, both
// released with the record.
struct TqxCngKeyPair : TqxKeyPair {
  BCRYPT_ALG_HANDLE Provider = nullptr;
  BCRYPT_KEY_HANDLE Key = nullptr;
  TqxCngKeyPair() = default;
  TqxCngKeyPair(const TqxCngKeyPair&) = delete;
  TqxCngKeyPair& operator=(const TqxCngKeyPair&) = delete;
  ~TqxCngKeyPair() override;
};

// Which code does a step of the suite: CNG where it works, the portable (libgcrypt) code
// where it does not (ECDH derivation under wine and before Windows 10). Both give the
// same bytes, so peers never notice.
enum class TqxCryptoEngine { ceCng, cePortable };
struct TqxCngSteps {
  TqxCryptoEngine Signatures = TqxCryptoEngine::ceCng;  // identities, Sign, Verify
  TqxCryptoEngine Sealing = TqxCryptoEngine::ceCng;     // AES-GCM of payloads and wrapped keys
  TqxCryptoEngine Agreement = TqxCryptoEngine::ceCng;   // ephemeral ECDH pairs and derivation
};

class TqxCngRemoteCrypto : public IqxRemoteCrypto {
 public:
  static constexpr std::string_view kAlgorithmName = "cng-p256-aesgcm";

  explicit TqxCngRemoteCrypto(TqxCngSteps ASteps = {}) : FSteps(ASteps) {}
  ~TqxCngRemoteCrypto() override;
  const TqxCngSteps& Steps() const { return FSteps; }
  std::string GetAlgorithmName() override { return std::string(kAlgorithmName); }
  PqxDeviceIdentity CreateIdentity(const TqxPeerID& APeerID, const TBytes& APrivateKey, bool AIsPersistent) override;
  TqxKeyPairHandle CreateEphemeralKeyPair(TBytes& APublicKey) override;
  void DestroyKeyPair(TqxKeyPairHandle& AHandle) override { AHandle.reset(); }
  // By the handle's kind: a portable pair derives with the portable code.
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
  TBytes Seal(const TBytes& AKey, const TBytes& APlain);
  bool Open(const TBytes& AKey, const TBytes& ASealed, TBytes& APlain);

  const TqxCngSteps FSteps;
  TqxGroupKeyTable FGroupKeys;
};

// Decides whether CNG can do one step; false and AError say why not.
using TqxCryptoProbe = std::function<bool(std::string& AError)>;
// True when CNG can agree on and derive an ECDH secret that matches the portable suite's.
bool CngKeyAgreementWorks(std::string& AError);
// CNG's signatures verify with the portable code and the other way round.
bool CngSignaturesWork(std::string& AError);
// CNG's AES-GCM opens what the portable code seals and the other way round.
bool CngSealingWorks(std::string& AError);

struct TqxCngProbes {
  TqxCryptoProbe Signatures = CngSignaturesWork;
  TqxCryptoProbe Sealing = CngSealingWorks;
  TqxCryptoProbe Agreement = CngKeyAgreementWorks;
};

// Probes every step, registers the CNG suite (shared instance and session factory) with CNG
// for each step that works and the portable code for the others, or the portable suite when
// CNG can do none; logs which engine does what to ALog (may be empty) and returns the
// registered suite's algorithm name. Call once at start-up, before RequireStrong.
std::string qxUseCngCrypto(const std::shared_ptr<IqxRemoteLog>& ALog = nullptr, const TqxCngProbes& AProbes = {});

}  // namespace qx
