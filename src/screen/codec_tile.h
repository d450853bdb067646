#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "screen/frames.h"
#include "utils/bytes.h"

namespace qx {

// Non-owning view of a pixel buffer, top row first.
struct TqxPixelSurface {
  uint8_t* Bits = nullptr;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Stride = 0;
  int32_t BytesPerPixel = 0;

  static TqxPixelSurface Create(uint8_t* ABits, int32_t AWidth, int32_t AHeight, int32_t AStride,
                                int32_t ABytesPerPixel) {
    return TqxPixelSurface{ABits, AWidth, AHeight, AStride, ABytesPerPixel};
  }
  uint8_t* RowPtr(int32_t AY) const { return Bits + static_cast<ptrdiff_t>(AY) * Stride; }
  bool IsValid() const { return Bits != nullptr && Width > 0 && Height > 0 && BytesPerPixel > 0; }
};

inline constexpr uint32_t TileHashSeed = 2166136261u;
inline constexpr uint32_t TileHashPrime = 16777619u;

// Whether the grid may hash with vector instructions where the processor has them (the
// values are the same either way). Returns whether vectors are used now.
bool UseVectorTileHash(bool AEnabled);

// 32-bit FNV-1a over every byte of every pixel of the rectangle (the unused fourth byte included).
uint32_t TileHash(const TqxPixelSurface& ASurface, const TRect& ARect);

class TqxTileGrid {
 public:
  explicit TqxTileGrid(int32_t ATileSize);

  void Reset();
  void Configure(int32_t AWidth, int32_t AHeight);
  TRect TileRect(int32_t AIndex) const;
  std::vector<int32_t> Diff(const TqxPixelSurface& ASurface, bool AForceAll, bool& AIsKeyframe);
  std::vector<int32_t> DiffCandidates(const TqxPixelSurface& ASurface, const std::vector<int32_t>& ACandidates,
                                      bool AForceAll, bool& AIsKeyframe);
  std::vector<int32_t> TilesInRects(const std::vector<TRect>& ARects, int32_t AMargin) const;

  int32_t TileSize() const { return FTileSize; }
  int32_t Columns() const { return FColumns; }
  int32_t Rows() const { return FRows; }
  int32_t TileCount() const { return FColumns * FRows; }
  int64_t ComparedTiles() const { return FComparedTiles; }
  int64_t ChangedTiles() const { return FChangedTiles; }
  // The stored hash of a tile (0 outside the grid).
  uint32_t Hash(int32_t AIndex) const {
    return AIndex >= 0 && AIndex < static_cast<int32_t>(FHashes.size()) ? FHashes[AIndex] : 0;
  }

 private:
  void HashAll(const TqxPixelSurface& ASurface);

  int32_t FTileSize;
  int32_t FWidth = 0;
  int32_t FHeight = 0;
  int32_t FColumns = 0;
  int32_t FRows = 0;
  std::vector<uint32_t> FHashes;
  bool FValid = false;
  int64_t FComparedTiles = 0;
  int64_t FChangedTiles = 0;
  std::vector<uint32_t> FFresh;  // this picture's hashes, reused between calls
};

class TqxTileFrameWriter {
 public:
  TqxTileFrameWriter(bool ACodecKeyframe, int32_t ATileSize, int32_t AWidth, int32_t AHeight, int32_t AColumns,
                     int32_t ARows);
  void AddTile(int32_t AIndex, const TBytes& AData) { AddTile(AIndex, AData.data(), AData.size()); }
  void AddTile(int32_t AIndex, const uint8_t* AData, size_t ASize);
  TBytes ToBytes();
  // As ToBytes, but hands over the buffer instead of copying it; the writer is spent.
  TBytes TakeBytes();
  uint32_t TileCount() const { return FTileCount; }

 private:
  TBytes FStream;
  uint32_t FTileCount = 0;
  int64_t FCountOffset = 0;
};

struct TqxTileFrameItem {
  int32_t Index = 0;
  TBytes Data;
};

struct TqxTileFrameHeader {
  uint8_t Version = 0;
  bool Keyframe = false;
  int32_t TileSize = 0;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Columns = 0;
  int32_t Rows = 0;
  uint32_t TileCount = 0;
};

inline constexpr size_t TileFrameHeaderSize = 24;

bool TryReadTileFrame(const TBytes& ABuffer, TqxTileFrameHeader& AHeader, std::vector<TqxTileFrameItem>& AItems);
bool IsKeyframeTileFrame(const TBytes& ABuffer);
std::string DescribeTileFrame(const TBytes& ABuffer);
TRect TileFrameTileRect(const TqxTileFrameHeader& AHeader, int32_t AIndex);

// Frames waiting for the decoder. No lock of its own: the owner serialises access.
class TqxTileFrameBacklog {
 public:
  explicit TqxTileFrameBacklog(int32_t AMaxCount);
  // True when the queue overflowed and was emptied.
  bool Push(TBytes AData);
  std::vector<TBytes> TakeAll();
  int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
  int64_t Dropped() const { return FDropped; }

 private:
  std::deque<TBytes> FItems;
  int32_t FMaxCount;
  int64_t FDropped = 0;
};

class IqxTileEncoder {
 public:
  virtual ~IqxTileEncoder() = default;
  virtual TqxCodecTag GetCodec() = 0;
  // A complete JPEG file of the rectangle; empty for an empty rectangle.
  virtual TBytes EncodeTile(const TqxPixelSurface& ASurface, const TRect& ARect) = 0;
  // Bracket the tiles one thread encodes for one frame (per-frame set-up of an engine).
  virtual void BeginFrame() {}
  virtual void EndFrame() {}
};

// Encodes the listed tiles, in the given order, into one container. ADirtyArea receives
// the sum of the tiles' pixel areas.
TBytes EncodeTileFrame(const TqxTileGrid& AGrid, IqxTileEncoder& AEncoder, const TqxPixelSurface& ASurface,
                       const std::vector<int32_t>& ATiles, bool AKeyframe, int32_t AEncodedWidth,
                       int32_t AEncodedHeight, int64_t& ADirtyArea);

}  // namespace qx
