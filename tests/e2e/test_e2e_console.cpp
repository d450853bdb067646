// The technician's browser console against the real host under wine: Chromium (headless,
// driven by playwright-core) logs in at qxgateway, joins, sees the test program's picture,
// clicks and types into it, chats with the user's side and with a second technician, and
// passes texts through the user's clipboard both ways.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>

#include "../windows/pattern_app_layout.h"
#include "peer_process.h"
#include "screen/posix/png_reader.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "wine_host.h"

using namespace qx;
using namespace qx::test;
namespace pa = qx::pattern_app;

namespace {

constexpr int kAppX = 40, kAppY = 160;

std::string Quoted(const std::string& AText) {
  PJSON o = NewJSONObject();
  o->PutS("v", AText);
  const std::string s = o->AsJSON();  // {"v":"..."}
  return s.substr(5, s.size() - 6);
}

bool HaveXclip() { return ::access(FindProgram("xclip").c_str(), X_OK) == 0; }

// The user's X clipboard as text (empty when nobody offers one).
std::string XClipboardText(const std::string& AScratch) {
  ::unlink(AScratch.c_str());
  TPeerProcess xclip(FindProgram("sh"), {"-c", "xclip -selection clipboard -o -t UTF8_STRING > '" + AScratch + "'"});
  xclip.Wait(kStepMs);
  return ReadText(AScratch);
}

// The user's screen (the X display), taken with ImageMagick's import.
struct TShot {
  TqxPicture Picture;
  bool Take(const std::string& AFile) {
    ::unlink(AFile.c_str());
    TPeerProcess import(FindProgram("import"), {"-window", "root", AFile});
    auto code = import.Wait(kStepMs);
    std::string error;
    return code && *code == 0 && TryReadPngFile(AFile, Picture, error);
  }
  uint32_t Rgb(int32_t AX, int32_t AY) const {
    if (AX < 0 || AY < 0 || AX >= Picture.Width || AY >= Picture.Height) return 0xFFFFFFFF;
    const uint8_t* p = Picture.Pixels.data() + (size_t(AY) * Picture.Width + AX) * 4;
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
  }
};

void AppendLine(const std::string& AFile, const std::string& ALine) {
  std::ofstream(AFile, std::ios::app) << ALine << "\n";
}

void KeepArtifact(const std::string& AFile, const std::string& AName) {
  TBytes b;
  if (ReadFileBytes(AFile, b)) WriteFileBytes(std::string(QX_E2E_ARTIFACTS) + "/" + AName, b);
}

// The test program's coloured blocks where they are on the user's screen, for the driver.
std::string BlocksJson() {
  std::string blocks;
  for (int i = 0; i < pa::kBlockCount; ++i) {
    const pa::TRectI r = pa::BlockRect(i);
    blocks += Format("%s{\"x\":%d,\"y\":%d,\"rgb\":%u}", std::string(i ? "," : ""), kAppX + r.CenterX(),
                     kAppY + r.CenterY(), pa::kBlockColours[i]);
  }
  return blocks;
}

// Where the program and the test program write what they did, and the pattern app running.
struct TUserSide {
  TTempDir Dir;
  std::string AppOut = Dir.File("pattern.out"), HostLog = Dir.File("host.log");
  std::unique_ptr<TPeerProcess> App;
  std::unique_ptr<TWineHost> Host;

