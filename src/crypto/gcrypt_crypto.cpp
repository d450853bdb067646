/*
 * Implements the P-256 / AES-GCM suite on libgcrypt. Free functions in gcry turn 32-byte
 * big-endian fields into MPIs, points and S-expressions, and back into fixed-width fields. Small
 * RAII owners release each libgcrypt object on every exit path, including throws.
 * TqxGcryptRemoteCrypto parses the shared blob formats and calls these functions. It adds a group
 * key table for epoch-tagged encryption and a cache of imported verification keys. Each device
 * identity imports its signing key once at construction.
 */
#include "crypto/gcrypt_crypto.h"

#include <gcrypt.h>

#include <string>

#include "utils/format.h"
#include "utils/hash.h"

namespace qx {
namespace gcry {

namespace {

constexpr const char* kCurve = "NIST P-256";

// Every failure becomes EqxRemoteSecurity naming the step and the libgcrypt status as eight hex
// digits.
[[noreturn]] void Fail(std::string_view AStep, gcry_error_t AError) {
  throw EqxRemoteSecurity(Format("%s ist fehlgeschlagen (Status 0x%.8X).", AStep, static_cast<uint32_t>(AError)));
}

void Check(gcry_error_t AError, std::string_view AStep) {
  if (AError != 0) Fail(AStep, AError);
}

// Small owners so that every exit path releases (and, for secrets, wipes) what it made.
struct TMpi {
  gcry_mpi_t P = nullptr;
  TMpi() = default;
  explicit TMpi(gcry_mpi_t AP) : P(AP) {}
  TMpi(const TMpi&) = delete;
  TMpi& operator=(const TMpi&) = delete;
  ~TMpi() { gcry_mpi_release(P); }
};
struct TSexp {
  gcry_sexp_t P = nullptr;
  TSexp() = default;
  TSexp(const TSexp&) = delete;
  TSexp& operator=(const TSexp&) = delete;
  ~TSexp() { gcry_sexp_release(P); }
};
struct TPoint {
  // A default TPoint allocates an empty point for PointFromXY or MultiplyToAffineX to fill; the
  // explicit constructor adopts a point copied out of the curve context.
  gcry_mpi_point_t P = gcry_mpi_point_new(0);
  TPoint() = default;
  explicit TPoint(gcry_mpi_point_t AP) : P(AP) {}
  TPoint(const TPoint&) = delete;
  TPoint& operator=(const TPoint&) = delete;
  ~TPoint() { gcry_mpi_point_release(P); }
};
struct TCurve {
  gcry_ctx_t Ctx = nullptr;
  // Each TCurve opens its own P-256 context, so every call that needs the curve pays for one; an
  // open failure raises instead of leaving Ctx null.
  TCurve() {
    EnsureGcrypt();
    Check(gcry_mpi_ec_new(&Ctx, nullptr, kCurve), "Öffnen des ECDSA-Anbieters");
  }
  TCurve(const TCurve&) = delete;
  TCurve& operator=(const TCurve&) = delete;
  ~TCurve() { gcry_ctx_release(Ctx); }
};

// Reads an unsigned big-endian number. For empty input it scans zero bytes from a one-byte buffer,
// so the pointer is never null. Returns nullptr when the scan fails, which callers check.
gcry_mpi_t MpiFromBytes(const TBytes& ABytes, bool ASecret = false) {
  gcry_mpi_t r = nullptr;
  static const uint8_t kZero = 0;
  if (gcry_mpi_scan(&r, GCRYMPI_FMT_USG, ABytes.empty() ? &kZero : ABytes.data(), ABytes.size(), nullptr) != 0)
    return nullptr;
  // Secure MPIs take libgcrypt's side-channel-resistant scalar multiplication.
  if (ASecret && gcry_mpi_cmp_ui(r, 0) != 0) gcry_mpi_set_flag(r, GCRYMPI_FLAG_SECURE);
  return r;
}

// aprint yields the minimal length, so an x whose top byte is zero prints as 31 bytes and
// PadBigEndian restores it to 32; anything longer than 32 bytes fails.
bool MpiToField(gcry_mpi_t AValue, TBytes& AResult) {
  unsigned char* buf = nullptr;
  size_t n = 0;
  if (gcry_mpi_aprint(GCRYMPI_FMT_USG, &buf, &n, AValue) != 0) return false;
  TBytes raw(buf, buf + n);
  gcry_free(buf);
  const bool ok = PadBigEndian(raw, kP256FieldSize, AResult);
  SecureZero(raw);
  return ok;
}

// snatch_set takes ownership of the three new MPIs; Z = 1 makes X and Y the affine coordinates.
// The result is true only when they satisfy the curve equation.
bool PointFromXY(const TBytes& AX, const TBytes& AY, gcry_ctx_t ACtx, TPoint& APoint) {
  if (AX.size() != kP256FieldSize || AY.size() != kP256FieldSize) return false;
  gcry_mpi_point_snatch_set(APoint.P, MpiFromBytes(AX), MpiFromBytes(AY), gcry_mpi_set_ui(nullptr, 1));
  return gcry_mpi_ec_curve_point(APoint.P, ACtx) != 0;
}

// d must lie in [1, n-1].
bool ScalarInRange(gcry_mpi_t AD, gcry_ctx_t ACtx) {
  // The copy flag hands back a private copy of the group order, which TMpi releases.
  TMpi n(gcry_mpi_ec_get_mpi("n", ACtx, 1));
  return n.P && gcry_mpi_cmp_ui(AD, 0) > 0 && gcry_mpi_cmp(AD, n.P) < 0;
}

// get_affine fails for the point at infinity. Either output may be null; ECDH asks only for x.
bool MultiplyToAffineX(gcry_mpi_t AD, gcry_mpi_point_t ABase, gcry_ctx_t ACtx, TBytes* AX, TBytes* AY) {
  TPoint product;
  gcry_mpi_ec_mul(product.P, AD, ABase, ACtx);
  TMpi x(gcry_mpi_new(0)), y(gcry_mpi_new(0));
  if (gcry_mpi_ec_get_affine(x.P, y.P, product.P, ACtx) != 0) return false;
  if (AX && !MpiToField(x.P, *AX)) return false;
  if (AY && !MpiToField(y.P, *AY)) return false;
  return true;
}

// The key length picks the cipher, e.g. a 32-byte key gives AES-256 and 20 bytes fails. AThrow
// chooses raising (sealing) over returning nullptr (opening). On a setkey or setiv failure the
// handle is closed, so callers get a ready handle or none.
gcry_cipher_hd_t OpenGcm(const TBytes& AKey, const TBytes& ANonce, bool AThrow) {
  int algo = 0;
  switch (AKey.size()) {
    case 16: algo = GCRY_CIPHER_AES128; break;
    case 24: algo = GCRY_CIPHER_AES192; break;
    case 32: algo = GCRY_CIPHER_AES256; break;
    default:
      if (AThrow) Fail("Erzeugen des AES-Schlüssels", gcry_error(GPG_ERR_INV_KEYLEN));
      return nullptr;
  }
  EnsureGcrypt();
  gcry_cipher_hd_t h = nullptr;
  gcry_error_t e = gcry_cipher_open(&h, algo, GCRY_CIPHER_MODE_GCM, 0);
  if (e != 0) {
    if (AThrow) Fail("Öffnen des AES-Anbieters", e);
    return nullptr;
  }
  e = gcry_cipher_setkey(h, AKey.data(), AKey.size());
  if (e == 0) e = gcry_cipher_setiv(h, ANonce.data(), ANonce.size());
  if (e != 0) {
    gcry_cipher_close(h);
    if (AThrow) Fail("Erzeugen des AES-Schlüssels", e);
    return nullptr;
  }
  return h;
}

}  // namespace

TBytes HkdfSha256(const TBytes& AKeyMaterial, const TBytes& ASalt, const TBytes& AInfo, size_t ALength) {
  return HkdfSha256With([](const TBytes& AKey, const TBytes& AData) { return HmacSha256(AKey, AData); }, AKeyMaterial,
                        ASalt, AInfo, ALength);
}

// Writes the nonce at offset 0, the ciphertext from offset 28 and then the tag at 12..27. A
// 32-byte group key seals to 60 bytes, and an empty plaintext still gets a tag (28 bytes). The
// handle is closed before any throw.
TBytes GcmSealWithNonce(const TBytes& AKey, const TBytes& ANonce, const TBytes& APlain) {
  if (ANonce.size() != kGcmNonceSize) throw EqxRemoteSecurity("Der Inhalt konnte nicht verschlüsselt werden.");
  gcry_cipher_hd_t h = OpenGcm(AKey, ANonce, true);
  TBytes result(kSealedOverhead + APlain.size());
  std::copy(ANonce.begin(), ANonce.end(), result.begin());
  gcry_error_t e = 0;
  if (!APlain.empty())
    e = gcry_cipher_encrypt(h, result.data() + kSealedOverhead, APlain.size(), APlain.data(), APlain.size());
  if (e == 0) e = gcry_cipher_gettag(h, result.data() + kGcmNonceSize, kGcmTagSize);
  gcry_cipher_close(h);
  if (e != 0) throw EqxRemoteSecurity("Der Inhalt konnte nicht verschlüsselt werden.");
  return result;
}

TBytes GcmSeal(const TBytes& AKey, const TBytes& APlain) {
  return GcmSealWithNonce(AKey, RandomBytes(kGcmNonceSize), APlain);
}

// The output is cleared first, so a false return never leaves earlier contents. The tag is checked
// after decrypting, and a mismatch wipes the decrypted bytes. Input of exactly 28 bytes yields an
// empty plaintext that is only authenticated.
bool GcmOpen(const TBytes& AKey, const TBytes& ASealed, TBytes& APlain) {
  SecureZero(APlain);
  APlain.clear();
  if (ASealed.size() < kSealedOverhead) return false;
  const TBytes nonce(ASealed.begin(), ASealed.begin() + kGcmNonceSize);
  gcry_cipher_hd_t h = OpenGcm(AKey, nonce, false);
  if (!h) return false;
  TBytes plain(ASealed.size() - kSealedOverhead);
  gcry_error_t e = 0;
  if (!plain.empty())
    e = gcry_cipher_decrypt(h, plain.data(), plain.size(), ASealed.data() + kSealedOverhead, plain.size());
  // checktag compares in constant time.
  if (e == 0) e = gcry_cipher_checktag(h, ASealed.data() + kGcmNonceSize, kGcmTagSize);
  gcry_cipher_close(h);
  if (e != 0) {
    SecureZero(plain);
    return false;
  }
  APlain = std::move(plain);
  return true;
}

// Draws random 32-byte scalars and keeps the first one in [1, n-1]. After 16 rejected draws it
// raises with AStep.
TqxEccKeyParts GenerateP256Key(std::string_view AStep) {
  TqxEccKeyParts key;
  for (int attempt = 0; attempt < 16; ++attempt) {
    key.D = RandomBytes(kP256FieldSize);
    if (TryP256PublicFromPrivate(key.D, key.X, key.Y)) return key;
  }
  Fail(AStep, gcry_error(GPG_ERR_BAD_SECKEY));
}

// Checks the length and the range before multiplying the generator, so zero or d ≥ n returns false
// instead of giving a bad key.
bool TryP256PublicFromPrivate(const TBytes& AD, TBytes& AX, TBytes& AY) {
  if (AD.size() != kP256FieldSize) return false;
  TCurve curve;
  TMpi d(MpiFromBytes(AD, true));
  if (!d.P || !ScalarInRange(d.P, curve.Ctx)) return false;
  TPoint g(gcry_mpi_ec_get_point("g", curve.Ctx, 1));
  return g.P && MultiplyToAffineX(d.P, g.P, curve.Ctx, &AX, &AY);
}

// True only for two 32-byte coordinates that lie on the curve.
bool IsP256Point(const TBytes& AX, const TBytes& AY) {
  TCurve curve;
  TPoint p;
  return PointFromXY(AX, AY, curve.Ctx, p);
}

// Builds the key from d alone; libgcrypt derives the public point. Returns nullptr for a wrong
// length or a failed scan, and the shared_ptr releases the S-expression with the last owner.
TqxGcryptKey ImportEcdsaPrivateKey(const TBytes& AD) {
  EnsureGcrypt();
  TMpi d(MpiFromBytes(AD, true));
  if (AD.size() != kP256FieldSize || !d.P) return nullptr;
  gcry_sexp_t key = nullptr;
  if (gcry_sexp_build(&key, nullptr, "(private-key (ecc (curve %s) (d %m)))", kCurve, d.P) != 0) return nullptr;
  return TqxGcryptKey(key, gcry_sexp_release);
}

// Hashes with SHA-256 and signs with an RFC 6979 nonce, so equal key and data always give equal
// signatures. Any build, sign or extraction failure raises.
TBytes EcdsaSignSha256(gcry_sexp_t AKey, const TBytes& AData) {
  if (!AKey) Fail("Importieren des Signaturschlüssels", gcry_error(GPG_ERR_BAD_SECKEY));
  TSexp data, sig;
  TBytes hash = Sha256(AData);
  Check(gcry_sexp_build(&data.P, nullptr, "(data (flags rfc6979) (hash sha256 %b))", static_cast<int>(hash.size()),
                        hash.data()),
        "Signieren");
  Check(gcry_pk_sign(&sig.P, data.P, AKey), "Signieren");
  TBytes result;
  // Taking r before s, each padded to 32 bytes, yields the 64-byte r||s layout the blob peers
  // expect.
  for (const char* name : {"r", "s"}) {
    TSexp token;
    token.P = gcry_sexp_find_token(sig.P, name, 0);
    TMpi value(token.P ? gcry_sexp_nth_mpi(token.P, 1, GCRYMPI_FMT_USG) : nullptr);
    TBytes field;
    if (!value.P || !MpiToField(value.P, field)) Fail("Signieren", gcry_error(GPG_ERR_INV_OBJ));
    result.insert(result.end(), field.begin(), field.end());
  }
  return result;
}

// A key that does not import reaches the other overload as null, which raises.
TBytes EcdsaSignSha256(const TBytes& AD, const TBytes& AData) {
  return EcdsaSignSha256(ImportEcdsaPrivateKey(AD).get(), AData);
}

// The 0x04 prefix marks an uncompressed point, so q is 65 bytes.
TqxGcryptKey ImportEcdsaPublicKey(const TBytes& AX, const TBytes& AY) {
  if (AX.size() != kP256FieldSize || AY.size() != kP256FieldSize) return nullptr;
  EnsureGcrypt();
  TBytes q{0x04};
  q.insert(q.end(), AX.begin(), AX.end());
  q.insert(q.end(), AY.begin(), AY.end());
  gcry_sexp_t key = nullptr;
  if (gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve %s) (q %b)))", kCurve, static_cast<int>(q.size()),
                      q.data()) != 0)
    return nullptr;
  return TqxGcryptKey(key, gcry_sexp_release);
}

