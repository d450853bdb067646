#pragma once
#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/intf.h"
#include "screen/capture.h"
#include "screen/capture_cover.h"
#include "screen/codec_tile.h"
#include "screen/frames.h"
#include "screen/tile_encode_pool.h"
#include "screen/win/gdi_tile_jpeg_encoder.h"

namespace qx {

// Collects the visible popups of a captured window's process (menus, tool tips).
struct TqxPrintPopupContext {
  HWND Main = nullptr;
  DWORD ProcessID = 0;
  TRect Bounds;
  std::vector<HWND> Found;
};

// The monitors in the system's enumeration order.
std::vector<TqxMonitorInfo> EnumerateMonitors();
int32_t PrimaryMonitorIndex();
// Makes all capture work in physical pixels where the system offers per-monitor awareness v2.
void EnablePerMonitorDpiAwareness();

// A 32-bit top-down DIB section selected into a memory context.
struct TqxDibSurface {
  HDC DC = nullptr;
  HBITMAP Bitmap = nullptr;
  HGDIOBJ OldBitmap = nullptr;
  uint8_t* Bits = nullptr;
  int32_t Width = 0;
  int32_t Height = 0;

  bool Create(HDC AScreenDC, int32_t AWidth, int32_t AHeight);
  void Release();
  TqxPixelSurface Surface() const { return TqxPixelSurface::Create(Bits, Width, Height, Width * 4, 4); }
};

// Captures a monitor, the virtual desktop, a rectangle or one window with GDI (desktop
// duplication when allowed), finds the changed tiles and encodes them into tile frames.
class TqxGdiTileJpegSource : public IqxCaptureProfiled,
                             public IqxTransferScalable,
                             public IqxQualityAdjustable,
                             public IqxMonitorSelectable,
                             public IqxEncodedFrameSource {
 public:
  TqxGdiTileJpegSource(int32_t AMonitorIndex, int32_t ATileSize, int32_t AQuality);
  ~TqxGdiTileJpegSource() override;
  TqxGdiTileJpegSource(const TqxGdiTileJpegSource&) = delete;
  TqxGdiTileJpegSource& operator=(const TqxGdiTileJpegSource&) = delete;

  static std::shared_ptr<TqxGdiTileJpegSource> Create(int32_t AMonitorIndex, int32_t ATileSize, int32_t AQuality);
  static std::shared_ptr<TqxGdiTileJpegSource> CreateForRect(const TRect& ARect, int32_t ATileSize, int32_t AQuality);
  static std::shared_ptr<TqxGdiTileJpegSource> CreateForWindow(HWND AWindow, int32_t ATileSize, int32_t AQuality);

  // IqxEncodedFrameSource
  void Start() override;
  void Stop() override;
  bool IsRunning() override;
  std::string GetCodec() override;
  TqxFrameGeometry GetGeometry() override;
  bool TryCaptureNext(TqxEncodedFrame& AFrame) override;
  void RequestKeyframe() override;
  void Restart() override;
  void SetOnFrame(TqxFrameEvent AValue) override;
  PJSON GetStatistics() override;
  // Side interfaces
  int32_t GetMonitorIndex() override;
  void SelectMonitor(int32_t AIndex) override;
  int32_t GetQuality() override;
  void SetQuality(int32_t AValue) override;
  int32_t GetTransferScale() override;
  void SetTransferScale(int32_t APercent) override;
  TqxCaptureProfile TakeCaptureProfile() override;

  void SetDxgiAllowed(bool AValue);
  // The host's own drawings to leave out of the picture where the system does not; while
  // the cover is active the screen is grabbed with GDI.
  void SetCaptureCover(std::shared_ptr<TqxCaptureCover> AValue);
  int32_t MonitorIndex() { return GetMonitorIndex(); }
  TqxCaptureMode CaptureMode();
  bool ShowCursor();
  void SetShowCursor(bool AValue);
  std::string EngineText();

  // Seams: another duplicator, another way to make the WIC factory.
  void SetDuplicator(std::unique_ptr<IqxDesktopDuplicator> AValue);
  void SetWicFactoryCreator(TqxGdiTileJpegEncoder::TFactoryCreator AValue);

 private:
  TRect CaptureBounds();
  bool OpenSurfaces();
  void ReleaseSurfaces();
  void RestartLocked();
  bool ScaleFullToFrame();
  bool GrabWithGdi();
  bool CaptureWindowContent(HDC ATarget);
  bool PrintWindowInto(HWND AWindow, HDC ATarget);
  void NotePrint(const std::string& ANote);
  void DrawPointer();
  bool WindowHidden();
  bool CapturePicture(TqxPixelSurface& ASurface, bool& AHasDirty, std::vector<TRect>& ADirty);
  TqxPixelSurface FrameSurface() const;
  int64_t ElapsedUs(int64_t AStart) const;

  std::mutex FLock;
  std::shared_ptr<TqxGdiTileJpegEncoder> FJpegEncoder;
  std::shared_ptr<IqxTileEncoder> FEncoder;
  std::unique_ptr<TqxTileEncodePool> FPool;  // helpers for frames of many tiles
  TqxTileGrid FGrid;
  TqxFrameGeometry FGeometry;
  int32_t FMonitorIndex;
  TqxCaptureMode FCaptureMode = cmMonitor;
  TRect FCaptureRect;
  HWND FCaptureWindow = nullptr;
  bool FRunning = false;
  bool FWantRunning = false;
  bool FForceKeyframe = true;
  bool FBlanked = false;
  TqxFrameEvent FOnFrame;
  uint64_t FStartTick = 0;
  HDC FScreenDC = nullptr;
  TqxDibSurface FFrame;  // every capture ends here (stride = frame width x 4)
  TqxDibSurface FFull;   // only when the frame is scaled
  TqxDibSurface FHalf;   // only when the frame is below half size
  bool FHalfIsFrame = false;
  TqxDibSurface FPrint;  // PrintWindow scratch, grown on demand
  int64_t FFrameCount = 0;
  int64_t FKeyframeCount = 0;
  int64_t FTilesSent = 0;
  int64_t FBytesSent = 0;
  int64_t FCaptureFailures = 0;
  int64_t FRestarts = 0;
  bool FShowCursor = false;
  int32_t FTransferScale = 100;
  std::shared_ptr<TqxCaptureCover> FCover;
  std::unique_ptr<IqxDesktopDuplicator> FDxgi;
  bool FDxgiAllowed = true;
  TqxDxgiGate FGate;
  TqxCaptureProfileBook FBook;
  int64_t FPerfFrequency = 1;
};

}  // namespace qx
