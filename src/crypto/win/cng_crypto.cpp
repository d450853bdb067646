/*
 * Implements the remote crypto suite with Windows CNG, step by step: signatures, sealing and key
 * agreement each run in CNG or, as TqxCngSteps selects, in the portable libgcrypt suite. Algorithm
 * providers used for every call are opened once per process. RAII holders release keys, hashes and
 * secrets on every path, including when CheckStatus raises. Identities keep CNG's ECC private blob
 * and import it on first signing, and each ephemeral pair owns its own ECDH provider. The probe
 * functions compare CNG against the portable suite, and qxUseCngCrypto uses their results to
 * choose an engine for each step, register this suite or the portable one, and log the choice.
 */
#include "crypto/win/cng_crypto.h"

#include <algorithm>
#include <vector>

#include "crypto/gcrypt_crypto.h"
#include "utils/format.h"
#include "utils/hash.h"

namespace qx {
namespace cng {

namespace {

// Provider and key handles are released on every path, also when a step raises.
struct TAlgorithm {
  BCRYPT_ALG_HANDLE H = nullptr;
  // If the open fails, CheckStatus raises, the constructor does not complete and the destructor
  // does not run.
  TAlgorithm(LPCWSTR AName, ULONG AFlags, std::string_view AStep) {
    CheckStatus(BCryptOpenAlgorithmProvider(&H, AName, nullptr, AFlags), AStep);
  }
  TAlgorithm(const TAlgorithm&) = delete;
  TAlgorithm& operator=(const TAlgorithm&) = delete;
  ~TAlgorithm() {
    if (H) BCryptCloseAlgorithmProvider(H, 0);
  }
};

struct TKey {
  BCRYPT_KEY_HANDLE H = nullptr;
  TKey() = default;
  TKey(const TKey&) = delete;
  TKey& operator=(const TKey&) = delete;
  ~TKey() {
    if (H) BCryptDestroyKey(H);
  }
};

struct THash {
  BCRYPT_HASH_HANDLE H = nullptr;
  THash() = default;
  THash(const THash&) = delete;
  THash& operator=(const THash&) = delete;
  ~THash() {
    if (H) BCryptDestroyHash(H);
  }
};

// Providers are opened once per process and shared: opening one costs more than most of
// the calls made with it. (A failed open raises and is tried again on the next call.)
const TAlgorithm& EcdsaProvider() {
  static const TAlgorithm provider(BCRYPT_ECDSA_P256_ALGORITHM, 0, "Öffnen des ECDSA-Anbieters");
  return provider;
}
const TAlgorithm& HmacProvider() {
  static const TAlgorithm provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG, "Öffnen des HMAC-Anbieters");
  return provider;
}
struct TGcmAlgorithm : TAlgorithm {
  // If setting GCM mode fails, the base, already constructed, closes the provider during
  // unwinding.
  TGcmAlgorithm() : TAlgorithm(BCRYPT_AES_ALGORITHM, 0, "Öffnen des AES-Anbieters") {
    CheckStatus(BCryptSetProperty(H, BCRYPT_CHAINING_MODE,
                                  reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                  sizeof(BCRYPT_CHAIN_MODE_GCM), 0),
                "Setzen des GCM-Modus");
  }
};
const TAlgorithm& GcmProvider() {
  static const TGcmAlgorithm provider;
  return provider;
}

// Empty buffers are passed as null pointers, and CNG receives zero as their length.
PUCHAR Ptr(const TBytes& ABytes) { return ABytes.empty() ? nullptr : const_cast<PUCHAR>(ABytes.data()); }
ULONG Len(const TBytes& ABytes) { return static_cast<ULONG>(ABytes.size()); }

TBytes HmacSha256(BCRYPT_ALG_HANDLE AHmac, const TBytes& AKey, const TBytes& AData) {
  // An empty HMAC key passes a pointer to this byte with length zero instead of a null pointer.
  static UCHAR kEmpty = 0;
  THash hash;
  CheckStatus(BCryptCreateHash(AHmac, &hash.H, nullptr, 0, AKey.empty() ? &kEmpty : Ptr(AKey), Len(AKey), 0),
              "Berechnen des HMAC");
  CheckStatus(BCryptHashData(hash.H, Ptr(AData), Len(AData), 0), "Berechnen des HMAC");
  // 32 bytes, the SHA-256 output size.
  TBytes r(32);
  CheckStatus(BCryptFinishHash(hash.H, r.data(), Len(r), 0), "Berechnen des HMAC");
  return r;
}

void OpenGcmKey(const TBytes& AKey, TKey& AResult) {
  // The key length decides the AES size. An unsupported length fails here and raises.
  CheckStatus(BCryptGenerateSymmetricKey(GcmProvider().H, &AResult.H, nullptr, 0, Ptr(AKey), Len(AKey), 0),
              "Erzeugen des AES-Schlüssels");
}

}  // namespace

// Any nonzero status raises, and the message shows it as eight hex digits.
void CheckStatus(NTSTATUS AStatus, std::string_view AStep) {
  if (AStatus != 0)
    throw EqxRemoteSecurity(Format("%s ist fehlgeschlagen (Status 0x%.8X).", AStep, static_cast<uint32_t>(AStatus)));
}

TBytes RandomBytes(size_t ACount) {
  TBytes r(ACount);
  // A zero count skips the CNG call and returns an empty vector.
  if (ACount)
    CheckStatus(BCryptGenRandom(nullptr, r.data(), Len(r), BCRYPT_USE_SYSTEM_PREFERRED_RNG),
                "Erzeugen von Zufallsbytes");
  return r;
}

TBytes HkdfSha256(const TBytes& AKeyMaterial, const TBytes& ASalt, const TBytes& AInfo, size_t ALength) {
  BCRYPT_ALG_HANDLE hmac = HmacProvider().H;
  // The generic HKDF takes the HMAC as a callback, which here runs on the shared HMAC provider.
  return HkdfSha256With([&](const TBytes& AKey, const TBytes& AData) { return HmacSha256(hmac, AKey, AData); },
                        AKeyMaterial, ASalt, AInfo, ALength);
}

TBytes GcmSealWithNonce(const TBytes& AKey, const TBytes& ANonce, const TBytes& APlain) {
  // A wrong nonce length raises before any key is created.
  if (ANonce.size() != kGcmNonceSize) throw EqxRemoteSecurity("Der Inhalt konnte nicht verschlüsselt werden.");
  TKey key;
  OpenGcmKey(AKey, key);
  TBytes result(kSealedOverhead);
  std::copy(ANonce.begin(), ANonce.end(), result.begin());
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = result.data();
  info.cbNonce = kGcmNonceSize;
  info.pbTag = result.data() + kGcmNonceSize;
  info.cbTag = kGcmTagSize;
  ULONG size = 0;
  // The first call, with no output buffer, only reports the ciphertext size. info already points
  // at the nonce and tag slots in result.
  CheckStatus(BCryptEncrypt(key.H, Ptr(APlain), Len(APlain), &info, nullptr, 0, nullptr, 0, &size, 0),
              "Ermitteln der Chiffratgröße");
  // GCM output is as long as the plaintext, and any other size is refused.
  if (size != APlain.size()) throw EqxRemoteSecurity("Der Inhalt konnte nicht verschlüsselt werden.");
  result.resize(kSealedOverhead + size);
  // The resize may have moved the buffer the mode information points into.
  info.pbNonce = result.data();
  info.pbTag = result.data() + kGcmNonceSize;
  ULONG written = 0;
  // The second call writes the ciphertext after nonce and tag and fills the tag slot. An empty
  // plaintext passes a null output buffer.
  CheckStatus(BCryptEncrypt(key.H, Ptr(APlain), Len(APlain), &info, nullptr, 0,
                            size ? result.data() + kSealedOverhead : nullptr, size, &written, 0),
              "Verschlüsseln");
  if (written != size) throw EqxRemoteSecurity("Der Inhalt konnte nicht verschlüsselt werden.");
  return result;
}

TBytes GcmSeal(const TBytes& AKey, const TBytes& APlain) {
  return GcmSealWithNonce(AKey, RandomBytes(kGcmNonceSize), APlain);
}

bool GcmOpen(const TBytes& AKey, const TBytes& ASealed, TBytes& APlain) {
  SecureZero(APlain);
  APlain.clear();
  // Too short to hold nonce and tag.
  if (ASealed.size() < kSealedOverhead) return false;
  TKey key;
  try {
    OpenGcmKey(AKey, key);
  } catch (const EqxRemoteSecurity&) {
    return false;  // a key of the wrong length cannot open anything
  }
  // Nonce, tag and ciphertext are read in place: CNG does not write to them when decrypting.
  auto* sealed = const_cast<PUCHAR>(ASealed.data());
  const ULONG cipherSize = static_cast<ULONG>(ASealed.size() - kSealedOverhead);
  PUCHAR cipher = cipherSize ? sealed + kSealedOverhead : nullptr;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = sealed;
  info.cbNonce = kGcmNonceSize;
  info.pbTag = sealed + kGcmNonceSize;
  info.cbTag = kGcmTagSize;
  TBytes plain(cipherSize);
  ULONG written = 0;
  // BCryptDecrypt checks the tag and returns a nonzero status on mismatch. Any failure or length
  // difference yields false, with the buffer wiped.
  if (BCryptDecrypt(key.H, cipher, cipherSize, &info, nullptr, 0, cipherSize ? plain.data() : nullptr, cipherSize,
                    &written, 0) != 0 ||
      written != cipherSize) {
    SecureZero(plain);
    return false;
  }
  APlain = std::move(plain);
  return true;
}

TBytes ExportKeyBlob(BCRYPT_KEY_HANDLE AKey, LPCWSTR ABlobType) {
  ULONG size = 0;
  // The first call reports the size needed. The second fills the buffer and may lower size, which
  // the resize then applies.
  CheckStatus(BCryptExportKey(AKey, nullptr, ABlobType, nullptr, 0, &size, 0), "Ermitteln der Schlüsselgröße");
  TBytes blob(size);
  CheckStatus(BCryptExportKey(AKey, nullptr, ABlobType, blob.data(), size, &size, 0), "Exportieren des Schlüssels");
  blob.resize(size);
  return blob;
}

namespace {

// Sign compares against the first status. The second is only handed to CheckStatus, to raise a
// size error with the usual message.
constexpr NTSTATUS kBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS kInvalidBufferSize = static_cast<NTSTATUS>(0xC0000206);

// The digest that CNG signs and verifies. The core's SHA-256 (libgcrypt, as everywhere in the
// core) rather than CNG's: under wine CNG hashes a 100 KB envelope in about 1.5 ms, libgcrypt
// in a sixth of that, and envelopes are signed and checked whole.
TBytes Sha256Digest(const TBytes& AData) { return qx::Sha256(AData); }

// Owns a secret-agreement handle and destroys it when set.
struct TSecret {
  BCRYPT_SECRET_HANDLE H = nullptr;
  TSecret() = default;
  TSecret(const TSecret&) = delete;
  TSecret& operator=(const TSecret&) = delete;
  ~TSecret() {
    if (H) BCryptDestroySecret(H);
  }
};

}  // namespace

}  // namespace cng