// The signature is split into two 32-byte halves for r and s; any build or verify status other
// than zero counts as invalid.
bool EcdsaVerifySha256(gcry_sexp_t AKey, const TBytes& AData, const TBytes& ASignature) {
  if (!AKey || ASignature.size() != kP256SignatureSize) return false;
  TBytes hash = Sha256(AData);
  TSexp data, sig;
  if (gcry_sexp_build(&data.P, nullptr, "(data (flags raw) (hash sha256 %b))", static_cast<int>(hash.size()),
                      hash.data()) != 0)
    return false;
  if (gcry_sexp_build(&sig.P, nullptr, "(sig-val (ecdsa (r %b) (s %b)))", 32, ASignature.data(), 32,
                      ASignature.data() + 32) != 0)
    return false;
  return gcry_pk_verify(sig.P, data.P, AKey) == 0;
}

bool EcdsaVerifySha256(const TBytes& AX, const TBytes& AY, const TBytes& AData, const TBytes& ASignature) {
  if (ASignature.size() != kP256SignatureSize) return false;
  TqxGcryptKey key = ImportEcdsaPublicKey(AX, AY);
  return key && EcdsaVerifySha256(key.get(), AData, ASignature);
}

// The peer point is checked against the curve before d is used; only the x-coordinate of d * peer
// is returned.
TBytes EcdhSharedX(const TBytes& AD, const TBytes& APeerX, const TBytes& APeerY) {
  TCurve curve;
  TPoint peer;
  if (!PointFromXY(APeerX, APeerY, curve.Ctx, peer))
    Fail("Importieren des fremden öffentlichen Schlüssels", gcry_error(GPG_ERR_BAD_PUBKEY));
  TMpi d(MpiFromBytes(AD, true));
  if (AD.size() != kP256FieldSize || !d.P || !ScalarInRange(d.P, curve.Ctx))
    Fail("Schlüsseleinigung", gcry_error(GPG_ERR_BAD_SECKEY));
  TBytes x;
  if (!MultiplyToAffineX(d.P, peer.P, curve.Ctx, &x, nullptr)) Fail("Schlüsseleinigung", gcry_error(GPG_ERR_INV_DATA));
  return x;
}

