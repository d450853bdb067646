/*
 * Implements the remote crypto suite with OpenSSL for P-256 ECDSA, ECDH and AES-GCM, while random
 * bytes and HKDF-based derivations come from the core's gcry routines. The ossl helpers convert
 * the suite's fixed-size formats into OpenSSL objects and back: 32-byte coordinates become
 * EVP_PKEY keys, 64-byte r||s signatures become DER and back, and GCM output uses
 * nonce|tag|ciphertext records. TqxOpenSslRemoteCrypto combines them. Identities hold an imported
 * key for signing, ephemeral pairs feed the shared secret, and group keys kept by epoch in
 * FGroupKeys seal and open content. Failed creation steps raise through Fail, while failed checks
 * on foreign input return false or nullptr.
 */
#include "crypto/posix/openssl_crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <climits>

#include "crypto/gcrypt_crypto.h"
#include "utils/format.h"
#include "utils/hash.h"

namespace qx {
namespace ossl {

// The last queued OpenSSL error code goes into the message, and the whole queue is cleared so
// later calls do not report stale errors.
[[noreturn]] void Fail(std::string_view AStep) {
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  throw EqxRemoteSecurity(Format("%s ist fehlgeschlagen (Status 0x%.8X).", AStep, static_cast<uint32_t>(code)));
}

namespace {

constexpr int kField = static_cast<int>(kP256FieldSize);

// Owns one OpenSSL object and frees it with the given function in the destructor. Free is also
// called when P is null, so each deleter used with it must accept null. Copying is disabled so no
// object is freed twice.
template <class T, void (*Free)(T*)>
struct TOwner {
  T* P = nullptr;
  TOwner() = default;
  explicit TOwner(T* AP) : P(AP) {}
  TOwner(const TOwner&) = delete;
  TOwner& operator=(const TOwner&) = delete;
  ~TOwner() { Free(P); }
};
// Clears the number's memory before freeing it, because these numbers can hold private scalars.
void FreeBn(BIGNUM* A) { BN_clear_free(A); }
using TBn = TOwner<BIGNUM, FreeBn>;
using TPkeyCtx = TOwner<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using TMdCtx = TOwner<EVP_MD_CTX, EVP_MD_CTX_free>;
using TCipherCtx = TOwner<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using TParamBld = TOwner<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using TParams = TOwner<OSSL_PARAM, OSSL_PARAM_free>;
using TSig = TOwner<ECDSA_SIG, ECDSA_SIG_free>;

TqxOpenSslKey Own(EVP_PKEY* AKey) { return TqxOpenSslKey(AKey, EVP_PKEY_free); }

// Reads a named big-number parameter and writes it left-padded to exactly 32 bytes. Returns false
// if the parameter is missing or its value does not fit.
bool FieldOf(EVP_PKEY* AKey, const char* AName, TBytes& AOut) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(AKey, AName, &raw) != 1) return false;
  TBn bn(raw);
  AOut.assign(kP256FieldSize, 0);
  return BN_bn2binpad(bn.P, AOut.data(), kField) == kField;
}

// Chooses the AES size from the key length in bytes. Any other length gives nullptr, which callers
// treat as failure.
const EVP_CIPHER* GcmCipher(size_t AKeySize) {
  switch (AKeySize) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

}  // namespace

// Returns nullptr without raising when a coordinate is not exactly 32 bytes or a nonempty private
// part has any other size.
TqxOpenSslKey ImportP256Key(const TBytes& AX, const TBytes& AY, const TBytes& AD) {
  if (AX.size() != kP256FieldSize || AY.size() != kP256FieldSize) return nullptr;
  if (!AD.empty() && AD.size() != kP256FieldSize) return nullptr;
  // Builds the uncompressed point: the 0x04 prefix followed by X and Y, 65 bytes in all.
  unsigned char point[1 + 2 * kP256FieldSize];
  point[0] = 0x04;
  std::copy(AX.begin(), AX.end(), point + 1);
  std::copy(AY.begin(), AY.end(), point + 1 + kP256FieldSize);
  TParamBld bld(OSSL_PARAM_BLD_new());
  // The private scalar goes into secure-heap memory and is allocated only when AD is given.
  TBn d(AD.empty() ? nullptr : BN_secure_new());
  if (!bld.P || (!AD.empty() && (!d.P || !BN_bin2bn(AD.data(), static_cast<int>(AD.size()), d.P)))) return nullptr;
  if (OSSL_PARAM_BLD_push_utf8_string(bld.P, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.P, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1 ||
      (d.P && OSSL_PARAM_BLD_push_BN(bld.P, OSSL_PKEY_PARAM_PRIV_KEY, d.P) != 1))
    return nullptr;
  TParams params(OSSL_PARAM_BLD_to_param(bld.P));
  TPkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  // With a private scalar the key is built as a full pair; without one, as a public key only.
  if (!params.P || !ctx.P || EVP_PKEY_fromdata_init(ctx.P) != 1 ||
      EVP_PKEY_fromdata(ctx.P, &raw, d.P ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.P) != 1)
    return nullptr;
  TqxOpenSslKey key = Own(raw);
  // The point must lie on the curve; a private key must be in range and match the point,
  // or an identity would sign with one key and announce another.
  TPkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // A failed check leaves errors queued, and they are dropped because the caller only sees
  // nullptr.
  if (!check.P || (d.P ? EVP_PKEY_check(check.P) : EVP_PKEY_public_check(check.P)) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return key;
}

TqxOpenSslKey GenerateP256Key(TqxEccKeyParts& AParts, std::string_view AStep) {
  // A failure in any step, including reading back the parts, raises with AStep in the message. On
  // success AParts holds X, Y and D, 32 bytes each.
  TqxOpenSslKey key = Own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key || !FieldOf(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, AParts.X) ||
      !FieldOf(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, AParts.Y) ||
      !FieldOf(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, AParts.D))
    Fail(AStep);
  return key;
}

TBytes EcdsaSignSha256(EVP_PKEY* AKey, const TBytes& AData) {
  TMdCtx md(EVP_MD_CTX_new());
  size_t size = 0;
  // This first EVP_DigestSign call, with a null buffer, only reports the maximum DER length.
  if (!AKey || !md.P || EVP_DigestSignInit(md.P, nullptr, EVP_sha256(), nullptr, AKey) != 1 ||
      EVP_DigestSign(md.P, nullptr, &size, AData.data(), AData.size()) != 1)
    Fail("Signieren");
  TBytes der(size);
  // This call sets size to the actual DER length, which can be shorter than the maximum, and that
  // length is what gets parsed.
  if (EVP_DigestSign(md.P, der.data(), &size, AData.data(), AData.size()) != 1) Fail("Signieren");
  const unsigned char* at = der.data();
  TSig sig(d2i_ECDSA_SIG(nullptr, &at, static_cast<long>(size)));
  // Converts the DER signature into r||s, with r and s each left-padded to 32 bytes, 64 bytes in
  // all.
  TBytes result(kP256SignatureSize);
  if (!sig.P || BN_bn2binpad(ECDSA_SIG_get0_r(sig.P), result.data(), kField) != kField ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.P), result.data() + kP256FieldSize, kField) != kField)
    Fail("Signieren");
  return result;
}

