/*
 * Tests the pure helpers of screen capture and the gate that picks desktop duplication or GDI on
 * each tick. The blocker reasons, transfer scale, scaling plan, halving, dirty-rect mapping and
 * pointer placement are checked as plain functions on fixed numbers. TqxCaptureProfileBook gathers
 * notes and hands them out through Take. TqxDxgiGate is driven by TFakeDuplicator, whose queued
 * results script success, loss, failure and reopen timing against explicit millisecond ticks.
 */
#include <gtest/gtest.h>

#include "screen/capture.h"
#include "test_support.h"

using namespace qx;

// Each case passes the checks before it, so the strings pin the order: DXGI off, then rectangle or
// window mode whatever the pointer flag, then monitor index -1, then a pointer drawn into the
// picture; an empty string means nothing blocks.
TEST(CaptureLogic, DxgiBlockerReasonsInOrder) {
  EXPECT_EQ(DxgiBlocker(false, cmWindow, -1, true), "DXGI ist abgeschaltet (nur GDI)");
  EXPECT_EQ(DxgiBlocker(true, cmRect, 0, true), "Bereich oder Fenster");
  EXPECT_EQ(DxgiBlocker(true, cmWindow, 0, false), "Bereich oder Fenster");
  EXPECT_EQ(DxgiBlocker(true, cmMonitor, -1, true), "mehrere Bildschirme zugleich");
  EXPECT_EQ(DxgiBlocker(true, cmMonitor, 0, true), "Zeiger wird ins Bild gezeichnet");
  EXPECT_EQ(DxgiBlocker(true, cmMonitor, 1, false), "");
}

// Values under 25, negatives included, rise to 25 and values over 100 drop to 100, but 0 passes
// through unchanged.
TEST(CaptureLogic, TransferScaleAndScalingPlan) {
  EXPECT_EQ(ClampTransferScale(10), 25);
  EXPECT_EQ(ClampTransferScale(0), 0);
  EXPECT_EQ(ClampTransferScale(-1), 25);
  EXPECT_EQ(ClampTransferScale(150), 100);
  struct TCase {
    int32_t Percent;
    TSize Frame;
    bool Scaled, HalfIsFrame, UseHalf;
  } cases[] = {
      {0, {2560, 1440}, true, false, false},  // halftone stretch only
      {50, {1920, 1080}, true, true, false},  // exact half: one 2x2 average
      {25, {960, 540}, true, false, true},    // average to half, then stretch
      {100, {3840, 2160}, false, false, false},
  };
  // From 3840 x 2160, percent 0 gives 2560 x 1440, above the 1920 x 1080 half, so only a stretch;
  // 25 gives 960 x 540, below half, so the 2x2 average runs first.
  for (const auto& c : cases) {
    TSize f = TransferFrameSize(3840, 2160, c.Percent);
    EXPECT_EQ(f, c.Frame) << c.Percent;
    TqxScalePlan p = PlanScaling(3840, 2160, f.Width, f.Height);
    EXPECT_EQ(p.Scaled, c.Scaled) << c.Percent;
    EXPECT_EQ(p.HalfIsFrame, c.HalfIsFrame) << c.Percent;
    EXPECT_EQ(p.UseHalf, c.UseHalf) << c.Percent;
  }
  // Odd sizes: half of 1001 x 601 is 500 x 300.
  EXPECT_TRUE(PlanScaling(1001, 601, 500, 300).HalfIsFrame);
}

// Only the top-left 2 x 2 block of the 3 x 3 source counts; the odd last column and row are
// dropped.
TEST(CaptureLogic, HalveAveragesEachChannelAndClearsTheFourthByte) {
  TBytes src = {10, 20, 30, 99, 11, 21, 31, 99, 7, 7, 7, 7,   // row 0 (third pixel has no partner)
                12, 22, 32, 99, 13, 23, 33, 99, 7, 7, 7, 7,   // row 1
                1,  1,  1,  1,  1,  1,  1,  1,  1, 1, 1, 1};  // row 2 has no partner row
  TBytes dst(4, 0xEE);
  HalveSurface(TqxPixelSurface::Create(src.data(), 3, 3, 12, 4), TqxPixelSurface::Create(dst.data(), 1, 1, 4, 4));
  EXPECT_EQ(dst, (TBytes{11, 21, 31, 0}));  // (10+11+12+13)>>2 = 11, ...
}