// Reversing turns a shared x of 00 01 … 1F into 1F … 01 00 before HKDF. The reversed copy is wiped
// after use.
TBytes AgreementSecretFromSharedX(const TBytes& ASharedX) {
  TBytes little = ReversedBytes(ASharedX);
  TBytes r = HkdfSha256(little, {}, BytesOf(kKeyAgreementLabel), kSharedSecretSize);
  SecureZero(little);
  return r;
}

TBytes WrappingKeyFromSecret(const TBytes& ASharedSecret) {
  return HkdfSha256(ASharedSecret, {}, BytesOf(kKeyWrapLabel), kGroupKeySize);
}

}  // namespace gcry

namespace {

// Formats the same message as gcry::Fail, but starting from a bare error code.
[[noreturn]] void FailStep(std::string_view AStep, gpg_err_code_t ACode) {
  throw EqxRemoteSecurity(
      Format("%s ist fehlgeschlagen (Status 0x%.8X).", AStep, static_cast<uint32_t>(gcry_error(ACode))));
}

}  // namespace

// If the private blob is absent, does not parse or does not import, FSigningKey stays null and
// Sign raises.
TqxGcryptDeviceIdentity::TqxGcryptDeviceIdentity(TqxPeerID APeerID, TBytes APublicKey, TBytes APrivateKey,
                                                 bool AIsPersistent)
    : FPeerID(std::move(APeerID)),
      FPublicKey(std::move(APublicKey)),
      FPrivateKey(std::move(APrivateKey)),
      FIsPersistent(AIsPersistent) {
  TqxEccKeyParts key;
  if (!FPrivateKey.empty() && TryParseEccBlob(FPrivateKey, kEcdsaPrivateBlobMagic, key))
    FSigningKey = gcry::ImportEcdsaPrivateKey(key.D);
}

