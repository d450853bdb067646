// The host's main job under wine: a technician with the real qxviewer sees the user's
// screen through the real qxgateway and steers a test program with mouse and keyboard.
#include <gtest/gtest.h>

#include <regex>

#include "../windows/pattern_app_layout.h"
#include "peer_process.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "wine_host.h"

using namespace qx;
using namespace qx::test;
namespace pa = qx::pattern_app;

namespace {

// Below the notification balloons that wine shows at the top left.
constexpr int kAppX = 40, kAppY = 160;

// Lines of the test program's event file that are exactly ALine.
int Lines(const std::string& AFile, const std::string& ALine) {
  const std::string text = ReadText(AFile);
  int n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    n += line == ALine ? 1 : 0;
    start = end + 1;
  }
  return n;
}

// An 8 x 8 grey 24-bit bitmap file.
TBytes SmallBitmap() {
  TBytes b(54 + 8 * 8 * 3, 0x80);
  auto put = [&](size_t AAt, uint32_t AValue, int ABytes) {
    for (int i = 0; i < ABytes; ++i) b[AAt + i] = uint8_t(AValue >> (8 * i));
  };
  b[0] = 'B', b[1] = 'M';
  put(2, uint32_t(b.size()), 4), put(6, 0, 4), put(10, 54, 4);
  put(14, 40, 4), put(18, 8, 4), put(22, 8, 4), put(26, 1, 2), put(28, 24, 2), put(30, 0, 4), put(34, 8 * 8 * 3, 4);
  put(38, 0, 16);
  return b;
}

std::string RunWine(const std::vector<std::string>& AArgs) {
  TPeerProcess p(FindProgram("wine"), AArgs);
  p.Wait(kStepMs);
  return p.Output();
}

// One support case on one virtual screen: gateway, the test program and the host with
// -AUTORUN; Start returns the session number the gateway gave the host.
class StreamingEndToEnd : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::string HostLog = Dir.File("host.log");
  std::string AppOut = Dir.File("pattern.out");
  std::unique_ptr<TGatewayProcess> Gateway;
  std::unique_ptr<TPeerProcess> App;
  std::unique_ptr<TWineHost> Host;

  std::string Start(const std::vector<std::string>& AGatewayArgs, const std::vector<std::string>& AAppArgs) {
    Gateway = std::make_unique<TGatewayProcess>(AGatewayArgs);
    const std::string ini = Dir.File("host.ini");
    EXPECT_TRUE(WriteFileBytes(
        ini, BytesOf("[Gateway]\r\nUrl=" + Gateway->Url() + "\r\nApiKey=" + TGatewayProcess::kApiKey +
                     "\r\nApiSecret=" + TGatewayProcess::kApiSecret + "\r\n[Log]\r\nFile=" + WinePath(HostLog) +
                     // A consent dialog would cover the picture this test looks at.
                     "\r\n[Diagnostics]\r\nEnabled=0\r\n")));
    App = std::make_unique<TPeerProcess>(
        FindProgram("wine"), Args({QX_PATTERN_APP_EXE, "--x", std::to_string(kAppX), "--y", std::to_string(kAppY),
                                   "--out", WinePath(AppOut), "--seconds", "300"},
                                  AAppArgs));
    if (!WaitUntil([&] { return ReadText(AppOut).find("ready") != std::string::npos; }, kStartMs)) {
      ADD_FAILURE() << "the test program did not start\n" << App->Output();
      return {};
    }
    Host = std::make_unique<TWineHost>(ini, std::vector<std::string>{"-AUTORUN"});
    if (!WaitUntil([&] { return !GatewaySessions(Gateway->Process()).empty(); }, kStartMs)) {
      ADD_FAILURE() << "the host did not register\n" << Gateway->Process().Output();
      return {};
    }
    return GatewaySessions(Gateway->Process()).back();
  }

  std::unique_ptr<TPeerProcess> Technician(const std::string& ASession, const std::string& ARole,
                                           const std::string& AScript) {
    return StartViewer(Args(Gateway->ViewerArgs(), {"--join", ASession, "--role", ARole, "--quiet"}), AScript);
  }

  bool HostLogHas(const std::string& ALine) { return ReadText(HostLog).find(ALine) != std::string::npos; }

  void TearDown() override {
    if (Host) {
      Host->Process().Signal(SIGKILL);
      Host->Process().Wait(kStepMs);
    }
    if (App) {
      App->Signal(SIGKILL);
      App->Wait(kStepMs);
    }
  }
};

