#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/intf.h"
#include "screen/codec_tile.h"
#include "screen/frames.h"
#include "screen/jpeg_codec.h"

namespace qx {

// An owned top-down 32-bit picture (blue, green, red, unused).
struct TqxPicture {
  int32_t Width = 0;
  int32_t Height = 0;
  TBytes Pixels;

  void Resize(int32_t AWidth, int32_t AHeight);  // black
  TqxPixelSurface Surface() { return TqxPixelSurface::Create(Pixels.data(), Width, Height, Width * 4, 4); }
  bool IsEmpty() const { return Width <= 0 || Height <= 0; }
};

// Renders ASource stretched into the whole of ADest (both 32-bit).
using TqxPictureScaler = std::function<bool(const TqxPixelSurface& ASource, const TqxPixelSurface& ADest)>;

// Bilinear stretch with pixel centres on the half-pixel grid; the portable default.
bool ScalePictureBilinear(const TqxPixelSurface& ASource, const TqxPixelSurface& ADest);

// Largest picture a sink assembles; bigger containers are refused before anything is allocated.
inline constexpr int32_t MaxSinkPictureSide = 16384;
inline constexpr int64_t MaxSinkPictureArea = int64_t(64) << 20;

class TqxTileSurfaceSink : public IqxEncodedFrameSink {
 public:
  TqxTileSurfaceSink();

  bool AcceptsCodec(const std::string& ACodec) override;
  bool Decode(const TqxEncodedFrame& AFrame) override;
  void Reset() override;
  TqxFrameGeometry GetGeometry() override;

  bool DecodeRaw(const TBytes& AData);
  int32_t TargetWidth();
  int32_t TargetHeight();
  PJSON GetStatistics();
  bool HasKeyframe() const { return FHasKeyframe.load(); }
  int64_t RejectedFrames() const { return FRejectedFrames.load(); }
  void SetOnChanged(TqxLogEvent AValue);
  void SetOnReject(TqxLogEvent AValue);
  void SetScaler(TqxPictureScaler AValue);

  // Calls AVisit under the front lock with the last complete picture at AWidth x AHeight:
  // the picture itself when it has that size, else the scaled copy. Nothing for an empty size
  // or before the first picture. Painting code (DrawTo) is built on it.
  void VisitPicture(int32_t AWidth, int32_t AHeight, const std::function<void(const TqxPixelSurface&)>& AVisit);
  // A copy of the last complete picture (empty before the first).
  TqxPicture CopyFront();
  int64_t FrontVersion();
  int64_t ScaledRenders();  // how often the scaled copy was made

 private:
  bool EnsureTarget(const TqxTileFrameHeader& AHeader);
  bool DecodeTile(const TBytes& AData, const TRect& ARect);
  void PublishFront();
  void PrepareScaled(int32_t AWidth, int32_t AHeight);
  void Reject(const TBytes& AData);

  std::mutex FLock;
  TqxPicture FTarget;
  std::mutex FFrontLock;
  TqxPicture FFront;
  int64_t FFrontVersion = 0;
  TqxPicture FScaled;
  int64_t FScaledVersion = -1;
  int64_t FScaledRenders = 0;
  TqxPictureScaler FScaler;
  TqxJpegTileDecoder FJpeg;
  TqxFrameGeometry FGeometry;
  std::atomic<bool> FHasKeyframe{false};
  TqxLogEvent FOnChanged;
  TqxLogEvent FOnReject;
  std::atomic<int64_t> FFramesDecoded{0};
  std::atomic<int64_t> FTilesDecoded{0};
  std::atomic<int64_t> FDroppedBeforeKeyframe{0};
  std::atomic<int64_t> FDecodeErrors{0};
  std::atomic<int64_t> FRejectedFrames{0};
};

// Decodes offered containers on a thread of its own, dropping what a keyframe makes stale.
class TqxDecodeWorker {
 public:
  using TCallback = std::function<void()>;
  TqxDecodeWorker(TqxTileSurfaceSink& ASink, TCallback AOnDecoded);
  ~TqxDecodeWorker();
  TqxDecodeWorker(const TqxDecodeWorker&) = delete;
  TqxDecodeWorker& operator=(const TqxDecodeWorker&) = delete;

  void Start();
  void Offer(TBytes AData);
  void Stop();
  void SetOnOverflow(TCallback AValue);

  int64_t FramesDecoded() const { return FFramesDecoded.load(); }
  int64_t FramesDropped() const { return FFramesDropped.load(); }
  int64_t LastDecodeMs() const { return FLastDecodeMs.load(); }

 private:
  void Execute();

  TqxTileSurfaceSink& FSink;
  std::mutex FLock;
  std::condition_variable FSignal;
  bool FSignalled = false;
  bool FTerminated = false;
  TqxTileFrameBacklog FBacklog{100};
  TCallback FOnDecoded;
  TCallback FOnOverflow;
  std::atomic<int64_t> FFramesDecoded{0};
  std::atomic<int64_t> FFramesDropped{0};
  std::atomic<int64_t> FLastDecodeMs{0};
  std::thread FThread;
};

}  // namespace qx
