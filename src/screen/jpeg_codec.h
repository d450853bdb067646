#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "screen/codec_tile.h"

namespace qx {

struct TqxJpegOptions {
  bool FullChroma = true;    // 4:4:4; otherwise the library's default 4:2:0
  bool FavourSpeed = false;  // faster, less exact DCT
  bool OptimizeHuffman = false;
};

// Baseline JPEG tiles through libjpeg-turbo. Not thread-safe: one per capture source.
class TqxJpegTileEncoder : public IqxTileEncoder {
 public:
  explicit TqxJpegTileEncoder(int32_t AQuality, TqxJpegOptions AOptions = {});
  ~TqxJpegTileEncoder() override;
  TqxJpegTileEncoder(const TqxJpegTileEncoder&) = delete;
  TqxJpegTileEncoder& operator=(const TqxJpegTileEncoder&) = delete;

  int32_t Quality() const { return FQuality; }
  void SetQuality(int32_t AValue) { FQuality = AValue; }

  TqxCodecTag GetCodec() override { return CodecTileJpeg; }
  // Raises EqxRemote when the library refuses the picture.
  TBytes EncodeTile(const TqxPixelSurface& ASurface, const TRect& ARect) override;

 private:
  struct TImpl;
  int32_t FQuality;
  TqxJpegOptions FOptions;
  std::unique_ptr<TImpl> FImpl;
};

// Draws JPEG files into a 32-bit surface.
class TqxJpegTileDecoder {
 public:
  TqxJpegTileDecoder();
  ~TqxJpegTileDecoder();
  TqxJpegTileDecoder(const TqxJpegTileDecoder&) = delete;
  TqxJpegTileDecoder& operator=(const TqxJpegTileDecoder&) = delete;

  // Decodes AData and draws it unscaled with its top-left corner at ARect's. A picture
  // larger than ARect is refused: a tile's JPEG has exactly the size of its rectangle.
  bool TryDecode(const uint8_t* AData, size_t ASize, const TqxPixelSurface& ATarget, const TRect& ARect,
                 std::string& AError);

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

// What a JPEG's frame header states, read without decoding.
struct TqxJpegInfo {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t Components = 0;
  bool Baseline = false;    // SOF0
  bool FullChroma = false;  // every component sampled alike (4:4:4)
  // The first component's quantisation table in file order; empty when none came before
  // the frame header.
  std::vector<uint16_t> LumaTable;
};
bool TryReadJpegInfo(const uint8_t* AData, size_t ASize, TqxJpegInfo& AInfo);

// Whether an encoded picture shows the quality and chroma it was asked for. The quality is
// judged by the luminance table: one the usual quality scaling makes for another quality
// (say an engine's default of 75) fails; tables of an engine's own making pass.
bool JpegFollowsOptions(const TqxJpegInfo& AInfo, int32_t AQuality, bool AFullChroma);

}  // namespace qx