TqxGcryptDeviceIdentity::~TqxGcryptDeviceIdentity() { SecureZero(FPrivateKey); }

// Tells an identity without a private key apart from one whose key did not import.
TBytes TqxGcryptDeviceIdentity::Sign(const TBytes& AData) {
  if (FPrivateKey.empty())
    throw EqxRemoteSecurity("Diese Identität besitzt keinen privaten Schlüssel und kann nicht signieren.");
  if (!FSigningKey) FailStep("Importieren des Signaturschlüssels", GPG_ERR_BAD_SECKEY);
  return gcry::EcdsaSignSha256(FSigningKey.get(), AData);
}

TqxGcryptRemoteCrypto::~TqxGcryptRemoteCrypto() = default;

// An empty APrivateKey means a new key; otherwise the stored blob must be internally consistent or
// this raises.
PqxDeviceIdentity TqxGcryptRemoteCrypto::CreateIdentity(const TqxPeerID& APeerID, const TBytes& APrivateKey,
                                                        bool AIsPersistent) {
  TqxEccKeyParts key;
  if (APrivateKey.empty()) {
    key = gcry::GenerateP256Key("Erzeugen der Geräte-Identität");
  } else {
    // The public half is computed again from d; a blob whose X and Y do not belong to d
    // would make the identity sign with one key and announce another.
    TqxEccKeyParts stored;
    if (!TryParseEccBlob(APrivateKey, kEcdsaPrivateBlobMagic, stored) ||
        !gcry::TryP256PublicFromPrivate(stored.D, key.X, key.Y) || !SecureBytesEqual(key.X, stored.X) ||
        !SecureBytesEqual(key.Y, stored.Y))
      FailStep("Wiederherstellen der Geräte-Identität", GPG_ERR_BAD_SECKEY);
    // stored wipes its own D on destruction, so only key keeps the scalar.
    key.D = stored.D;
  }
  return std::make_shared<TqxGcryptDeviceIdentity>(APeerID, BuildEccBlob(kEcdsaPublicBlobMagic, key.X, key.Y),
                                                   BuildEccBlob(kEcdsaPrivateBlobMagic, key.X, key.Y, key.D),
                                                   AIsPersistent);
}