using namespace cng;

// ---- identity ----

TqxCngKey::~TqxCngKey() {
  // Destroys the key only when a handle was set.
  if (H) BCryptDestroyKey(H);
}

namespace {
std::shared_ptr<TqxCngKey> ImportKey(const TBytes& ABlob, LPCWSTR ABlobType, std::string_view AStep) {
  // Imports into the shared ECDSA provider. On failure key->H stays null and the holder is
  // discarded as the error propagates.
  auto key = std::make_shared<TqxCngKey>();
  CheckStatus(BCryptImportKeyPair(EcdsaProvider().H, nullptr, ABlobType, &key->H, Ptr(ABlob), Len(ABlob), 0), AStep);
  return key;
}
}  // namespace

TqxCngDeviceIdentity::TqxCngDeviceIdentity(TqxPeerID APeerID, TBytes APublicKey, TBytes APrivateKey, bool AIsPersistent)
    : FPeerID(std::move(APeerID)),
      FPublicKey(std::move(APublicKey)),
      FPrivateKey(std::move(APrivateKey)),
      FIsPersistent(AIsPersistent) {}

// Wipes the private blob. The imported key in FKey has its own owner.
TqxCngDeviceIdentity::~TqxCngDeviceIdentity() { SecureZero(FPrivateKey); }