bool EcdsaVerifySha256(EVP_PKEY* AKey, const TBytes& AData, const TBytes& ASignature) {
  // A signature that is not exactly 64 bytes is rejected before any OpenSSL work.
  if (!AKey || ASignature.size() != kP256SignatureSize) return false;
  TSig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(ASignature.data(), kField, nullptr);
  BIGNUM* s = BN_bin2bn(ASignature.data() + kP256FieldSize, kField, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only on success, so on this path they are freed
  // here; otherwise sig frees them.
  if (!sig.P || !r || !s || ECDSA_SIG_set0(sig.P, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // OpenSSL verifies DER, so the r||s pair is encoded again. OpenSSL allocates der, and it is
  // freed with OPENSSL_free on every path.
  const int derSize = i2d_ECDSA_SIG(sig.P, &der);
  TMdCtx md(EVP_MD_CTX_new());
  const bool ok = derSize > 0 && md.P && EVP_DigestVerifyInit(md.P, nullptr, EVP_sha256(), nullptr, AKey) == 1 &&
                  EVP_DigestVerify(md.P, der, static_cast<size_t>(derSize), AData.data(), AData.size()) == 1;
  OPENSSL_free(der);
  // A rejected signature leaves errors queued. They are cleared so that a later Fail reports its
  // own error.
  if (!ok) ERR_clear_error();
  return ok;
}

TBytes EcdhSharedX(EVP_PKEY* AOwn, EVP_PKEY* APeer) {
  TPkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, AOwn, nullptr));
  size_t size = 0;
  // The derive call with a null buffer reports the output length. Any length other than 32 bytes
  // counts as failure before the buffer is filled.
  if (!ctx.P || EVP_PKEY_derive_init(ctx.P) != 1 || EVP_PKEY_derive_set_peer(ctx.P, APeer) != 1 ||
      EVP_PKEY_derive(ctx.P, nullptr, &size) != 1 || size != kP256FieldSize)
    Fail("Schlüsseleinigung");
  TBytes x(size);
  // If the second derive fails, the partly filled buffer is wiped before raising.
  if (EVP_PKEY_derive(ctx.P, x.data(), &size) != 1 || size != kP256FieldSize) {
    SecureZero(x);
    Fail("Schlüsseleinigung");
  }
  return x;
}

TBytes GcmSealWithNonce(const TBytes& AKey, const TBytes& ANonce, const TBytes& APlain) {
  const EVP_CIPHER* cipher = GcmCipher(AKey.size());
  if (!cipher) Fail("Erzeugen des AES-Schlüssels");
  if (ANonce.size() != kGcmNonceSize) throw EqxRemoteSecurity("Der Inhalt konnte nicht verschlüsselt werden.");
  TCipherCtx ctx(EVP_CIPHER_CTX_new());
  // The nonce sits at offset 0 and the tag directly after it at kGcmNonceSize. The ciphertext
  // follows at kSealedOverhead and is as long as the plaintext, since GCM adds no padding.
  TBytes result(kSealedOverhead + APlain.size());
  std::copy(ANonce.begin(), ANonce.end(), result.begin());
  int written = 0, last = 0;
  // The first init sets the cipher and nonce length, and the second gives key and nonce, because
  // the nonce length must be set before the nonce. An empty plaintext skips the update step but
  // still produces a tag.
  const bool ok = ctx.P && EVP_EncryptInit_ex(ctx.P, cipher, nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.P, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) == 1 &&
                  EVP_EncryptInit_ex(ctx.P, nullptr, nullptr, AKey.data(), ANonce.data()) == 1 &&
                  (APlain.empty() || EVP_EncryptUpdate(ctx.P, result.data() + kSealedOverhead, &written, APlain.data(),
                                                       static_cast<int>(APlain.size())) == 1) &&
                  EVP_EncryptFinal_ex(ctx.P, result.data() + kSealedOverhead + written, &last) == 1 &&
                  static_cast<size_t>(written + last) == APlain.size() &&
                  EVP_CIPHER_CTX_ctrl(ctx.P, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, result.data() + kGcmNonceSize) == 1;
  // Any failing step, including an output length different from the plaintext's, raises instead of
  // returning a partial record.
  if (!ok) throw EqxRemoteSecurity("Der Inhalt konnte nicht verschlüsselt werden.");
  return result;
}

TBytes GcmSeal(const TBytes& AKey, const TBytes& APlain) {
  // Uses a fresh random nonce for each call; GcmSealWithNonce is for callers that supply their own
  // nonce.
  return GcmSealWithNonce(AKey, RandomBytes(kGcmNonceSize), APlain);
}

bool GcmOpen(const TBytes& AKey, const TBytes& ASealed, TBytes& APlain) {
  // The output is wiped and emptied first, so APlain is empty after every false return.
  SecureZero(APlain);
  APlain.clear();
  const EVP_CIPHER* cipher = GcmCipher(AKey.size());
  // A record shorter than nonce plus tag, or a key of unsupported length, yields false.
  if (!cipher || ASealed.size() < kSealedOverhead) return false;
  // OpenSSL takes the ciphertext length as an int, so longer inputs are refused instead of being
  // truncated.
  if (ASealed.size() - kSealedOverhead > static_cast<size_t>(INT_MAX)) return false;
  TCipherCtx ctx(EVP_CIPHER_CTX_new());
  TBytes plain(ASealed.size() - kSealedOverhead);
  unsigned char tag[kGcmTagSize];
  // The tag is copied out because it has to be given to the context before the final step.
  std::copy(ASealed.begin() + kGcmNonceSize, ASealed.begin() + kSealedOverhead, tag);
  int written = 0, last = 0;
  // The final step compares the tag (in constant time) and fails on any damage.
  const bool ok = ctx.P && EVP_DecryptInit_ex(ctx.P, cipher, nullptr, nullptr, nullptr) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.P, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) == 1 &&
                  EVP_DecryptInit_ex(ctx.P, nullptr, nullptr, AKey.data(), ASealed.data()) == 1 &&
                  (plain.empty() || EVP_DecryptUpdate(ctx.P, plain.data(), &written, ASealed.data() + kSealedOverhead,
                                                      static_cast<int>(plain.size())) == 1) &&
                  EVP_CIPHER_CTX_ctrl(ctx.P, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag) == 1 &&
                  EVP_DecryptFinal_ex(ctx.P, plain.data() + written, &last) == 1 &&
                  static_cast<size_t>(written + last) == plain.size();
  if (!ok) {
    // Plaintext decrypted before a tag mismatch is wiped, so no unauthenticated bytes leave the
    // function.
    SecureZero(plain);
    return false;
  }
  APlain = std::move(plain);
  return true;
}

}  // namespace ossl