// Only the public half leaves as an ECDH blob; the scalar stays in the handle until DestroyKeyPair
// or the last owner drops it.
TqxKeyPairHandle TqxGcryptRemoteCrypto::CreateEphemeralKeyPair(TBytes& APublicKey) {
  auto pair = std::make_shared<TqxGcryptKeyPair>();
  pair->Key = gcry::GenerateP256Key("Erzeugen des flüchtigen Schlüsselpaars");
  APublicKey = BuildEccBlob(kEcdhPublicBlobMagic, pair->Key.X, pair->Key.Y);
  return pair;
}

// dynamic_cast rejects handles from another suite; the peer blob must carry the ECDH magic. The
// raw shared x is wiped once HKDF has consumed it.
TBytes TqxGcryptRemoteCrypto::DeriveSharedSecret(const TqxKeyPairHandle& AHandle, const TBytes& APeerPublicKey) {
  auto* pair = dynamic_cast<TqxGcryptKeyPair*>(AHandle.get());
  if (!pair || APeerPublicKey.empty()) throw EqxRemoteSecurity("Für die Schlüsseleinigung fehlen Angaben.");
  TqxEccKeyParts peer;
  if (!TryParseEccBlob(APeerPublicKey, kEcdhPublicBlobMagic, peer))
    FailStep("Importieren des fremden öffentlichen Schlüssels", GPG_ERR_BAD_PUBKEY);
  TBytes x = gcry::EcdhSharedX(pair->Key.D, peer.X, peer.Y);
  TBytes secret = gcry::AgreementSecretFromSharedX(x);
  SecureZero(x);
  return secret;
}

