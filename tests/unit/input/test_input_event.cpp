/*
 * Tests input events: their JSON form and its limits, mapping normalised picture coordinates to
 * absolute virtual-desktop coordinates, the set of implicitly extended keys, and
 * TqxInputDispatcher, which parses a payload, passes the current geometry and each event to an
 * injector, and logs refusals and optional diagnostics. TRecordingInjector stands in for the
 * injector and TRecordingLog collects log lines. The dispatcher tests share a fixture whose
 * geometry provider returns the fixture's geometry field at call time.
 */
#include <gtest/gtest.h>

#include <random>

#include "input/input_event.h"
#include "test_support.h"

using namespace qx;
using namespace qx::test;

namespace {

// Records each event it is given and the last geometry, and reports Accept as the injection
// result. It keeps the enabled flag so tests can see SetAllowInput reach the injector.
class TRecordingInjector : public IqxInputInjector {
 public:
  void SetGeometry(const TqxFrameGeometry& AGeometry) override { Geometry = AGeometry; }
  bool Inject(const TqxInputEvent& AEvent) override {
    Events.push_back(AEvent);
    return Accept;
  }
  bool SupportsSecureDesktop() override { return false; }
  void SendSecureAttentionSequence() override {}
  bool GetEnabled() override { return Enabled; }
  void SetEnabled(bool AValue) override { Enabled = AValue; }

  TqxFrameGeometry Geometry;
  std::vector<TqxInputEvent> Events;
  bool Enabled = true;
  bool Accept = true;
};

// Creates a geometry for the given capture size, then places it at an origin on a monitor index.
TqxFrameGeometry Geometry(int32_t AX, int32_t AY, int32_t AW, int32_t AH, int32_t AMonitor = 0) {
  TqxFrameGeometry g = TqxFrameGeometry::Create(AW, AH);
  g.OriginX = AX;
  g.OriginY = AY;
  g.MonitorIndex = AMonitor;
  return g;
}

TBytes Payload(const std::string& AText) { return BytesOf(AText); }

}  // namespace

TEST(InputEvent, JSONRoundTripWritesOptionalKeysOnlyWhenSet) {
  TqxInputEvent e;
  e.Action = iaMouseDown;
  e.X = 0.25;
  e.Y = 0.75;
  e.Button = pbX2;
  // Action, position, button, wheel, key and shift state are always written. Keys such as scan
  // code, extended and text appear only when set.
  EXPECT_EQ(e.ToJSON()->AsJSON(), R"({"a":1,"x":0.25,"y":0.75,"b":4,"w":0,"k":0,"sh":0})");
  TqxInputEvent k;
  k.Action = iaText;
  k.KeyCode = 0x41;
  k.ScanCode = 30;
  k.Extended = true;
  k.ShiftState = 3;
  k.Text = "Ä";
  // The round trip goes through text, so the non-ASCII text and the extended flag must survive
  // serialisation.
  const auto back = TqxInputEvent::FromJSON(*ParseJSONText(k.ToJSON()->AsJSON()));
  EXPECT_EQ(back.Action, iaText);
  EXPECT_EQ(back.KeyCode, 0x41);
  EXPECT_EQ(back.ScanCode, 30);
  EXPECT_TRUE(back.Extended);
  EXPECT_EQ(back.ShiftState, 3);
  EXPECT_EQ(back.Text, "Ä");
}

TEST(InputEvent, BadValuesAreRefusedOrNormalised) {
  EXPECT_THROW(
      {
        try {
          TqxInputEvent::FromJSON(*ParseJSONText(R"({"a":9})"));
        } catch (const EqxRemoteProtocol& e) {
          EXPECT_STREQ(e.what(), "Unbekannte Eingabeaktion.");
          throw;
        }
      },
      EqxRemoteProtocol);
  EXPECT_THROW(TqxInputEvent::FromJSON(*ParseJSONText(R"({"a":-1})")), EqxRemoteProtocol);
  // Other out-of-range values are normalised instead: an unknown button becomes left. Key code
  // 65601 (65536 + 65) becomes 65, scan code -1 becomes 0xFFFF and shift state 65536 becomes 0, as
  // if only the low 16 bits were kept. The huge wheel delta clamps to INT32_MAX.
  const auto e = TqxInputEvent::FromJSON(*ParseJSONText(R"({"a":1,"b":7,"k":65601,"sc":-1,"sh":65536,"w":9e12})"));
  EXPECT_EQ(e.Button, pbLeft);
  EXPECT_EQ(e.KeyCode, 65);
  EXPECT_EQ(e.ScanCode, 0xFFFF);
  EXPECT_EQ(e.ShiftState, 0);
  EXPECT_EQ(e.WheelDelta, INT32_MAX);
  // An empty object is a valid mouse move with no text.
  const auto empty = TqxInputEvent::FromJSON(*ParseJSONText("{}"));
  EXPECT_EQ(empty.Action, iaMouseMove);
  EXPECT_TRUE(empty.Text.empty());
}

