// The technician's browser console against the real host under wine: Chromium (headless,
// driven by playwright-core) logs in at qxgateway, joins, sees the test program's picture,
// clicks and types into it, chats with the user's side and with a second technician, and
// passes texts through the user's clipboard both ways.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "../windows/pattern_app_layout.h"
#include "peer_process.h"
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

}  // namespace

TEST(ConsoleEndToEnd, TechnicianWatchesSteersAndChatsFromTheBrowser) {
  const std::string chromium = FindProgram("chromium");
  if (!FileExists(chromium)) GTEST_SKIP() << "Debian's chromium is not installed (scripts/setup installs it)";
  if (!FileExists(std::string(QX_CONSOLE_SOURCE) + "/node_modules/playwright-core/package.json"))
    GTEST_SKIP() << "console/node_modules is missing (scripts/setup runs npm ci there)";
  if (!FileExists(std::string(QX_CONSOLE_DIR) + "/app.js")) GTEST_SKIP() << "the console is not built (target console)";
  if (!FileExists(QX_WINDOWS_HOST_EXE)) GTEST_SKIP() << "the windows preset is not built";

  TTempDir dir;
  const std::string appOut = dir.File("pattern.out"), hostLog = dir.File("host.log");
  TGatewayProcess gateway({"--console-dir", QX_CONSOLE_DIR});
  const std::string ini = dir.File("host.ini");
  ASSERT_TRUE(
      WriteFileBytes(ini, BytesOf("[Gateway]\r\nUrl=" + gateway.Url() + "\r\nApiKey=" + TGatewayProcess::kApiKey +
                                  "\r\nApiSecret=" + TGatewayProcess::kApiSecret +
                                  "\r\n[Log]\r\nFile=" + WinePath(hostLog) + "\r\n[Diagnostics]\r\nEnabled=0\r\n")));
  TPeerProcess app(FindProgram("wine"), {QX_PATTERN_APP_EXE, "--x", std::to_string(kAppX), "--y", std::to_string(kAppY),
                                         "--out", WinePath(appOut), "--seconds", "300"});
  ASSERT_TRUE(WaitUntil([&] { return ReadText(appOut).find("ready") != std::string::npos; }, kStartMs)) << app.Output();
  TWineHost host(ini, {"-AUTORUN"});
  ASSERT_TRUE(WaitUntil([&] { return !GatewaySessions(gateway.Process()).empty(); }, kStartMs))
      << gateway.Process().Output();
  const std::string session = GatewaySessions(gateway.Process()).back();

  std::string blocks;
  for (int i = 0; i < pa::kBlockCount; ++i) {
    const pa::TRectI r = pa::BlockRect(i);
    blocks += Format("%s{\"x\":%d,\"y\":%d,\"rgb\":%u}", std::string(i ? "," : ""), kAppX + r.CenterX(),
                     kAppY + r.CenterY(), pa::kBlockColours[i]);
  }
  ::mkdir(QX_E2E_ARTIFACTS, 0755);
  // Slashes and umlauts: the host escapes the one and must keep the other.
  const std::string clipSend = "Kennwort: Grüße/2026 ✓", clipExpect = "Rückmeldung vom Kunden ÄÖÜ";
  const bool withClip = HaveXclip();
  if (!withClip) std::cout << "xclip is not installed: the clipboard steps are left out\n";
  const std::string clip =
      withClip ? ",\"clipSend\":" + Quoted(clipSend) + ",\"clipExpect\":" + Quoted(clipExpect) : std::string();
  const std::string job = Format(
      "{\"chromium\":%s,\"url\":%s,\"user\":%s,\"secret\":%s,\"session\":%s,\"name\":\"Anna Service\","
      "\"blocks\":[%s],\"button\":{\"x\":%d,\"y\":%d},\"edit\":{\"x\":%d,\"y\":%d},\"appOut\":%s,"
      "\"text\":\"Grüße ÄÖÜ\",\"chat\":\"Hallo, hier ist der Service.\",\"expectChat\":\"Kollege: Ich schaue mit.\","
      "\"shots\":%s%s}",
      Quoted(chromium), Quoted(gateway.Url()), Quoted(TGatewayProcess::kOperator),
      Quoted(TGatewayProcess::kOperatorSecret), Quoted(session), blocks, kAppX + pa::kButtonRect.CenterX(),
      kAppY + pa::kButtonRect.CenterY(), kAppX + pa::kEditRect.CenterX(), kAppY + pa::kEditRect.CenterY(),
      Quoted(appOut), Quoted(QX_E2E_ARTIFACTS), clip);
  TPeerProcess browser(FindProgram("node"), {std::string(QX_CONSOLE_SOURCE) + "/e2e/drive.mjs", job});
  PJSON refused = browser.WaitForEvent("refused", kStartMs);
  ASSERT_TRUE(refused) << browser.Output();
  EXPECT_EQ(refused->GetSDefault("text", ""), "Benutzer oder Kennwort des Servicemitarbeiters sind falsch.");
  PJSON loggedIn = browser.WaitForEvent("loggedIn", kStepMs);
  ASSERT_TRUE(loggedIn) << browser.Output();
  EXPECT_FALSE(loggedIn->GetBDefault("cookieVisibleToScript", true)) << "the log-in cookie is HttpOnly";
  ASSERT_TRUE(browser.WaitForEvent("joined", kStepMs)) << browser.Output();
  // A second technician watches and says hello once the console is in the session.
  auto colleague = StartViewer(
      Args(gateway.ViewerArgs(), {"--join", session, "--role", "viewer", "--name", "Kollege", "--quiet"}),
      "wait state=running\nwait secure\nsleep ms=2000\nsend topic=chat channel=reliable text=\"Ich schaue mit.\"\n"
      "sleep ms=20000\nclose\n");
  PJSON picture = browser.WaitForEvent("picture", kStartMs);
  ASSERT_TRUE(picture) << browser.Output();
  EXPECT_EQ(picture->GetIDefault("width", 0), 1600);
  EXPECT_EQ(picture->GetIDefault("height", 0), 1000);
  ASSERT_TRUE(browser.WaitForEvent("clicked", kStartMs)) << browser.Output() << ReadText(appOut);
  ASSERT_TRUE(browser.WaitForEvent("typed", kStartMs)) << browser.Output() << ReadText(appOut);
  ASSERT_TRUE(browser.WaitForEvent("scaled", kStartMs)) << browser.Output();
  ASSERT_TRUE(browser.WaitForEvent("chatSent", kStepMs)) << browser.Output();
  EXPECT_TRUE(WaitUntil(
      [&] { return ReadText(hostLog).find("Service: Hallo, hier ist der Service.") != std::string::npos; }, kStepMs))
      << ReadText(hostLog);
  ASSERT_TRUE(browser.WaitForEvent("chatReceived", kStartMs)) << browser.Output();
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
  app.Signal(SIGKILL);
  app.Wait(kStepMs);
}