std::string Point(const char* AVerb, const pa::TRectI& ARect) {
  return Format("%s x=%d y=%d\n", std::string(AVerb), kAppX + ARect.CenterX(), kAppY + ARect.CenterY());
}

}  // namespace

TEST_F(StreamingEndToEnd, TechnicianSeesTheScreenAndSteersTheProgram) {
  // A desktop with a wallpaper, so that hiding it has something to hide.
  const std::string bitmap = Dir.File("wallpaper.bmp");
  ASSERT_TRUE(WriteFileBytes(bitmap, SmallBitmap()));
  RunWine({"reg", "add", "HKCU\\Control Panel\\Desktop", "/v", "Wallpaper", "/d", WinePath(bitmap), "/f"});

  const std::string session = Start({}, {});
  ASSERT_FALSE(session.empty());

  // The controller: the picture, a click on the button, text into the edit field, the
  // commands that change the picture's geometry, and the wallpaper.
  const std::string png = Dir.File("screen.png");
  std::string script =
      "wait state=running\nwait secure\n"
      "wait-screens count=1 active=0 frameWidth=1600 frameHeight=1000 timeout=30\n"
      "screenshot file=\"" +
      png + "\" timeout=30\n";
  for (int i = 0; i < pa::kBlockCount; ++i) {
    const pa::TRectI r = pa::BlockRect(i);
    char rgb[8];
    std::snprintf(rgb, sizeof rgb, "%06X", pa::kBlockColours[i]);
    script += Format("pixel x=%d y=%d rgb=%s tolerance=40 timeout=10\n", kAppX + r.CenterX(), kAppY + r.CenterY(),
                     std::string(rgb));
  }
  // Each action waits until the program saw the one before (focus moves asynchronously).
  const std::string appOut = "file=\"" + AppOut + "\"";
  script += Point("move", pa::kButtonRect) + Point("click", pa::kButtonRect) + "wait-file " + appOut +
            " line=click timeout=20\n" + Point("move", pa::kEditRect) + Point("click", pa::kEditRect) + "wait-file " +
            appOut + " line=focus count=2 timeout=20\n" +
            "type text=\"Grüße ÄÖÜ\"\n"
            "wait-file " +
            appOut +
            " line=\"text Grüße ÄÖÜ\" timeout=20\n"
            "hostctl cmd=scale percent=50\n"
            "wait-frame width=800 height=500 timeout=30\n"
            "wait-screens transferScale=50 frameWidth=800 frameHeight=500 timeout=30\n"
            "hostctl cmd=scale percent=10\n"
            "wait-frame width=400 height=250 timeout=30\n"
            "hostctl cmd=scale\n"
            "wait-frame width=1600 height=1000 timeout=30\n"
            "hostctl cmd=monitor index=1\n"
            "hostctl cmd=monitor index=0\n"
            "wait-screens active=0 frameWidth=1600 timeout=30\n"
            "hostctl cmd=wallpaper hide=true\n"
            "hostctl cmd=wallpaper hide=false\n"
            "hostctl cmd=wallpaper hide=true\n"
            "hostctl cmd=WALLPAPER hide=false\n"
            "hostctl cmd=restart-request mode=elevate\n"
            "hostctl cmd=diag-request requestId=anfrage-1\n"
            "hostctl cmd=sysinfo\n"
            "mark text=fertig\n"
            "sleep ms=1500\nclose\n";
  auto tech = Technician(session, "controller", script);
  ExpectSuccess(*tech, "controller", kStartMs);

  // What the technician saw is the test program's picture at its place; the picture is
  // kept beside the build to be looked at.
  TBytes picture;
  ASSERT_TRUE(ReadFileBytes(png, picture));
  ::mkdir(QX_E2E_ARTIFACTS, 0755);
  EXPECT_TRUE(WriteFileBytes(std::string(QX_E2E_ARTIFACTS) + "/technician-view.png", picture));
  uint32_t w = 0, h = 0;
  for (int i = 0; i < pa::kBlockCount; ++i) {
    const pa::TRectI r = pa::BlockRect(i);
    EXPECT_TRUE(NearColour(ReadPngPixel(png, kAppX + r.CenterX(), kAppY + r.CenterY(), w, h), pa::kBlockColours[i], 40))
        << "block " << i;
  }
  EXPECT_EQ(w, 1600u);
  EXPECT_EQ(h, 1000u);
  EXPECT_TRUE(NearColour(ReadPngPixel(png, kAppX + 10, kAppY + pa::kLowerRect.Top + 10, w, h), pa::kLowerColour, 40));

  // The pointer state travels beside the picture. (Under wine the host reads the pointer as
  // hidden at its start position, so its shape and movements are checked natively only.)
  EXPECT_TRUE(tech->WaitForEvent(IsEvent("cursor"), kStepMs)) << tech->Output();

  // What the technician did arrived in the program.
  EXPECT_TRUE(WaitUntil([&] { return Lines(AppOut, "text Grüße ÄÖÜ") == 1; }, kStepMs)) << ReadText(AppOut);
  EXPECT_EQ(Lines(AppOut, "click"), 1) << ReadText(AppOut);

  // The commands' traces in the host's log; the wallpaper came back when the technician left.
  EXPECT_TRUE(WaitUntil([&] { return HostLogHas("Hintergrundbild wiederhergestellt."); }, kStepMs))
      << ReadText(HostLog);
  const std::string log = ReadText(HostLog);
  for (const char* line :
       {"Übertragungsgröße: 50 % (800 x 500 von 1600 x 1000).", "Übertragungsgröße: 25 % (400 x 250 von 1600 x 1000).",
        "Übertragungsgröße: automatisch", "Übertragung auf Bildschirm 1 umgeschaltet (1600 x 1000).",
        "Bildschirmliste gesendet: 1 Bildschirm(e), übertragen wird Bildschirm 1."})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  size_t hidden = 0;
  for (size_t p = log.find("Hintergrundbild für die Dauer der Fernwartung ausgeblendet."); p != std::string::npos;
       p = log.find("Hintergrundbild für die Dauer der Fernwartung ausgeblendet.", p + 1))
    ++hidden;
  EXPECT_EQ(hidden, 2u) << log;
  EXPECT_NE(RunWine({"reg", "query", "HKCU\\Control Panel\\Desktop", "/v", "Wallpaper"}).find("wallpaper.bmp"),
            std::string::npos);

  // Commands whose features come later are answered as a host without them answers; this
  // host runs with administrator rights under wine.
  auto hostEvent = [&](const std::string& AName, const std::string& AKey, const std::string& AValue) {
    return tech->WaitForEvent(
        [&](const IJSONObject& e) {
          if (e.GetSDefault("event", "") != "hostevent" || e.GetSDefault("name", "") != AName) return false;
          PJSON data = e.GetN("data");
          return data && data->GetSDefault(AKey, "") == AValue;
        },
        kStepMs);
  };
  EXPECT_TRUE(hostEvent("elevated", "info", "Die Fernwartung läuft mit Administratorrechten.")) << tech->Output();
  EXPECT_TRUE(hostEvent("handover-declined", "info", "Die Fernwartung läuft bereits mit Administratorrechten."))
      << tech->Output();
  EXPECT_TRUE(hostEvent("diag", "info", "Diagnosepakete sind beim Kunden ausgeschaltet.")) << tech->Output();
  // The system report is part of this host.
  EXPECT_TRUE(WaitUntil([&] { return HostLogHas("Systeminformationen an den Operator gesendet."); }, kStepMs))
      << ReadText(HostLog);

  // The user takes the steering away: the picture keeps coming, nothing is injected.
  ASSERT_TRUE(Host->Probe({"click", "allowInput"}));
  ASSERT_TRUE(WaitUntil([&] { return HostLogHas("Die Steuerung durch den Service ist gesperrt."); }, kStepMs))
      << ReadText(HostLog);
  auto blocked = Technician(session, "controller",
                            "wait state=running\nwait secure\nscreenshot file=\"" + Dir.File("blocked.png") +
                                "\" fresh=3 timeout=30\n" + Point("click", pa::kButtonRect) +
                                "type text=x\nsleep ms=1500\nscreenshot file=\"" + Dir.File("after.png") +
                                "\" fresh=2 timeout=30\nclose\n");
  ExpectSuccess(*blocked, "blocked controller", kStartMs);
  EXPECT_EQ(Lines(AppOut, "click"), 1) << ReadText(AppOut);
  EXPECT_EQ(Lines(AppOut, "text Grüße ÄÖÜx"), 0) << ReadText(AppOut);
  // The monitor switch before armed the diagnostics of the next clicks.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return HostLogHas("Eingabe nach Bildschirmwechsel verworfen: die Steuerung ist am Host nicht freigegeben.");
      },
      kStepMs))
      << ReadText(HostLog);

  // A technician who only watches cannot steer: his own peer refuses before sending.
  auto viewer =
      Technician(session, "viewer",
                 "wait state=running\nwait secure\nscreenshot file=\"" + Dir.File("viewer.png") + "\" timeout=30\n" +
                     Format("click x=%d y=%d expect-refused\n", kAppX + pa::kButtonRect.CenterX(),
                            kAppY + pa::kButtonRect.CenterY()) +
                     "type text=y expect-refused\nhostctl cmd=exit expect-refused\nclose\n");
  ExpectSuccess(*viewer, "viewer", kStartMs);
  EXPECT_NE(viewer->Output().find("Die Rolle viewer darf auf \\\"input\\\" nicht publizieren."), std::string::npos)
      << viewer->Output();
}