TqxOpenSslDeviceIdentity::TqxOpenSslDeviceIdentity(TqxPeerID APeerID, TBytes APublicKey, TBytes APrivateKey,
                                                   ossl::TqxOpenSslKey AKey, bool AIsPersistent)
    : FPeerID(std::move(APeerID)),
      FPublicKey(std::move(APublicKey)),
      FPrivateKey(std::move(APrivateKey)),
      FKey(std::move(AKey)),
      FIsPersistent(AIsPersistent) {}

// Wipes the exported private blob. The OpenSSL key is released by its shared owner.
TqxOpenSslDeviceIdentity::~TqxOpenSslDeviceIdentity() { SecureZero(FPrivateKey); }

TBytes TqxOpenSslDeviceIdentity::Sign(const TBytes& AData) {
  // Without an OpenSSL key the identity raises instead of returning empty bytes.
  if (!FKey) throw EqxRemoteSecurity("Diese Identität besitzt keinen privaten Schlüssel und kann nicht signieren.");
  return ossl::EcdsaSignSha256(FKey.get(), AData);
}

PqxDeviceIdentity TqxOpenSslRemoteCrypto::CreateIdentity(const TqxPeerID& APeerID, const TBytes& APrivateKey,
                                                         bool AIsPersistent) {
  TqxEccKeyParts key;
  ossl::TqxOpenSslKey handle;
  if (APrivateKey.empty()) {
    // An empty APrivateKey requests a new identity.
    handle = ossl::GenerateP256Key(key, "Erzeugen der Geräte-Identität");
  } else {
    // A stored blob must parse as a private ECDSA blob and form a matching pair. If either fails,
    // handle stays null and the next line raises.
    if (TryParseEccBlob(APrivateKey, kEcdsaPrivateBlobMagic, key)) handle = ossl::ImportP256Key(key.X, key.Y, key.D);
    if (!handle) ossl::Fail("Wiederherstellen der Geräte-Identität");
  }
  // Both blobs are rebuilt from the parts, so the exported private key has this suite's blob
  // layout whether it was generated or restored.
  return std::make_shared<TqxOpenSslDeviceIdentity>(APeerID, BuildEccBlob(kEcdsaPublicBlobMagic, key.X, key.Y),
                                                    BuildEccBlob(kEcdsaPrivateBlobMagic, key.X, key.Y, key.D),
                                                    std::move(handle), AIsPersistent);
}