TBytes TqxCngDeviceIdentity::Sign(const TBytes& AData) {
  // An identity without a private blob cannot sign.
  if (FPrivateKey.empty())
    throw EqxRemoteSecurity("Diese Identität besitzt keinen privaten Schlüssel und kann nicht signieren.");
  // Imported on first use and kept; a failed import raises and is tried again next time.
  std::call_once(FImported,
                 [&] { FKey = ImportKey(FPrivateKey, BCRYPT_ECCPRIVATE_BLOB, "Importieren des Signaturschlüssels"); });
  // The digest comes from the core, and CNG signs the 32-byte hash.
  TBytes hash = Sha256Digest(AData);
  // One CNG key handle is shared by every thread that signs with this identity, so each signing
  // call holds its lock.
  std::lock_guard<std::mutex> lock(FKey->Lock);
  ULONG size = 0;
  // A size query with no output buffer.
  CheckStatus(BCryptSignHash(FKey->H, nullptr, hash.data(), Len(hash), nullptr, 0, &size, 0),
              "Ermitteln der Signaturgröße");
  TBytes signature(size);
  NTSTATUS status = BCryptSignHash(FKey->H, nullptr, hash.data(), Len(hash), signature.data(), size, &size, 0);
  if (status == kBufferTooSmall && size > signature.size()) {
    // Some CNG implementations report the size of one coordinate instead of r||s.
    signature.resize(size);
    status = BCryptSignHash(FKey->H, nullptr, hash.data(), Len(hash), signature.data(), size, &size, 0);
  }
  CheckStatus(status, "Signieren");
  signature.resize(size);
  // The result must be 64 bytes of r||s. Any other length raises with the invalid-buffer-size
  // status.
  if (signature.size() != kP256SignatureSize) CheckStatus(kInvalidBufferSize, "Signieren");
  return signature;
}

