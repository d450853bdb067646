#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/types.h"
#include "crypto/crypto.h"
#include "crypto/crypto_formats.h"
#include "crypto/key_cache.h"
#include "protocol/group_keys.h"
#include "utils/bytes.h"

struct gcry_sexp;

namespace qx {

// The portable P-256 / AES-256-GCM suite over libgcrypt. It produces the same bytes as the
// CNG suite (blobs, r||s signatures, reversed shared x before HKDF, nonce|tag|ciphertext),
// so peers without CNG and systems whose CNG cannot derive an ECDH secret interoperate.
namespace gcry {

// A key as libgcrypt's S-expression, imported once and released with the last owner.
using TqxGcryptKey = std::shared_ptr<gcry_sexp>;

// RFC 5869 over HMAC-SHA-256; an empty salt stands for 32 zero bytes.
TBytes HkdfSha256(const TBytes& AKeyMaterial, const TBytes& ASalt, const TBytes& AInfo, size_t ALength);

// AES-GCM (key length picks AES-128/192/256), fresh 12-byte nonce, result nonce|tag|ciphertext.
TBytes GcmSeal(const TBytes& AKey, const TBytes& APlain);
// The same with a caller-supplied nonce, for known-answer checks; a nonce must never repeat
// under one key, so everything else uses GcmSeal.
TBytes GcmSealWithNonce(const TBytes& AKey, const TBytes& ANonce, const TBytes& APlain);
// False (and an empty plaintext) for input shorter than 28 bytes, a wrong key or any damage.
bool GcmOpen(const TBytes& AKey, const TBytes& ASealed, TBytes& APlain);

// A new P-256 key (X, Y, d, each 32 bytes big-endian); AStep names the step in the error text.
TqxEccKeyParts GenerateP256Key(std::string_view AStep);
// d * G; false when d is not in [1, n-1].
bool TryP256PublicFromPrivate(const TBytes& AD, TBytes& AX, TBytes& AY);
bool IsP256Point(const TBytes& AX, const TBytes& AY);

// ECDSA over SHA-256 of AData (deterministic nonce); 64 bytes r||s.
TBytes EcdsaSignSha256(const TBytes& AD, const TBytes& AData);
bool EcdsaVerifySha256(const TBytes& AX, const TBytes& AY, const TBytes& AData, const TBytes& ASignature);
// The same with keys imported once (nullptr for a key that does not import); signing with
// a null key raises.
TqxGcryptKey ImportEcdsaPrivateKey(const TBytes& AD);
TqxGcryptKey ImportEcdsaPublicKey(const TBytes& AX, const TBytes& AY);
TBytes EcdsaSignSha256(gcry_sexp* AKey, const TBytes& AData);
bool EcdsaVerifySha256(gcry_sexp* AKey, const TBytes& AData, const TBytes& ASignature);

// The x-coordinate of d * peer point, 32 bytes big-endian; raises for a point off the curve.
TBytes EcdhSharedX(const TBytes& AD, const TBytes& APeerX, const TBytes& APeerY);
// The suite's shared secret: HKDF over the shared x in reversed (little-endian) order, as CNG's
// raw-secret derivation hands it out, with the key-agreement label.
TBytes AgreementSecretFromSharedX(const TBytes& ASharedX);
TBytes WrappingKeyFromSecret(const TBytes& ASharedSecret);

}  // namespace gcry

// A device identity of the portable suite: ECDSA public and private blobs.
class TqxGcryptDeviceIdentity : public IqxDeviceIdentity {
 public:
  TqxGcryptDeviceIdentity(TqxPeerID APeerID, TBytes APublicKey, TBytes APrivateKey, bool AIsPersistent);
  ~TqxGcryptDeviceIdentity() override;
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
  gcry::TqxGcryptKey FSigningKey;  // imported from FPrivateKey once
};

// An ephemeral ECDH pair of the portable suite; the scalar is wiped with the record.
struct TqxGcryptKeyPair : TqxKeyPair {
  TqxEccKeyParts Key;
};

class TqxGcryptRemoteCrypto : public IqxRemoteCrypto {
 public:
  static constexpr std::string_view kAlgorithmName = "gcrypt-p256-aesgcm";

  ~TqxGcryptRemoteCrypto() override;
  std::string GetAlgorithmName() override { return std::string(kAlgorithmName); }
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
  TqxKeyCache<gcry_sexp> FVerifyKeys;
};

// Registers the portable suite as shared instance and session factory (the peers' start-up,
// and the host's when CNG cannot derive an ECDH secret).
void qxUseGcryptCrypto();

}  // namespace qx