// The expected rects are halved with left and top rounded down, right and bottom up, then grown by
// 2 even past the frame: {101, 51, 103, 53} becomes {50, 25, 52, 27}, then {48, 23, 54, 29}.
TEST(CaptureLogic, DirtyRectsMapToTheFrameWithAMargin) {
  auto r = MapDirtyRects({{0, 0, 3840, 2160}, {101, 51, 103, 53}}, 3840, 2160, 1920, 1080);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], (TRect{-2, -2, 1922, 1082}));
  EXPECT_EQ(r[1], (TRect{48, 23, 54, 29}));
}

// Place relative to the origin, scaled, minus the scaled hotspot: at half size (1000, 500) becomes
// (500, 250), minus (2, 3) gives (498, 247), with 16 x 16 size.
TEST(CaptureLogic, PointerPlacementFollowsTheTransferScale) {
  TqxFrameGeometry g = TqxFrameGeometry::Create(2000, 1000);
  g.OriginX = -100;
  g.OriginY = 50;
  EXPECT_EQ(PointerDrawRect(900, 550, 4, 6, 32, 32, g), (TRect{996, 494, 1028, 526}));  // own size
  g.FrameWidth = 1000;
  g.FrameHeight = 500;
  EXPECT_EQ(PointerDrawRect(900, 550, 5, 6, 32, 32, g), (TRect{498, 247, 514, 263}));  // 2.5 rounds to 2
  g.FrameWidth = 20;
  g.FrameHeight = 10;
  EXPECT_EQ(PointerDrawRect(-100, 50, 0, 0, 32, 32, g).Width(), 1);  // never below 1
}

// A note is added only when the method changes; Take clears notes and ticks but the last method
// stays, so a GDI report with a new reason adds nothing.
TEST(CaptureLogic, ProfileNotesRecordChangesOnly) {
  TqxCaptureProfileBook book;
  for (int i = 0; i < 3; ++i) book.NoteMethod(false, "DXGI ist abgeschaltet (nur GDI)");
  book.NoteEncoder("JPEG-Kodierung über WIC mit 4:4:4");
  book.NoteEncoder("JPEG-Kodierung über WIC mit 4:4:4");
  book.NoteMethod(true, "");
  book.NoteMethod(false, "DXGI-Fehler: x");
  book.NotePrint("Fenster über PrintWindow");
  book.NotePrint("Fenster über PrintWindow");
  book.Profile().Ticks = 5;
  TqxCaptureProfile p = book.Take();
  EXPECT_EQ(p.Method, "GDI");
  EXPECT_EQ(p.Ticks, 5);
  EXPECT_EQ(p.Notes,
            "Aufnahme über BitBlt (GDI) - DXGI ist abgeschaltet (nur GDI); JPEG-Kodierung über WIC mit 4:4:4; "
            "Aufnahme über DXGI Desktop Duplication; Aufnahme über BitBlt (GDI) - DXGI-Fehler: x; "
            "Fenster über PrintWindow");
  TqxCaptureProfile empty = book.Take();
  EXPECT_EQ(empty.Ticks, 0);
  EXPECT_EQ(empty.Notes, "");
  book.NoteMethod(false, "wieder");  // unchanged method: no new note
  EXPECT_EQ(book.Take().Notes, "");
}

namespace {

// Capture pops the next queued result, or reports no change once the queue is empty, and copies
// Dirty every time.
class TFakeDuplicator : public IqxDesktopDuplicator {
 public:
  bool OpenResult = true;
  std::vector<TqxDxgiCaptureResult> Results;
  std::vector<TRect> Dirty;
  int Opens = 0, Closes = 0, Captures = 0;
  uintptr_t LastMonitor = 0;
  bool IsOpenNow = false;

  bool Open(uintptr_t AMonitor, int32_t, int32_t) override {
    ++Opens;
    LastMonitor = AMonitor;
    IsOpenNow = OpenResult;
    return OpenResult;
  }
  void Close() override {
    ++Closes;
    IsOpenNow = false;
  }
  bool IsOpen() override { return IsOpenNow; }
  TqxDxgiCaptureResult Capture(uint8_t*, int32_t, std::vector<TRect>& ADirty) override {
    ++Captures;
    ADirty = Dirty;
    TqxDxgiCaptureResult r = Results.empty() ? dcrNoChange : Results.front();
    if (!Results.empty()) Results.erase(Results.begin());
    return r;
  }
  std::string LastError() override { return "keine DXGI-Ausgabe"; }
};

// ScaleToFrame's answer decides whether a scaled frame can be used.
TqxDxgiRequest Request(int32_t AFrameW = 1920, int32_t AFrameH = 1080, bool AScaleOk = true) {
  TqxDxgiRequest r;
  r.Width = 1920;
  r.Height = 1080;
  r.FrameWidth = AFrameW;
  r.FrameHeight = AFrameH;
  r.FindMonitor = [] { return uintptr_t(0x1234); };
  r.ScaleToFrame = [AScaleOk] { return AScaleOk; };
  return r;
}

}  // namespace

