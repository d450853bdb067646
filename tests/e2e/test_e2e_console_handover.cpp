// The browser console through a handover for real under wine, in a wine server of its own:
// the technician asks an elevated host for standard rights, the host hands the session to a
// successor the desktop shell starts, and the console stays in the same session, agrees a
// new key, sees the successor's picture and chats with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

#include "peer_process.h"
#include "utils/file_io.h"
#include "utils/json.h"
#include "wine_host.h"

using namespace qx;
using namespace qx::test;

TEST(ConsoleHandoverEndToEnd, TheConsoleKeepsTheSessionWhenTheHostRestartsWithStandardRights) {
  const std::string chromium = FindProgram("chromium");
  const std::string blocker = ConsoleTestBlocker(chromium, QX_CONSOLE_SOURCE, QX_CONSOLE_DIR, QX_WINDOWS_HOST_EXE);
  if (!blocker.empty()) GTEST_SKIP() << blocker;

  TTempDir dir;
  const std::string hostLog = dir.File("host.log"), control = dir.File("control.txt");
  TGatewayProcess gateway({"--console-dir", QX_CONSOLE_DIR});
  const std::string ini = dir.File("host.ini");
  ASSERT_TRUE(WriteFileBytes(
      ini, BytesOf("[Gateway]\r\nUrl=" + gateway.Url() + "\r\nApiKey=" + TGatewayProcess::kApiKey + "\r\nApiSecret=" +
                   TGatewayProcess::kApiSecret + "\r\n[Log]\r\nFile=" + WinePath(hostLog) + "\r\n")));
  TWineHost host(ini, {"-AUTORUN"});
  ASSERT_TRUE(WaitUntil([&] { return !GatewaySessions(gateway.Process()).empty(); }, kStartMs))
      << gateway.Process().Output();
  const std::string session = GatewaySessions(gateway.Process()).back();
  ::mkdir(QX_E2E_ARTIFACTS, 0755);
  const std::string chat = "Nach dem Neustart noch da?";
  PJSON job = NewJSONObject();
  job->PutS("chromium", chromium).PutS("url", gateway.Url()).PutS("user", TGatewayProcess::kOperator);
  job->PutS("secret", TGatewayProcess::kOperatorSecret).PutS("session", session).PutS("name", "Anna Service");
  job->PutS("chat", chat).PutS("shots", QX_E2E_ARTIFACTS).PutS("control", control);
  TPeerProcess browser(FindProgram("node"), {std::string(QX_CONSOLE_SOURCE) + "/e2e/handover.mjs", job->AsJSON()});
  ASSERT_TRUE(browser.WaitForEvent("joined", kStartMs)) << browser.Output() << ReadText(hostLog);
  PJSON left = browser.WaitForEvent("hostLeft", 120000);
  ASSERT_TRUE(left) << browser.Output() << ReadText(hostLog);
  EXPECT_EQ(left->GetSDefault("status", ""), "Übergabe an die neu gestartete Fernwartung ...");
  // The first process hands over and ends by itself.
  EXPECT_TRUE(host.Process().Wait(90000)) << browser.Output();
  PJSON resumed = browser.WaitForEvent("resumed", 180000);
  ASSERT_TRUE(resumed) << browser.Output() << gateway.Process().Output() << ReadText(hostLog);
  EXPECT_EQ(resumed->GetSDefault("session", ""), "Sitzung " + session);
  EXPECT_NE(resumed->GetSDefault("log", "").find("Der Wechsel zu Standardrechten wurde beim Kunden angefragt."),
            std::string::npos)
      << resumed->AsJSON();
  EXPECT_NE(gateway.Process().Output().find("ist zurück"), std::string::npos) << gateway.Process().Output();
  // The chat after the handover reaches the successor, which logs it.
  ASSERT_TRUE(browser.WaitForEvent("chatSent", kStepMs)) << browser.Output();
  EXPECT_TRUE(WaitUntil([&] { return ReadText(hostLog).find("Service: " + chat) != std::string::npos; }, kStepMs))
      << ReadText(hostLog);
  std::ofstream(control, std::ios::app) << "done\n";
  ASSERT_TRUE(browser.WaitForEvent("left", kStepMs)) << browser.Output();
  auto code = browser.Wait(kStepMs);
  EXPECT_TRUE(code && *code == 0) << browser.Output();
  EXPECT_EQ(browser.CountEvents(IsEvent("pageerror")), 0u) << browser.Output();
  // Only one session ever existed at the gateway.
  EXPECT_EQ(GatewaySessions(gateway.Process()).size(), 1u);
}
