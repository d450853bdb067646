/*
 * Verifies P-256 ECDSA signatures with OpenSSL and hands every other operation to a wrapped suite.
 * Key turns a public key blob into an EVP_PKEY once and caches it. Verify converts the raw r || s
 * signature to DER and checks it over SHA-256. VerifyRoleClaim combines the claim's time check
 * with Verify. FLock guards the cache against concurrent callers.
 */
#include "openssl_verify.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "crypto/crypto_formats.h"
#include "protocol/role_claim.h"

namespace qx {

namespace {
constexpr size_t kMaxCachedKeys = 4096;
}

TqxOpenSslVerifyCrypto::TqxOpenSslVerifyCrypto(PqxRemoteCrypto ASuite) : FSuite(std::move(ASuite)) {}

// Releases the one reference the cache holds for each key; references handed to callers are theirs
// to free.
TqxOpenSslVerifyCrypto::~TqxOpenSslVerifyCrypto() {
  for (auto& [blob, key] : FKeys) EVP_PKEY_free(key);
}

// Every success, cached or new, returns an extra reference, which the caller must release with
// EVP_PKEY_free.
EVP_PKEY* TqxOpenSslVerifyCrypto::Key(const TBytes& APublicKey) {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FKeys.find(APublicKey);
  if (it != FKeys.end()) {
    EVP_PKEY_up_ref(it->second);
    return it->second;
  }
  TqxEccKeyParts parts;
  if (!TryParseEccBlob(APublicKey, kEcdsaPublicBlobMagic, parts)) return nullptr;
  unsigned char point[1 + 2 * kP256FieldSize];
  // 0x04 marks the uncompressed SEC1 point form, followed by X and then Y, each one field size
  // long.
  point[0] = 0x04;
  std::copy(parts.X.begin(), parts.X.end(), point + 1);
  std::copy(parts.Y.begin(), parts.Y.end(), point + 1 + kP256FieldSize);
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                         OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  bool ok = ctx && EVP_PKEY_fromdata_init(ctx) > 0 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (ok) {
    // The point must lie on the curve.
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    ok = check && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
  }
  if (!ok) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  // At the limit the whole cache is emptied rather than one entry evicted; keys already handed out
  // stay valid through their own references.
  if (FKeys.size() >= kMaxCachedKeys) {
    for (auto& [blob, old] : FKeys) EVP_PKEY_free(old);
    FKeys.clear();
  }
  FKeys[APublicKey] = key;
  EVP_PKEY_up_ref(key);
  return key;
}

bool TqxOpenSslVerifyCrypto::Verify(const TBytes& APublicKey, const TBytes& AData, const TBytes& ASignature) {
  if (ASignature.size() != kP256SignatureSize) return false;
  EVP_PKEY* key = Key(APublicKey);
  if (!key) return false;
  bool ok = false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // r is the first field-size bytes and s the next, both big-endian; EVP_DigestVerify needs the
  // DER ECDSA-Sig encoding instead.
  BIGNUM* r = BN_bin2bn(ASignature.data(), kP256FieldSize, nullptr);
  BIGNUM* s = BN_bin2bn(ASignature.data() + kP256FieldSize, kP256FieldSize, nullptr);
  if (sig && r && s && ECDSA_SIG_set0(sig, r, s) == 1) {
    r = s = nullptr;  // owned by sig now
    unsigned char* der = nullptr;
    int derSize = i2d_ECDSA_SIG(sig, &der);
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ok = derSize > 0 && md && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
         EVP_DigestVerify(md, der, static_cast<size_t>(derSize), AData.data(), AData.size()) == 1;
    EVP_MD_CTX_free(md);
    OPENSSL_free(der);
  }
  // These free r and s only when ECDSA_SIG_set0 did not take them; BN_free and ECDSA_SIG_free
  // accept null.
  BN_free(r);
  BN_free(s);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  return ok;
}

bool TqxOpenSslVerifyCrypto::VerifyRoleClaim(const TqxRoleClaim& AClaim, const TBytes& AGatewayKey, TDateTime ANowUtc) {
  // An empty gateway key fails before any key import is attempted.
  return RoleClaimIsCurrent(AClaim, ANowUtc) && !AGatewayKey.empty() &&
         Verify(AGatewayKey, AClaim.SigningBytes(), AClaim.Signature);
}

}  // namespace qx
