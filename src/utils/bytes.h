#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qx {

using TBytes = std::vector<uint8_t>;

inline TBytes BytesOf(std::string_view AText) { return TBytes(AText.begin(), AText.end()); }
inline std::string TextOf(const TBytes& ABytes) { return std::string(ABytes.begin(), ABytes.end()); }

// Overwrites key material before the memory is given back.
void SecureZero(void* AData, size_t ASize);
inline void SecureZero(TBytes& ABytes) {
  if (!ABytes.empty()) SecureZero(ABytes.data(), ABytes.size());
}

}  // namespace qx
