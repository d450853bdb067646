#pragma once
#include <cstdint>
#include <string>

#include "utils/bytes.h"

namespace qx {

// Integer rectangle: Right and Bottom lie outside, as in Win32.
struct TRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;

  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
  bool operator==(const TRect&) const = default;
};

struct TSize {
  int32_t Width = 0;
  int32_t Height = 0;
  bool operator==(const TSize&) const = default;
};

// The intersection, or the empty rectangle (0, 0, 0, 0) when they do not overlap.
TRect IntersectRect(const TRect& A, const TRect& B);

using TqxCodecTag = std::string;
inline constexpr const char* CodecTileJpeg = "TJPG";

struct TqxFrameGeometry {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t OriginX = 0;
  int32_t OriginY = 0;
  int32_t MonitorIndex = -1;
  float DpiScale = 1.0f;
  int32_t FrameWidth = 0;   // 0 = same as Width
  int32_t FrameHeight = 0;  // 0 = same as Height

  static TqxFrameGeometry Create(int32_t AWidth, int32_t AHeight);
  bool IsEmpty() const { return Width <= 0 || Height <= 0; }
  int32_t EncodedWidth() const { return FrameWidth > 0 ? FrameWidth : Width; }
  int32_t EncodedHeight() const { return FrameHeight > 0 ? FrameHeight : Height; }
  // DpiScale is deliberately left out: it does not change what the pixels mean.
  bool Equals(const TqxFrameGeometry& AOther) const;
};

struct TqxEncodedFrame {
  TqxCodecTag Codec;
  TqxFrameGeometry Geometry;
  bool IsKeyframe = false;
  int64_t Timestamp = 0;
  int32_t DirtyRectCount = 0;
  int64_t DirtyArea = 0;
  TBytes Data;

  bool IsEmpty() const { return Data.empty(); }
  int64_t Size() const { return static_cast<int64_t>(Data.size()); }
  std::string Describe() const;
};

// The transmitted picture size: the given percent (clamped to 25..100), or with 0 the
// size that fits into 2560 x 1600. Never enlarges.
TSize TransferFrameSize(int32_t AWidth, int32_t AHeight, int32_t APercent);

}  // namespace qx
