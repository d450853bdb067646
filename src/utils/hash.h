#pragma once
#include <string_view>

#include "utils/bytes.h"

namespace qx {

// SHA-256, HMAC-SHA-256 and random bytes for the whole core (libgcrypt on both builds).
TBytes Sha256(const uint8_t* AData, size_t ASize);
inline TBytes Sha256(const TBytes& AData) { return Sha256(AData.data(), AData.size()); }
inline TBytes Sha256(std::string_view AText) {
  return Sha256(reinterpret_cast<const uint8_t*>(AText.data()), AText.size());
}
TBytes HmacSha256(const TBytes& AKey, const uint8_t* AData, size_t ASize);
inline TBytes HmacSha256(const TBytes& AKey, const TBytes& AData) { return HmacSha256(AKey, AData.data(), AData.size()); }
inline TBytes HmacSha256(const TBytes& AKey, std::string_view AText) {
  return HmacSha256(AKey, reinterpret_cast<const uint8_t*>(AText.data()), AText.size());
}

// Incremental SHA-256 for large inputs (files).
class TSha256 {
 public:
  TSha256();
  ~TSha256();
  TSha256(const TSha256&) = delete;
  TSha256& operator=(const TSha256&) = delete;
  void Update(const uint8_t* AData, size_t ASize);
  TBytes Final();

 private:
  void* FHandle = nullptr;
};

// Cryptographically strong random bytes.
TBytes RandomBytes(size_t ACount);
void RandomFill(uint8_t* AData, size_t ACount);

// Compares without an early exit, so timing does not reveal where two MACs differ.
bool SecureBytesEqual(const TBytes& A, const TBytes& B);

// Makes sure libgcrypt is initialised (thread-safe; called by every entry point).
void EnsureGcrypt();

}  // namespace qx