  bool StartApp() {
    App = std::make_unique<TPeerProcess>(
        FindProgram("wine"),
        std::vector<std::string>{QX_PATTERN_APP_EXE, "--x", std::to_string(kAppX), "--y", std::to_string(kAppY),
                                 "--out", WinePath(AppOut), "--seconds", "300"});
    return WaitUntil([&] { return ReadText(AppOut).find("ready") != std::string::npos; }, kStartMs);
  }
  // The test program, then the host with AIni; the session number the host registered at
  // AGateway (empty when something did not start).
  std::string StartAppAndHost(TGatewayProcess& AGateway, const std::string& AIni) {
    if (AIni.empty() || !StartApp()) return {};
    Host = std::make_unique<TWineHost>(AIni, std::vector<std::string>{"-AUTORUN"});
    if (!WaitUntil([&] { return !GatewaySessions(AGateway.Process()).empty(); }, kStartMs)) return {};
    return GatewaySessions(AGateway.Process()).back();
  }
  // The host's configuration: the gateway's address and credentials, the log, and AMore
  // (empty when it cannot be written).
  std::string Ini(const TGatewayProcess& AGateway, const std::string& AMore = std::string()) {
    const std::string ini = Dir.File("host.ini");
    const bool written =
        WriteFileBytes(ini, BytesOf("[Gateway]\r\nUrl=" + AGateway.Url() + "\r\nApiKey=" + TGatewayProcess::kApiKey +
                                    "\r\nApiSecret=" + TGatewayProcess::kApiSecret +
                                    "\r\n[Log]\r\nFile=" + WinePath(HostLog) + "\r\n" + AMore));
    return written ? ini : std::string();
  }
};

// The driver's job for that journey (without braces): where to log in and join, where the
// test program's blocks, button and edit field are, what to type and to say in the chat.
std::string JourneyJob(TGatewayProcess& AGateway, const std::string& ASession, const TUserSide& AUser,
                       const std::string& AText, const std::string& AChat) {
  return Format(
      "\"url\":%s,\"user\":%s,\"secret\":%s,\"session\":%s,\"name\":\"Anna Service\",\"blocks\":[%s],"
      "\"button\":{\"x\":%d,\"y\":%d},\"edit\":{\"x\":%d,\"y\":%d},\"appOut\":%s,\"text\":%s,\"chat\":%s,"
      "\"expectChat\":\"Kollege: Ich schaue mit.\",\"shots\":%s",
      Quoted(AGateway.Url()), Quoted(TGatewayProcess::kOperator), Quoted(TGatewayProcess::kOperatorSecret),
      Quoted(ASession), BlocksJson(), kAppX + pa::kButtonRect.CenterX(), kAppY + pa::kButtonRect.CenterY(),
      kAppX + pa::kEditRect.CenterX(), kAppY + pa::kEditRect.CenterY(), Quoted(AUser.AppOut), Quoted(AText),
      Quoted(AChat), Quoted(QX_E2E_ARTIFACTS));
}

// From joining to the chat both ways, as every browser goes through it: the picture, a click
// and typing in the test program, the transfer size, the console's chat line in the host's
// log and the hello of a second technician (AColleague, a viewer) in the console.
void ExpectWatchedSteeredAndChatted(TPeerProcess& ABrowser, TGatewayProcess& AGateway, const std::string& ASession,
                                    const TUserSide& AUser, const std::string& AChat,
                                    std::unique_ptr<TPeerProcess>& AColleague) {
  ASSERT_TRUE(ABrowser.WaitForEvent("joined", kStartMs)) << ABrowser.Output();
  AColleague = StartViewer(
      Args(AGateway.ViewerArgs(), {"--join", ASession, "--role", "viewer", "--name", "Kollege", "--quiet"}),
      "wait state=running\nwait secure\nsleep ms=2000\nsend topic=chat channel=reliable text=\"Ich schaue mit.\"\n"
      "sleep ms=20000\nclose\n");
  PJSON picture = ABrowser.WaitForEvent("picture", kStartMs);
  ASSERT_TRUE(picture) << ABrowser.Output();
  EXPECT_EQ(picture->GetIDefault("width", 0), 1600);
  EXPECT_EQ(picture->GetIDefault("height", 0), 1000);
  ASSERT_TRUE(ABrowser.WaitForEvent("clicked", kStartMs)) << ABrowser.Output() << ReadText(AUser.AppOut);
  ASSERT_TRUE(ABrowser.WaitForEvent("typed", kStartMs)) << ABrowser.Output() << ReadText(AUser.AppOut);
  ASSERT_TRUE(ABrowser.WaitForEvent("scaled", kStartMs)) << ABrowser.Output();
  ASSERT_TRUE(ABrowser.WaitForEvent("chatSent", kStepMs)) << ABrowser.Output();
  EXPECT_TRUE(
      WaitUntil([&] { return ReadText(AUser.HostLog).find("Service: " + AChat) != std::string::npos; }, kStepMs))
      << ReadText(AUser.HostLog);
  ASSERT_TRUE(ABrowser.WaitForEvent("chatReceived", kStartMs)) << ABrowser.Output();
}

constexpr uint32_t kRed = 0xFF0000;  // the first technician's colour
// The rectangle the console draws, clear of the test program's window, and the laser dot.
constexpr int kRectLeft = 700, kRectTop = 300, kRectRight = 1300, kRectBottom = 700, kLaserX = 1000, kLaserY = 850;
constexpr int kTextX = 700, kTextY = 780;

}  // namespace