TqxKeyPairHandle TqxOpenSslRemoteCrypto::CreateEphemeralKeyPair(TBytes& APublicKey) {
  auto pair = std::make_shared<TqxOpenSslKeyPair>();
  TqxEccKeyParts key;
  pair->Key = ossl::GenerateP256Key(key, "Erzeugen des flüchtigen Schlüsselpaars");
  // The public blob uses the ECDH magic, which sets it apart from an identity's ECDSA public blob.
  APublicKey = BuildEccBlob(kEcdhPublicBlobMagic, key.X, key.Y);
  return pair;
}

TBytes TqxOpenSslRemoteCrypto::DeriveSharedSecret(const TqxKeyPairHandle& AHandle, const TBytes& APeerPublicKey) {
  // A handle from another suite fails the cast and raises just like a missing handle.
  auto* pair = dynamic_cast<TqxOpenSslKeyPair*>(AHandle.get());
  if (!pair || !pair->Key || APeerPublicKey.empty())
    throw EqxRemoteSecurity("Für die Schlüsseleinigung fehlen Angaben.");
  TqxEccKeyParts parts;
  ossl::TqxOpenSslKey peer;
  // A blob that does not parse as an ECDH public blob, or is not a valid point, leaves peer null
  // and raises.
  if (TryParseEccBlob(APeerPublicKey, kEcdhPublicBlobMagic, parts)) peer = ossl::ImportP256Key(parts.X, parts.Y);
  if (!peer) ossl::Fail("Importieren des fremden öffentlichen Schlüssels");
  TBytes x = ossl::EcdhSharedX(pair->Key.get(), peer.get());
  // The big-endian x goes through the core's gcry routine to become the agreement secret, and x is
  // wiped afterwards.
  TBytes secret = gcry::AgreementSecretFromSharedX(x);
  SecureZero(x);
  return secret;
}

