/*
 * Wraps libgcrypt for SHA-256, HMAC-SHA-256, strong random bytes and a comparison that does not
 * stop at the first difference. Every entry point that touches libgcrypt first calls EnsureGcrypt,
 * which runs the library's one-time initialisation. TSha256 owns a digest handle that takes data
 * in pieces and resets after each Final.
 */
#include "utils/hash.h"

#include <gcrypt.h>

#include <mutex>
#include <stdexcept>

namespace qx {

void EnsureGcrypt() {
  static std::once_flag once;
  // call_once runs the setup once across threads. If the lambda throws, the flag is not set, so
  // the next call tries again.
  std::call_once(once, [] {
#ifdef _WIN32
    // The default generator gathers system statistics on every cipher and digest open,
    // which costs milliseconds per call on Windows; the DRBG seeds from the system once.
    gcry_control(GCRYCTL_SET_PREFERRED_RNG_TYPE, GCRY_RNG_TYPE_FIPS);
#endif
    if (!gcry_check_version(GCRYPT_VERSION)) throw std::runtime_error("libgcrypt version mismatch");
    // Secure memory is turned off before initialisation is marked finished. libgcrypt requires its
    // initialisation to be finished before other calls are made.
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  });
}

TBytes Sha256(const uint8_t* AData, size_t ASize) {
  EnsureGcrypt();
  TBytes r(32);
  gcry_md_hash_buffer(GCRY_MD_SHA256, r.data(), AData, ASize);
  return r;
}

TBytes HmacSha256(const TBytes& AKey, const uint8_t* AData, size_t ASize) {
  EnsureGcrypt();
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_SHA256, GCRY_MD_FLAG_HMAC) != 0) throw std::runtime_error("HMAC nicht verfügbar");
  // An empty key still passes a valid pointer, with length 0.
  static const uint8_t kEmpty = 0;
  gcry_md_setkey(h, AKey.empty() ? &kEmpty : AKey.data(), AKey.size());
  gcry_md_write(h, AData, ASize);
  // gcry_md_read returns memory owned by the handle, so the 32 bytes are copied before the handle
  // is closed.
  const unsigned char* d = gcry_md_read(h, GCRY_MD_SHA256);
  TBytes r(d, d + 32);
  gcry_md_close(h);
  return r;
}

TSha256::TSha256() {
  EnsureGcrypt();
  gcry_md_hd_t h = nullptr;
  if (gcry_md_open(&h, GCRY_MD_SHA256, 0) != 0) throw std::runtime_error("SHA-256 nicht verfügbar");
  FHandle = h;
}

TSha256::~TSha256() {
  if (FHandle) gcry_md_close(static_cast<gcry_md_hd_t>(FHandle));
}

void TSha256::Update(const uint8_t* AData, size_t ASize) { gcry_md_write(static_cast<gcry_md_hd_t>(FHandle), AData, ASize); }

// Final resets the handle, so the same object can hash a new input right after. Calling Final
// twice without Update gives the hash of empty input the second time.
TBytes TSha256::Final() {
  const unsigned char* d = gcry_md_read(static_cast<gcry_md_hd_t>(FHandle), GCRY_MD_SHA256);
  TBytes r(d, d + 32);
  gcry_md_reset(static_cast<gcry_md_hd_t>(FHandle));
  return r;
}

void RandomFill(uint8_t* AData, size_t ACount) {
  EnsureGcrypt();
  // A zero count skips the library call, so a null or empty buffer is never handed to it.
  if (ACount) gcry_randomize(AData, ACount, GCRY_STRONG_RANDOM);
}

TBytes RandomBytes(size_t ACount) {
  TBytes r(ACount);
  RandomFill(r.data(), r.size());
  return r;
}

bool SecureBytesEqual(const TBytes& A, const TBytes& B) {
  // Lengths are compared with an early exit. Only the byte contents are compared in constant time:
  // differences are OR-ed together and checked once at the end.
  if (A.size() != B.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < A.size(); ++i) diff |= static_cast<uint8_t>(A[i] ^ B[i]);
  return diff == 0;
}

}  // namespace qx
