/*
 * Tests TqxGdiTileJpegSource in window, monitor and rectangle modes, with real windows and with a
 * scripted duplicator. TPatternWindow paints 40 px blocks whose colours BlockColour derives from
 * the block position, so the expected value of any captured pixel is known. Each check follows the
 * same path: a capture gives an encoded frame, TqxTileSurfaceSink decodes it, and CopyFront
 * returns a picture that is compared with ColourAt within kJpegTolerance, leaving out the ringing
 * near block edges. CaptureInto and ShowsPatternSoon put bounds on the retries that a slow window
 * server needs. TScriptedDuplicator paints set colours into set dirty rects, so the DXGI path,
 * dirty handling and scaling are checked without real duplication.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <thread>

#include "screen/jpeg_codec.h"
#include "screen/tile_sink.h"
#include "screen/win/gdi_capture.h"
#include "test_support.h"

using namespace qx;

namespace {

// wine's WIC writes 4:2:0 at quality 75 whatever it is asked for: saturated colours come
// back within this distance in block interiors.
constexpr int kJpegTolerance = 32;

// The colour of the block at (column, row) of the test pattern, as COLORREF (red low).
COLORREF BlockColour(int32_t AColumn, int32_t ARow) {
  // Each channel is a mix of column and row taken mod 256, so neighbouring blocks differ: block
  // (0,0) is RGB(40,90,10) and block (1,0) is RGB(93,119,107).
  return RGB((AColumn * 53 + ARow * 17 + 40) % 256, (AColumn * 29 + ARow * 71 + 90) % 256,
             (AColumn * 97 + ARow * 43 + 10) % 256);
}
constexpr int32_t kBlock = 40;

// A borderless window of this thread painting blocks of known colours.
class TPatternWindow {
 public:
  // With the default CLR_INVALID the window shows the block pattern; any other colour fills the
  // whole window with it.
  TPatternWindow(int32_t AX, int32_t AY, int32_t AW, int32_t AH, COLORREF ASolid = CLR_INVALID) : FSolid(ASolid) {
    // Registered once per process; every pattern window shares Proc.
    static const wchar_t* cls = [] {
      WNDCLASSW wc = {};
      wc.lpfnWndProc = Proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"QxCaptureTestPattern";
      wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
      RegisterClassW(&wc);
      return L"QxCaptureTestPattern";
    }();
    // this is passed as the creation parameter, which Proc stores at WM_NCCREATE so that later
    // messages find the object.
    Handle = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, cls, L"Muster", WS_POPUP, AX, AY, AW, AH, nullptr,
                             nullptr, GetModuleHandleW(nullptr), this);
    // A pointer that an earlier test left over the pattern would be in the picture.
    SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - 1, GetSystemMetrics(SM_CYSCREEN) - 1);
    ShowWindow(Handle, SW_SHOWNOACTIVATE);
    UpdateWindow(Handle);
    WaitShown();
  }
  ~TPatternWindow() {
    DestroyWindow(Handle);
    Pump();
  }
  static void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  // Pumps until the screen shows the pattern at the window's corners (bounded): under wine the
  // X server may show a new or resized window a moment after it painted, more so on a busy machine.
  void WaitShown() {
    // Up to 250 rounds of 20 ms. The two probes lie 8 px inside the top-left and bottom-right
    // corners, and since GetPixel reads the screen directly they must match exactly.
    for (int i = 0; i < 250; ++i) {
      Pump();
      RECT r;
      GetWindowRect(Handle, &r);
      HDC screen = GetDC(nullptr);
      bool shown = true;
      for (POINT p : {POINT{8, 8}, POINT{r.right - r.left - 9, r.bottom - r.top - 9}})
        shown = shown && GetPixel(screen, r.left + p.x, r.top + p.y) == ColourAt(p.x, p.y);
      ReleaseDC(nullptr, screen);
      if (shown) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Expected colour at a point of the client area.
  COLORREF ColourAt(int32_t AX, int32_t AY) const {
    // The block is found by integer division, e.g. point (85,50) lies in block (2,1).
    return FSolid != CLR_INVALID ? FSolid : BlockColour(AX / kBlock, AY / kBlock);
  }
  HWND Handle = nullptr;

 private:
  // Fills whole blocks from the client origin; the last row and column may reach past the client
  // edge, where they are clipped.
  void Paint(HDC ADC) {
    RECT client;
    GetClientRect(Handle, &client);
    for (int32_t y = 0; y < client.bottom; y += kBlock)
      for (int32_t x = 0; x < client.right; x += kBlock) {
        HBRUSH b = CreateSolidBrush(ColourAt(x, y));
        RECT r{x, y, x + kBlock, y + kBlock};
        FillRect(ADC, &r, b);
        DeleteObject(b);
      }
  }
  // Messages that arrive before WM_NCCREATE find no stored pointer, so self can be null and both
  // paint paths check it.
  static LRESULT CALLBACK Proc(HWND AWnd, UINT AMsg, WPARAM AW, LPARAM AL) {
    if (AMsg == WM_NCCREATE)
      SetWindowLongPtrW(AWnd, GWLP_USERDATA,
                        reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(AL)->lpCreateParams));
    auto* self = reinterpret_cast<TPatternWindow*>(GetWindowLongPtrW(AWnd, GWLP_USERDATA));
    switch (AMsg) {
      // Erasing is skipped because painting covers the whole client area.
      case WM_ERASEBKGND: return 1;
      case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(AWnd, &ps);
        if (self) self->Paint(dc);
        EndPaint(AWnd, &ps);
        return 0;
      }
      // Paints into the DC given in wParam, so the window can be drawn into another DC even when
      // covered, as window mode needs.
      case WM_PRINTCLIENT:
        if (self) self->Paint(reinterpret_cast<HDC>(AW));
        return 0;
      default: return DefWindowProcW(AWnd, AMsg, AW, AL);
    }
  }
  COLORREF FSolid;
};

// Decoded pixel (blue, green, red) of a picture.
struct TColour {
  int B, G, R;
};
// Pictures are 4 bytes per pixel in B,G,R order with rows of Width pixels, so offset = (y*Width +
// x)*4.
TColour At(const TqxPicture& APic, int32_t AX, int32_t AY) {
  const uint8_t* p = APic.Pixels.data() + (size_t(AY) * APic.Width + AX) * 4;
  return {p[0], p[1], p[2]};
}
// Largest per-channel difference: B10,G90,R40 against RGB(40,90,20) gives max(0,0,20) = 20.
int Distance(TColour A, COLORREF B) {
  return std::max(
      {std::abs(A.R - int(GetRValue(B))), std::abs(A.G - int(GetGValue(B))), std::abs(A.B - int(GetBValue(B)))});
}

// Largest difference over block interiors (JPEG rings at the block edges).
int PatternError(const TqxPicture& APic, const TPatternWindow& AWin, int32_t AOffsetX, int32_t AOffsetY, int32_t AW,
                 int32_t AH) {
  int worst = 0;
  for (int32_t y = 0; y < AH; ++y)
    for (int32_t x = 0; x < AW; ++x) {
      // Leaves out pixels within 6 px of a block edge: only x%40 and y%40 in 6..33 count, a 28x28
      // interior per block.
      if (x % kBlock < 6 || x % kBlock > kBlock - 7 || y % kBlock < 6 || y % kBlock > kBlock - 7) continue;
      // The offset maps window coordinates into the picture; in monitor mode it is the window's
      // screen position minus the monitor origin.
      worst = std::max(worst, Distance(At(APic, AOffsetX + x, AOffsetY + y), AWin.ColourAt(x, y)));
    }
  return worst;
}

// Captures until a frame arrives (bounded), decoding every frame into the sink.
bool CaptureInto(TqxGdiTileJpegSource& ASource, TqxTileSurfaceSink& ASink, TqxEncodedFrame& AFrame) {
  // Up to 50 tries at 20 ms; the result is that of decoding the first frame that arrives, and
  // false if none arrives.
  for (int i = 0; i < 50; ++i) {
    TPatternWindow::Pump();
    if (ASource.TryCaptureNext(AFrame)) return ASink.Decode(AFrame);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Under a busy wine the first picture of a new or resized window may still be the old
// one: asks for keyframes until the decoded picture shows the pattern (bounded).
bool ShowsPatternSoon(TqxGdiTileJpegSource& ASource, TqxTileSurfaceSink& ASink, const TPatternWindow& AWin, int32_t AW,
                      int32_t AH, int& AError) {
  TqxEncodedFrame frame;
  for (int i = 0; i < 50; ++i) {
    // The current picture is checked first, so no capture is made when it is already right; a tick
    // without a frame just retries, but a frame that fails to decode ends with false.
    AError = PatternError(ASink.CopyFront(), AWin, 0, 0, AW, AH);
    if (AError <= kJpegTolerance) return true;
    ASource.RequestKeyframe();
    TPatternWindow::Pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ASource.TryCaptureNext(frame) && !ASink.Decode(frame)) return false;
  }
  return false;
}

// A duplicator that hands out pictures the test sets.
class TScriptedDuplicator : public IqxDesktopDuplicator {
 public:
  struct TStep {
    TqxDxgiCaptureResult Result;
    COLORREF Colour;
    std::vector<TRect> Dirty;
  };
  std::vector<TStep>* Steps;
  int32_t W = 0, H = 0;
  int* Opens;
  bool Opened = false;
  TScriptedDuplicator(std::vector<TStep>* ASteps, int* AOpens) : Steps(ASteps), Opens(AOpens) {}
  bool Open(uintptr_t AMonitor, int32_t AW, int32_t AH) override {
    ++*Opens;
    W = AW;
    H = AH;
    // Opening succeeds for any non-zero monitor handle.
    Opened = AMonitor != 0;
    return Opened;
  }
  void Close() override { Opened = false; }
  bool IsOpen() override { return Opened; }
  TqxDxgiCaptureResult Capture(uint8_t* ATarget, int32_t AStride, std::vector<TRect>& ADirty) override {
    if (Steps->empty()) return dcrNoChange;
    TStep s = Steps->front();
    Steps->erase(Steps->begin());
    // Only the dirty rects are painted, using the stride; the rest of the target keeps its old
    // content, so a small rect lands on top of the earlier picture.
    if (s.Result == dcrFrame)
      for (const TRect& r : s.Dirty)
        for (int32_t y = r.Top; y < r.Bottom; ++y)
          for (int32_t x = r.Left; x < r.Right; ++x) {
            uint8_t* p = ATarget + size_t(y) * AStride + size_t(x) * 4;
            p[0] = GetBValue(s.Colour);
            p[1] = GetGValue(s.Colour);
            p[2] = GetRValue(s.Colour);
          }
    // The script's dirty rects are reported for every result, not only for frames.
    ADirty = s.Dirty;
    return s.Result;
  }
  std::string LastError() override { return "Testfehler"; }
};

}  // namespace

TEST(GdiCapture, MonitorsOfTheDisplay) {
  auto monitors = EnumerateMonitors();
  ASSERT_FALSE(monitors.empty());
  // The first monitor must carry index 0, and the entry at the primary index must be flagged
  // primary.
  EXPECT_EQ(monitors[0].Index, 0);
  EXPECT_FALSE(monitors[0].Bounds.IsEmpty());
  EXPECT_FALSE(monitors[0].DeviceName.empty());
  EXPECT_TRUE(monitors[PrimaryMonitorIndex()].IsPrimary);
  EnablePerMonitorDpiAwareness();  // must be harmless where the system lacks it
}

TEST(GdiCapture, WindowModeCapturesThePatternEvenWhenCovered) {
  TPatternWindow win(120, 90, 320, 200);
  // The cover spans window coordinates x 80..180 and y 30..130, so the white check at (130,80) is
  // under it and the pattern columns below stay left of x 80.
  TPatternWindow cover(200, 120, 100, 100, RGB(255, 255, 255));  // same process: drawn as a popup on top
  auto source = TqxGdiTileJpegSource::CreateForWindow(win.Handle, 64, 90);
  source->SetShowCursor(false);
  source->Start();
  TqxTileSurfaceSink sink;
  TqxEncodedFrame frame;
  ASSERT_TRUE(CaptureInto(*source, sink, frame));
  EXPECT_TRUE(frame.IsKeyframe);
  EXPECT_EQ(frame.Geometry.Width, 320);
  EXPECT_EQ(frame.Geometry.Height, 200);
  EXPECT_EQ(frame.Geometry.OriginX, 120);
  EXPECT_EQ(frame.Geometry.OriginY, 90);
  // A keyframe of 320x200 in 64 px tiles is 5 columns by 4 rows (200/64 rounded up), so 20 dirty
  // rects.
  EXPECT_EQ(frame.DirtyRectCount, 5 * 4);
  TqxPicture pic = sink.CopyFront();
  ASSERT_EQ(pic.Width, 320);
  // Outside the cover the pattern; under it the cover's white.
  int worst = 0;
  for (int32_t y = 6; y < 200; y += 40)
    for (int32_t x = 6; x < 70; x += 5) worst = std::max(worst, Distance(At(pic, x, y), win.ColourAt(x, y)));
  EXPECT_LE(worst, kJpegTolerance);
  EXPECT_LE(Distance(At(pic, 130, 80), RGB(255, 255, 255)), kJpegTolerance);
  TqxCaptureProfile profile = source->TakeCaptureProfile();
  EXPECT_EQ(profile.Method, "GDI");
  EXPECT_NE(profile.Notes.find("Aufnahme über BitBlt (GDI) - Bereich oder Fenster"), std::string::npos);
  EXPECT_NE(profile.Notes.find("Fenster über PrintWindow"), std::string::npos) << profile.Notes;

  // Unchanged window: nothing to send.
  TPatternWindow::Pump();
  // A second capture with nothing changed must give no frame.
  EXPECT_FALSE(source->TryCaptureNext(frame));
}

TEST(GdiCapture, MonitorModeCapturesTheScreen) {
  TPatternWindow win(200, 160, 320, 240);
  auto source = TqxGdiTileJpegSource::Create(PrimaryMonitorIndex(), 64, 90);
  source->Start();
  const TqxFrameGeometry g = source->GetGeometry();
  TqxTileSurfaceSink sink;
  TqxEncodedFrame frame;
  // The window server may need a moment to show the window: capture until it is there.
  int error = 1000;
  // Up to 40 tries with 50 ms sleeps; a window at screen (200,160) lies at picture offset
  // (200-OriginX, 160-OriginY).
  for (int i = 0; i < 40 && error > kJpegTolerance; ++i) {
    TPatternWindow::Pump();
    if (source->TryCaptureNext(frame)) {
      ASSERT_TRUE(sink.Decode(frame));
    }
    if (sink.HasKeyframe()) error = PatternError(sink.CopyFront(), win, 200 - g.OriginX, 160 - g.OriginY, 320, 240);
    if (error > kJpegTolerance) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LE(error, kJpegTolerance);
  const TqxPicture pic = sink.CopyFront();
  EXPECT_EQ(pic.Width, g.EncodedWidth());
  auto stats = source->GetStatistics();
  EXPECT_EQ(stats->GetSDefault("captureMethod", ""), "GDI");
  EXPECT_GE(stats->GetIDefault("keyframes", 0), 1);
  EXPECT_TRUE(stats->Has("avgFrameBytes"));
  // Desktop duplication is tried first and its failure is noted.
  TqxCaptureProfile profile = source->TakeCaptureProfile();
  // rfind at position 0 returning 0 means the notes begin with this text.
  EXPECT_EQ(
      profile.Notes.rfind("Aufnahme über BitBlt (GDI) - DXGI nicht verfügbar: DuplicateOutput: HRESULT $80004001", 0),
      0u)
      << profile.Notes;
}

TEST(GdiCapture, MinimisedWindowSendsOneBlackKeyframeThenNothing) {
  TPatternWindow win(100, 100, 200, 120);
  auto source = TqxGdiTileJpegSource::CreateForWindow(win.Handle, 64, 80);
  source->Start();
  TqxTileSurfaceSink sink;
  TqxEncodedFrame frame;
  ASSERT_TRUE(CaptureInto(*source, sink, frame));
  ShowWindow(win.Handle, SW_MINIMIZE);
  TPatternWindow::Pump();
  ASSERT_TRUE(source->TryCaptureNext(frame));
  EXPECT_TRUE(frame.IsKeyframe);
  ASSERT_TRUE(sink.Decode(frame));
  const TqxPicture black = sink.CopyFront();
  int brightest = 0;
  // Only the green channel of every pixel is checked, and it must stay at 4 or below.
  for (size_t i = 0; i < black.Pixels.size(); i += 4) brightest = std::max<int>(brightest, black.Pixels[i + 1]);
  EXPECT_LE(brightest, 4);
  // While the window stays minimised, three more ticks give no frame.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(source->TryCaptureNext(frame));

  ShowWindow(win.Handle, SW_RESTORE);
  TPatternWindow::Pump();
  ASSERT_TRUE(CaptureInto(*source, sink, frame));
  EXPECT_TRUE(frame.IsKeyframe);
  EXPECT_EQ(frame.Geometry.Width, 200);
}

TEST(GdiCapture, ResizedWindowRestartsThenSendsAKeyframeOfTheNewSize) {
  TPatternWindow win(100, 100, 200, 120);
  auto source = TqxGdiTileJpegSource::CreateForWindow(win.Handle, 64, 80);
  source->Start();
  TqxTileSurfaceSink sink;
  TqxEncodedFrame frame;
  ASSERT_TRUE(CaptureInto(*source, sink, frame));
  // After the resize the first tick gives no frame and counts one restart without a capture
  // failure; the next one brings a keyframe of 260x150.
  SetWindowPos(win.Handle, nullptr, 0, 0, 260, 150, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  win.WaitShown();
  EXPECT_FALSE(source->TryCaptureNext(frame));
  EXPECT_EQ(source->GetStatistics()->GetIDefault("restarts", -1), 1);
  EXPECT_EQ(source->GetStatistics()->GetIDefault("captureFailures", -1), 0);
  ASSERT_TRUE(source->TryCaptureNext(frame));
  EXPECT_TRUE(frame.IsKeyframe);
  EXPECT_EQ(frame.Geometry.Width, 260);
  EXPECT_EQ(frame.Geometry.Height, 150);
  ASSERT_TRUE(sink.Decode(frame));
  int error = 0;
  EXPECT_TRUE(ShowsPatternSoon(*source, sink, win, 260, 150, error)) << error;
}

TEST(GdiCapture, FailingWicSwitchesTheSourceToTheFallback) {
  TPatternWindow win(100, 100, 128, 64);
  auto source = TqxGdiTileJpegSource::CreateForWindow(win.Handle, 64, 80);
  int calls = 0;
  // The creator always fails; counting its calls shows that the factory is tried once and not
  // again on later frames once the fallback is chosen.
  source->SetWicFactoryCreator([&](IWICImagingFactory**) {
    ++calls;
    return E_NOINTERFACE;
  });
  source->Start();
  TqxTileSurfaceSink sink;
  TqxEncodedFrame frame;
  ASSERT_TRUE(CaptureInto(*source, sink, frame));
  int error = 0;
  EXPECT_TRUE(ShowsPatternSoon(*source, sink, win, 128, 64, error)) << error;
  source->RequestKeyframe();
  ASSERT_TRUE(source->TryCaptureNext(frame));
  EXPECT_EQ(calls, 1);
  const std::string text = "JPEG-Kodierung über TJPEGImage, WIC nicht verfügbar (WIC-Fabrik: 80004002)";
  EXPECT_EQ(source->EngineText(), text);
  const std::string notes = source->TakeCaptureProfile().Notes;
  EXPECT_NE(notes.find(text), std::string::npos) << notes;
  // No WIC 4:4:4 line may appear in the notes once the fallback is in use.
  EXPECT_EQ(notes.find("über WIC mit 4:4:4"), std::string::npos) << notes;
}

TEST(GdiCapture, StartFailuresAndSettings) {
  // A rect of zero width (Left and Right both 10) makes Start throw EqxRemote, and the source does
  // not run.
  auto empty = TqxGdiTileJpegSource::CreateForRect(TRect{10, 10, 10, 50}, 64, 80);
  try {
    empty->Start();
    FAIL() << "no exception";
  } catch (const EqxRemote& e) {
    EXPECT_STREQ(e.what(), "Der Bildschirm konnte nicht für die Aufnahme geöffnet werden.");
  }
  EXPECT_FALSE(empty->IsRunning());
  // A null window makes Start return without an exception, but the source does not run and gives
  // no frames.
  auto gone = TqxGdiTileJpegSource::CreateForWindow(nullptr, 64, 80);
  gone->Start();  // a window source waits for its window
  EXPECT_FALSE(gone->IsRunning());
  TqxEncodedFrame frame;
  EXPECT_FALSE(gone->TryCaptureNext(frame));

  auto source = TqxGdiTileJpegSource::Create(0, 64, 80);
  EXPECT_FALSE(source->GetStatistics()->Has("avgFrameBytes"));
  // Before Start, scale changes are only stored and count no restart.
  source->SetTransferScale(50);  // the stored scale of a new session: nothing ran yet
  source->SetTransferScale(100);
  EXPECT_EQ(source->GetStatistics()->GetIDefault("restarts", -1), 0);
  source->Start();
  // Trace: 10 becomes 25 and restarts (1); setting 25 again changes nothing (1); 0 is kept and
  // restarts (2); SelectMonitor(0) keeps 2.
  source->SetTransferScale(10);
  EXPECT_EQ(source->GetTransferScale(), 25);
  EXPECT_EQ(source->GetStatistics()->GetIDefault("restarts", -1), 1);
  source->SetTransferScale(25);
  EXPECT_EQ(source->GetStatistics()->GetIDefault("restarts", -1), 1);
  source->SetTransferScale(0);
  EXPECT_EQ(source->GetTransferScale(), 0);
  // Quality is clamped into 1..100.
  source->SetQuality(150);
  EXPECT_EQ(source->GetQuality(), 100);
  source->SetQuality(0);
  EXPECT_EQ(source->GetQuality(), 1);
  source->SelectMonitor(0);  // unchanged: no restart
  EXPECT_EQ(source->GetStatistics()->GetIDefault("restarts", -1), 2);
}

TEST(GdiCapture, GdiOnlyNotesTheReasonOnce) {
  auto source = TqxGdiTileJpegSource::Create(0, 64, 80);
  source->SetDxgiAllowed(false);
  source->Start();
  TqxEncodedFrame frame;
  // A keyframe request before each tick forces a frame, so Ticks and Frames are both 3; the second
  // find, started after the first match, proves the note appears once.
  for (int i = 0; i < 3; ++i) {
    source->RequestKeyframe();
    ASSERT_TRUE(source->TryCaptureNext(frame));
  }
  TqxCaptureProfile p = source->TakeCaptureProfile();
  EXPECT_EQ(p.Method, "GDI");
  EXPECT_EQ(p.Ticks, 3);
  EXPECT_EQ(p.Frames, 3);
  const std::string note = "Aufnahme über BitBlt (GDI) - DXGI ist abgeschaltet (nur GDI)";
  ASSERT_NE(p.Notes.find(note), std::string::npos) << p.Notes;
  EXPECT_EQ(p.Notes.find(note, p.Notes.find(note) + 1), std::string::npos) << p.Notes;
}

TEST(GdiCapture, DuplicationDirtyRectsIdleTicksAndKeyframeRequests) {
  std::vector<TScriptedDuplicator::TStep> steps;
  int opens = 0;
  auto source = TqxGdiTileJpegSource::Create(PrimaryMonitorIndex(), 64, 90);
  source->SetDuplicator(std::make_unique<TScriptedDuplicator>(&steps, &opens));
  source->Start();
  const TqxFrameGeometry g = source->GetGeometry();
  // One full-screen blue frame; the check samples (300,300).
  steps.push_back({dcrFrame, RGB(0, 0, 200), {{0, 0, g.Width, g.Height}}});
  TqxTileSurfaceSink sink;
  TqxEncodedFrame frame;
  ASSERT_TRUE(source->TryCaptureNext(frame));
  EXPECT_TRUE(frame.IsKeyframe);
  ASSERT_TRUE(sink.Decode(frame));
  EXPECT_LE(Distance(At(sink.CopyFront(), 300, 300), RGB(0, 0, 200)), kJpegTolerance);
  // With the script empty the duplicator gives dcrNoChange and no frame is sent.
  EXPECT_FALSE(source->TryCaptureNext(frame));  // no change: ends before hashing
  EXPECT_FALSE(source->TryCaptureNext(frame));
  // A keyframe request yields a keyframe even though the duplicator reports no change.
  source->RequestKeyframe();
  ASSERT_TRUE(source->TryCaptureNext(frame));
  EXPECT_TRUE(frame.IsKeyframe);
  // A 20x20 red rect at (70,10); its centre (80,20) is sampled and must be the only dirty rect.
  steps.push_back({dcrFrame, RGB(200, 0, 0), {{70, 10, 90, 30}}});
  ASSERT_TRUE(source->TryCaptureNext(frame));
  EXPECT_FALSE(frame.IsKeyframe);
  EXPECT_EQ(frame.DirtyRectCount, 1);
  ASSERT_TRUE(sink.Decode(frame));
  EXPECT_LE(Distance(At(sink.CopyFront(), 80, 20), RGB(200, 0, 0)), kJpegTolerance);
  TqxCaptureProfile p = source->TakeCaptureProfile();
  EXPECT_EQ(p.Method, "DXGI");
  // The two empty ticks count as idle; Opens stays 1 because the duplicator is opened once and
  // never reopened.
  EXPECT_EQ(p.IdleTicks, 2);
  EXPECT_EQ(p.DiffTicks, 3);
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(p.Notes.rfind("Aufnahme über DXGI Desktop Duplication", 0), 0u) << p.Notes;
}

TEST(GdiCapture, ScaledFramesAverageAndStretch) {
  // Desktop duplication delivers a known full-size picture; the frame is made from it.
  for (int32_t scale : {50, 25, 0}) {
    std::vector<TScriptedDuplicator::TStep> steps;
    int opens = 0;
    auto source = TqxGdiTileJpegSource::Create(PrimaryMonitorIndex(), 64, 90);
    source->SetDuplicator(std::make_unique<TScriptedDuplicator>(&steps, &opens));
    source->SetTransferScale(scale);
    source->Start();
    const TqxFrameGeometry g = source->GetGeometry();
    const TSize expected = TransferFrameSize(g.Width, g.Height, scale);
    EXPECT_EQ(g.EncodedWidth(), expected.Width) << scale;
    EXPECT_EQ(g.EncodedHeight(), expected.Height) << scale;
    steps.push_back({dcrFrame, RGB(30, 160, 90), {{0, 0, g.Width, g.Height}}});
    // The second step lays an 80x80 yellow square at (400,400) over the green, and its centre
    // (440,440) is sampled.
    steps.push_back({dcrFrame, RGB(250, 250, 0), {{400, 400, 480, 480}}});
    TqxTileSurfaceSink sink;
    TqxEncodedFrame frame;
    ASSERT_TRUE(source->TryCaptureNext(frame));
    ASSERT_TRUE(sink.Decode(frame));
    ASSERT_TRUE(source->TryCaptureNext(frame)) << scale;
    ASSERT_TRUE(sink.Decode(frame));
    const TqxPicture pic = sink.CopyFront();
    // Full-size coordinates map to encoded ones by these factors, e.g. an encoded width of 960
    // against 1920 gives 0.5, so x 440 becomes 220.
    const double sx = double(g.EncodedWidth()) / g.Width, sy = double(g.EncodedHeight()) / g.Height;
    EXPECT_LE(Distance(At(pic, int(100 * sx), int(100 * sy)), RGB(30, 160, 90)), kJpegTolerance) << scale;
    EXPECT_LE(Distance(At(pic, int(440 * sx), int(440 * sy)), RGB(250, 250, 0)), kJpegTolerance) << scale;
  }
}
