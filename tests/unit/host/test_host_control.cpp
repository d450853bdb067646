/*
 * Tests for the host command layer: parsing JSON command payloads, the role check that gates each
 * command kind, and the JSON for host events and the screen list. They also test
 * TqxScreenSwitches, which moves a frame source between monitors and transfer scales. The fakes in
 * the anonymous namespace answer the capture and cursor interfaces with fixed values, and
 * TSwitchableSource records the monitor and scale it is given. The screen-switch test wires the
 * switches to an input dispatcher and a cursor tracker first, so a switch can be checked for its
 * effects on the log, the announce callback, the dispatcher and the cursor.
 */
#include <gtest/gtest.h>

#include <random>

#include "host/host_control.h"
#include "test_support.h"

using namespace qx;
using namespace qx::test;

namespace {

// Turns the text into bytes, so each case can be written as a plain JSON literal.
std::optional<TqxHostCommand> Parse(const std::string& AText) { return ParseHostCommand(BytesOf(AText)); }

class TSwitchableSource : public IqxEncodedFrameSource, public IqxMonitorSelectable, public IqxTransferScalable {
 public:
  void Start() override {}
  void Stop() override {}
  bool IsRunning() override { return true; }
  std::string GetCodec() override { return CodecTileJpeg; }
  // A Scale of 0 keeps 1920 x 1080. A positive percentage scales both sides with integer division,
  // so 25 gives 480 x 270, the frame size the scale log line expects.
  TqxFrameGeometry GetGeometry() override {
    TqxFrameGeometry g = TqxFrameGeometry::Create(1920, 1080);
    if (Scale > 0) {
      g.FrameWidth = 1920 * Scale / 100;
      g.FrameHeight = 1080 * Scale / 100;
    }
    return g;
  }
  bool TryCaptureNext(TqxEncodedFrame&) override { return false; }
  void RequestKeyframe() override {}
  void Restart() override {}
  void SetOnFrame(TqxFrameEvent) override {}
  PJSON GetStatistics() override { return NewJSONObject(); }
  int32_t GetMonitorIndex() override { return Monitor; }
  void SelectMonitor(int32_t AIndex) override { Monitor = AIndex; }
  int32_t GetTransferScale() override { return Scale; }
  void SetTransferScale(int32_t APercent) override { Scale = APercent; }
  // Public, so the test can read back what the switches selected; a Scale of 0 is reported as
  // automatic.
  int32_t Monitor = 0;
  int32_t Scale = 0;
};

class TStillCursor : public IqxCursorReader {
 public:
  // Position and handle never change, so any later Poll that reports something is caused by the
  // switches and not by cursor movement.
  bool ReadCursor(bool& AShowing, uintptr_t& AHandle, int32_t& AX, int32_t& AY) override {
    AShowing = true;
    AHandle = 1;
    AX = AY = 5;
    return true;
  }
  bool CaptureCursorShape(uintptr_t, TqxCursorSnapshot& ASnapshot) override {
    ASnapshot.Width = ASnapshot.Height = 1;
    ASnapshot.Pixels = TBytes(4, 9);
    return true;
  }
};

// Bounds read as left, top, right, bottom: the second monitor spans 4480 - 1920 = 2560 by 1440,
// the size the screen list and the switch log report for it.
std::vector<TqxMonitorInfo> TwoMonitors() {
  TqxMonitorInfo a;
  a.Index = 0;
  a.Bounds = {0, 0, 1920, 1080};
  a.IsPrimary = true;
  a.DeviceName = "\\\\.\\DISPLAY1";
  TqxMonitorInfo b;
  b.Index = 1;
  b.Bounds = {1920, 0, 4480, 1440};
  b.DeviceName = "\\\\.\\DISPLAY3";
  return {a, b};
}

}  // namespace

