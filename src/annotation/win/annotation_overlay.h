#pragma once
#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "annotation/annotation_board.h"
#include "annotation/annotation_paint.h"
#include "core/win/scoped_handle.h"
#include "screen/capture_cover.h"
#include "screen/frames.h"

namespace qx {

// One borderless, click-through, top-most layered window over one monitor, painted from
// its own premultiplied 32-bit DIB. Main thread only.
class TqxOverlayWindow {
 public:
  // Raises EqxRemote with the system's error when the window or its bitmap cannot be made.
  TqxOverlayWindow(const TRect& ABounds, const std::string& ADeviceName);
  ~TqxOverlayWindow();
  TqxOverlayWindow(const TqxOverlayWindow&) = delete;
  TqxOverlayWindow& operator=(const TqxOverlayWindow&) = delete;

  // Visible: pushes the bitmap to the screen and shows the window without activating it.
  void Present(bool AVisible);
  void KeepOnTop();

  HWND Handle() const { return FHandle.Get(); }
  const TRect& Bounds() const { return FBounds; }
  const std::string& DeviceName() const { return FDeviceName; }
  HDC DC() const { return FDC.Get(); }
  uint8_t* Bits() const { return FBits; }
  // The system keeps the window out of screen captures.
  bool Excluded() const { return FExcluded; }
  bool Shown() const { return FShown; }

 private:
  TqxScopedWindow FHandle;
  TRect FBounds;
  std::string FDeviceName;
  TqxScopedMemoryDC FDC;
  TqxScopedGdiObject FBitmap;
  HGDIOBJ FOldBitmap = nullptr;
  uint8_t* FBits = nullptr;
  bool FExcluded = false;
  bool FShown = false;
};

// Paints the board over the user's screens, one window per monitor, about 30 times a
// second while the board changes or something moves; windows without content are hidden.
// Where a window is not excluded from capture, its covered pixels go to the capture cover,
// so the picture the technicians get stays without the drawings. Main thread only.
class TqxAnnotationOverlay {
 public:
  static constexpr UINT kTickMs = 33;
  static constexpr int kTopmostTicks = 60;

  // Raises EqxRemote when a window cannot be made.
  TqxAnnotationOverlay(std::shared_ptr<TqxAnnotationBoard> ABoard, bool AMonitors,
                       std::shared_ptr<TqxCaptureCover> ACover = nullptr);
  ~TqxAnnotationOverlay();
  TqxAnnotationOverlay(const TqxAnnotationOverlay&) = delete;
  TqxAnnotationOverlay& operator=(const TqxAnnotationOverlay&) = delete;

  // New windows for the monitors as they are now (after a display change).
  void Rebuild();
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool AValue);
  // Every window (at least one) is kept out of captures by the system.
  bool ExcludedFromCapture() const;
  void Invalidate() { FForce = true; }
  void SetOnLabel(TqxAnnotationLabelFunc AValue) { FOnLabel = std::move(AValue); }
  size_t WindowCount() const { return FWindows.size(); }
  // The timer's work; public for the timer procedure.
  void Tick();

 private:
  static void CALLBACK TimerProc(HWND AWnd, UINT AMsg, UINT_PTR AId, DWORD ATime);
  void Repaint();
  void Hide(TqxOverlayWindow& AWindow);
  void CoverLayer(TqxOverlayWindow& AWindow);

  std::shared_ptr<TqxAnnotationBoard> FBoard;
  std::vector<std::unique_ptr<TqxOverlayWindow>> FWindows;
  UINT_PTR FTimer = 0;
  bool FEnabled = true;
  int64_t FDrawnVersion = -1;
  bool FForce = false;
  int FTopmostTicks = 0;
  TqxAnnotationLabelFunc FOnLabel;
  bool FMonitors;
  std::shared_ptr<TqxCaptureCover> FCover;
};

}  // namespace qx