// TRect is given as left, top, right, bottom. A point maps to (pixel - left) / (right - left) *
// 65535, rounded. Example: 0.5 on the second monitor is pixel 2880, 2880 / 3840 * 65535 =
// 49151.25, which rounds to 49151. Inputs are clamped to 0..1 first. The frame size and DpiScale
// do not change the result. An empty geometry, a zero-width desktop or NaN make the mapping fail.
TEST(InputEvent, MapsThroughTheGeometryToTheVirtualDesktop) {
  struct TCase {
    const char* Name;
    TqxFrameGeometry Geometry;
    TRect Desktop;
    double X, Y;
    bool Ok;
    int32_t AX, AY;
  };
  TqxFrameGeometry scaled = Geometry(0, 0, 2560, 1440);
  scaled.FrameWidth = 1280;  // a half-size picture maps like the full one
  scaled.FrameHeight = 720;
  TqxFrameGeometry dpi = Geometry(-1920, 0, 1920, 1080, 1);
  dpi.DpiScale = 1.5f;
  const TCase cases[] = {
      {"second monitor", Geometry(1920, 0, 1920, 1080), {0, 0, 3840, 1080}, 0.5, 0.5, true, 49151, 32768},
      {"clamped low/high", Geometry(1920, 0, 1920, 1080), {0, 0, 3840, 1080}, -0.2, 1.7, true, 32768, 65535},
      {"primary corner", Geometry(0, 0, 1920, 1080), {0, 0, 3840, 1080}, 0, 0, true, 0, 0},
      {"scaled picture", scaled, {0, 0, 2560, 1440}, 0.5, 0.25, true, 32768, 16384},
      {"monitor left of primary", dpi, {-1920, 0, 1920, 1080}, 1.0, 1.0, true, 32768, 65535},
      {"monitor below", Geometry(0, 1080, 1920, 1200), {0, 0, 1920, 2280}, 0, 0.5, true, 0, 48289},
      {"empty geometry", TqxFrameGeometry(), {0, 0, 1920, 1080}, 0.5, 0.5, false, 0, 0},
      {"empty desktop", Geometry(0, 0, 10, 10), {5, 5, 5, 9}, 0.5, 0.5, false, 0, 0},
      {"not a number", Geometry(0, 0, 10, 10), {0, 0, 10, 10}, std::nan(""), 0.5, false, 0, 0},
  };
  // The outputs start at -1, so the failing rows prove the mapping writes 0 even when it fails.
  for (const auto& c : cases) {
    int32_t x = -1, y = -1;
    EXPECT_EQ(MapToAbsolute(c.X, c.Y, c.Geometry, c.Desktop, x, y), c.Ok) << c.Name;
    EXPECT_EQ(x, c.AX) << c.Name;
    EXPECT_EQ(y, c.AY) << c.Name;
  }
}

TEST(InputEvent, ImplicitExtendedKeys) {
  // Each list includes close neighbours of accepted codes, so a range bound that is off by one
  // fails here.
  for (uint16_t k : {0x21, 0x25, 0x28, 0x2C, 0x2E, 0x5B, 0x5D, 0x6F, 0x90, 0xA3, 0xA5})
    EXPECT_TRUE(IsImplicitExtendedKey(k)) << k;
  for (uint16_t k : {0x20, 0x29, 0x2B, 0x41, 0x6E, 0xA2, 0xA4, 0x0D}) EXPECT_FALSE(IsImplicitExtendedKey(k)) << k;
}

class InputDispatcherTest : public ::testing::Test {
 protected:
  std::shared_ptr<TRecordingInjector> injector = std::make_shared<TRecordingInjector>();
  std::shared_ptr<TRecordingLog> log = std::make_shared<TRecordingLog>();
  TqxFrameGeometry geometry = Geometry(1920, 0, 1920, 1080, 1);
  // The provider lambda reads the fixture's geometry each time it is called, so a test can change
  // it between payloads.
  TqxInputDispatcher dispatcher{injector, [this] { return geometry; }, log, nullptr};
};