TEST(HostCommand, ParsesCommandsWithDefaultsAndIgnoresTheRest) {
  auto c = Parse(R"({"cmd":"scale","percent":10})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Kind, hcScale);
  EXPECT_EQ(c->Percent, 10);
  c = Parse(R"({"cmd":"monitor"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Index, -1);
  c = Parse(R"({"cmd":"wallpaper","hide":true})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Hide);
  // A 100-character requestId is cut to its first 64 characters: all 40 'a' and 24 of the 'x'.
  c = Parse(R"({"cmd":"diag-request","requestId":")" + std::string(40, 'a') + std::string(60, 'x') + R"("})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->RequestId, std::string(40, 'a') + std::string(24, 'x'));
  // 70 ASCII characters come before the two-byte character, so the cut at 64 characters drops it
  // entirely.
  c = Parse(R"({"cmd":"diag-request","requestId":")" + std::string(70, 'u') + "\xC3\xBC" + R"("})");
  EXPECT_EQ(c->RequestId, std::string(64, 'u'));
  // 63 plus two two-byte characters is 65 characters; the limit counts characters, so one whole
  // two-byte character stays and the result is 65 bytes.
  c = Parse(R"({"cmd":"diag-request","requestId":")" + std::string(63, 'u') + "\xC3\xBC\xC3\xBC" + R"("})");
  EXPECT_EQ(c->RequestId, std::string(63, 'u') + "\xC3\xBC");  // never cut inside a character
  // A string where a number is expected does not reject the whole command.
  c = Parse(R"({"cmd":"restart-request","mode":"elevate","index":"x"})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Mode, "elevate");
  for (const char* name : {"sysinfo", "capturedrag", "exit"})
    EXPECT_TRUE(Parse(std::string(R"({"cmd":")") + name + "\"}"));
  // Command names are case-sensitive, and an unknown name, a missing cmd, a non-object, non-JSON
  // text and empty input are all rejected.
  for (const char* bad : {R"({"cmd":"WALLPAPER"})", R"({"cmd":"reboot"})", R"({})", R"(["exit"])", "exit", ""})
    EXPECT_FALSE(Parse(bad)) << bad;
}

TEST(HostCommand, RandomAndMutatedPayloadsNeverCrash) {
  // A fixed seed makes any crash reproducible.
  std::mt19937 rng(5);
  const TBytes seed = BytesOf(std::string(R"({"cmd":"diag-request","requestId":"abc","percent":50,"index":1})"));
  for (int i = 0; i < 3000; i++) {
    // Odd iterations feed purely random bytes; even ones feed mutations of a valid command, which
    // reach deeper into the field parsing.
    const auto c = ParseHostCommand(i % 2 ? RandomTestBytes(rng, 100) : Mutate(rng, seed));
    if (c) {
      // 64 characters of at most 4 UTF-8 bytes each bound the id at 256 bytes.
      EXPECT_LE(c->RequestId.size(), 64u * 4);
    }
  }
}

// A controller may send every kind, a viewer only sysinfo, and host or unknown roles nothing.
TEST(HostCommand, OnlyAControllerChangesThePcAWatcherMayAskForTheReport) {
  const TqxHostCommandKind all[] = {hcWallpaper,   hcSysInfo,     hcScale,          hcMonitor,
                                    hcCaptureDrag, hcDiagRequest, hcRestartRequest, hcExit};
  for (TqxHostCommandKind kind : all) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_TRUE(RoleMayCommand(rrController, kind));
    EXPECT_EQ(RoleMayCommand(rrViewer, kind), kind == hcSysInfo);
    EXPECT_FALSE(RoleMayCommand(rrHost, kind));
    EXPECT_FALSE(RoleMayCommand(rrUnknown, kind));
  }
}

// An empty kind or info is omitted, as is an expiry of 0 or below, so -3 leaves only the event
// name.
TEST(HostEvent, LeavesOutEmptyParts) {
  EXPECT_EQ(BuildHostEvent("handover-started", "elevate", "", 0)->AsJSON(),
            R"({"event":"handover-started","kind":"elevate"})");
  EXPECT_EQ(BuildHostEvent("handover-manual", "reboot", "Fehler", 90)->AsJSON(),
            R"({"event":"handover-manual","kind":"reboot","info":"Fehler","expiresSeconds":90})");
  EXPECT_EQ(BuildHostEvent("share-closed", "", "", -3)->AsJSON(), R"({"event":"share-closed"})");
}

TEST(ScreenList, CarriesMonitorsFeaturesAndSizes) {
  TqxScreenListInput in;
  in.Monitors = TwoMonitors();
  in.ActiveIndex = 1;
  in.TransferScale = 50;
  in.KeyboardLayout = "04070407";
  in.Geometry = TqxFrameGeometry::Create(2560, 1440);
  in.Geometry.FrameWidth = 1280;
  in.Geometry.FrameHeight = 720;
  // Screen widths come from the monitor bounds. frameWidth/frameHeight are the scaled transfer
  // size, and screenWidth/screenHeight the full size from the geometry.
  EXPECT_EQ(BuildScreenList(in)->AsJSON(),
            R"({"screens":[{"index":0,"width":1920,"height":1080,"primary":true,"active":false,)"
            R"("device":"\\\\.\\DISPLAY1"},{"index":1,"width":2560,"height":1440,"primary":false,"active":true,)"
            R"("device":"\\\\.\\DISPLAY3"}],"transferScale":50,"keyboardLayout":"04070407","elevated":false,)"
            R"("features":{"folderDrop":true,"nativeDrop":true,"inputBatch":true,"unelevate":true},)"
            R"("frameWidth":1280,"frameHeight":720,"screenWidth":2560,"screenHeight":1440})");
  // A default geometry drops all four size fields.
  in.Geometry = TqxFrameGeometry();
  in.ElevatedDrag = true;  // only counts when elevated
  auto o = BuildScreenList(in);
  EXPECT_FALSE(o->Has("frameWidth"));
  EXPECT_FALSE(o->GetN("features")->Has("elevatedDrag"));
  in.Elevated = true;
  EXPECT_TRUE(BuildScreenList(in)->GetN("features")->GetBDefault("elevatedDrag", false));
}

TEST(ScreenSwitches, MonitorAndScaleCommands) {
  // The number after DISPLAY is used when it is positive; 0 or no number falls back to the index
  // plus one, so index 4 gives 5 and index 1 gives 2.
  EXPECT_EQ(DisplayNumber("\\\\.\\DISPLAY12", 0), 12);
  EXPECT_EQ(DisplayNumber("\\\\.\\DISPLAY0", 4), 5);
  EXPECT_EQ(DisplayNumber("", 1), 2);
  auto log = std::make_shared<TRecordingLog>();
  int announced = 0;
  auto source = std::make_shared<TSwitchableSource>();
  // The callback counts how often a new screen list is announced; TwoMonitors serves as the
  // monitor enumeration.
  TqxScreenSwitches switches(
      log, [&] { announced++; }, TwoMonitors);
  auto injector = std::shared_ptr<IqxInputInjector>();
  TqxInputDispatcher input(injector, nullptr, log, nullptr);
  switches.SetInputDispatcher(&input);
  TqxCursorTracker cursor(std::make_shared<TStillCursor>());
  switches.SetCursorTracker(&cursor);
  TqxCursorSnapshot snapshot;
  bool shape = false;
  // The first poll reports the cursor, so later polls only report what the switches force out
  // again.
  ASSERT_TRUE(cursor.Poll(0, 0, snapshot, shape));

  // Valid indexes are 0 to the monitor count minus one. Rejected switches, including a null
  // source, neither log nor announce.
  EXPECT_FALSE(switches.SwitchMonitor(source, 2));  // index equal to the number of monitors
  EXPECT_FALSE(switches.SwitchMonitor(source, -1));
  EXPECT_FALSE(switches.SwitchMonitor(nullptr, 1));
  EXPECT_EQ(announced, 0);
  EXPECT_TRUE(log->Lines().empty());
  EXPECT_TRUE(switches.SwitchMonitor(source, 1));
  EXPECT_EQ(source->Monitor, 1);
  // After a successful switch the dispatcher is expected to have 6 diagnostics left.
  EXPECT_EQ(input.DiagnosticsLeft(), 6);
  // Screen 3 comes from the device name DISPLAY3, not from index 1, and the size from that
  // monitor's bounds.
  EXPECT_EQ(log->Lines().back(), "Übertragung auf Bildschirm 3 umgeschaltet (2560 x 1440).");
  EXPECT_EQ(announced, 1);

  // The scale stays 0, so the call neither logs nor resends the cursor, but it still announces.
  switches.ApplyTransferScale(source, 0);  // unchanged: only the screen list
  EXPECT_FALSE(cursor.Poll(0, 0, snapshot, shape));
  EXPECT_EQ(announced, 2);
  EXPECT_EQ(log->Lines().size(), 1u);
  // 10 % is raised to 25 % and the cursor shape is sent again. Later, 250 % is lowered to 100 %.
  switches.ApplyTransferScale(source, 10);
  EXPECT_EQ(source->Scale, 25);
  ASSERT_TRUE(cursor.Poll(0, 0, snapshot, shape));  // the shape goes out again at the new scale
  EXPECT_TRUE(shape);
  EXPECT_EQ(log->Lines().back(), "Übertragungsgröße: 25 % (480 x 270 von 1920 x 1080).");
  switches.ApplyTransferScale(source, 250);
  EXPECT_EQ(source->Scale, 100);
  // Every ApplyTransferScale call announces, even with a null source: switch 1, then scale calls 2
  // to 5. Going from 100 back to 0 logs the automatic text.
  switches.ApplyTransferScale(nullptr, 0);
  EXPECT_EQ(log->Lines().back(), "Übertragungsgröße: automatisch.");
  EXPECT_EQ(switches.TransferScale(), 0);
  EXPECT_EQ(announced, 5);
}
