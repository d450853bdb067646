/*
 * Paints the annotation board into one layered window per monitor while keeping the drawings out
 * of what the technicians receive. TqxOverlayWindow owns a click-through top-most window and a
 * top-down 32-bit DIB selected into a memory DC. TqxAnnotationOverlay builds these windows, and a
 * thread timer drives Tick, which repaints when the board version changed, something animates or a
 * repaint was forced. Repaint draws through GDI+ straight into each DIB, gives the alpha channel
 * to the capture cover when the system cannot exclude the window, then pushes the bits to the
 * screen.
 */
#include "annotation/win/annotation_overlay.h"

#include <cstring>
#include <map>

#include "annotation/win/annotation_painter.h"
#include "host/win/brand_resource.h"
#include "host/win/gdiplus_picture.h"
#include "screen/win/gdi_capture.h"

namespace qx {

namespace {

constexpr wchar_t kOverlayClass[] = L"qxAnnotationOverlay";
constexpr DWORD kExcludeFromCapture = 0x11;  // WDA_EXCLUDEFROMCAPTURE, Windows 10 2004 and later

// Registers once per process; a class already registered counts as success, and a failed
// registration is tried again for the next window.
void RegisterOverlayClass() {
  static bool registered = false;
  if (registered) return;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kOverlayClass;
  registered = RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Must run right after the failing call, before anything else replaces the thread's last error.
[[noreturn]] void RaiseSystemError(const char* AWhat) {
  throw EqxRemote(std::string(AWhat) + ": " + SystemErrorText(GetLastError()));
}

// Looked up at run time: older systems do not have it.
bool ExcludeFromCapture(HWND AWindow) {
  using TSetAffinity = BOOL(WINAPI*)(HWND, DWORD);
  // Resolved once and cached; without the export proc stays null and, like a failing call, leaves
  // the window counted as not excluded.
  static const auto proc = reinterpret_cast<TSetAffinity>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetWindowDisplayAffinity")));
  return proc && proc(AWindow, kExcludeFromCapture);
}

// The overlays by timer id: the timer procedure has nothing else to find its owner by.
std::map<UINT_PTR, TqxAnnotationOverlay*>& Overlays() {
  // Holds raw pointers, valid only because each overlay erases its own id in its destructor.
  static std::map<UINT_PTR, TqxAnnotationOverlay*> map;
  return map;
}

}  // namespace

TqxOverlayWindow::TqxOverlayWindow(const TRect& ABounds, const std::string& ADeviceName)
    : FBounds(ABounds), FDeviceName(ADeviceName) {
  RegisterOverlayClass();
  // Layered for per-pixel alpha; transparent so clicks reach the windows below; no-activate and
  // tool window so it never takes focus or shows in the taskbar.
  FHandle.Reset(CreateWindowExW(WS_EX_NOACTIVATE | WS_EX_LAYERED | WS_EX_TOOLWINDOW | WS_EX_TRANSPARENT | WS_EX_TOPMOST,
                                kOverlayClass, L"", WS_POPUP, ABounds.Left, ABounds.Top, ABounds.Width(),
                                ABounds.Height(), nullptr, nullptr, GetModuleHandleW(nullptr), nullptr));
  if (!FHandle) RaiseSystemError("Fenster der Zeichenebene");
  FExcluded = ExcludeFromCapture(FHandle.Get());
  TqxScreenDC screen;
  BITMAPINFO bi;
  std::memset(&bi, 0, sizeof bi);
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = ABounds.Width();
  // Negative height makes the DIB top-down: pixel (x, y) sits at byte (y * width + x) * 4, the
  // layout Repaint and CoverLayer rely on.
  bi.bmiHeader.biHeight = -ABounds.Height();
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  FBitmap.Reset(CreateDIBSection(screen.Get(), &bi, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (!FBitmap || !bits) RaiseSystemError("Bitmap der Zeichenebene");
  FBits = static_cast<uint8_t*>(bits);
  FDC.Reset(CreateCompatibleDC(screen.Get()));
  if (!FDC) RaiseSystemError("Gerätekontext der Zeichenebene");
  // The old bitmap is kept so the destructor can select it back before the DIB is deleted.
  FOldBitmap = SelectObject(FDC.Get(), FBitmap.Get());
}

TqxOverlayWindow::~TqxOverlayWindow() {
  FHandle.Reset();
  if (FDC && FOldBitmap) SelectObject(FDC.Get(), FOldBitmap);
  FDC.Reset();
  FBitmap.Reset();
}

void TqxOverlayWindow::Present(bool AVisible) {
  if (!AVisible) {
    if (FShown) ShowWindow(FHandle.Get(), SW_HIDE);
    FShown = false;
    return;
  }
  POINT position{FBounds.Left, FBounds.Top};
  SIZE size{FBounds.Width(), FBounds.Height()};
  POINT source{0, 0};
  // Constant alpha 255 with AC_SRC_ALPHA uses the DIB's own per-pixel alpha, which therefore has
  // to be premultiplied.
  BLENDFUNCTION blend{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
  UpdateLayeredWindow(FHandle.Get(), nullptr, &position, &size, FDC.Get(), &source, 0, &blend, ULW_ALPHA);
  // Shown only after the first UpdateLayeredWindow, so it never appears with stale content.
  if (!FShown) {
    ShowWindow(FHandle.Get(), SW_SHOWNOACTIVATE);
    FShown = true;
    KeepOnTop();
  }
}

void TqxOverlayWindow::KeepOnTop() {
  if (FShown)
    SetWindowPos(FHandle.Get(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE | SWP_NOOWNERZORDER);
}

// ---------------------------------------------------------------------------------------

TqxAnnotationOverlay::TqxAnnotationOverlay(std::shared_ptr<TqxAnnotationBoard> ABoard, bool AMonitors,
                                           std::shared_ptr<TqxCaptureCover> ACover)
    : FBoard(std::move(ABoard)), FMonitors(AMonitors), FCover(std::move(ACover)) {
  if (!EnsureGdiPlus()) throw EqxRemote("GDI+ steht nicht zur Verfügung.");
  Rebuild();
  // Windowless timer: the system picks the id, and TimerProc finds this overlay by it; a zero id
  // leaves the overlay without ticks.
  FTimer = SetTimer(nullptr, 0, kTickMs, TimerProc);
  if (FTimer) Overlays()[FTimer] = this;
}

// Timer killed and unmapped first, so no later tick can reach this overlay; each window's layer is
// withdrawn from the shared cover.
TqxAnnotationOverlay::~TqxAnnotationOverlay() {
  if (FTimer) {
    KillTimer(nullptr, FTimer);
    Overlays().erase(FTimer);
  }
  for (auto& w : FWindows)
    if (FCover) FCover->RemoveLayer(reinterpret_cast<uintptr_t>(w->Handle()));
}

void CALLBACK TqxAnnotationOverlay::TimerProc(HWND, UINT, UINT_PTR AId, DWORD) {
  auto it = Overlays().find(AId);
  if (it != Overlays().end()) it->second->Tick();
}

// Layers are keyed by window handle, so they are removed before the old windows are destroyed.
void TqxAnnotationOverlay::Rebuild() {
  for (auto& w : FWindows)
    if (FCover) FCover->RemoveLayer(reinterpret_cast<uintptr_t>(w->Handle()));
  FWindows.clear();
  if (FMonitors)
    for (const TqxMonitorInfo& m : EnumerateMonitors())
      FWindows.push_back(std::make_unique<TqxOverlayWindow>(m.Bounds, m.DeviceName));
  // The capture leaves the drawings out itself wherever the system does not.
  if (FCover) FCover->SetActive(!ExcludedFromCapture());
  // Forces the next Tick to paint the new windows even with an unchanged board version.
  FForce = true;
}

// Disabling hides every window and empties its layer at once; enabling only forces a repaint, as
// Tick does nothing while disabled.
void TqxAnnotationOverlay::SetEnabled(bool AValue) {
  if (AValue == FEnabled) return;
  FEnabled = AValue;
  FForce = true;
  if (!AValue)
    for (auto& w : FWindows) Hide(*w);
}

// False without windows, so the cover stays active whenever the system excludes nothing.
bool TqxAnnotationOverlay::ExcludedFromCapture() const {
  if (FWindows.empty()) return false;
  for (const auto& w : FWindows)
    if (!w->Excluded()) return false;
  return true;
}

void TqxAnnotationOverlay::Tick() {
  if (!FEnabled || !FBoard) return;
  FBoard->Expire();
  // A fading stroke looks the same until its last second: no repaint for it before then.
  if (FForce || FBoard->Version() != FDrawnVersion || FBoard->AnimatesNow()) Repaint();
  // 60 ticks of 33 ms: about every two seconds the windows claim top-most again.
  if (++FTopmostTicks >= kTopmostTicks) {
    FTopmostTicks = 0;
    for (auto& w : FWindows) w->KeepOnTop();
  }
}

void TqxAnnotationOverlay::Hide(TqxOverlayWindow& AWindow) {
  AWindow.Present(false);
  if (FCover) FCover->SetLayer(reinterpret_cast<uintptr_t>(AWindow.Handle()), AWindow.Bounds(), {});
}

void TqxAnnotationOverlay::CoverLayer(TqxOverlayWindow& AWindow) {
  if (!FCover || AWindow.Excluded()) return;
  const TRect& b = AWindow.Bounds();
  const size_t n = size_t(b.Width()) * size_t(b.Height());
  std::vector<uint8_t> mask(n);
  const uint8_t* px = AWindow.Bits();
  // The mask is byte 3 of each BGRA pixel; a 1920×1080 monitor gives 2,073,600 entries in top-down
  // row order.
  for (size_t i = 0; i < n; ++i) mask[i] = px[i * 4 + 3];
  FCover->SetLayer(reinterpret_cast<uintptr_t>(AWindow.Handle()), b, std::move(mask));
}

void TqxAnnotationOverlay::Repaint() {
  // Records the version this paint shows, so later ticks with the same version skip painting.
  FForce = false;
  FDrawnVersion = FBoard->Version();
  const TqxRectF desktop{double(GetSystemMetrics(SM_XVIRTUALSCREEN)), double(GetSystemMetrics(SM_YVIRTUALSCREEN)),
                         double(GetSystemMetrics(SM_CXVIRTUALSCREEN)), double(GetSystemMetrics(SM_CYVIRTUALSCREEN))};
  const std::string all(AnnotScreenDesktop);
  const auto allStrokes = FBoard->Strokes(all);
  const auto allLasers = FBoard->Lasers(all);
  const int64_t now = FBoard->NowMs();
  for (auto& w : FWindows) {
    const auto strokes = FBoard->Strokes(w->DeviceName());
    const auto lasers = FBoard->Lasers(w->DeviceName());
    // A window is hidden only when neither its own monitor nor the whole desktop has anything to
    // show.
    if (strokes.empty() && lasers.empty() && allStrokes.empty() && allLasers.empty()) {
      Hide(*w);
      continue;
    }
    const TRect& b = w->Bounds();
    // Cleared to transparent because GDI+ draws over what is there; the previous paint would
    // otherwise remain.
    std::memset(w->Bits(), 0, size_t(b.Width()) * size_t(b.Height()) * 4);
    {
      // Wraps the DIB memory with a stride of width × 4; the inner scope ends Graphics and Bitmap
      // before GdiFlush and the alpha read.
      Gdiplus::Bitmap surface(b.Width(), b.Height(), b.Width() * 4, PixelFormat32bppPARGB, w->Bits());
      Gdiplus::Graphics g(&surface);
      PaintAnnotations(g, strokes, lasers, {0, 0, double(b.Width()), double(b.Height())}, now, FOnLabel);
      // Desktop-wide items are laid out over the virtual desktop shifted by this monitor's origin:
      // for a monitor at (1920, 0) on a desktop at (0, 0) the target starts at (-1920, 0).
      PaintAnnotations(g, allStrokes, allLasers,
                       {desktop.Left - b.Left, desktop.Top - b.Top, desktop.Width, desktop.Height}, now, FOnLabel);
    }
    // Finishes pending GDI work on the DIB before CoverLayer reads its bits.
    GdiFlush();
    CoverLayer(*w);
    w->Present(true);
  }
}

}  // namespace qx