TqxCngKeyPair::~TqxCngKeyPair() {
  // The key is destroyed before the provider it was made from is closed.
  if (Key) BCryptDestroyKey(Key);
  if (Provider) BCryptCloseAlgorithmProvider(Provider, 0);
}

// ---- crypto ----

TqxCngRemoteCrypto::~TqxCngRemoteCrypto() = default;

PqxDeviceIdentity TqxCngRemoteCrypto::CreateIdentity(const TqxPeerID& APeerID, const TBytes& APrivateKey,
                                                     bool AIsPersistent) {
  // With portable signatures, the identity comes from the portable suite, so its blobs and signing
  // follow that suite.
  if (FSteps.Signatures == TqxCryptoEngine::cePortable)
    return TqxGcryptRemoteCrypto().CreateIdentity(APeerID, APrivateKey, AIsPersistent);
  const TAlgorithm& ecdsa = EcdsaProvider();
  TKey key;
  if (APrivateKey.empty()) {
    // The key pair must be finalized before it can be used or exported.
    CheckStatus(BCryptGenerateKeyPair(ecdsa.H, &key.H, 256, 0), "Erzeugen der Geräte-Identität");
    CheckStatus(BCryptFinalizeKeyPair(key.H, 0), "Abschließen der Geräte-Identität");
  } else {
    // The stored blob is imported as a CNG ECC private blob, and a malformed blob raises.
    CheckStatus(
        BCryptImportKeyPair(ecdsa.H, nullptr, BCRYPT_ECCPRIVATE_BLOB, &key.H, Ptr(APrivateKey), Len(APrivateKey), 0),
        "Wiederherstellen der Geräte-Identität");
  }
  // Both blobs are exported from the key, imported ones included. The handle is destroyed on
  // return, and Sign imports the private blob again when first needed.
  TBytes publicKey = ExportKeyBlob(key.H, BCRYPT_ECCPUBLIC_BLOB);
  TBytes privateKey = ExportKeyBlob(key.H, BCRYPT_ECCPRIVATE_BLOB);
  return std::make_shared<TqxCngDeviceIdentity>(APeerID, std::move(publicKey), std::move(privateKey), AIsPersistent);
}

