/*
 * Assembles tile containers into a picture and serves that picture to painting code. DecodeRaw
 * reads a container, sizes FTarget and decodes each JPEG tile into its rectangle under FLock. It
 * then copies the whole target into FFront under FFrontLock and bumps FFrontVersion. Readers only
 * ever see FFront, and the scaled copy is rebuilt only when the version or the requested size
 * changes. TqxDecodeWorker runs DecodeRaw on its own thread, taking whatever the backlog holds
 * each time it is signalled. Locks are taken FLock first, then FFrontLock, because PublishFront
 * runs while FLock is held.
 */
#include "screen/tile_sink.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "core/platform.h"

namespace qx {

void TqxPicture::Resize(int32_t AWidth, int32_t AHeight) {
  // Negative sizes become 0, and the buffer is refilled with zeros, which gives black.
  Width = std::max(0, AWidth);
  Height = std::max(0, AHeight);
  Pixels.assign(static_cast<size_t>(Width) * Height * 4, 0);
}

bool ScalePictureBilinear(const TqxPixelSurface& ASource, const TqxPixelSurface& ADest) {
  if (!ASource.IsValid() || !ADest.IsValid() || ASource.BytesPerPixel != 4 || ADest.BytesPerPixel != 4) return false;
  // Example: a source 200 wide scaled to 100 gives sx = 2; destination x = 0 maps to fx = 0.5 * 2
  // - 0.5 = 0.5, so x0 = 0, x1 = 1 and wx = 128, an even blend of the two.
  const double sx = static_cast<double>(ASource.Width) / ADest.Width;
  const double sy = static_cast<double>(ASource.Height) / ADest.Height;
  std::vector<int32_t> x0(ADest.Width), x1(ADest.Width);
  std::vector<int32_t> wx(ADest.Width);
  for (int32_t x = 0; x < ADest.Width; ++x) {
    // Clamping keeps border samples inside the source when enlarging: with sx = 0.5, x = 0 gives
    // -0.25, which is clamped to 0.
    const double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, ASource.Width - 1.0);
    x0[x] = static_cast<int32_t>(fx);
    // In the last column x1 equals x0, so the blend simply repeats that pixel.
    x1[x] = std::min(x0[x] + 1, ASource.Width - 1);
    // Weights are in steps of 1/256, ranging from 0 to 255.
    wx[x] = static_cast<int32_t>((fx - x0[x]) * 256);
  }
  for (int32_t y = 0; y < ADest.Height; ++y) {
    const double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, ASource.Height - 1.0);
    const int32_t y0 = static_cast<int32_t>(fy);
    const int32_t y1 = std::min(y0 + 1, ASource.Height - 1);
    const int32_t wy = static_cast<int32_t>((fy - y0) * 256);
    const uint8_t* r0 = ASource.RowPtr(y0);
    const uint8_t* r1 = ASource.RowPtr(y1);
    uint8_t* out = ADest.RowPtr(y);
    for (int32_t x = 0; x < ADest.Width; ++x, out += 4) {
      const uint8_t* a = r0 + x0[x] * 4;
      const uint8_t* b = r0 + x1[x] * 4;
      const uint8_t* c = r1 + x0[x] * 4;
      const uint8_t* d = r1 + x1[x] * 4;
      for (int ch = 0; ch < 3; ++ch) {
        const int32_t top = a[ch] * (256 - wx[x]) + b[ch] * wx[x];
        const int32_t bottom = c[ch] * (256 - wx[x]) + d[ch] * wx[x];
        // The two weights of 256 multiply to 65536, so shifting right by 16 brings the value back
        // to byte range; adding 32768 first rounds to the nearest value.
        out[ch] = static_cast<uint8_t>((top * (256 - wy) + bottom * wy + 32768) >> 16);
      }
      out[3] = 0;
    }
  }
  return true;
}

TqxTileSurfaceSink::TqxTileSurfaceSink() : FScaler(ScalePictureBilinear) {}

bool TqxTileSurfaceSink::AcceptsCodec(const std::string& ACodec) { return ACodec == CodecTileJpeg; }

void TqxTileSurfaceSink::Reset() {
  std::lock_guard<std::mutex> lock(FLock);
  FHasKeyframe = false;
}

TqxFrameGeometry TqxTileSurfaceSink::GetGeometry() {
  std::lock_guard<std::mutex> lock(FLock);
  return FGeometry;
}

void TqxTileSurfaceSink::SetOnChanged(TqxLogEvent AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FOnChanged = std::move(AValue);
}

void TqxTileSurfaceSink::SetOnReject(TqxLogEvent AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FOnReject = std::move(AValue);
}

void TqxTileSurfaceSink::SetScaler(TqxPictureScaler AValue) {
  std::lock_guard<std::mutex> lock(FFrontLock);
  FScaler = std::move(AValue);
  // Setting the version to -1 forces the next visit to rescale with the new scaler.
  FScaledVersion = -1;
}

