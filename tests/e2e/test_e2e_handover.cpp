// A handover for real under wine, in a wine server of its own: the successor that the
// desktop shell starts must not meet processes of earlier tests.
#include "restart_host.h"

using namespace qx;
using namespace qx::test;

// For real under wine: the desktop shell starts the successor, which takes the ticket through
// the pipe and resumes the same session; the first process ends and the technician's next
// command (once the successor's group key is there) reaches the new one.
TEST_F(RestartEndToEnd, BackToStandardRightsHandsTheSessionToASuccessor) {
  const std::string session = Start({"-AUTORUN"});
  ASSERT_FALSE(session.empty()) << Gateway->Process().Output();
  const std::string go = Dir.File("go.txt");
  auto tech = StartViewer(Args(Gateway->ViewerArgs(), {"--join", session, "--role", "controller", "--quiet"}),
                          "wait state=running\nwait secure\nhostctl cmd=restart-request mode=unelevate\n"
                          "wait state=hostHandover timeout=60\nwait state=running timeout=90\n"
                          "wait secure epoch=2 timeout=60\nhostctl cmd=sysinfo\n"
                          "wait-file file=\"" +
                              go + "\" line=go timeout=180\nhostctl cmd=exit\nsleep ms=1000\nclose\n");
  EXPECT_TRUE(HostEvent(*tech, "handover-requested", "kind", "unelevate")) << tech->Output();
  // The first process hands over and ends by itself.
  const auto firstEnded = Host->Process().Wait(90000);
  EXPECT_TRUE(firstEnded) << tech->Output();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return Gateway->Process().Output().find("Sitzung " + session + ": Host ") != std::string::npos &&
               Gateway->Process().Output().find("ist zurück") != std::string::npos;
      },
      kStepMs))
      << Gateway->Process().Output();
  // The successor shows the same session number and took the technician's command.
  EXPECT_TRUE(Host->WaitFor(
      [&](const IJSONObject& s) {
        return Text(s, "session") == session &&
               LogHas(s, "Die Fernwartung wird fortgesetzt (Sitzung " + session + ").") &&
               LogHas(s, "Systeminformationen an den Operator gesendet.");
      },
      90000))
      << Host->Last() << "\n"
      << tech->Output();
  ASSERT_TRUE(WriteFileBytes(go, BytesOf("go\n")));
  ExpectSuccess(*tech, "controller", kStartMs);
  // Only one session ever existed at the gateway.
  EXPECT_EQ(GatewaySessions(Gateway->Process()).size(), 1u);
}
