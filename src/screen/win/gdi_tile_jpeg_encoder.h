#pragma once
#include <wincodec.h>
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "screen/codec_tile.h"
#include "screen/jpeg_codec.h"

namespace qx {

// JPEG tiles through WIC with full-resolution chroma; switches for good to libjpeg-turbo
// (library default subsampling) the first time WIC fails or writes a tile that ignores the
// quality or chroma asked for (wine's WIC does). Used by one capture source only, on the
// thread that captures.
class TqxGdiTileJpegEncoder : public IqxTileEncoder {
 public:
  using TFactoryCreator = std::function<HRESULT(IWICImagingFactory** AFactory)>;

  explicit TqxGdiTileJpegEncoder(int32_t AQuality);
  ~TqxGdiTileJpegEncoder() override;
  TqxGdiTileJpegEncoder(const TqxGdiTileJpegEncoder&) = delete;
  TqxGdiTileJpegEncoder& operator=(const TqxGdiTileJpegEncoder&) = delete;

  int32_t Quality() const { return FQuality; }
  void SetQuality(int32_t AValue) { FQuality = AValue; }
  void BeginFrame() override;
  void EndFrame() override;
  // Takes over quality and engine state of the encoder whose helper this one is.
  void Follow(const TqxGdiTileJpegEncoder& APrimary);
  // Takes over a helper's finding that WIC failed, so that every tile uses one engine.
  void AdoptFailure(const TqxGdiTileJpegEncoder& AHelper);
  bool WicFailed() const { return FWicFailed; }
  std::string EngineText() const;

  TqxCodecTag GetCodec() override { return CodecTileJpeg; }
  TBytes EncodeTile(const TqxPixelSurface& ASurface, const TRect& ARect) override;

  // Writes quality (a float of 0..1) and 4:4:4 chroma into a JPEG frame's option bag.
  static void WriteOptions(IPropertyBag2* AOptions, int32_t AQuality);

  // Replaces how the WIC factory is made (tests force failures through it).
  void SetFactoryCreator(TFactoryCreator AValue) { FFactoryCreator = std::move(AValue); }
  // Off: WIC's tiles are kept whatever their header says (tests of WIC's own output).
  void SetCheckOptions(bool AValue) { FCheckOptions = AValue; }

 private:
  TBytes EncodeWithWic(const TqxPixelSurface& ASurface, const TRect& ARect);
  void MarkWicFailed(const std::string& AReason);

  int32_t FQuality;
  TqxJpegTileEncoder FJpeg;  // the fallback engine
  IWICImagingFactory* FWicFactory = nullptr;
  bool FWicInFrame = false;
  bool FWicComEntered = false;
  bool FWicFailed = false;
  bool FCheckOptions = true;
  int32_t FCheckedQuality = 0;  // the quality WIC was last seen to follow; 0: not yet
  std::string FWicError;
  TBytes FWicBuffer;
  TFactoryCreator FFactoryCreator;
};

}  // namespace qx