TqxKeyPairHandle TqxCngRemoteCrypto::CreateEphemeralKeyPair(TBytes& APublicKey) {
  // With portable agreement, the portable suite makes the pair, and DeriveSharedSecret later
  // recognises it by its type.
  if (FSteps.Agreement == TqxCryptoEngine::cePortable)
    return TqxGcryptRemoteCrypto().CreateEphemeralKeyPair(APublicKey);
  // The record owns whatever was opened so far, so a failing step releases it.
  auto pair = std::make_shared<TqxCngKeyPair>();
  // Each pair opens its own ECDH provider, which is also used later to import the peer's public
  // key.
  CheckStatus(BCryptOpenAlgorithmProvider(&pair->Provider, BCRYPT_ECDH_P256_ALGORITHM, nullptr, 0),
              "Öffnen des ECDH-Anbieters");
  CheckStatus(BCryptGenerateKeyPair(pair->Provider, &pair->Key, 256, 0), "Erzeugen des flüchtigen Schlüsselpaars");
  CheckStatus(BCryptFinalizeKeyPair(pair->Key, 0), "Abschließen des flüchtigen Schlüsselpaars");
  APublicKey = ExportKeyBlob(pair->Key, BCRYPT_ECCPUBLIC_BLOB);
  return pair;
}

TBytes TqxCngRemoteCrypto::DeriveSharedSecret(const TqxKeyPairHandle& AHandle, const TBytes& APeerPublicKey) {
  // Pairs made by the portable suite are handed back to it, whatever the current steps are.
  if (dynamic_cast<TqxGcryptKeyPair*>(AHandle.get()))
    return TqxGcryptRemoteCrypto().DeriveSharedSecret(AHandle, APeerPublicKey);
  auto* pair = dynamic_cast<TqxCngKeyPair*>(AHandle.get());
  if (!pair || !pair->Key || APeerPublicKey.empty())
    throw EqxRemoteSecurity("Für die Schlüsseleinigung fehlen Angaben.");
  TKey peer;
  // The peer's bytes must import as a CNG ECC public blob on the pair's provider, or the call
  // raises.
  CheckStatus(BCryptImportKeyPair(pair->Provider, nullptr, BCRYPT_ECCPUBLIC_BLOB, &peer.H, Ptr(APeerPublicKey),
                                  Len(APeerPublicKey), 0),
              "Importieren des fremden öffentlichen Schlüssels");
  TSecret secret;
  CheckStatus(BCryptSecretAgreement(pair->Key, peer.H, &secret.H, 0), "Schlüsseleinigung");
  ULONG size = 0;
  // BCRYPT_KDF_RAW_SECRET returns the shared x with no KDF applied. This first call reports its
  // size.
  CheckStatus(BCryptDeriveKey(secret.H, BCRYPT_KDF_RAW_SECRET, nullptr, nullptr, 0, &size, 0),
              "Ermitteln der Geheimnisgröße");
  TBytes raw(size);
  CheckStatus(BCryptDeriveKey(secret.H, BCRYPT_KDF_RAW_SECRET, nullptr, raw.data(), size, &size, 0),
              "Entnehmen des Geheimnisses");
  raw.resize(size);
  // A result of any length other than 32 bytes is wiped, and the call raises.
  if (raw.size() != kP256FieldSize) {
    SecureZero(raw);
    CheckStatus(kInvalidBufferSize, "Entnehmen des Geheimnisses");
  }
  // CNG hands out the x-coordinate little-endian; that form enters HKDF on every peer.
  TBytes result = HkdfSha256(raw, {}, BytesOf(kKeyAgreementLabel), kSharedSecretSize);
  SecureZero(raw);
  return result;
}

