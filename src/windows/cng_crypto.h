#pragma once
#include <bcrypt.h>
#include <windows.h>

#include <string_view>

#include "remote/crypto_formats.h"
#include "remote/types.h"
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
}  // namespace qx