void TqxTileSurfaceSink::Reject(const TBytes& AData) {
  ++FRejectedFrames;
  TqxLogEvent onReject;
  {
    std::lock_guard<std::mutex> lock(FLock);
    onReject = FOnReject;
  }
  if (onReject) onReject("Frame verworfen (unlesbarer Container): " + DescribeTileFrame(AData));
}

bool TqxTileSurfaceSink::EnsureTarget(const TqxTileFrameHeader& AHeader) {
  // The same size keeps the existing content, so frames that are not keyframes paint onto the
  // previous picture.
  if (FTarget.Width == AHeader.Width && FTarget.Height == AHeader.Height && !FTarget.IsEmpty()) return true;
  // A size the sink would have to allocate blindly is refused like an unreadable container.
  if (AHeader.Width <= 0 || AHeader.Height <= 0 || AHeader.Width > MaxSinkPictureSide ||
      AHeader.Height > MaxSinkPictureSide || int64_t(AHeader.Width) * AHeader.Height > MaxSinkPictureArea)
    return false;
  // A new size clears the picture to black and again requires a keyframe before other frames are
  // accepted.
  FTarget.Resize(AHeader.Width, AHeader.Height);
  FGeometry = TqxFrameGeometry::Create(AHeader.Width, AHeader.Height);
  FHasKeyframe = false;
  return true;
}

bool TqxTileSurfaceSink::DecodeTile(const TBytes& AData, const TRect& ARect) {
  if (AData.empty() || ARect.IsEmpty()) return false;
  std::string error;
  // A tile that fails keeps its rectangle unchanged and is counted; the remaining tiles of the
  // frame are still decoded.
  if (FJpeg.TryDecode(AData.data(), AData.size(), FTarget.Surface(), ARect, error)) return true;
  ++FDecodeErrors;
  return false;
}

void TqxTileSurfaceSink::PublishFront() {
  std::lock_guard<std::mutex> lock(FFrontLock);
  // The front buffer is only resized when the size changes; otherwise it is reused.
  if (FFront.Width != FTarget.Width || FFront.Height != FTarget.Height) {
    FFront.Width = FTarget.Width;
    FFront.Height = FTarget.Height;
    FFront.Pixels.resize(FTarget.Pixels.size());
  }
  std::memcpy(FFront.Pixels.data(), FTarget.Pixels.data(), FTarget.Pixels.size());
  ++FFrontVersion;
}

bool TqxTileSurfaceSink::DecodeRaw(const TBytes& AData) {
  TqxTileFrameHeader header;
  std::vector<TqxTileFrameItem> items;
  if (!TryReadTileFrame(AData, header, items)) {
    Reject(AData);
    return false;
  }
  TqxLogEvent onChanged;
  bool refused = false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The size is checked first: a frame with a new size that is not a keyframe clears
    // FHasKeyframe inside EnsureTarget and is then dropped below.
    if (!EnsureTarget(header)) {
      refused = true;
    } else if (!header.Keyframe && !FHasKeyframe) {
      ++FDroppedBeforeKeyframe;
      return false;
    } else {
      for (const TqxTileFrameItem& item : items)
        if (DecodeTile(item.Data, TileFrameTileRect(header, item.Index))) ++FTilesDecoded;
      // The frame counts as decoded and is published even when some of its tiles failed.
      if (header.Keyframe) FHasKeyframe = true;
      ++FFramesDecoded;
      PublishFront();
      onChanged = FOnChanged;
    }
  }
  // Reject and the callbacks run after FLock is released, because Reject takes FLock itself to
  // read FOnReject.
  if (refused) {
    Reject(AData);
    return false;
  }
  if (onChanged) onChanged("frame");
  return true;
}

bool TqxTileSurfaceSink::Decode(const TqxEncodedFrame& AFrame) {
  if (!AcceptsCodec(AFrame.Codec)) return false;
  if (!DecodeRaw(AFrame.Data)) return false;
  std::lock_guard<std::mutex> lock(FLock);
  // Width and height come from the container through EnsureTarget; only the placement fields come
  // from the frame.
  FGeometry.OriginX = AFrame.Geometry.OriginX;
  FGeometry.OriginY = AFrame.Geometry.OriginY;
  FGeometry.MonitorIndex = AFrame.Geometry.MonitorIndex;
  FGeometry.DpiScale = AFrame.Geometry.DpiScale;
  return true;
}

int32_t TqxTileSurfaceSink::TargetWidth() {
  std::lock_guard<std::mutex> lock(FFrontLock);
  return FFront.Width;
}

int32_t TqxTileSurfaceSink::TargetHeight() {
  std::lock_guard<std::mutex> lock(FFrontLock);
  return FFront.Height;
}