TBytes TqxCngRemoteCrypto::Sign(const PqxDeviceIdentity& AIdentity, const TBytes& AData) {
  // A null identity gives empty bytes.
  return AIdentity ? AIdentity->Sign(AData) : TBytes();
}

bool TqxCngRemoteCrypto::Verify(const TBytes& APublicKey, const TBytes& AData, const TBytes& ASignature) {
  // An empty key or signature fails at once. Other wrong lengths are left for the engine to
  // reject.
  if (APublicKey.empty() || ASignature.empty()) return false;
  if (FSteps.Signatures == TqxCryptoEngine::cePortable) {
    // A function-local static, so one portable instance and its key cache last across calls.
    static TqxGcryptRemoteCrypto portable;  // its cache of imported keys serves every session
    return portable.Verify(APublicKey, AData, ASignature);
  }
  // A cache of imported CNG public keys, shared by every instance of this suite.
  static TqxKeyCache<TqxCngKey> keys;
  try {
    // A blob that CNG refuses to import yields nullptr instead of raising.
    std::shared_ptr<TqxCngKey> key = keys.Get(APublicKey, [&]() -> std::shared_ptr<TqxCngKey> {
      try {
        return ImportKey(APublicKey, BCRYPT_ECCPUBLIC_BLOB, "Importieren des öffentlichen Schlüssels");
      } catch (const EqxRemoteSecurity&) {
        return nullptr;
      }
    });
    if (!key) return false;
    TBytes hash = Sha256Digest(AData);
    // Each cached key handle is used under its own lock.
    std::lock_guard<std::mutex> lock(key->Lock);
    // Only a zero status counts as a valid signature.
    return BCryptVerifySignature(key->H, nullptr, hash.data(), Len(hash), Ptr(ASignature), Len(ASignature), 0) == 0;
  } catch (const std::exception&) {
    // Any other raised error, for example from the cache or the digest, is reported as a failed
    // check.
    return false;
  }
}

TBytes TqxCngRemoteCrypto::NewGroupKey() { return cng::RandomBytes(kGroupKeySize); }

void TqxCngRemoteCrypto::SetGroupKey(uint32_t AEpoch, const TBytes& AKey) { FGroupKeys.Set(AEpoch, AKey); }

bool TqxCngRemoteCrypto::HasGroupKey(uint32_t AEpoch) { return FGroupKeys.Has(AEpoch); }

uint32_t TqxCngRemoteCrypto::CurrentEpoch() { return FGroupKeys.Current(); }

void TqxCngRemoteCrypto::RaiseEpochFloor(uint32_t AEpoch) { FGroupKeys.RaiseFloor(AEpoch); }

TBytes TqxCngRemoteCrypto::Seal(const TBytes& AKey, const TBytes& APlain) {
  // The engine is chosen from FSteps on each call, so key wrapping and content encryption follow
  // the same choice.
  return FSteps.Sealing == TqxCryptoEngine::ceCng ? GcmSeal(AKey, APlain) : gcry::GcmSeal(AKey, APlain);
}

bool TqxCngRemoteCrypto::Open(const TBytes& AKey, const TBytes& ASealed, TBytes& APlain) {
  return FSteps.Sealing == TqxCryptoEngine::ceCng ? GcmOpen(AKey, ASealed, APlain)
                                                  : gcry::GcmOpen(AKey, ASealed, APlain);
}

TBytes TqxCngRemoteCrypto::WrapGroupKey(const TBytes& ASharedSecret, const TBytes& AGroupKey) {
  // The wrapping key is derived from the shared secret with the key-wrap label and no salt, and it
  // is wiped on both paths.
  TBytes key = HkdfSha256(ASharedSecret, {}, BytesOf(kKeyWrapLabel), kGroupKeySize);
  try {
    TBytes r = Seal(key, AGroupKey);
    SecureZero(key);
    return r;
  } catch (...) {
    SecureZero(key);
    throw;
  }
}

