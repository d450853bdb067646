#include <gtest/gtest.h>

#include "peer_process.h"

using namespace qx;
using namespace qx::test;

namespace {

constexpr int kRunMs = 120000;

// A host that waits for its technician's "ready", runs ASteps and closes once the
// technician says "done".
std::string HostScript(const std::string& ASteps) {
  return "wait state=registered\nwait members=1\nwait secure epoch=1\nwait-message topic=laser text=ready\n" + ASteps +
         "wait-message topic=laser text=done timeout=120\nclose\n";
}

// A technician that prepares with ABefore, says "ready", runs AAfter and says "done".
std::string TechnicianScript(const std::string& ABefore, const std::string& AAfter) {
  return "wait state=running\nwait secure epoch=1\n" + ABefore + "send topic=laser channel=reliable text=ready\n" +
         AAfter + "send topic=laser channel=reliable text=done\nwait state=closed timeout=60\n";
}

std::string SessionNumber(TPeerProcess& AHost) {
  PJSON registered = AHost.WaitForEvent(IsState("registered"), 30000);
  EXPECT_TRUE(registered) << AHost.Output();
  return registered ? registered->GetSDefault("session", "") : "";
}

}  // namespace

// The viewer takes every message slowly: the gateway drops its oldest frames, never a
// reliable message, and the newest frame still arrives.
TEST(EndToEnd, SlowViewerLosesOldFramesButNoReliableMessage) {
  TGatewayProcess gw({"--lossy-queue", "8"});
  auto host = StartViewer(Args(gw.ViewerArgs(), {"--host"}), HostScript(R"(
send topic=desktop channel=conflated text="f%d" count=150
send topic=chat channel=reliable text="r%d" count=40
send topic=desktop channel=conflated text="f%d" count=150 start=151
wait acked topic=chat timeout=120
)"));
  const std::string number = SessionNumber(*host);
  auto viewer = StartViewer(Args(gw.ViewerArgs(), {"--join", number, "--role", "viewer", "--quiet"}),
                            TechnicianScript("receive-delay ms=15\n", R"(
expect topic=chat text="r%d" count=40 timeout=60
wait-message topic=desktop text=f300 timeout=60
stats
)"));
  PJSON stats = viewer->WaitForEvent("stats", kRunMs);
  ASSERT_TRUE(stats) << viewer->Output();
  PJSON health = gw.Health();
  ASSERT_TRUE(health);
  EXPECT_GT(health->GetIDefault("droppedLossy", 0), 0);
  ExpectSuccess(*host, "host");
  ExpectSuccess(*viewer, "viewer");
  const int64_t frames = stats->GetN("received")->GetIDefault("desktop", 0);
  EXPECT_LT(frames, 300);
  EXPECT_GT(frames, 0);
  EXPECT_GT(stats->GetN("gaps")->GetIDefault("desktop", 0), 0) << "the viewer saw the frames it lost";
  EXPECT_EQ(stats->GetN("received")->GetIDefault("chat", 0), 40);
}

// The gateway process dies while reliable messages are in flight and comes back on the
// same port: both peers ride it out on their lease, reconnect and replay; the technician
// gets every message once, in order.
TEST(EndToEnd, GatewayRestartLosesNoReliableMessage) {
  TGatewayProcess gw;
  auto host = StartViewer(Args(gw.ViewerArgs(), {"--host"}), HostScript(R"(
send topic=chat channel=reliable text="m%d" count=300 interval=10 timeout=90
wait acked topic=chat timeout=90
)"));
  const std::string number = SessionNumber(*host);
  auto viewer = StartViewer(Args(gw.ViewerArgs(), {"--join", number}), TechnicianScript("", R"(
expect topic=chat text="m%d" count=300 timeout=90
expect-none topic=chat ms=2000
)"));
  ASSERT_TRUE(viewer->WaitForEvent(IsMessage("chat", "m60"), 60000)) << viewer->Output();
  gw.Kill();
  ASSERT_TRUE(host->WaitForEvent(IsState("leasePending"), 30000)) << host->Output();
  ASSERT_TRUE(viewer->WaitForEvent(IsState("leasePending"), 30000)) << viewer->Output();
  gw.Restart();
  ExpectSuccess(*host, "host");
  ExpectSuccess(*viewer, "viewer");
  EXPECT_EQ(viewer->CountEvents([](const IJSONObject& e) {
    return e.GetSDefault("event", "") == "message" && e.GetSDefault("topic", "") == "chat";
  }),
            300u)
      << "nothing duplicated at the application";
  for (auto* peer : {host.get(), viewer.get()})
    EXPECT_TRUE(peer->WaitForEvent(
        [](const IJSONObject& e) {
          return e.GetSDefault("state", "") == "running" &&
                 e.GetSDefault("detail", "") == "Verbindung wiederhergestellt";
        },
        0))
        << peer->Output();
}