PJSON TqxTileSurfaceSink::GetStatistics() {
  int32_t w, h;
  {
    std::lock_guard<std::mutex> lock(FFrontLock);
    w = FFront.Width;
    h = FFront.Height;
  }
  PJSON o = NewJSONObject();
  o->PutB("hasKeyframe", FHasKeyframe.load());
  o->PutI("width", w);
  o->PutI("height", h);
  o->PutI("frames", FFramesDecoded.load());
  o->PutI("tiles", FTilesDecoded.load());
  o->PutI("droppedBeforeKeyframe", FDroppedBeforeKeyframe.load());
  o->PutI("decodeErrors", FDecodeErrors.load());
  o->PutI("rejectedFrames", FRejectedFrames.load());
  return o;
}

void TqxTileSurfaceSink::PrepareScaled(int32_t AWidth, int32_t AHeight) {
  if (FScaledVersion == FFrontVersion && FScaled.Width == AWidth && FScaled.Height == AHeight) return;
  if (FScaled.Width != AWidth || FScaled.Height != AHeight) FScaled.Resize(AWidth, AHeight);
  // A missing or failing scaler leaves FScaledVersion unchanged, so the next visit tries again.
  if (!FScaler || !FScaler(FFront.Surface(), FScaled.Surface())) return;  // keeps the old content
  ++FScaledRenders;
  FScaledVersion = FFrontVersion;
}

void TqxTileSurfaceSink::VisitPicture(int32_t AWidth, int32_t AHeight,
                                      const std::function<void(const TqxPixelSurface&)>& AVisit) {
  if (AWidth <= 0 || AHeight <= 0) return;
  std::lock_guard<std::mutex> lock(FFrontLock);
  if (FFront.IsEmpty()) return;
  if (FFront.Width == AWidth && FFront.Height == AHeight) {
    AVisit(FFront.Surface());
    return;
  }
  // A requested scaled size is limited to the same area as assembled pictures.
  if (int64_t(AWidth) * AHeight > MaxSinkPictureArea) return;
  PrepareScaled(AWidth, AHeight);
  AVisit(FScaled.Surface());
}

TqxPicture TqxTileSurfaceSink::CopyFront() {
  std::lock_guard<std::mutex> lock(FFrontLock);
  return FFront;
}

int64_t TqxTileSurfaceSink::FrontVersion() {
  std::lock_guard<std::mutex> lock(FFrontLock);
  return FFrontVersion;
}

int64_t TqxTileSurfaceSink::ScaledRenders() {
  std::lock_guard<std::mutex> lock(FFrontLock);
  return FScaledRenders;
}

TqxDecodeWorker::TqxDecodeWorker(TqxTileSurfaceSink& ASink, TCallback AOnDecoded)
    : FSink(ASink), FOnDecoded(std::move(AOnDecoded)) {}

TqxDecodeWorker::~TqxDecodeWorker() {
  Stop();
  if (FThread.joinable()) FThread.join();
}

void TqxDecodeWorker::Start() {
  std::lock_guard<std::mutex> lock(FLock);
  // Start does nothing while running or after Stop, so a stopped worker is never restarted.
  if (FThread.joinable() || FTerminated) return;
  FThread = std::thread([this] { Execute(); });
}

void TqxDecodeWorker::SetOnOverflow(TCallback AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FOnOverflow = std::move(AValue);
}

void TqxDecodeWorker::Offer(TBytes AData) {
  bool overflow;
  TCallback onOverflow;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // Push reports an overflow; the backlog's drop count is copied into the counter.
    overflow = FBacklog.Push(std::move(AData));
    FFramesDropped = FBacklog.Dropped();
    FSignalled = true;
    if (overflow) onOverflow = FOnOverflow;
  }
  FSignal.notify_one();
  // The overflow callback runs outside the lock.
  if (overflow && onOverflow) onOverflow();
}

void TqxDecodeWorker::Stop() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FTerminated = true;
    FSignalled = true;
  }
  FSignal.notify_one();
}

void TqxDecodeWorker::Execute() {
  SetCurrentThreadName("qxDecode");
  for (;;) {
    std::vector<TBytes> batch;
    {
      std::unique_lock<std::mutex> lock(FLock);
      // The thread waits on FSignalled rather than on the backlog, so a Stop wakes it even when
      // the backlog is empty.
      FSignal.wait(lock, [this] { return FSignalled; });
      FSignalled = false;
      if (FTerminated) return;
      batch = FBacklog.TakeAll();
    }
    bool decoded = false;
    for (const TBytes& data : batch) {
      {
        std::lock_guard<std::mutex> lock(FLock);
        // Stop is checked between containers, so a long batch ends early.
        if (FTerminated) return;
      }
      const auto start = std::chrono::steady_clock::now();
      bool ok = false;
      try {
        ok = FSink.DecodeRaw(data);
      } catch (...) {
        ok = false;
      }
      FLastDecodeMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      if (ok) {
        ++FFramesDecoded;
        decoded = true;
      }
    }
    // FOnDecoded is called once per batch, and only if at least one frame in it decoded.
    if (decoded && FOnDecoded) FOnDecoded();
  }
}

}  // namespace qx