bool TqxCngRemoteCrypto::TryUnwrapGroupKey(const TBytes& ASharedSecret, const TBytes& AWrapped, TBytes& AGroupKey) {
  // Uses the same derivation as WrapGroupKey, and the derived key is wiped whatever Open returns.
  TBytes key = HkdfSha256(ASharedSecret, {}, BytesOf(kKeyWrapLabel), kGroupKeySize);
  const bool ok = Open(key, AWrapped, AGroupKey);
  SecureZero(key);
  return ok;
}

TBytes TqxCngRemoteCrypto::Encrypt(const TBytes& APlain) {
  // The group-key table supplies the key, and Seal chooses the engine.
  return FGroupKeys.SealWithCurrent([&](const TBytes& AKey) { return Seal(AKey, APlain); });
}

bool TqxCngRemoteCrypto::TryDecrypt(uint32_t AEpoch, const TBytes& ACipher, TBytes& APlain) {
  return FGroupKeys.OpenWithEpoch(AEpoch, APlain, [&](const TBytes& AKey) { return Open(AKey, ACipher, APlain); });
}

bool TqxCngRemoteCrypto::VerifyRoleClaim(const TqxRoleClaim& AClaim, const TBytes& AGatewayKey, TDateTime ANowUtc) {
  // A claim that is not current, or a missing gateway key, fails before any signature work.
  if (!RoleClaimIsCurrent(AClaim, ANowUtc) || AGatewayKey.empty()) return false;
  return Verify(AGatewayKey, AClaim.SigningBytes(), AClaim.Signature);
}

// ---- registration ----

bool CngKeyAgreementWorks(std::string& AError) {
  // Runs agreement between two CNG pairs and between a CNG pair and a portable pair. Any raised
  // error becomes the text in AError.
  AError.clear();
  try {
    TqxCngRemoteCrypto cngSuite;
    TqxGcryptRemoteCrypto portable;
    TBytes pubA, pubB, pubP;
    TqxKeyPairHandle a = cngSuite.CreateEphemeralKeyPair(pubA);
    TqxKeyPairHandle b = cngSuite.CreateEphemeralKeyPair(pubB);
    TqxKeyPairHandle p = portable.CreateEphemeralKeyPair(pubP);
    TBytes ab = cngSuite.DeriveSharedSecret(a, pubB), ba = cngSuite.DeriveSharedSecret(b, pubA);
    // Peers without CNG must arrive at the same bytes, or no member could unwrap a group key.
    TBytes ap = cngSuite.DeriveSharedSecret(a, pubP), pa = portable.DeriveSharedSecret(p, pubA);
    // The size check rules out results that match but have the wrong length. Comparisons use
    // SecureBytesEqual.
    const bool same = ab.size() == kSharedSecretSize && SecureBytesEqual(ab, ba) && SecureBytesEqual(ap, pa);
    // All four secrets are wiped before returning, whatever the result.
    for (TBytes* s : {&ab, &ba, &ap, &pa}) SecureZero(*s);
    if (!same) AError = "Die Schlüsseleinigung liefert abweichende Geheimnisse.";
    return same;
  } catch (const std::exception& e) {
    AError = e.what();
    return false;
  }
}

bool CngSignaturesWork(std::string& AError) {
  AError.clear();
  try {
    TqxCngRemoteCrypto cngSuite;
    TqxGcryptRemoteCrypto portable;
    const TBytes data = BytesOf("probe");
    // Makes one CNG identity and one portable identity, then restores the portable private key
    // into CNG.
    PqxDeviceIdentity own = cngSuite.CreateIdentity("probe", {}, false);
    PqxDeviceIdentity other = portable.CreateIdentity("probe", {}, false);
    // Identities stored by either suite must restore in CNG, and signatures cross both ways.
    PqxDeviceIdentity restored = cngSuite.CreateIdentity("probe", other->ExportPrivateKey(), false);
    // Four checks: portable code verifies a CNG signature, CNG verifies a portable one, the
    // restored key shows the same public blob, and its CNG signature verifies in the portable
    // suite.
    const bool ok = portable.Verify(own->GetPublicKey(), data, cngSuite.Sign(own, data)) &&
                    cngSuite.Verify(other->GetPublicKey(), data, portable.Sign(other, data)) &&
                    restored->GetPublicKey() == other->GetPublicKey() &&
                    portable.Verify(other->GetPublicKey(), data, cngSuite.Sign(restored, data));
    if (!ok) AError = "Die Signaturen stimmen nicht mit der portablen Prüfung überein.";
    return ok;
  } catch (const std::exception& e) {
    AError = e.what();
    return false;
  }
}

