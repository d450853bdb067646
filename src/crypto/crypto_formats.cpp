/*
 * Builds and parses P-256 key blobs in a fixed layout: a little-endian 32-bit magic, a
 * little-endian 32-bit field size, then X, Y and, for the private magic only, D. Each coordinate
 * is padded big-endian to the field size. PadBigEndian fits integers of other lengths to that
 * fixed width.
 */
#include "crypto/crypto_formats.h"

#include <algorithm>

namespace qx {

namespace {

void PutUInt32(TBytes& AOut, uint32_t AValue) {
  // Writes the least significant byte first: 0x01020304 becomes 04 03 02 01. GetUInt32 reads the
  // same order back.
  for (int i = 0; i < 4; ++i) AOut.push_back(static_cast<uint8_t>(AValue >> (8 * i)));
}

uint32_t GetUInt32(const TBytes& AIn, size_t AOffset) {
  uint32_t r = 0;
  for (int i = 3; i >= 0; --i) r = (r << 8) | AIn[AOffset + i];
  return r;
}

}  // namespace

bool IsPrivateBlobMagic(uint32_t AMagic) { return AMagic == kEcdsaPrivateBlobMagic; }

TBytes BuildEccBlob(uint32_t AMagic, const TBytes& AX, const TBytes& AY, const TBytes& AD) {
  TBytes r;
  r.reserve(kEccPrivateBlobSize);
  PutUInt32(r, AMagic);
  PutUInt32(r, static_cast<uint32_t>(kP256FieldSize));
  for (const TBytes* part : {&AX, &AY, &AD}) {
    // An empty D stops after X and Y, which gives the public layout. Any part too long to pad
    // gives an empty blob.
    if (part == &AD && AD.empty()) break;
    TBytes padded;
    if (!PadBigEndian(*part, kP256FieldSize, padded)) return {};
    r.insert(r.end(), padded.begin(), padded.end());
    SecureZero(padded);
  }
  return r;
}

bool TryParseEccBlob(const TBytes& ABlob, uint32_t AMagic, TqxEccKeyParts& AParts) {
  const size_t expected = IsPrivateBlobMagic(AMagic) ? kEccPrivateBlobSize : kEccPublicBlobSize;
  if (ABlob.size() != expected) return false;
  if (GetUInt32(ABlob, 0) != AMagic || GetUInt32(ABlob, 4) != kP256FieldSize) return false;
  auto at = [&](size_t AIndex) { return ABlob.begin() + kEccBlobHeaderSize + AIndex * kP256FieldSize; };
  AParts.X.assign(at(0), at(1));
  AParts.Y.assign(at(1), at(2));
  SecureZero(AParts.D);
  if (IsPrivateBlobMagic(AMagic))
    AParts.D.assign(at(2), at(3));
  else
    AParts.D.clear();
  return true;
}

bool PadBigEndian(const TBytes& AValue, size_t ASize, TBytes& AResult) {
  size_t skip = 0;
  while (skip < AValue.size() && AValue.size() - skip > ASize && AValue[skip] == 0) ++skip;
  if (AValue.size() - skip > ASize) return false;
  AResult.assign(ASize - (AValue.size() - skip), 0);
  AResult.insert(AResult.end(), AValue.begin() + static_cast<std::ptrdiff_t>(skip), AValue.end());
  return true;
}

TBytes ReversedBytes(const TBytes& AValue) { return TBytes(AValue.rbegin(), AValue.rend()); }

}  // namespace qx