// A null identity yields empty bytes rather than an error.
TBytes TqxGcryptRemoteCrypto::Sign(const PqxDeviceIdentity& AIdentity, const TBytes& AData) {
  return AIdentity ? AIdentity->Sign(AData) : TBytes();
}

// The signature size is checked before the cache lookup. The public blob is imported only on a
// cache miss, and a blob that fails to parse is not cached.
bool TqxGcryptRemoteCrypto::Verify(const TBytes& APublicKey, const TBytes& AData, const TBytes& ASignature) {
  if (APublicKey.empty() || ASignature.size() != kP256SignatureSize) return false;
  gcry::TqxGcryptKey key = FVerifyKeys.Get(APublicKey, [&]() -> gcry::TqxGcryptKey {
    TqxEccKeyParts parts;
    if (!TryParseEccBlob(APublicKey, kEcdsaPublicBlobMagic, parts)) return nullptr;
    return gcry::ImportEcdsaPublicKey(parts.X, parts.Y);
  });
  return key && gcry::EcdsaVerifySha256(key.get(), AData, ASignature);
}

TBytes TqxGcryptRemoteCrypto::NewGroupKey() { return RandomBytes(kGroupKeySize); }

// These methods pass straight to the group key table, which holds the epochs, the current key and
// the floor.
void TqxGcryptRemoteCrypto::SetGroupKey(uint32_t AEpoch, const TBytes& AKey) { FGroupKeys.Set(AEpoch, AKey); }