bool CngSealingWorks(std::string& AError) {
  AError.clear();
  try {
    // A random key and a short plaintext are sealed by each engine and opened by the other.
    const TBytes key = cng::RandomBytes(kGroupKeySize), plain = BytesOf("probe");
    TBytes a, b;
    const bool ok = gcry::GcmOpen(key, cng::GcmSeal(key, plain), a) &&
                    cng::GcmOpen(key, gcry::GcmSeal(key, plain), b) && a == plain && b == plain;
    if (!ok) AError = "AES-GCM stimmt nicht mit der portablen Verschlüsselung überein.";
    return ok;
  } catch (const std::exception& e) {
    AError = e.what();
    return false;
  }
}

std::string qxUseCngCrypto(const std::shared_ptr<IqxRemoteLog>& ALog, const TqxCngProbes& AProbes) {
  // Ties each probe to the step field it decides and to its name for the log.
  struct TStep {
    const TqxCryptoProbe& Probe;
    TqxCryptoEngine& Engine;
    const char* Name;
  };
  TqxCngSteps steps;
  const TStep all[] = {{AProbes.Signatures, steps.Signatures, "Signaturen"},
                       {AProbes.Sealing, steps.Sealing, "Verschlüsselung"},
                       {AProbes.Agreement, steps.Agreement, "ECDH-Schlüsseleinigung"}};
  std::vector<std::string> fallbacks;
  for (const TStep& step : all) {
    std::string error;
    // A step whose probe is missing or passes keeps the engine TqxCngSteps starts with. A failing
    // probe moves the step to libgcrypt and records the reason.
    if (!step.Probe || step.Probe(error)) continue;
    step.Engine = TqxCryptoEngine::cePortable;
    fallbacks.push_back(
        Format("Windows CNG kann die %s nicht leisten (%s); sie übernimmt libgcrypt.", step.Name, error));
  }
  // When every step is portable, the portable suite is registered directly instead of a CNG suite
  // that would only forward to it.
  const bool none = steps.Signatures == TqxCryptoEngine::cePortable && steps.Sealing == TqxCryptoEngine::cePortable &&
                    steps.Agreement == TqxCryptoEngine::cePortable;
  std::string name;
  if (none) {
    qxUseGcryptCrypto();
    name = std::string(TqxGcryptRemoteCrypto::kAlgorithmName);
  } else {
    TqxRemoteCryptoRegistry::RegisterCrypto(std::make_shared<TqxCngRemoteCrypto>(steps));
    // The factory captures steps by value, so every session made later uses the same choices.
    TqxRemoteCryptoRegistry::RegisterFactory([steps] { return std::make_shared<TqxCngRemoteCrypto>(steps); });
    name = std::string(TqxCngRemoteCrypto::kAlgorithmName);
  }
  if (ALog) {
    for (const std::string& line : fallbacks) ALog->Write(line);
    // Maps an engine to its log name, and anything other than ceCng shows as libgcrypt.
    auto engine = [](TqxCryptoEngine AEngine) {
      return AEngine == TqxCryptoEngine::ceCng ? "Windows CNG" : "libgcrypt";
    };
    // Without fallbacks, one short line is logged. Otherwise the log names the engine of each
    // step.
    if (fallbacks.empty())
      ALog->Write("Krypto-Suite %s (Windows CNG) registriert.", name);
    else
      ALog->Write("Krypto-Suite %s registriert: Signaturen mit %s, Verschlüsselung mit %s, Schlüsseleinigung mit %s.",
                  name, std::string(engine(steps.Signatures)), std::string(engine(steps.Sealing)),
                  std::string(engine(steps.Agreement)));
  }
  // Returns the algorithm name of whichever suite was registered.
  return name;
}

}  // namespace qx