// A batch is injected in order, and the geometry is handed to the injector. Payloads that cannot
// be read as a whole are dropped silently. One bad event inside a batch logs a single refusal line
// while its neighbours are still injected.
TEST_F(InputDispatcherTest, BatchesInOrderAndBadPayloadsInjectNothing) {
  dispatcher.HandleInputPayload(Payload(R"({"events":[{"a":0,"x":0.1},{"a":1,"x":0.2},{"a":2,"x":0.3}]})"));
  ASSERT_EQ(injector->Events.size(), 3u);
  EXPECT_EQ(injector->Events[1].Action, iaMouseDown);
  EXPECT_DOUBLE_EQ(injector->Events[2].X, 0.3);
  EXPECT_TRUE(injector->Geometry.Equals(geometry));
  injector->Events.clear();
  dispatcher.HandleInputPayload(Payload(R"({"events":[{"a":0},{"a":1})"));  // cut off
  dispatcher.HandleInputPayload(Payload("[1,2]"));
  dispatcher.HandleInputPayload(TBytes{0xFF, 0xFE, 0x00});
  EXPECT_TRUE(injector->Events.empty());
  EXPECT_TRUE(log->Lines().empty());
  // One bad event is refused with a clear line; its neighbours still run.
  dispatcher.HandleInputPayload(Payload(R"({"events":[{"a":0},{"a":9},{"a":4,"k":65}]})"));
  ASSERT_EQ(injector->Events.size(), 2u);
  EXPECT_EQ(injector->Events[1].KeyCode, 65);
  EXPECT_EQ(log->Lines(),
            std::vector<std::string>{"Eine Eingabe konnte nicht ausgeführt werden: Unbekannte Eingabeaktion."});
}

TEST_F(InputDispatcherTest, SwitchedOffDropsInputAndSaysSoOnceAfterAMonitorSwitch) {
  // Switching input off disables the injector and logs once. A dropped event before ArmDiagnostics
  // logs nothing. After arming, only the first dropped event logs, and the second adds no line.
  dispatcher.SetAllowInput(false);
  EXPECT_FALSE(injector->Enabled);
  dispatcher.HandleInputPayload(Payload(R"({"a":1})"));
  dispatcher.ArmDiagnostics();
  dispatcher.HandleInputPayload(Payload(R"({"a":1})"));
  dispatcher.HandleInputPayload(Payload(R"({"a":2})"));
  EXPECT_TRUE(injector->Events.empty());
  EXPECT_EQ(log->Lines(),
            (std::vector<std::string>{
                "Die Steuerung durch den Service ist gesperrt. Der Bildschirm wird weiterhin übertragen.",
                "Eingabe nach Bildschirmwechsel verworfen: die Steuerung ist am Host nicht freigegeben."}));
  dispatcher.SetAllowInput(true);
  EXPECT_TRUE(injector->Enabled);
  EXPECT_EQ(log->Lines().back(), "Die Steuerung durch den Service ist erlaubt.");
}

// Only clicks are diagnosed, and only while armed: the unarmed click and the move produce no line,
// and seven clicks after arming give exactly six lines. The monitor index 1 is printed as screen
// 2.
TEST_F(InputDispatcherTest, DiagnosesTheFirstSixClicksAfterAMonitorSwitch) {
  TqxFrameGeometry seen;
  dispatcher.SetDiagnoser([&](const TqxInputEvent&, const TqxFrameGeometry& AGeometry, bool AAccepted) {
    seen = AGeometry;
    TqxInputDiagnosis d;
    d.Desktop = {0, 0, 3840, 1080};
    d.AbsX = 49151;
    d.AbsY = 32768;
    d.Accepted = AAccepted;
    d.LastError = 5;
    d.WindowText = WindowDescriptionText(true, "Edit", "notepad.exe", rbHigherRights);
    d.PointerText = PointerCheckText(2880, 540, 2880, 540, {0, 0, 3840, 1080}, d.Desktop);
    return d;
  });
  dispatcher.HandleInputPayload(Payload(R"({"a":1,"x":0.5,"y":0.5})"));
  EXPECT_TRUE(log->Lines().empty());  // not armed
  dispatcher.ArmDiagnostics();
  dispatcher.HandleInputPayload(Payload(R"({"a":0,"x":0.5,"y":0.5})"));  // moves are not counted
  for (int i = 0; i < 7; i++) dispatcher.HandleInputPayload(Payload(R"({"a":1,"x":0.5,"y":0.5})"));
  const auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            "Eingabe nach Bildschirmwechsel: Art 1, normiert (0.500/0.500) - Aufnahme Ursprung (1920/0) Größe 1920 x "
            "1080 (Bildschirm 2) - virtueller Desktop (0/0) 3840 x 1080 - absolut (49151/32768) - angenommen: -1, "
            "Fehler 5 - Fenster: Klasse Edit, Programm notepad.exe, NICHT erreichbar - läuft mit höheren Rechten "
            "(UIPI verwirft die Eingabe) - Zeiger steht bei (2880/540), gewollt (2880/540), nicht eingesperrt");
  // The diagnoser receives the geometry that was in use for the click.
  EXPECT_TRUE(seen.Equals(geometry));
  EXPECT_EQ(dispatcher.DiagnosticsLeft(), 0);
}