// A slow line: the host skips frames while the sender is busy and lowers the JPEG quality;
// once the line is fast again it raises the quality.
TEST_F(StreamingEndToEnd, SlowGatewayLowersQualityAndACalmLineRaisesIt) {
  const std::string session = Start({"--publish-delay-ms", "700"}, {"--scroll"});
  ASSERT_FALSE(session.empty());
  auto tech =
      Technician(session, "controller",
                 "wait state=running\nwait secure\nwait-frame fresh=2 timeout=60\nwait state=closed timeout=240\n");
  static const std::regex lowered("Leitung kommt nicht nach \\([0-9]+ ms Versand je Frame\\): JPEG-Qualität 85 -> ");
  static const std::regex skipped("Bild: .* JPEG-Qualität [0-9]+, [1-9][0-9]* Takte ausgelassen\\.");
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string log = ReadText(HostLog);
        return std::regex_search(log, lowered) && std::regex_search(log, skipped);
      },
      90000))
      << ReadText(HostLog);

  Gateway->Kill();
  Gateway->Restart({});
  static const std::regex raised("Leitung wieder frei \\([0-9]+ ms Versand je Frame\\): JPEG-Qualität [0-9]+ -> ");
  EXPECT_TRUE(WaitUntil([&] { return std::regex_search(ReadText(HostLog), raised); }, 90000)) << ReadText(HostLog);
  tech->Signal(SIGKILL);
  tech->Wait(kStepMs);
}