TEST(ConsoleEndToEnd, TechnicianWatchesSteersAndChatsFromTheBrowser) {
  const std::string chromium = FindProgram("chromium");
  const std::string blocker = ConsoleTestBlocker(chromium, QX_CONSOLE_SOURCE, QX_CONSOLE_DIR, QX_WINDOWS_HOST_EXE);
  if (!blocker.empty()) GTEST_SKIP() << blocker;

  TUserSide user;
  const TTempDir& dir = user.Dir;
  const std::string& hostLog = user.HostLog;
  TGatewayProcess gateway({"--console-dir", QX_CONSOLE_DIR});
  // The user's shared folder with a file of several chunks, and the folder uploads go to.
  const std::string shared = dir.File("geteilt"), incoming = dir.File("eingang");
  ::mkdir(shared.c_str(), 0755);
  ::mkdir(incoming.c_str(), 0755);
  TBytes offered(700 * 1024), sent(300 * 1024 + 17);
  for (size_t i = 0; i < offered.size(); ++i) offered[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>((i * 40503u) >> 5);
  const std::string downloadName = "Prüfbericht März.bin", uploadFile = dir.File("Übergabe.bin");
  ASSERT_TRUE(WriteFileBytes(shared + "/" + downloadName, offered));
  ASSERT_TRUE(WriteFileBytes(uploadFile, sent));
  // A small catalog: the package is made quickly once the user consents.
  const std::string catalog = dir.File("katalog.json");
  ASSERT_TRUE(WriteFileBytes(
      catalog, BytesOf("{\"version\":1,\"maxPackageBytes\":1048576,\"collectors\":[{\"type\":\"sysinfo\"}]}")));
  const std::string session = user.StartAppAndHost(
      gateway, user.Ini(gateway, "[Diagnostics]\r\nCatalog=" + WinePath(catalog) + "\r\n[Files]\r\nSharedFolders=" +
                                     WinePath(shared) + "\r\nUploadFolder=" + WinePath(incoming) + "\r\n"));
  ASSERT_FALSE(session.empty()) << (user.App ? user.App->Output() : "") << gateway.Process().Output();
  TWineHost& host = *user.Host;

  ::mkdir(QX_E2E_ARTIFACTS, 0755);
  // Slashes and umlauts: the host escapes the one and must keep the other.
  const std::string clipSend = "Kennwort: Grüße/2026 ✓", clipExpect = "Rückmeldung vom Kunden ÄÖÜ";
  const bool withClip = HaveXclip();
  if (!withClip) std::cout << "xclip is not installed: the clipboard steps are left out\n";
  const std::string clip =
      withClip ? ",\"clipSend\":" + Quoted(clipSend) + ",\"clipExpect\":" + Quoted(clipExpect) : std::string();
  const bool withShots = ::access(FindProgram("import").c_str(), X_OK) == 0;
  if (!withShots) std::cout << "ImageMagick's import is not installed: the drawing steps are left out\n";
  const std::string control = dir.File("control.txt");
  const std::string saved = dir.File("heruntergeladen.bin"), dropText = "Über das Bild gezogen.";
  const std::string files = Format(
      ",\"files\":{\"download\":%s,\"saveAs\":%s,\"upload\":%s,\"dropName\":\"Notiz.txt\",\"dropText\":%s},"
      "\"diag\":{\"saveAs\":%s},\"restart\":true",
      Quoted(downloadName), Quoted(saved), Quoted(uploadFile), Quoted(dropText), Quoted(dir.File("diagnose.zip")));
  const std::string draw =
      withShots ? Format(
                      ",\"control\":%s,\"draw\":{\"x1\":%d,\"y1\":%d,\"x2\":%d,\"y2\":%d,\"laserX\":%d,\"laserY\":%d,"
                      "\"textX\":%d,\"textY\":%d,\"text\":\"Hier klicken\"}",
                      Quoted(control), kRectLeft, kRectTop, kRectRight, kRectBottom, kLaserX, kLaserY, kTextX, kTextY)
                : std::string();
  const std::string job = "{\"chromium\":" + Quoted(chromium) + "," +
                          JourneyJob(gateway, session, user, "Grüße ÄÖÜ", "Hallo, hier ist der Service.") + clip +
                          draw + files + "}";
  TPeerProcess browser(FindProgram("node"), {std::string(QX_CONSOLE_SOURCE) + "/e2e/drive.mjs", job});
  PJSON refused = browser.WaitForEvent("refused", kStartMs);
  ASSERT_TRUE(refused) << browser.Output();
  EXPECT_EQ(refused->GetSDefault("text", ""), "Benutzer oder Kennwort des Servicemitarbeiters sind falsch.");
  PJSON loggedIn = browser.WaitForEvent("loggedIn", kStepMs);
  ASSERT_TRUE(loggedIn) << browser.Output();
  EXPECT_FALSE(loggedIn->GetBDefault("cookieVisibleToScript", true)) << "the log-in cookie is HttpOnly";
  std::unique_ptr<TPeerProcess> colleague;
  ExpectWatchedSteeredAndChatted(browser, gateway, session, user, "Hallo, hier ist der Service.", colleague);
  if (HasFatalFailure()) return;
  if (withClip) {
    ASSERT_TRUE(browser.WaitForEvent("clipSent", kStepMs)) << browser.Output();
    const std::string scratch = dir.File("x.out");
    std::string seen;
    EXPECT_TRUE(WaitUntil([&] { return (seen = XClipboardText(scratch)) == clipSend; }, 90000))
        << "X clipboard: " << seen << "\n"
        << browser.Output();
    // The user copies a text (xclip takes the selection and holds it until ended).
    TPeerProcess copy(FindProgram("xclip"), {"-selection", "clipboard", "-i", "-quiet"}, clipExpect);
    PJSON received = browser.WaitForEvent("clipReceived", 120000);
    ASSERT_TRUE(received) << browser.Output() << ReadText(hostLog);
    EXPECT_EQ(received->GetSDefault("text", ""), clipExpect);
    PJSON copied = browser.WaitForEvent("clipCopied", kStepMs);
    ASSERT_TRUE(copied) << browser.Output();
    EXPECT_EQ(copied->GetSDefault("text", ""), clipExpect);
    copy.Signal(SIGTERM);
    copy.Wait(kStepMs);
  }
  if (withShots) {
    PJSON state = browser.WaitForEvent("drawingState", 90000);
    ASSERT_TRUE(state) << browser.Output() << ReadText(hostLog);
    PJSON drawn = browser.WaitForEvent("drawn", kStepMs);
    ASSERT_TRUE(drawn) << browser.Output();
    // The console draws the rectangle in itself exactly when the host keeps it out of the picture.
    EXPECT_EQ(drawn->GetBDefault("overlayRed", false),
              drawn->GetSDefault("state", "") == "Zeichnen erlaubt (nicht im übertragenen Bild).")
        << drawn->AsJSON();
    // The rectangle on the user's screen where the technician dragged it: its edges red, its inside not.
    const std::string shot = dir.File("screen.png");
    TShot screen;
    const auto red = [&](int32_t AX, int32_t AY) { return NearColour(screen.Rgb(AX, AY), kRed, 70); };
    const int cx = (kRectLeft + kRectRight) / 2, cy = (kRectTop + kRectBottom) / 2;
    const auto rectangleShown = [&] {
      return screen.Take(shot) && red(cx, kRectTop) && red(cx, kRectBottom) && red(kRectLeft, cy) &&
             red(kRectRight, cy);
    };
    ASSERT_TRUE(WaitUntil(rectangleShown, 90000)) << browser.Output() << ReadText(hostLog);
    KeepArtifact(shot, "console-drawing-user-screen.png");
    EXPECT_FALSE(red(cx, cy)) << "a rectangle, not a filled box";
    EXPECT_FALSE(red(cx, kRectTop - 40));
    EXPECT_NE(ReadText(hostLog).find("Anna Service zeichnet auf dem Bildschirm."), std::string::npos)
        << ReadText(hostLog);
    AppendLine(control, "seen");
    ASSERT_TRUE(browser.WaitForEvent("undone", kStepMs)) << browser.Output();
    EXPECT_TRUE(WaitUntil([&] { return screen.Take(shot) && !red(cx, kRectTop) && !red(kRectLeft, cy); }, 60000))
        << "undo takes the rectangle back";
    AppendLine(control, "gone");
    // A text where the technician clicked, then "Meine löschen" takes it away again.
    const auto redNearText = [&] {
      for (int y = kTextY; y < kTextY + 40; y += 2)
        for (int x = kTextX; x < kTextX + 200; x += 2)
          if (red(x, y)) return true;
      return false;
    };
    ASSERT_TRUE(browser.WaitForEvent("texted", kStepMs)) << browser.Output();
    EXPECT_TRUE(WaitUntil([&] { return screen.Take(shot) && redNearText(); }, 60000))
        << "the text on the user's screen";
    KeepArtifact(shot, "console-text-user-screen.png");
    AppendLine(control, "text");
    ASSERT_TRUE(browser.WaitForEvent("cleared", kStepMs)) << browser.Output();
    EXPECT_TRUE(WaitUntil([&] { return screen.Take(shot) && !redNearText(); }, 60000)) << "cleared";
    AppendLine(control, "cleared");
    EXPECT_TRUE(WaitUntil([&] { return screen.Take(shot) && red(kLaserX, kLaserY); }, 60000)) << browser.Output();
    KeepArtifact(shot, "console-laser-user-screen.png");
    AppendLine(control, "laser");
    ASSERT_TRUE(browser.WaitForEvent("laserShown", kStepMs)) << browser.Output();
  }
  // Files: the download has the shared file's bytes, both uploads land in the user's folder whole.
  PJSON listed = browser.WaitForEvent("listed", 90000);
  ASSERT_TRUE(listed) << browser.Output() << ReadText(hostLog);
  EXPECT_EQ(listed->GetSDefault("root", ""), "geteilt");
  PJSON downloaded = browser.WaitForEvent("downloaded", 150000);
  ASSERT_TRUE(downloaded) << browser.Output() << ReadText(hostLog);
  EXPECT_EQ(downloaded->GetSDefault("name", ""), downloadName);
  TBytes got;
  ASSERT_TRUE(ReadFileBytes(saved, got));
  EXPECT_TRUE(got == offered) << got.size() << " bytes saved, " << offered.size() << " offered";
  EXPECT_EQ(downloaded->GetSDefault("again", ""), downloadName);
  ASSERT_TRUE(ReadFileBytes(saved + ".2", got));
  EXPECT_TRUE(got == offered) << got.size() << " bytes saved again, " << offered.size() << " offered";
  ASSERT_TRUE(browser.WaitForEvent("uploaded", 150000)) << browser.Output() << ReadText(hostLog);
  TBytes landed;
  EXPECT_TRUE(WaitUntil([&] { return ReadFileBytes(incoming + "/Übergabe.bin", landed) && landed == sent; }, kStepMs))
      << landed.size() << " bytes arrived\n"
      << ReadText(hostLog);
  ASSERT_TRUE(browser.WaitForEvent("dropped", 150000)) << browser.Output() << ReadText(hostLog);
  EXPECT_TRUE(WaitUntil([&] { return ReadText(incoming + "/Notiz.txt") == dropText; }, kStepMs)) << ReadText(hostLog);
  // The diagnostics package: the user consents in the host's dialog, the zip reaches the browser.
  const auto dialog = [&](const std::string& APrimary) {
    return WaitUntil(
        [&] {
          TPeerProcess probe(FindProgram("wine"), {QX_HOST_PROBE_EXE, "diag-state"});
          if (!probe.Wait(kStepMs)) return false;
          auto events = probe.Events();
          if (events.empty() || !events.front()->GetBDefault("visible", false)) return false;
          PJSON c = events.front()->GetN("primary");
          return c && c->GetSDefault("text", "") == APrimary;
        },
        240000);
  };
  ASSERT_TRUE(dialog("Sammeln")) << browser.Output() << ReadText(hostLog);
  ASSERT_TRUE(host.Probe({"diag-click", "primary"}));
  ASSERT_TRUE(dialog("Senden")) << ReadText(hostLog);
  ASSERT_TRUE(host.Probe({"diag-click", "primary"}));
  PJSON diag = browser.WaitForEvent("diagDownloaded", 120000);
  ASSERT_TRUE(diag) << browser.Output() << ReadText(hostLog);
  EXPECT_NE(diag->GetSDefault("name", "").find(".zip"), std::string::npos) << diag->AsJSON();
  EXPECT_EQ(ReadText(dir.File("diagnose.zip")).substr(0, 2), "PK");
  for (const char* text : {"Diagnosepaket: Die Anfrage wird dem Kunden angezeigt.",
                           "Diagnosepaket: Der Kunde hat es freigegeben.", "Diagnosepaket „"})
    EXPECT_NE(diag->GetSDefault("log", "").find(text), std::string::npos) << text << "\n"
                                                                          << browser.Output() << ReadText(hostLog);
  // A reboot request: the user declines it and says so.
  ASSERT_TRUE(WaitUntil(
      [&] {
        TPeerProcess probe(FindProgram("wine"), {QX_HOST_PROBE_EXE, "prompt"});
        if (!probe.Wait(kStepMs)) return false;
        auto events = probe.Events();
        return !events.empty() && events.front()->GetBDefault("found", false);
      },
      120000))
      << browser.Output() << ReadText(hostLog);
  ASSERT_TRUE(host.Probe({"prompt-click", "no"}));
  PJSON declined = browser.WaitForEvent("restartDeclined", kStartMs);
  ASSERT_TRUE(declined) << browser.Output() << ReadText(hostLog);
  EXPECT_NE(declined->GetSDefault("log", "").find("Der Neustart des PCs wurde abgelehnt. Der Kunde hat abgelehnt."),
            std::string::npos);
  ASSERT_TRUE(browser.WaitForEvent("left", kStepMs)) << browser.Output();
  auto code = browser.Wait(kStepMs);
  EXPECT_TRUE(code && *code == 0) << browser.Output();
  EXPECT_EQ(browser.CountEvents(IsEvent("pageerror")), 0u) << browser.Output();
  // The gateway names the logged-in operator, and the console never needed the API secret.
  EXPECT_NE(gateway.Process().Output().find("Operator \"anna\""), std::string::npos) << gateway.Process().Output();
  colleague->Signal(SIGKILL);
  colleague->Wait(kStepMs);
  host.Process().Signal(SIGKILL);
  host.Process().Wait(kStepMs);
  user.App->Signal(SIGKILL);
  user.App->Wait(kStepMs);
}

// The same console in Firefox (Debian's firefox-esr over WebDriver BiDi): the main journey of
// a support session, from the log-in to leaving.
TEST(ConsoleEndToEnd, TechnicianWatchesSteersAndChatsFromFirefox) {
  const std::string firefox = FindProgram("firefox-esr");
  if (!FileExists(firefox)) GTEST_SKIP() << "Debian's firefox-esr is not installed (scripts/setup installs it)";
  const std::string blocker =
      ConsoleTestBlocker(FindProgram("chromium"), QX_CONSOLE_SOURCE, QX_CONSOLE_DIR, QX_WINDOWS_HOST_EXE);
  if (!blocker.empty()) GTEST_SKIP() << blocker;

  TUserSide user;
  TGatewayProcess gateway({"--console-dir", QX_CONSOLE_DIR});
  const std::string session = user.StartAppAndHost(gateway, user.Ini(gateway));
  ASSERT_FALSE(session.empty()) << (user.App ? user.App->Output() : "") << gateway.Process().Output();
  ::mkdir(QX_E2E_ARTIFACTS, 0755);
  const std::string job = "{\"firefox\":" + Quoted(firefox) + "," +
                          JourneyJob(gateway, session, user, "Guten Tag", "Hallo aus Firefox.") + "}";
  TPeerProcess browser(FindProgram("node"), {std::string(QX_CONSOLE_SOURCE) + "/e2e/drive.mjs", job});
  ASSERT_TRUE(browser.WaitForEvent("refused", kStartMs)) << browser.Output();
  std::unique_ptr<TPeerProcess> colleague;
  ExpectWatchedSteeredAndChatted(browser, gateway, session, user, "Hallo aus Firefox.", colleague);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(browser.WaitForEvent("left", kStepMs)) << browser.Output();
  auto code = browser.Wait(kStepMs);
  EXPECT_TRUE(code && *code == 0) << browser.Output();
  EXPECT_EQ(browser.CountEvents(IsEvent("pageerror")), 0u) << browser.Output();
}
