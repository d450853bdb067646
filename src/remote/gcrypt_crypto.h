#pragma once
#include <string_view>

#include "remote/crypto_formats.h"
#include "remote/types.h"
#include "utils/bytes.h"

namespace qx {

// The portable P-256 / AES-256-GCM suite over libgcrypt. It produces the same bytes as the
// CNG suite (blobs, r||s signatures, reversed shared x before HKDF, nonce|tag|ciphertext),
// so peers without CNG and systems whose CNG cannot derive an ECDH secret interoperate.
namespace gcry {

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

// The x-coordinate of d * peer point, 32 bytes big-endian; raises for a point off the curve.
TBytes EcdhSharedX(const TBytes& AD, const TBytes& APeerX, const TBytes& APeerY);
// The suite's shared secret: HKDF over the shared x in reversed (little-endian) order, as CNG's
// raw-secret derivation hands it out, with the key-agreement label.
TBytes AgreementSecretFromSharedX(const TBytes& ASharedX);
TBytes WrappingKeyFromSecret(const TBytes& ASharedSecret);

}  // namespace gcry
}  // namespace qx