bool TqxGcryptRemoteCrypto::HasGroupKey(uint32_t AEpoch) { return FGroupKeys.Has(AEpoch); }

uint32_t TqxGcryptRemoteCrypto::CurrentEpoch() { return FGroupKeys.Current(); }

void TqxGcryptRemoteCrypto::RaiseEpochFloor(uint32_t AEpoch) { FGroupKeys.RaiseFloor(AEpoch); }

// The HKDF-derived wrapping key is wiped after sealing; a 32-byte group key wraps to 60 bytes.
TBytes TqxGcryptRemoteCrypto::WrapGroupKey(const TBytes& ASharedSecret, const TBytes& AGroupKey) {
  TBytes key = gcry::WrappingKeyFromSecret(ASharedSecret);
  TBytes r = gcry::GcmSeal(key, AGroupKey);
  SecureZero(key);
  return r;
}

// False for a wrong shared secret, a short input or any damage, with AGroupKey left empty.
bool TqxGcryptRemoteCrypto::TryUnwrapGroupKey(const TBytes& ASharedSecret, const TBytes& AWrapped, TBytes& AGroupKey) {
  TBytes key = gcry::WrappingKeyFromSecret(ASharedSecret);
  const bool ok = gcry::GcmOpen(key, AWrapped, AGroupKey);
  SecureZero(key);
  return ok;
}

// The table supplies the current epoch's key to GcmSeal.
TBytes TqxGcryptRemoteCrypto::Encrypt(const TBytes& APlain) {
  return FGroupKeys.SealWithCurrent([&](const TBytes& AKey) { return gcry::GcmSeal(AKey, APlain); });
}

// The table picks the key for AEpoch; GcmOpen writes APlain only on success.
bool TqxGcryptRemoteCrypto::TryDecrypt(uint32_t AEpoch, const TBytes& ACipher, TBytes& APlain) {
  return FGroupKeys.OpenWithEpoch(AEpoch, APlain,
                                  [&](const TBytes& AKey) { return gcry::GcmOpen(AKey, ACipher, APlain); });
}

// The claim must be current at ANowUtc before its signature over SigningBytes is checked with the
// gateway key.
bool TqxGcryptRemoteCrypto::VerifyRoleClaim(const TqxRoleClaim& AClaim, const TBytes& AGatewayKey, TDateTime ANowUtc) {
  if (!RoleClaimIsCurrent(AClaim, ANowUtc) || AGatewayKey.empty()) return false;
  return Verify(AGatewayKey, AClaim.SigningBytes(), AClaim.Signature);
}

// One instance is shared, while the factory makes a fresh suite per call, each with its own group
// keys and key cache.
void qxUseGcryptCrypto() {
  TqxRemoteCryptoRegistry::RegisterCrypto(std::make_shared<TqxGcryptRemoteCrypto>());
  TqxRemoteCryptoRegistry::RegisterFactory([] { return std::make_shared<TqxGcryptRemoteCrypto>(); });
}

}  // namespace qx
