#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utils/bytes.h"

namespace qx {

// Byte formats shared by every P-256 / AES-256-GCM suite and every peer of a session.
// The key blobs are the Windows elliptic-curve blobs: an 8-byte header (magic, key length,
// both 32-bit little-endian) followed by big-endian X, Y and, for private blobs, d.
inline constexpr uint32_t kEcdsaPublicBlobMagic = 0x31534345;   // "ECS1"
inline constexpr uint32_t kEcdsaPrivateBlobMagic = 0x32534345;  // "ECS2"
inline constexpr uint32_t kEcdhPublicBlobMagic = 0x314B4345;    // "ECK1"
inline constexpr size_t kP256FieldSize = 32;
inline constexpr size_t kEccBlobHeaderSize = 8;
inline constexpr size_t kEccPublicBlobSize = kEccBlobHeaderSize + 2 * kP256FieldSize;   // 72
inline constexpr size_t kEccPrivateBlobSize = kEccBlobHeaderSize + 3 * kP256FieldSize;  // 104
// r || s, each 32 bytes big-endian; not DER.
inline constexpr size_t kP256SignatureSize = 64;

// Sealed data: nonce (12) | tag (16) | ciphertext (as long as the plaintext); no associated data.
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
inline constexpr size_t kSealedOverhead = kGcmNonceSize + kGcmTagSize;
inline constexpr size_t kGroupKeySize = 32;
inline constexpr size_t kSharedSecretSize = 32;

// HKDF info texts; the technicians' viewer and the gateway use the same two texts.
inline constexpr std::string_view kKeyAgreementLabel = "quandor.remote.dh.v1";
inline constexpr std::string_view kKeyWrapLabel = "quandor.remote.wrap.v1";
static_assert(kKeyAgreementLabel.size() == 20 && kKeyWrapLabel.size() == 22);

// The parts of a P-256 key blob; D is empty for public blobs.
struct TqxEccKeyParts {
  TBytes X, Y, D;
  ~TqxEccKeyParts() { SecureZero(D); }
};

TBytes BuildEccBlob(uint32_t AMagic, const TBytes& AX, const TBytes& AY, const TBytes& AD = {});
// Checks size, magic and key length; the point itself is not checked here.
bool TryParseEccBlob(const TBytes& ABlob, uint32_t AMagic, TqxEccKeyParts& AParts);
bool IsPrivateBlobMagic(uint32_t AMagic);

// Left-pads a big-endian number to ASize bytes; false when it does not fit.
bool PadBigEndian(const TBytes& AValue, size_t ASize, TBytes& AResult);
TBytes ReversedBytes(const TBytes& AValue);

}  // namespace qx