// After a failed open at tick 1000, reopening waits 5000 ms: 5999 still waits, 6000 opens.
TEST(DxgiGate, FailedOpenIsRetriedOnlyAfterFiveSeconds) {
  TFakeDuplicator dup;
  dup.OpenResult = false;
  TqxDxgiGate gate;
  TqxCaptureProfileBook book;
  std::vector<TRect> dirty;
  EXPECT_EQ(gate.TryCapture(dup, 1000, Request(), book, dirty), doUseGdi);
  EXPECT_EQ(dup.Opens, 1);
  EXPECT_EQ(dup.LastMonitor, 0x1234u);
  for (uint64_t t : {1001, 3000, 5999}) EXPECT_EQ(gate.TryCapture(dup, t, Request(), book, dirty), doUseGdi);
  EXPECT_EQ(dup.Opens, 1);
  EXPECT_EQ(gate.TryCapture(dup, 6000, Request(), book, dirty), doUseGdi);
  EXPECT_EQ(dup.Opens, 2);
  EXPECT_EQ(book.Take().Notes, "Aufnahme über BitBlt (GDI) - DXGI nicht verfügbar: keine DXGI-Ausgabe");
}

// No change before any frame means GDI, as there is no picture yet. Loss closes and unprimes; the
// next tick reopens at once, and its failure pushes the retry to 601 + 5000.
TEST(DxgiGate, FramesNoChangeLostAndFailed) {
  TFakeDuplicator dup;
  TqxDxgiGate gate;
  TqxCaptureProfileBook book;
  std::vector<TRect> dirty;
  dup.Results = {dcrNoChange, dcrFrame, dcrNoChange, dcrLost};
  dup.Dirty = {{10, 10, 20, 20}};
  EXPECT_EQ(gate.TryCapture(dup, 0, Request(), book, dirty), doUseGdi);  // nothing delivered yet
  EXPECT_EQ(gate.TryCapture(dup, 200, Request(), book, dirty), doFrame);
  EXPECT_EQ(dirty, (std::vector<TRect>{{10, 10, 20, 20}}));
  EXPECT_EQ(gate.TryCapture(dup, 400, Request(), book, dirty), doNoChange);
  EXPECT_TRUE(dirty.empty());
  EXPECT_EQ(gate.TryCapture(dup, 600, Request(), book, dirty), doUseGdi);  // lost
  EXPECT_EQ(dup.Closes, 1);
  EXPECT_FALSE(gate.Primed());
  dup.Results = {dcrFailed};
  EXPECT_EQ(gate.TryCapture(dup, 601, Request(), book, dirty), doUseGdi);  // reopened at once
  EXPECT_EQ(dup.Opens, 2);
  EXPECT_EQ(gate.RetryTick(), 5601u);
  EXPECT_EQ(gate.TryCapture(dup, 5000, Request(), book, dirty), doUseGdi);
  EXPECT_EQ(dup.Opens, 2);
  EXPECT_EQ(book.Take().Notes,
            "Aufnahme über DXGI Desktop Duplication; Aufnahme über BitBlt (GDI) - DXGI hat den Zugriff verloren, "
            "wird neu geöffnet");
}

// Halving to 960 x 540 and widening by 2 turns {100, 100, 200, 200} into {48, 48, 102, 102}; a
// failed ScaleToFrame falls back to GDI.
TEST(DxgiGate, ScaledFramesMapDirtyRectsOrFallBack) {
  TFakeDuplicator dup;
  TqxDxgiGate gate;
  TqxCaptureProfileBook book;
  std::vector<TRect> dirty;
  dup.Results = {dcrFrame, dcrFrame};
  dup.Dirty = {{100, 100, 200, 200}};
  EXPECT_EQ(gate.TryCapture(dup, 0, Request(960, 540), book, dirty), doFrame);
  EXPECT_EQ(dirty, (std::vector<TRect>{{48, 48, 102, 102}}));
  EXPECT_EQ(gate.TryCapture(dup, 0, Request(960, 540, false), book, dirty), doUseGdi);
}
