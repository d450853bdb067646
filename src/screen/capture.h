#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "screen/codec_tile.h"
#include "screen/frames.h"

namespace qx {

enum TqxCaptureMode : uint8_t { cmMonitor = 0, cmRect = 1, cmWindow = 2 };

struct TqxMonitorInfo {
  int32_t Index = 0;
  TRect Bounds;
  bool IsPrimary = false;
  std::string DeviceName;
};

struct TqxCaptureProfile {
  std::string Method;
  int64_t Ticks = 0;
  int64_t IdleTicks = 0;
  int64_t Frames = 0;
  int64_t Tiles = 0;
  int64_t CaptureUs = 0;
  int64_t DiffUs = 0;
  int64_t DiffTicks = 0;
  int64_t EncodeUs = 0;
  std::string Notes;
};

// Side interfaces of a frame source; the main window asks the source for them.
class IqxMonitorSelectable {
 public:
  virtual ~IqxMonitorSelectable() = default;
  virtual int32_t GetMonitorIndex() = 0;
  virtual void SelectMonitor(int32_t AIndex) = 0;
};

class IqxQualityAdjustable {
 public:
  virtual ~IqxQualityAdjustable() = default;
  virtual int32_t GetQuality() = 0;
  virtual void SetQuality(int32_t AValue) = 0;
};

class IqxTransferScalable {
 public:
  virtual ~IqxTransferScalable() = default;
  virtual int32_t GetTransferScale() = 0;
  virtual void SetTransferScale(int32_t APercent) = 0;
};

class IqxCaptureProfiled {
 public:
  virtual ~IqxCaptureProfiled() = default;
  virtual TqxCaptureProfile TakeCaptureProfile() = 0;
};

enum TqxDxgiCaptureResult : uint8_t { dcrFrame = 0, dcrNoChange = 1, dcrLost = 2, dcrFailed = 3 };

// Desktop duplication of one monitor. The monitor is the platform's monitor handle.
class IqxDesktopDuplicator {
 public:
  virtual ~IqxDesktopDuplicator() = default;
  virtual bool Open(uintptr_t AMonitor, int32_t AWidth, int32_t AHeight) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() = 0;
  // ATarget is a top-down 32-bit buffer of the opened size; ADirty is in monitor coordinates.
  virtual TqxDxgiCaptureResult Capture(uint8_t* ATarget, int32_t AStride, std::vector<TRect>& ADirty) = 0;
  virtual std::string LastError() = 0;
  // Someone else wrote into the capture buffer: the next frame is copied whole.
  virtual void ForgetTarget() {}
};

// Why desktop duplication is not used; empty when it may be.
std::string DxgiBlocker(bool AAllowed, TqxCaptureMode AMode, int32_t AMonitorIndex, bool AShowCursor);

// 0 (automatic) stays 0; anything else is clamped to 25..100.
int32_t ClampTransferScale(int32_t APercent);

// How a W x H capture becomes a fw x fh frame.
struct TqxScalePlan {
  bool Scaled = false;       // a full-size bitmap is needed
  bool HalfIsFrame = false;  // the frame is exactly half: one 2x2 average
  bool UseHalf = false;      // 2x2 average into a half-size bitmap, then stretch
};
TqxScalePlan PlanScaling(int32_t AWidth, int32_t AHeight, int32_t AFrameWidth, int32_t AFrameHeight);

// Each target pixel is the per-channel average of the 2x2 source block below it; the fourth
// byte becomes 0. The target is (source width div 2) x (source height div 2) or smaller.
void HalveSurface(const TqxPixelSurface& ASource, const TqxPixelSurface& ATarget);

// Dirty rectangles of the captured size mapped to the frame, grown by 2 pixels for the
// stretch filter's reach.
std::vector<TRect> MapDirtyRects(const std::vector<TRect>& ARects, int32_t AWidth, int32_t AHeight, int32_t AFrameWidth,
                                 int32_t AFrameHeight);

// Where the pointer icon is drawn into the frame (Left, Top, Right, Bottom).
TRect PointerDrawRect(int32_t AX, int32_t AY, int32_t AHotX, int32_t AHotY, int32_t AIconWidth, int32_t AIconHeight,
                      const TqxFrameGeometry& AGeometry);

// The profile of a capture source and the notes on how it captures.
class TqxCaptureProfileBook {
 public:
  TqxCaptureProfile& Profile() { return FProfile; }
  // Records the capture method; a note is added only when the method changes.
  void NoteMethod(bool ADxgi, const std::string& AReason);
  // Adds the engine text when it differs from the last one.
  void NoteEncoder(const std::string& AEngineText);
  // Adds a window-capture note when it differs from the last one.
  void NotePrint(const std::string& ANote);
  bool DxgiActive() const { return FDxgiActive; }
  std::string MethodName() const { return FDxgiActive ? "DXGI" : "GDI"; }
  TqxCaptureProfile Take();

 private:
  void AddNote(const std::string& ANote);
  TqxCaptureProfile FProfile;
  bool FDxgiActive = false;
  bool FDxgiStateKnown = false;
  std::string FEncoderNote;
  std::string FPrintNote;
};

enum TqxDxgiOutcome : uint8_t { doFrame, doNoChange, doUseGdi };

// One capture attempt through desktop duplication with its reopen rules.
struct TqxDxgiRequest {
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t FrameWidth = 0;
  int32_t FrameHeight = 0;
  uint8_t* Target = nullptr;  // full-size bitmap when scaled, else the frame bitmap
  int32_t Stride = 0;
  std::function<uintptr_t()> FindMonitor;  // monitor at the capture centre, 0 = none
  std::function<bool()> ScaleToFrame;      // scales the full picture into the frame
};

class TqxDxgiGate {
 public:
  static constexpr uint64_t RetryDelayMs = 5000;
  TqxDxgiOutcome TryCapture(IqxDesktopDuplicator& ADuplicator, uint64_t ANowMs, const TqxDxgiRequest& ARequest,
                            TqxCaptureProfileBook& ABook, std::vector<TRect>& ADirty);
  // Duplication was switched on or off, or the surfaces were released.
  void Forget(bool AResetRetry) {
    FPrimed = false;
    if (AResetRetry) FRetryTick = 0;
  }
  bool Primed() const { return FPrimed; }
  uint64_t RetryTick() const { return FRetryTick; }

 private:
  bool FPrimed = false;
  uint64_t FRetryTick = 0;
};

}  // namespace qx
