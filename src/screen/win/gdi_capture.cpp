/*
 * Captures a monitor, the virtual screen, a rectangle or one window into a top-down 32-bit DIB and
 * encodes the changed tiles as a JPEG tile frame. TryCaptureNext holds FLock while it opens the
 * surfaces when needed and gets a picture through CapturePicture. That picture comes from desktop
 * duplication through FGate when no blocker applies, otherwise from a GDI BitBlt or PrintWindow
 * grab, scaled to the transfer size. TryCaptureNext then diffs the picture against FGrid, encodes
 * the chosen tiles through FPool and calls the frame event after the lock is released. Settings
 * that change the surface size, and any failed capture, restart the capture. Monitor enumeration,
 * DIB surfaces and DPI awareness helpers sit beside it.
 */
#include "screen/win/gdi_capture.h"

#include <dwmapi.h>

#include <algorithm>
#include <cstring>

#include "core/types.h"
#include "core/win/win_text.h"
#include "screen/win/dxgi_duplicator.h"
#include "utils/unicode.h"

namespace qx {

namespace {

// CollectPopup stops the window enumeration once this many windows are collected.
constexpr int kMaxPopups = 16;

TRect FromRECT(const RECT& R) { return TRect{R.left, R.top, R.right, R.bottom}; }

// Counter ticks; ElapsedUs turns a difference into microseconds with FPerfFrequency.
int64_t PerfNow() {
  LARGE_INTEGER v;
  QueryPerformanceCounter(&v);
  return v.QuadPart;
}

// Index is the position in the list, counting only monitors whose info could be read. An index can
// therefore point at another monitor after the layout changes.
BOOL CALLBACK CollectMonitor(HMONITOR AMonitor, HDC, LPRECT, LPARAM AData) {
  auto* list = reinterpret_cast<std::vector<TqxMonitorInfo>*>(AData);
  MONITORINFOEXW info;
  std::memset(&info, 0, sizeof(info));
  info.cbSize = sizeof(info);
  if (!GetMonitorInfoW(AMonitor, &info)) return TRUE;
  TqxMonitorInfo m;
  m.Index = static_cast<int32_t>(list->size());
  m.Bounds = FromRECT(info.rcMonitor);
  m.IsPrimary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  m.DeviceName = Utf8FromWide(info.szDevice);
  list->push_back(m);
  return TRUE;
}

// DWM cloaks windows that still report themselves visible, for example those on another virtual
// desktop; these are treated as hidden.
bool IsCloaked(HWND AWindow) {
  DWORD cloaked = 0;
  return SUCCEEDED(DwmGetWindowAttribute(AWindow, DWMWA_CLOAKED, &cloaked, sizeof(cloaked))) && cloaked != 0;
}

// Collects visible, unminimized, uncloaked top-level windows of the captured window's process that
// overlap the capture bounds, such as menus and dialogs, but never the captured window itself.
BOOL CALLBACK CollectPopup(HWND AWindow, LPARAM AData) {
  auto* ctx = reinterpret_cast<TqxPrintPopupContext*>(AData);
  if (AWindow == ctx->Main) return TRUE;
  DWORD pid = 0;
  GetWindowThreadProcessId(AWindow, &pid);
  if (pid != ctx->ProcessID || !IsWindowVisible(AWindow) || IsIconic(AWindow) || IsCloaked(AWindow)) return TRUE;
  wchar_t cls[64] = {};
  GetClassNameW(AWindow, cls, 64);
  // The system's drop-shadow windows would only paint a dark band over the picture.
  if (SameTextAscii(Utf8FromWide(cls), "SysShadow")) return TRUE;
  RECT r;
  if (!GetWindowRect(AWindow, &r) || IntersectRect(FromRECT(r), ctx->Bounds).IsEmpty()) return TRUE;
  ctx->Found.push_back(AWindow);
  // Returning FALSE ends EnumWindows; this happens right after the kMaxPopups-th window.
  return ctx->Found.size() < kMaxPopups;
}

}  // namespace

std::vector<TqxMonitorInfo> EnumerateMonitors() {
  std::vector<TqxMonitorInfo> list;
  EnumDisplayMonitors(nullptr, nullptr, CollectMonitor, reinterpret_cast<LPARAM>(&list));
  return list;
}

// Gives 0 when no monitor carries the primary flag or none could be enumerated.
int32_t PrimaryMonitorIndex() {
  for (const TqxMonitorInfo& m : EnumerateMonitors())
    if (m.IsPrimary) return m.Index;
  return 0;
}

void EnablePerMonitorDpiAwareness() {
  using TSetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32) return;
  auto proc = reinterpret_cast<void*>(GetProcAddress(user32, "SetProcessDpiAwarenessContext"));
  // The function is looked up at run time. Without it, the process keeps its current awareness and
  // nothing fails.
  if (proc) reinterpret_cast<TSetContext>(proc)(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

bool TqxDibSurface::Create(HDC AScreenDC, int32_t AWidth, int32_t AHeight) {
  // Releasing first lets a surface be recreated at another size. Any failure below leaves every
  // field reset.
  Release();
  BITMAPINFO bi;
  std::memset(&bi, 0, sizeof(bi));
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = AWidth;
  // A negative height makes row 0 the top row. At 32 bits per pixel each row is exactly width
  // times 4 bytes.
  bi.bmiHeader.biHeight = -AHeight;  // top-down
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  DC = CreateCompatibleDC(AScreenDC);
  void* bits = nullptr;
  if (DC) Bitmap = CreateDIBSection(AScreenDC, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!DC || !Bitmap || !bits) {
    Release();
    return false;
  }
  // The DC's original bitmap is kept so Release can select it back before deleting ours.
  OldBitmap = SelectObject(DC, Bitmap);
  Bits = static_cast<uint8_t*>(bits);
  Width = AWidth;
  Height = AHeight;
  return true;
}

void TqxDibSurface::Release() {
  // A bitmap still selected into a DC cannot be deleted, so the original is selected back first.
  // Resetting all fields lets Create and Release be called again.
  if (DC && OldBitmap) SelectObject(DC, OldBitmap);
  if (Bitmap) DeleteObject(Bitmap);
  if (DC) DeleteDC(DC);
  *this = TqxDibSurface{};
}

// FEncoder and FJpegEncoder point at the same encoder. The pool's helpers start at AQuality, its
// third callback makes a helper follow the main encoder, and its fourth hands a helper's failure
// to it.
TqxGdiTileJpegSource::TqxGdiTileJpegSource(int32_t AMonitorIndex, int32_t ATileSize, int32_t AQuality)
    : FJpegEncoder(std::make_shared<TqxGdiTileJpegEncoder>(AQuality)),
      FEncoder(FJpegEncoder),
      FGrid(ATileSize),
      FMonitorIndex(AMonitorIndex),
      FDxgi(std::make_unique<TqxDxgiDuplicator>()) {
  FPool = std::make_unique<TqxTileEncodePool>(
      TqxTileEncodePool::DefaultHelpers(), [AQuality] { return std::make_unique<TqxGdiTileJpegEncoder>(AQuality); },
      [this](IqxTileEncoder& AHelper) { static_cast<TqxGdiTileJpegEncoder&>(AHelper).Follow(*FJpegEncoder); },
      [this](IqxTileEncoder& AHelper) {
        FJpegEncoder->AdoptFailure(static_cast<const TqxGdiTileJpegEncoder&>(AHelper));
      });
  LARGE_INTEGER f;
  // FPerfFrequency keeps its default when the frequency cannot be read.
  if (QueryPerformanceFrequency(&f) && f.QuadPart > 0) FPerfFrequency = f.QuadPart;
}

TqxGdiTileJpegSource::~TqxGdiTileJpegSource() {
  std::lock_guard<std::mutex> lock(FLock);
  // Holding FLock keeps the teardown from overlapping a capture that still holds the lock.
  FRunning = FWantRunning = false;
  ReleaseSurfaces();
}

std::shared_ptr<TqxGdiTileJpegSource> TqxGdiTileJpegSource::Create(int32_t AMonitorIndex, int32_t ATileSize,
                                                                   int32_t AQuality) {
  return std::make_shared<TqxGdiTileJpegSource>(AMonitorIndex, ATileSize, AQuality);
}

std::shared_ptr<TqxGdiTileJpegSource> TqxGdiTileJpegSource::CreateForRect(const TRect& ARect, int32_t ATileSize,
                                                                          int32_t AQuality) {
  // -1 as monitor index is not used in rect mode, since CaptureBounds returns FCaptureRect before
  // looking at it.
  auto s = Create(-1, ATileSize, AQuality);
  s->FCaptureMode = cmRect;
  s->FCaptureRect = ARect;
  s->FShowCursor = true;
  return s;
}

std::shared_ptr<TqxGdiTileJpegSource> TqxGdiTileJpegSource::CreateForWindow(HWND AWindow, int32_t ATileSize,
                                                                            int32_t AQuality) {
  auto s = Create(-1, ATileSize, AQuality);
  s->FCaptureMode = cmWindow;
  s->FCaptureWindow = AWindow;
  s->FShowCursor = true;
  return s;
}

int64_t TqxGdiTileJpegSource::ElapsedUs(int64_t AStart) const {
  // Multiplies before dividing to keep precision: 30000 ticks at 10 MHz give 3000 us.
  return (PerfNow() - AStart) * 1000000 / FPerfFrequency;
}

TqxPixelSurface TqxGdiTileJpegSource::FrameSurface() const { return FFrame.Surface(); }

TRect TqxGdiTileJpegSource::CaptureBounds() {
  switch (FCaptureMode) {
    case cmRect: return FCaptureRect;
    case cmWindow: {
      // An empty rect makes OpenSurfaces fail, which window mode tolerates until the window can be
      // captured again.
      if (!FCaptureWindow || !IsWindow(FCaptureWindow) || IsIconic(FCaptureWindow)) return TRect{};
      RECT r;
      // DWM's extended frame bounds leave out the invisible resize borders that GetWindowRect
      // includes.
      if (SUCCEEDED(DwmGetWindowAttribute(FCaptureWindow, DWMWA_EXTENDED_FRAME_BOUNDS, &r, sizeof(r))) &&
          !FromRECT(r).IsEmpty())
        return FromRECT(r);
      if (GetWindowRect(FCaptureWindow, &r)) return FromRECT(r);
      return TRect{};
    }
    case cmMonitor:
    default: break;
  }
  // A negative index means the whole virtual screen. Monitors at x -1920..0 and 0..2560 give Left
  // -1920 and Right 2560.
  if (FMonitorIndex < 0) {
    const int32_t x = GetSystemMetrics(SM_XVIRTUALSCREEN), y = GetSystemMetrics(SM_YVIRTUALSCREEN);
    return TRect{x, y, x + GetSystemMetrics(SM_CXVIRTUALSCREEN), y + GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  }
  const std::vector<TqxMonitorInfo> monitors = EnumerateMonitors();
  // An index beyond the current list falls back to the primary monitor, then to the primary screen
  // size at 0,0.
  if (FMonitorIndex < static_cast<int32_t>(monitors.size())) return monitors[FMonitorIndex].Bounds;
  MONITORINFO info;
  std::memset(&info, 0, sizeof(info));
  info.cbSize = sizeof(info);
  HMONITOR primary = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  if (primary && GetMonitorInfoW(primary, &info)) return FromRECT(info.rcMonitor);
  return TRect{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
}

bool TqxGdiTileJpegSource::OpenSurfaces() {
  ReleaseSurfaces();
  const TRect bounds = CaptureBounds();
  const int32_t w = bounds.Width(), h = bounds.Height();
  if (w <= 0 || h <= 0) return false;
  // frame is the transfer size. It equals w x h unless FTransferScale shrinks it.
  const TSize frame = TransferFrameSize(w, h, FTransferScale);
  FScreenDC = GetDC(nullptr);
  if (!FScreenDC || !FFrame.Create(FScreenDC, frame.Width, frame.Height)) {
    ReleaseSurfaces();
    return false;
  }
  // Only a scaled capture needs FFull at full size, plus FHalf for a halving step that does not
  // itself land on FFrame. Otherwise the grab goes straight into FFrame.
  const TqxScalePlan plan = PlanScaling(w, h, frame.Width, frame.Height);
  if (plan.Scaled) {
    if (!FFull.Create(FScreenDC, w, h)) {
      ReleaseSurfaces();
      return false;
    }
    FHalfIsFrame = plan.HalfIsFrame;
    if (plan.UseHalf && !FHalf.Create(FScreenDC, w / 2, h / 2)) {
      ReleaseSurfaces();
      return false;
    }
    // HALFTONE averages pixels when shrinking. The brush origin must be reset after choosing that
    // mode.
    SetStretchBltMode(FFrame.DC, HALFTONE);
    SetBrushOrgEx(FFrame.DC, 0, 0, nullptr);
  }
  FGeometry = TqxFrameGeometry::Create(w, h);
  FGeometry.FrameWidth = frame.Width;
  FGeometry.FrameHeight = frame.Height;
  FGeometry.OriginX = bounds.Left;
  FGeometry.OriginY = bounds.Top;
  FGeometry.MonitorIndex = FMonitorIndex;
  // Monitor DPI relative to 96: 144 dpi gives 1.5.
  FGeometry.DpiScale = static_cast<float>(GetDeviceCaps(FScreenDC, LOGPIXELSX)) / 96.0f;
  // Clearing the grid and forcing a keyframe makes the first frame after each open carry every
  // tile.
  FGrid.Reset();
  FForceKeyframe = true;
  FBlanked = false;
  return true;
}

void TqxGdiTileJpegSource::ReleaseSurfaces() {
  if (FDxgi) FDxgi->Close();
  // The gate forgets what it learned about the duplicator, which has just been closed.
  FGate.Forget(false);
  FFull.Release();
  FHalf.Release();
  FPrint.Release();
  FFrame.Release();
  FHalfIsFrame = false;
  if (FScreenDC) ReleaseDC(nullptr, FScreenDC);
  FScreenDC = nullptr;
}

void TqxGdiTileJpegSource::RestartLocked() {
  // Settings given before the start reopen nothing that ran.
  if (FWantRunning) ++FRestarts;
  ReleaseSurfaces();
  // Stays stopped when the reopen fails. TryCaptureNext keeps retrying while FWantRunning is set.
  FRunning = FWantRunning && OpenSurfaces();
}

void TqxGdiTileJpegSource::Start() {
  std::lock_guard<std::mutex> lock(FLock);
  if (FRunning) return;
  FWantRunning = true;
  FStartTick = GetTickCount64();
  if (OpenSurfaces()) {
    FRunning = true;
  } else if (FCaptureMode != cmWindow) {
    FWantRunning = false;
    throw EqxRemote("Der Bildschirm konnte nicht für die Aufnahme geöffnet werden.");
  }
}

void TqxGdiTileJpegSource::Stop() {
  std::lock_guard<std::mutex> lock(FLock);
  FWantRunning = FRunning = false;
  ReleaseSurfaces();
}

bool TqxGdiTileJpegSource::IsRunning() {
  std::lock_guard<std::mutex> lock(FLock);
  return FRunning;
}

void TqxGdiTileJpegSource::Restart() {
  std::lock_guard<std::mutex> lock(FLock);
  RestartLocked();
}

std::string TqxGdiTileJpegSource::GetCodec() { return FEncoder->GetCodec(); }

TqxFrameGeometry TqxGdiTileJpegSource::GetGeometry() {
  std::lock_guard<std::mutex> lock(FLock);
  return FGeometry;
}

void TqxGdiTileJpegSource::RequestKeyframe() {
  std::lock_guard<std::mutex> lock(FLock);
  FForceKeyframe = true;
}

void TqxGdiTileJpegSource::SetOnFrame(TqxFrameEvent AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FOnFrame = std::move(AValue);
}

int32_t TqxGdiTileJpegSource::GetMonitorIndex() {
  std::lock_guard<std::mutex> lock(FLock);
  return FMonitorIndex;
}

void TqxGdiTileJpegSource::SelectMonitor(int32_t AIndex) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The lock is released before Restart, which takes FLock itself. An unchanged index causes no
    // restart.
    if (AIndex == FMonitorIndex) return;
    FMonitorIndex = AIndex;
  }
  Restart();
}

int32_t TqxGdiTileJpegSource::GetQuality() {
  std::lock_guard<std::mutex> lock(FLock);
  return FJpegEncoder->Quality();
}

void TqxGdiTileJpegSource::SetQuality(int32_t AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  // Out-of-range values are clamped into 1..100.
  FJpegEncoder->SetQuality(std::clamp(AValue, 1, 100));
}

int32_t TqxGdiTileJpegSource::GetTransferScale() {
  std::lock_guard<std::mutex> lock(FLock);
  return FTransferScale;
}

void TqxGdiTileJpegSource::SetTransferScale(int32_t APercent) {
  // The scale is clamped outside the lock. An unchanged value avoids a restart and the keyframe
  // that comes with it.
  const int32_t value = ClampTransferScale(APercent);
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (value == FTransferScale) return;
    FTransferScale = value;
  }
  Restart();
}

TqxCaptureProfile TqxGdiTileJpegSource::TakeCaptureProfile() {
  std::lock_guard<std::mutex> lock(FLock);
  return FBook.Take();
}

void TqxGdiTileJpegSource::SetCaptureCover(std::shared_ptr<TqxCaptureCover> AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FCover = std::move(AValue);
}

void TqxGdiTileJpegSource::SetDxgiAllowed(bool AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  if (AValue == FDxgiAllowed) return;
  FDxgiAllowed = AValue;
  // The open duplication goes so the next capture decides afresh whether duplication may be used.
  FDxgi->Close();
  FGate.Forget(true);
}

TqxCaptureMode TqxGdiTileJpegSource::CaptureMode() {
  std::lock_guard<std::mutex> lock(FLock);
  return FCaptureMode;
}

bool TqxGdiTileJpegSource::ShowCursor() {
  std::lock_guard<std::mutex> lock(FLock);
  return FShowCursor;
}

void TqxGdiTileJpegSource::SetShowCursor(bool AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FShowCursor = AValue;
}

std::string TqxGdiTileJpegSource::EngineText() {
  std::lock_guard<std::mutex> lock(FLock);
  return FJpegEncoder->EngineText();
}

void TqxGdiTileJpegSource::SetDuplicator(std::unique_ptr<IqxDesktopDuplicator> AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  // The old duplicator is closed before it is replaced and destroyed.
  if (FDxgi) FDxgi->Close();
  FDxgi = std::move(AValue);
  FGate.Forget(true);
}

void TqxGdiTileJpegSource::SetWicFactoryCreator(TqxGdiTileJpegEncoder::TFactoryCreator AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FJpegEncoder->SetFactoryCreator(std::move(AValue));
}

PJSON TqxGdiTileJpegSource::GetStatistics() {
  std::lock_guard<std::mutex> lock(FLock);
  PJSON o = NewJSONObject();
  o->PutS("codec", FEncoder->GetCodec());
  o->PutB("running", FRunning);
  o->PutI("width", FGeometry.Width);
  o->PutI("height", FGeometry.Height);
  o->PutI("frameWidth", FGeometry.EncodedWidth());
  o->PutI("frameHeight", FGeometry.EncodedHeight());
  o->PutI("transferScale", FTransferScale);
  o->PutI("originX", FGeometry.OriginX);
  o->PutI("originY", FGeometry.OriginY);
  o->PutI("tileSize", FGrid.TileSize());
  o->PutI("jpegQuality", FJpegEncoder->Quality());
  o->PutI("tiles", FGrid.TileCount());
  o->PutI("frames", FFrameCount);
  o->PutI("keyframes", FKeyframeCount);
  o->PutI("tilesSent", FTilesSent);
  o->PutI("bytesSent", FBytesSent);
  o->PutI("captureFailures", FCaptureFailures);
  o->PutI("restarts", FRestarts);
  o->PutS("captureMethod", FBook.MethodName());
  // The average is only written once a frame exists, so it never divides by zero.
  if (FFrameCount > 0) o->PutD("avgFrameBytes", static_cast<double>(FBytesSent) / static_cast<double>(FFrameCount));
  return o;
}

bool TqxGdiTileJpegSource::ScaleFullToFrame() {
  // Pending GDI drawing into FFull must reach its bits before HalveSurface reads them directly
  // from memory.
  GdiFlush();
  bool ok;
  if (FHalfIsFrame) {
    HalveSurface(FFull.Surface(), FFrame.Surface());
    ok = true;
  } else if (FHalf.DC) {
    HalveSurface(FFull.Surface(), FHalf.Surface());
    ok = StretchBlt(FFrame.DC, 0, 0, FFrame.Width, FFrame.Height, FHalf.DC, 0, 0, FHalf.Width, FHalf.Height, SRCCOPY) !=
         FALSE;
  } else {
    ok = StretchBlt(FFrame.DC, 0, 0, FFrame.Width, FFrame.Height, FFull.DC, 0, 0, FFull.Width, FFull.Height, SRCCOPY) !=
         FALSE;
  }
  // The StretchBlt result must be in FFrame's bits before the tile diff reads them.
  GdiFlush();
  return ok;
}

void TqxGdiTileJpegSource::NotePrint(const std::string& ANote) { FBook.NotePrint(ANote); }

bool TqxGdiTileJpegSource::PrintWindowInto(HWND AWindow, HDC ATarget) {
  RECT wr;
  if (!GetWindowRect(AWindow, &wr)) return false;
  const int32_t ww = wr.right - wr.left, wh = wr.bottom - wr.top;
  if (ww <= 0 || wh <= 0) return false;
  // FPrint grows to the largest size needed so far and never shrinks, so later windows reuse it.
  const int32_t needW = std::max(FGeometry.Width, ww), needH = std::max(FGeometry.Height, wh);
  if (FPrint.Width < needW || FPrint.Height < needH) {
    if (!FPrint.Create(FScreenDC, std::max(FPrint.Width, needW), std::max(FPrint.Height, needH))) return false;
  }
  // Black fills whatever the window leaves unpainted, instead of an earlier window's pixels.
  PatBlt(FPrint.DC, 0, 0, FPrint.Width, FPrint.Height, BLACKNESS);
  if (!PrintWindow(AWindow, FPrint.DC, PW_RENDERFULLCONTENT)) return false;
  // The window lands at its screen position relative to the capture origin. Parts outside ATarget
  // are clipped.
  return BitBlt(ATarget, wr.left - FGeometry.OriginX, wr.top - FGeometry.OriginY, ww, wh, FPrint.DC, 0, 0, SRCCOPY) !=
         FALSE;
}

bool TqxGdiTileJpegSource::CaptureWindowContent(HDC ATarget) {
  if (!ATarget || !FCaptureWindow || !IsWindow(FCaptureWindow)) return false;
  // A hung window is not asked to paint itself. Returning false lets GrabWithGdi copy the screen
  // area instead.
  if (IsHungAppWindow(FCaptureWindow)) {
    NotePrint("Fenster über die Bildschirmstelle (Anwendung reagiert nicht)");
    return false;
  }
  // Pixels outside the printed windows stay black rather than keeping the last frame.
  PatBlt(ATarget, 0, 0, FGeometry.Width, FGeometry.Height, BLACKNESS);
  if (!PrintWindowInto(FCaptureWindow, ATarget)) {
    NotePrint("Fenster über die Bildschirmstelle (PrintWindow fehlgeschlagen)");
    return false;
  }
  TqxPrintPopupContext ctx;
  ctx.Main = FCaptureWindow;
  GetWindowThreadProcessId(FCaptureWindow, &ctx.ProcessID);
  ctx.Bounds = TRect{FGeometry.OriginX, FGeometry.OriginY, FGeometry.OriginX + FGeometry.Width,
                     FGeometry.OriginY + FGeometry.Height};
  EnumWindows(CollectPopup, reinterpret_cast<LPARAM>(&ctx));
  // EnumWindows reports top-level windows from the top of the z-order down. Drawing in reverse
  // paints the topmost popup last, over the others.
  for (auto it = ctx.Found.rbegin(); it != ctx.Found.rend(); ++it) PrintWindowInto(*it, ATarget);
  NotePrint("Fenster über PrintWindow");
  return true;
}

bool TqxGdiTileJpegSource::GrabWithGdi() {
  // With scaling the grab goes into the full-size surface and is shrunk afterwards; without it,
  // straight into FFrame.
  HDC target = FFull.DC ? FFull.DC : FFrame.DC;
  if (FCaptureMode == cmWindow && CaptureWindowContent(target)) {
    GdiFlush();
    return FFull.DC ? ScaleFullToFrame() : true;
  }
  // CAPTUREBLT includes layered windows in the copy.
  if (!BitBlt(target, 0, 0, FGeometry.Width, FGeometry.Height, FScreenDC, FGeometry.OriginX, FGeometry.OriginY,
              SRCCOPY | CAPTUREBLT))
    return false;
  GdiFlush();
  // The cover repairs only screen copies, not PrintWindow output.
  if (FCover) FCover->Repair(FFull.DC ? FFull.Surface() : FFrame.Surface(), FGeometry.OriginX, FGeometry.OriginY);
  return FFull.DC ? ScaleFullToFrame() : true;
}

void TqxGdiTileJpegSource::DrawPointer() {
  CURSORINFO ci;
  std::memset(&ci, 0, sizeof(ci));
  ci.cbSize = sizeof(ci);
  if (!GetCursorInfo(&ci) || !(ci.flags & CURSOR_SHOWING) || !ci.hCursor) return;
  ICONINFO ii;
  // GetIconInfo creates bitmaps that the caller must delete; only the hotspot is needed from it.
  if (!GetIconInfo(ci.hCursor, &ii)) return;
  if (ii.hbmMask) DeleteObject(ii.hbmMask);
  if (ii.hbmColor) DeleteObject(ii.hbmColor);
  const TRect r = PointerDrawRect(ci.ptScreenPos.x, ci.ptScreenPos.y, static_cast<int32_t>(ii.xHotspot),
                                  static_cast<int32_t>(ii.yHotspot), GetSystemMetrics(SM_CXCURSOR),
                                  GetSystemMetrics(SM_CYCURSOR), FGeometry);
  // On a scaled frame the pointer is drawn at the scaled size from PointerDrawRect. Otherwise the
  // sizes of 0 use the cursor's own size.
  const bool scaled = FGeometry.EncodedWidth() != FGeometry.Width || FGeometry.EncodedHeight() != FGeometry.Height;
  DrawIconEx(FFrame.DC, r.Left, r.Top, ci.hCursor, scaled ? r.Width() : 0, scaled ? r.Height() : 0, 0, nullptr,
             DI_NORMAL);
  GdiFlush();
}

bool TqxGdiTileJpegSource::WindowHidden() {
  return !FCaptureWindow || !IsWindow(FCaptureWindow) || !IsWindowVisible(FCaptureWindow) || IsIconic(FCaptureWindow) ||
         IsCloaked(FCaptureWindow);
}

bool TqxGdiTileJpegSource::CapturePicture(TqxPixelSurface& ASurface, bool& AHasDirty, std::vector<TRect>& ADirty) {
  AHasDirty = false;
  ADirty.clear();
  if (!FFrame.DC || !FScreenDC || !FFrame.Bits) return false;
  if (FCaptureMode == cmWindow) {
    const TRect bounds = CaptureBounds();
    // A window whose size changed cannot fit the surfaces. The false return makes TryCaptureNext
    // restart at the new size, while a move only shifts the origin.
    if (bounds.Width() != FGeometry.Width || bounds.Height() != FGeometry.Height) return false;
    FGeometry.OriginX = bounds.Left;
    FGeometry.OriginY = bounds.Top;
  }
  std::string blocker = DxgiBlocker(FDxgiAllowed, FCaptureMode, FMonitorIndex, FShowCursor);
  if (blocker.empty() && FCover && FCover->BlocksDuplication())
    blocker = "Zeichnungen werden aus dem Bild herausgerechnet";
  if (blocker.empty() && FDxgi) {
    TqxDxgiRequest req;
    req.Width = FGeometry.Width;
    req.Height = FGeometry.Height;
    req.FrameWidth = FGeometry.EncodedWidth();
    req.FrameHeight = FGeometry.EncodedHeight();
    req.Target = FFull.Bits ? FFull.Bits : FFrame.Bits;
    req.Stride = FFull.Bits ? FFull.Width * 4 : FFrame.Width * 4;
    const TqxFrameGeometry g = FGeometry;
    // The lambda copies the geometry and asks for the monitor at the centre of the capture area.
    // It gives 0 when no monitor is there.
    req.FindMonitor = [g] {
      const POINT centre{g.OriginX + g.Width / 2, g.OriginY + g.Height / 2};
      return reinterpret_cast<uintptr_t>(MonitorFromPoint(centre, MONITOR_DEFAULTTONULL));
    };
    req.ScaleToFrame = [this] { return ScaleFullToFrame(); };
    const TqxDxgiOutcome outcome = FGate.TryCapture(*FDxgi, GetTickCount64(), req, FBook, ADirty);
    // Duplication produced the picture. AHasDirty tells the caller that ADirty lists every change,
    // so an empty list means nothing changed.
    if (outcome != doUseGdi) {
      // The cover keeps what it sees uncovered, for when the drawing starts and GDI takes over.
      if (FCover) FCover->Repair(FFull.DC ? FFull.Surface() : FFrame.Surface(), FGeometry.OriginX, FGeometry.OriginY);
      AHasDirty = true;
      ASurface = FrameSurface();
      return true;
    }
  } else if (!blocker.empty()) {
    FBook.NoteMethod(false, blocker);
  }
  // The picture below no longer is what duplication left in the buffer.
  if (FDxgi && FDxgi->IsOpen()) FDxgi->ForgetTarget();
  if (!GrabWithGdi()) {
    // The caller restarts the capture after this failure.
    ++FCaptureFailures;
    return false;
  }
  if (FShowCursor) DrawPointer();
  ASurface = FrameSurface();
  return true;
}

bool TqxGdiTileJpegSource::TryCaptureNext(TqxEncodedFrame& AFrame) {
  AFrame = TqxEncodedFrame{};
  TqxFrameEvent onFrame;
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (!FRunning) {
      if (!FWantRunning || !OpenSurfaces()) return false;
      FRunning = true;
    }
    TqxCaptureProfile& profile = FBook.Profile();
    ++profile.Ticks;
    int64_t started = PerfNow();
    TqxPixelSurface surface;
    bool hasDirty = false;
    std::vector<TRect> dirty;
    // A hidden window gives one black keyframe, then no frames until it shows again. Its return
    // also forces a keyframe.
    if (FCaptureMode == cmWindow && WindowHidden()) {
      if (FBlanked) return false;
      FBlanked = true;
      std::memset(FFrame.Bits, 0, static_cast<size_t>(FFrame.Width) * FFrame.Height * 4);
      surface = FrameSurface();
      FForceKeyframe = true;
    } else {
      if (FBlanked) {
        FBlanked = false;
        FForceKeyframe = true;
      }
      if (!CapturePicture(surface, hasDirty, dirty)) {
        // A capture that fails reopens everything, so a changed window size or monitor layout gets
        // fresh surfaces.
        RestartLocked();
        return false;
      }
    }
    profile.CaptureUs += ElapsedUs(started);
    // Duplication reported no change, so no diff is made unless a keyframe is due.
    if (hasDirty && dirty.empty() && !FForceKeyframe) {
      ++profile.IdleTicks;
      return false;
    }

    started = PerfNow();
    bool keyframe = false;
    std::vector<int32_t> tiles;
    if (hasDirty) {
      // With dirty rects only tiles touching them are compared, with a margin of 0. Otherwise the
      // whole surface is diffed against the grid.
      FGrid.Configure(surface.Width, surface.Height);
      tiles = FGrid.DiffCandidates(surface, FGrid.TilesInRects(dirty, 0), FForceKeyframe, keyframe);
    } else {
      tiles = FGrid.Diff(surface, FForceKeyframe, keyframe);
    }
    FForceKeyframe = false;
    profile.DiffUs += ElapsedUs(started);
    ++profile.DiffTicks;
    // No changed tile and no keyframe means no frame is produced.
    if (tiles.empty() && !keyframe) return false;

    started = PerfNow();
    int64_t area = 0;
    TBytes data;
    // BeginFrame and EndFrame stay paired even when encoding throws; the exception still reaches
    // the caller.
    FJpegEncoder->BeginFrame();
    try {
      data = FPool->EncodeFrame(FGrid, *FEncoder, surface, tiles, keyframe, FGeometry.EncodedWidth(),
                                FGeometry.EncodedHeight(), area);
    } catch (...) {
      FJpegEncoder->EndFrame();
      throw;
    }
    FJpegEncoder->EndFrame();

    AFrame.Codec = FEncoder->GetCodec();
    AFrame.Geometry = FGeometry;
    AFrame.IsKeyframe = keyframe;
    // Milliseconds since the last Start.
    AFrame.Timestamp = static_cast<int64_t>(GetTickCount64() - FStartTick);
    AFrame.DirtyRectCount = static_cast<int32_t>(tiles.size());
    AFrame.DirtyArea = area;
    AFrame.Data = std::move(data);
    profile.EncodeUs += ElapsedUs(started);
    FBook.NoteEncoder(FJpegEncoder->EngineText());
    ++profile.Frames;
    profile.Tiles += static_cast<int64_t>(tiles.size());
    ++FFrameCount;
    if (keyframe) ++FKeyframeCount;
    FTilesSent += static_cast<int64_t>(tiles.size());
    FBytesSent += AFrame.Size();
    // The event is copied under the lock and called after it is released, so the handler may call
    // back into the source without deadlocking on FLock.
    onFrame = FOnFrame;
  }
  if (onFrame) onFrame(AFrame);
  return true;
}

}  // namespace qx
