/*
 * Implements CNG-based random bytes, HKDF over HMAC-SHA-256, AES-GCM sealing and opening, and key
 * export. Small holders close provider, key and hash handles on every exit. CheckStatus turns any
 * nonzero NTSTATUS into EqxRemoteSecurity naming the failed step. A sealed buffer holds the nonce,
 * then the tag up to kSealedOverhead, then ciphertext of plaintext length. GcmSealWithNonce writes
 * that layout and GcmOpen splits it the same way.
 */
#include "windows/cng_crypto.h"

#include <algorithm>

#include "utils/format.h"

namespace qx {
namespace cng {

namespace {

// Provider and key handles are released on every path, also when a step raises.
struct TAlgorithm {
  BCRYPT_ALG_HANDLE H = nullptr;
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

// An empty buffer is passed as a null pointer, not as the data() of an empty vector.
PUCHAR Ptr(const TBytes& ABytes) { return ABytes.empty() ? nullptr : const_cast<PUCHAR>(ABytes.data()); }
ULONG Len(const TBytes& ABytes) { return static_cast<ULONG>(ABytes.size()); }

TBytes HmacSha256(BCRYPT_ALG_HANDLE AHmac, const TBytes& AKey, const TBytes& AData) {
  // An empty key still gets a valid pointer, with length zero.
  static UCHAR kEmpty = 0;
  THash hash;
  CheckStatus(BCryptCreateHash(AHmac, &hash.H, nullptr, 0, AKey.empty() ? &kEmpty : Ptr(AKey), Len(AKey), 0),
              "Berechnen des HMAC");
  CheckStatus(BCryptHashData(hash.H, Ptr(AData), Len(AData), 0), "Berechnen des HMAC");
  // 32 bytes is the SHA-256 output size.
  TBytes r(32);
  CheckStatus(BCryptFinishHash(hash.H, r.data(), Len(r), 0), "Berechnen des HMAC");
  return r;
}

void OpenGcmKey(const TAlgorithm& AAes, const TBytes& AKey, TKey& AResult) {
  // The chaining mode is a property of the provider handle, so it must be set before the key is
  // generated from it. sizeof of the wide literal counts its terminating null.
  CheckStatus(BCryptSetProperty(AAes.H, BCRYPT_CHAINING_MODE,
                                reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                sizeof(BCRYPT_CHAIN_MODE_GCM), 0),
              "Setzen des GCM-Modus");
  CheckStatus(BCryptGenerateSymmetricKey(AAes.H, &AResult.H, nullptr, 0, Ptr(AKey), Len(AKey), 0),
              "Erzeugen des AES-Schlüssels");
}

}  // namespace

void CheckStatus(NTSTATUS AStatus, std::string_view AStep) {
  if (AStatus != 0)
    throw EqxRemoteSecurity(Format("%s ist fehlgeschlagen (Status 0x%.8X).", AStep, static_cast<uint32_t>(AStatus)));
}

TBytes RandomBytes(size_t ACount) {
  TBytes r(ACount);
  // A zero count returns an empty buffer without calling the generator.
  if (ACount)
    CheckStatus(BCryptGenRandom(nullptr, r.data(), Len(r), BCRYPT_USE_SYSTEM_PREFERRED_RNG),
                "Erzeugen von Zufallsbytes");
  return r;
}

TBytes HkdfSha256(const TBytes& AKeyMaterial, const TBytes& ASalt, const TBytes& AInfo, size_t ALength) {
  // The block counter is one byte, so at most 255 blocks of 32 bytes, 8160 bytes in all, can be
  // made.
  if (ALength > 255 * 32) throw EqxRemoteSecurity("HKDF: die gewünschte Schlüssellänge ist zu groß.");
  TAlgorithm hmac(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG, "Öffnen des HMAC-Anbieters");
  // Extract step: an absent salt is replaced by 32 zero bytes, one hash length.
  TBytes prk = HmacSha256(hmac.H, ASalt.empty() ? TBytes(32, 0) : ASalt, AKeyMaterial);
  TBytes result, block, input;
  for (uint8_t counter = 1; result.size() < ALength; ++counter) {
    // Expand step: each block is HMAC(prk, previous block | info | counter), the first with no
    // previous block. For example, ALength 80 takes blocks 1 to 3 (96 bytes) and cuts the result
    // to 80. ALength 0 skips the loop.
    input = block;
    input.insert(input.end(), AInfo.begin(), AInfo.end());
    input.push_back(counter);
    SecureZero(block);
    block = HmacSha256(hmac.H, prk, input);
    result.insert(result.end(), block.begin(), block.end());
  }
  result.resize(ALength);
  SecureZero(prk);
  SecureZero(block);
  SecureZero(input);
  return result;
}

TBytes GcmSealWithNonce(const TBytes& AKey, const TBytes& ANonce, const TBytes& APlain) {
  if (ANonce.size() != kGcmNonceSize) throw EqxRemoteSecurity("Der Inhalt konnte nicht verschlüsselt werden.");
  TAlgorithm aes(BCRYPT_AES_ALGORITHM, 0, "Öffnen des AES-Anbieters");
  TKey key;
  OpenGcmKey(aes, AKey, key);
  TBytes result(kSealedOverhead);
  std::copy(ANonce.begin(), ANonce.end(), result.begin());
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = result.data();
  info.cbNonce = kGcmNonceSize;
  info.pbTag = result.data() + kGcmNonceSize;
  info.cbTag = kGcmTagSize;
  ULONG size = 0;
  // This call passes no output buffer and only asks for the ciphertext size. GCM keeps the
  // plaintext length, which is checked next.
  CheckStatus(BCryptEncrypt(key.H, Ptr(APlain), Len(APlain), &info, nullptr, 0, nullptr, 0, &size, 0),
              "Ermitteln der Chiffratgröße");
  if (size != APlain.size()) throw EqxRemoteSecurity("Der Inhalt konnte nicht verschlüsselt werden.");
  result.resize(kSealedOverhead + size);
  // The resize may have moved the buffer the mode information points into.
  info.pbNonce = result.data();
  info.pbTag = result.data() + kGcmNonceSize;
  ULONG written = 0;
  CheckStatus(BCryptEncrypt(key.H, Ptr(APlain), Len(APlain), &info, nullptr, 0,
                            size ? result.data() + kSealedOverhead : nullptr, size, &written, 0),
              "Verschlüsseln");
  if (written != size) throw EqxRemoteSecurity("Der Inhalt konnte nicht verschlüsselt werden.");
  return result;
}

TBytes GcmSeal(const TBytes& AKey, const TBytes& APlain) {
  // A fresh random nonce is drawn on each call. A nonce passed to GcmSealWithNonce must not repeat
  // under the same key.
  return GcmSealWithNonce(AKey, RandomBytes(kGcmNonceSize), APlain);
}

bool GcmOpen(const TBytes& AKey, const TBytes& ASealed, TBytes& APlain) {
  // APlain is wiped and cleared first, so every false return leaves it empty.
  SecureZero(APlain);
  APlain.clear();
  // Input too short for nonce and tag gives false before any provider is opened.
  if (ASealed.size() < kSealedOverhead) return false;
  TAlgorithm aes(BCRYPT_AES_ALGORITHM, 0, "Öffnen des AES-Anbieters");
  TKey key;
  // Only key errors become false. A provider that fails to open still throws.
  try {
    OpenGcmKey(aes, AKey, key);
  } catch (const EqxRemoteSecurity&) {
    return false;  // a key of the wrong length cannot open anything
  }
  TBytes nonce(ASealed.begin(), ASealed.begin() + kGcmNonceSize);
  TBytes tag(ASealed.begin() + kGcmNonceSize, ASealed.begin() + kSealedOverhead);
  TBytes cipher(ASealed.begin() + kSealedOverhead, ASealed.end());
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = nonce.data();
  info.cbNonce = kGcmNonceSize;
  info.pbTag = tag.data();
  info.cbTag = kGcmTagSize;
  ULONG size = 0;
  // Any failing status from CNG gives false rather than an exception.
  if (BCryptDecrypt(key.H, Ptr(cipher), Len(cipher), &info, nullptr, 0, nullptr, 0, &size, 0) != 0) return false;
  if (size != cipher.size()) return false;
  TBytes plain(size);
  ULONG written = 0;
  if (BCryptDecrypt(key.H, Ptr(cipher), Len(cipher), &info, nullptr, 0, size ? plain.data() : nullptr, size, &written,
                    0) != 0 ||
      written != size) {
    // Plaintext from a failed decrypt is wiped before it is dropped.
    SecureZero(plain);
    return false;
  }
  APlain = std::move(plain);
  return true;
}

TBytes ExportKeyBlob(BCRYPT_KEY_HANDLE AKey, LPCWSTR ABlobType) {
  ULONG size = 0;
  // Sizes are queried first, then the key is exported, and the blob is cut to the size actually
  // written.
  CheckStatus(BCryptExportKey(AKey, nullptr, ABlobType, nullptr, 0, &size, 0), "Ermitteln der Schlüsselgröße");
  TBytes blob(size);
  CheckStatus(BCryptExportKey(AKey, nullptr, ABlobType, blob.data(), size, &size, 0), "Exportieren des Schlüssels");
  blob.resize(size);
  return blob;
}

}  // namespace cng
}  // namespace qx
