/*
 * Tests the DXGI desktop duplicator and the way the GDI tile JPEG capture source falls back from
 * it. The real duplicator is checked for its argument errors, for opening the primary monitor and,
 * under wine, for the expected DuplicateOutput failure before the test skips. The source is
 * checked twice: with its own duplicator, where a TSolidWindow puts a known colour on screen so a
 * decoded pixel can be compared, and with a TCountingDuplicator passed in through SetDuplicator.
 * In the second case a scripted list of results decides each tick, and shared counters show when
 * the source opens, closes or tells the duplicator to forget its target.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "screen/tile_sink.h"
#include "screen/win/dxgi_duplicator.h"
#include "screen/win/gdi_capture.h"
#include "test_support.h"
#include "utils/format.h"

using namespace qx;

namespace {

// What wine 8 answers to DuplicateOutput (E_NOTIMPL).
const char* const kWineOpenError = "DuplicateOutput: HRESULT $80004001";

// The monitor holding point (0,0), or the primary one, with its size taken from rcMonitor; the
// handle is what Open takes as a uintptr_t.
HMONITOR PrimaryMonitor(int32_t& AWidth, int32_t& AHeight) {
  HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info = {};
  info.cbSize = sizeof(info);
  GetMonitorInfoW(monitor, &info);
  AWidth = info.rcMonitor.right - info.rcMonitor.left;
  AHeight = info.rcMonitor.bottom - info.rcMonitor.top;
  return monitor;
}

// A topmost window of one colour in the primary monitor's top-left corner.
class TSolidWindow {
 public:
  explicit TSolidWindow(COLORREF AColour) {
    // The class is registered once per process by this function-local static, and every later
    // window reuses it.
    static const wchar_t* cls = [] {
      WNDCLASSW wc = {};
      wc.lpfnWndProc = DefWindowProcW;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"QxDxgiTestSolid";
      RegisterClassW(&wc);
      return L"QxDxgiTestSolid";
    }();
    FBrush = CreateSolidBrush(AColour);
    Handle = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, cls, L"Fläche", WS_POPUP, 0, 0, 256, 256, nullptr,
                             nullptr, GetModuleHandleW(nullptr), nullptr);
    // The brush is set on the class after creation, so the default erase fills the window with it;
    // being a class value, it holds for every window of this class.
    SetClassLongPtrW(Handle, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(FBrush));
    // Moves the pointer to the bottom-right corner, away from the 256 px square and its sampled
    // centre.
    SetCursorPos(GetSystemMetrics(SM_CXSCREEN) - 1, GetSystemMetrics(SM_CYSCREEN) - 1);
    ShowWindow(Handle, SW_SHOWNOACTIVATE);
    UpdateWindow(Handle);
    // Bounded wait until the X server shows it.
    for (int i = 0; i < 250; ++i) {
      // Up to 250 rounds of 20 ms: pump, then read screen pixel (128,128), the centre of the
      // window at (0,0), and stop once it shows the colour; if it never does, the constructor
      // returns anyway.
      Pump();
      HDC screen = GetDC(nullptr);
      const COLORREF seen = GetPixel(screen, 128, 128);
      ReleaseDC(nullptr, screen);
      if (seen == AColour) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The window is destroyed before its brush is deleted, and the pump then handles the messages
  // the destruction left queued.
  ~TSolidWindow() {
    DestroyWindow(Handle);
    DeleteObject(FBrush);
    Pump();
  }
  static void Pump() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  }
  HWND Handle = nullptr;

 private:
  HBRUSH FBrush = nullptr;
};

// Answers from a list and counts what the capture source asks of it.
class TCountingDuplicator : public IqxDesktopDuplicator {
 public:
  // The counters are owned by the test and reached through a pointer, so they stay readable after
  // the duplicator has been moved into the source.
  struct TCounts {
    int Opens = 0, Closes = 0, Forgets = 0;
  };
  TCountingDuplicator(std::vector<TqxDxgiCaptureResult>* AResults, TCounts* ACounts)
      : FResults(AResults), FCounts(ACounts) {}
  // Always succeeds and keeps the size for later frame fills.
  bool Open(uintptr_t, int32_t AW, int32_t AH) override {
    ++FCounts->Opens;
    FW = AW;
    FH = AH;
    FOpen = true;
    return true;
  }
  void Close() override {
    ++FCounts->Closes;
    FOpen = false;
  }
  bool IsOpen() override { return FOpen; }
  // Each call takes the next scripted result, and dcrNoChange once the list is empty. dcrFrame
  // fills the first FW*4 bytes of every row with 0x40 and marks the whole area dirty; every other
  // result leaves the target alone with no dirty rects.
  TqxDxgiCaptureResult Capture(uint8_t* ATarget, int32_t AStride, std::vector<TRect>& ADirty) override {
    ADirty.clear();
    if (FResults->empty()) return dcrNoChange;
    const TqxDxgiCaptureResult r = FResults->front();
    FResults->erase(FResults->begin());
    if (r == dcrFrame) {
      for (int32_t y = 0; y < FH; ++y) std::memset(ATarget + size_t(y) * AStride, 0x40, size_t(FW) * 4);
      ADirty.push_back(TRect{0, 0, FW, FH});
    }
    return r;
  }
  std::string LastError() override { return "Testfehler"; }
  void ForgetTarget() override { ++FCounts->Forgets; }

 private:
  std::vector<TqxDxgiCaptureResult>* FResults;
  TCounts* FCounts;
  int32_t FW = 0, FH = 0;
  bool FOpen = false;
};

}  // namespace

// A null monitor, a zero width or a negative height all give the same message, and a handle no
// output matches gives the DXGI output message. Open must fail each time and leave the duplicator
// closed.
TEST(DxgiDuplicator, OpenFailuresNameTheirCause) {
  TqxDxgiDuplicator dup;
  int32_t w = 0, h = 0;
  HMONITOR monitor = PrimaryMonitor(w, h);
  ASSERT_NE(monitor, nullptr);
  struct TCase {
    uintptr_t Monitor;
    int32_t W, H;
    const char* Error;
  } cases[] = {
      {0, w, h, "kein Bildschirm"},
      {reinterpret_cast<uintptr_t>(monitor), 0, h, "kein Bildschirm"},
      {reinterpret_cast<uintptr_t>(monitor), w, -1, "kein Bildschirm"},
      // A handle no output describes (the adapters and outputs are real under wine).
      {0x7A5E11, w, h, "keine DXGI-Ausgabe für den Bildschirm (RDP oder virtuelle Maschine?)"},
  };
  for (const TCase& c : cases) {
    EXPECT_FALSE(dup.Open(c.Monitor, c.W, c.H));
    EXPECT_EQ(dup.LastError(), c.Error);
    EXPECT_FALSE(dup.IsOpen());
  }
  // Filled in advance so the test can see Capture on an unopened duplicator return dcrFailed and
  // clear the list.
  std::vector<TRect> dirty = {{1, 1, 2, 2}};
  uint8_t pixel[4] = {};
  EXPECT_EQ(dup.Capture(pixel, 4, dirty), dcrFailed);
  EXPECT_TRUE(dirty.empty());
}

TEST(DxgiDuplicator, PrimaryMonitorOpensOrSaysWhyNot) {
  TqxDxgiDuplicator dup;
  int32_t w = 0, h = 0;
  const uintptr_t monitor = reinterpret_cast<uintptr_t>(PrimaryMonitor(w, h));
  bool opened = dup.Open(monitor, w, h);
  if (test::RunningUnderWine()) {
    // Everything up to the duplication itself is real under wine; a second attempt (with
    // the device kept from the first) fails alike.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // The second attempt reuses the same object, and so whatever the first one kept; Close
      // followed by Open must fail the same way.
      if (attempt > 0) opened = dup.Open(monitor, w, h);
      EXPECT_FALSE(opened);
      EXPECT_EQ(dup.LastError(), kWineOpenError);
      EXPECT_FALSE(dup.IsOpen());
    }
    dup.Close();
    EXPECT_FALSE(dup.Open(monitor, w, h));
    EXPECT_EQ(dup.LastError(), kWineOpenError);
    GTEST_SKIP() << "wine 8 implements no desktop duplication (DuplicateOutput returns E_NOTIMPL): the frame and size "
                    "checks run on Windows; the capture logic is tested natively through its output layer";
  }
  ASSERT_TRUE(opened) << dup.LastError();
  std::vector<uint8_t> buffer(size_t(w) * h * 4);
  std::vector<TRect> dirty;
  TqxDxgiCaptureResult r = dcrNoChange;
  // Up to 50 captures until one returns something other than dcrNoChange; the first frame must
  // mark the whole monitor as one dirty rect.
  for (int i = 0; i < 50 && r == dcrNoChange; ++i) r = dup.Capture(buffer.data(), w * 4, dirty);
  ASSERT_EQ(r, dcrFrame) << dup.LastError();
  EXPECT_EQ(dirty, (std::vector<TRect>{{0, 0, w, h}}));
  // Opening with a width one larger than the monitor fails, and the message names the output size
  // first and then the requested one, e.g. 1920 x 1080 against 1921 x 1080.
  EXPECT_FALSE(dup.Open(monitor, w + 1, h));
  EXPECT_EQ(dup.LastError(), Format("Größe der Ausgabe %d x %d passt nicht zum Bildschirm %d x %d", w, h, w + 1, h));
}

// The source uses its own duplicator here: on Windows the profile must say DXGI, and under wine it
// must say GDI with notes that begin with the fallback text followed by the duplicator's error.
TEST(DxgiDuplicator, CaptureSourceFallsBackToGdiWithTheReason) {
  TSolidWindow window(RGB(200, 30, 40));
  auto source = TqxGdiTileJpegSource::Create(PrimaryMonitorIndex(), 64, 90);
  source->Start();
  TqxTileSurfaceSink sink;
  TqxEncodedFrame frame;
  ASSERT_TRUE(source->TryCaptureNext(frame));
  EXPECT_TRUE(frame.IsKeyframe);
  ASSERT_TRUE(sink.Decode(frame));
  const TqxPicture pic = sink.CopyFront();
  // The picture is 4 bytes per pixel in B,G,R order, so p[2] is red and p[0] blue at (128,128),
  // the solid window's centre.
  const uint8_t* p = pic.Pixels.data() + (size_t(128) * pic.Width + 128) * 4;
  EXPECT_NEAR(p[2], 200, 32);
  EXPECT_NEAR(p[1], 30, 32);
  EXPECT_NEAR(p[0], 40, 32);
  const TqxCaptureProfile profile = source->TakeCaptureProfile();
  if (!test::RunningUnderWine()) {
    EXPECT_EQ(profile.Method, "DXGI") << profile.Notes;
    return;
  }
  EXPECT_EQ(profile.Method, "GDI");
  EXPECT_EQ(profile.Notes.rfind(std::string("Aufnahme über BitBlt (GDI) - DXGI nicht verfügbar: ") + kWineOpenError, 0),
            0u)
      << profile.Notes;
  EXPECT_EQ(source->GetStatistics()->GetSDefault("captureMethod", ""), "GDI");
}

TEST(DxgiDuplicator, SourceReopensAtOnceAfterLostAndReportsGdiWrites) {
  // Trace: tick 1 gets dcrNoChange before anything was delivered, so GDI fills the frame and
  // ForgetTarget is called; tick 2 gets dcrFrame (DXGI); tick 3 gets dcrLost, so the duplicator is
  // closed and GDI is used; tick 4 reopens and gets dcrFrame.
  std::vector<TqxDxgiCaptureResult> results = {dcrNoChange, dcrFrame, dcrLost, dcrFrame};
  TCountingDuplicator::TCounts counts;
  auto source = TqxGdiTileJpegSource::Create(PrimaryMonitorIndex(), 64, 90);
  source->SetDuplicator(std::make_unique<TCountingDuplicator>(&results, &counts));
  source->Start();
  // Closes are counted from after Start, so whatever Start itself does is left out of the check
  // below.
  const int closesAtStart = counts.Closes;
  TqxEncodedFrame frame;
  // Nothing delivered yet: GDI fills the buffer, and the duplicator hears of it.
  ASSERT_TRUE(source->TryCaptureNext(frame));
  EXPECT_EQ(counts.Forgets, 1);
  EXPECT_EQ(source->TakeCaptureProfile().Method, "GDI");
  ASSERT_TRUE(source->TryCaptureNext(frame));  // duplication's grey picture
  EXPECT_EQ(source->TakeCaptureProfile().Method, "DXGI");
  source->RequestKeyframe();
  ASSERT_TRUE(source->TryCaptureNext(frame));  // lost: closed, GDI for this frame
  EXPECT_EQ(counts.Closes, closesAtStart + 1);
  // Opens is still 1: the lost tick closes the duplicator without opening it again, and the reopen
  // only comes with the next tick, which takes Opens to 2.
  EXPECT_EQ(counts.Opens, 1);
  const TqxCaptureProfile lost = source->TakeCaptureProfile();
  EXPECT_EQ(lost.Method, "GDI");
  EXPECT_NE(lost.Notes.find("DXGI hat den Zugriff verloren, wird neu geöffnet"), std::string::npos) << lost.Notes;
  ASSERT_TRUE(source->TryCaptureNext(frame));  // reopened at once
  EXPECT_EQ(counts.Opens, 2);
  EXPECT_EQ(source->TakeCaptureProfile().Method, "DXGI");
}