TBytes TqxOpenSslRemoteCrypto::Sign(const PqxDeviceIdentity& AIdentity, const TBytes& AData) {
  // A null identity gives empty bytes instead of raising.
  return AIdentity ? AIdentity->Sign(AData) : TBytes();
}

TqxKeyCache<EVP_PKEY>& TqxOpenSslRemoteCrypto::VerifyKeys() {
  // A function-local static, created on first use and shared by every instance of this suite.
  static TqxKeyCache<EVP_PKEY> cache;
  return cache;
}

bool TqxOpenSslRemoteCrypto::Verify(const TBytes& APublicKey, const TBytes& AData, const TBytes& ASignature) {
  if (APublicKey.empty() || ASignature.size() != kP256SignatureSize) return false;
  // The import runs only for a public key the cache does not hold yet. An unparsable or invalid
  // blob yields nullptr, and verification fails.
  ossl::TqxOpenSslKey key = VerifyKeys().Get(APublicKey, [&]() -> ossl::TqxOpenSslKey {
    TqxEccKeyParts parts;
    if (!TryParseEccBlob(APublicKey, kEcdsaPublicBlobMagic, parts)) return nullptr;
    return ossl::ImportP256Key(parts.X, parts.Y);
  });
  return key && ossl::EcdsaVerifySha256(key.get(), AData, ASignature);
}

TBytes TqxOpenSslRemoteCrypto::NewGroupKey() { return RandomBytes(kGroupKeySize); }

TBytes TqxOpenSslRemoteCrypto::WrapGroupKey(const TBytes& ASharedSecret, const TBytes& AGroupKey) {
  // The wrapping key is derived from the shared secret and wiped on both the normal and the
  // raising path.
  TBytes key = gcry::WrappingKeyFromSecret(ASharedSecret);
  try {
    TBytes r = ossl::GcmSeal(key, AGroupKey);
    SecureZero(key);
    return r;
  } catch (...) {
    SecureZero(key);
    throw;
  }
}

bool TqxOpenSslRemoteCrypto::TryUnwrapGroupKey(const TBytes& ASharedSecret, const TBytes& AWrapped, TBytes& AGroupKey) {
  TBytes key = gcry::WrappingKeyFromSecret(ASharedSecret);
  const bool ok = ossl::GcmOpen(key, AWrapped, AGroupKey);
  SecureZero(key);
  return ok;
}

TBytes TqxOpenSslRemoteCrypto::Encrypt(const TBytes& APlain) {
  // Sealing runs through the group-key table, which passes a key to the callback.
  return FGroupKeys.SealWithCurrent([&](const TBytes& AKey) { return ossl::GcmSeal(AKey, APlain); });
}

bool TqxOpenSslRemoteCrypto::TryDecrypt(uint32_t AEpoch, const TBytes& ACipher, TBytes& APlain) {
  // APlain goes both to the table and to the callback, so GcmOpen writes its result straight into
  // the caller's buffer.
  return FGroupKeys.OpenWithEpoch(AEpoch, APlain,
                                  [&](const TBytes& AKey) { return ossl::GcmOpen(AKey, ACipher, APlain); });
}

bool TqxOpenSslRemoteCrypto::VerifyRoleClaim(const TqxRoleClaim& AClaim, const TBytes& AGatewayKey, TDateTime ANowUtc) {
  // A claim that is not current, or a missing gateway key, fails before any signature work.
  if (!RoleClaimIsCurrent(AClaim, ANowUtc) || AGatewayKey.empty()) return false;
  return Verify(AGatewayKey, AClaim.SigningBytes(), AClaim.Signature);
}

void qxUseOpenSslCrypto() {
  // Registers one shared instance and a factory for fresh instances. Each instance has its own
  // group-key table, while all of them share the verify-key cache.
  TqxRemoteCryptoRegistry::RegisterCrypto(std::make_shared<TqxOpenSslRemoteCrypto>());
  TqxRemoteCryptoRegistry::RegisterFactory([] { return std::make_shared<TqxOpenSslRemoteCrypto>(); });
}

}  // namespace qx