TEST(InputDiagnostics, TextsForWindowsAndPointerClips) {
  EXPECT_EQ(WindowDescriptionText(false, "", "", rbUnknown), "kein Fenster unter dem Klick");
  EXPECT_EQ(WindowDescriptionText(true, "Button", "", rbUnknown),
            "Fenster: Klasse Button, Programm ?, Rechte unbekannt");
  EXPECT_EQ(WindowDescriptionText(true, "B", "a.exe", rbSameRights),
            "Fenster: Klasse B, Programm a.exe, erreichbar (gleiche Rechte)");
  EXPECT_EQ(PointerCheckText(5, 6, 7, 8, {0, 0, 100, 99}, {0, 0, 100, 100}),
            "Zeiger steht bei (5/6), gewollt (7/8) - EINGESPERRT auf (0/0)-(100/99) durch ein anderes Programm "
            "(ClipCursor); Klicks außerhalb landen am Rand");
  TqxInputEvent e;
  e.X = 0.5;
  e.Y = 1.0;
  int32_t x = 0, y = 0;
  // Origin plus fraction times size: 1920 + 0.5 * 1920 = 2880, and 1.0 * 1080 = 1080, not limited
  // to the last pixel row.
  WantedPoint(e, Geometry(1920, 0, 1920, 1080), x, y);
  EXPECT_EQ(x, 2880);
  EXPECT_EQ(y, 1080);
}

TEST_F(InputDispatcherTest, SecureAttentionIsLoggedWithThePolicyName) {
  // Action 7 is still passed to the injector, and the log notes that a policy decides whether it
  // takes effect.
  dispatcher.HandleInputPayload(Payload(R"({"a":7})"));
  ASSERT_EQ(injector->Events.size(), 1u);
  EXPECT_EQ(log->Lines(), std::vector<std::string>{"Strg+Alt+Entf wurde per SendSAS angefordert. Ob es wirkt, "
                                                   "entscheidet die Richtlinie \"Software-SAS\"."});
}

// A fixed seed makes the run repeatable. Random bytes alternate with mutations of a valid batch.
// The only demands are that nothing crashes, no injected action exceeds iaSecureAttention, and
// every log line is the refusal line.
TEST(InputEvent, RandomAndMutatedPayloadsNeverCrash) {
  std::mt19937 rng(12);
  auto injector = std::make_shared<TRecordingInjector>();
  auto log = std::make_shared<TRecordingLog>();
  TqxInputDispatcher dispatcher(
      injector, [] { return Geometry(0, 0, 100, 100); }, log, nullptr);
  const TBytes seed =
      Payload(R"({"events":[{"a":1,"x":0.5,"y":0.5,"b":2},{"a":6,"t":"Ä"},{"a":4,"k":37,"ext":true}]})");
  for (int i = 0; i < 3000; i++) {
    const TBytes input = (i % 2) ? RandomTestBytes(rng, 200) : Mutate(rng, seed);
    dispatcher.HandleInputPayload(input);
  }
  for (const auto& e : injector->Events) EXPECT_LE(e.Action, iaSecureAttention);
  for (const auto& l : log->Lines()) EXPECT_EQ(l.rfind("Eine Eingabe konnte nicht ausgeführt werden: ", 0), 0u) << l;
}
