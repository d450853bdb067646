/*
 * Runs whole sessions of the viewer program against a real gateway process. Each peer is a child
 * process that acts out a script of waits, sends and expectations. The host starts first, and its
 * "registered" event gives the session number that the joining peers use. ExpectSuccess then waits
 * for each peer to finish. After that, the collected events are searched with a timeout of 0,
 * because every peer has already ended.
 */
#include <gtest/gtest.h>

#include "peer_process.h"

using namespace qx;
using namespace qx::test;

namespace {

// The limit for a peer's whole script to finish, not for any single step.
constexpr int kRunMs = 90000;

// Waits up to 30 s for the "registered" state. On failure it records a non-fatal failure and
// returns "", so the caller's size check stops the test.
std::string SessionNumber(TPeerProcess& AHost) {
  PJSON registered = AHost.WaitForEvent(IsState("registered"), 30000);
  EXPECT_TRUE(registered) << AHost.Output();
  return registered ? registered->GetSDefault("session", "") : "";
}

// The text must match the log event's text exactly, not as a substring.
bool HasLog(TPeerProcess& APeer, const std::string& AText) {
  return APeer.CountEvents([&](const IJSONObject& e) {
    return e.GetSDefault("event", "") == "log" && e.GetSDefault("text", "") == AText;
  }) > 0;
}

}  // namespace

// Register, join as controller and viewer, agree on keys with rising epochs, exchange
// reliable messages both ways in order with acknowledgements, use the side requests, close.
TEST(EndToEnd, SessionFromRegistrationToClose) {
  // Declared before the peers, gw is destroyed after them, so the gateway outlives every peer
  // process.
  TGatewayProcess gw;
  // The host waits for the viewer's laser message before its 30 chats, so the viewer, which joins
  // last, receives all of them.
  auto host = StartViewer(Args(gw.ViewerArgs(), {"--host", "--name", "Kunden-PC"}), R"(
wait state=registered
wait members=2
wait secure epoch=2
wait-message topic=laser text=ready from=viewer
send topic=chat channel=reliable text="h%d" count=30
expect topic=chat text="c%d" count=30 from=controller
wait acked topic=chat
wait-message topic=chat text=bye
close
)");
  const std::string number = SessionNumber(*host);
  // A session number is nine digits and nothing else.
  ASSERT_EQ(number.size(), 9u);
  ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos);

  auto controller = StartViewer(
      Args(gw.ViewerArgs(), {"--join", number, "--role", "controller", "--name", "Anna", "--operator",
                             TGatewayProcess::kOperator, "--operator-secret-file", gw.File("operator.secret")}),
      R"(
wait state=running
wait secure epoch=1
expect topic=chat text="h%d" count=30 from=host
send topic=chat channel=reliable text="c%d" count=30
wait acked topic=chat
sessions
quit-host
send topic=chat channel=reliable text=bye
wait state=closed
)");
  // Starting the viewer only after the controller is running fixes the join order: the
  // controller's join makes epoch 1 and the viewer's makes epoch 2, as the log checks below
  // expect.
  ASSERT_TRUE(controller->WaitForEvent(IsState("running"), 30000)) << controller->Output();
  auto viewer = StartViewer(Args(gw.ViewerArgs(), {"--join", number, "--role", "viewer", "--name", "Ben"}), R"(
wait state=running
wait secure epoch=2
send topic=laser channel=reliable text=ready
expect topic=chat text="h%d" count=30 from=host
expect topic=chat text="c%d" count=30 from=controller
wait-message topic=chat text=bye
wait state=closed
)");
  ExpectSuccess(*host, "host", kRunMs);
  ExpectSuccess(*controller, "controller", kRunMs);
  ExpectSuccess(*viewer, "viewer", kRunMs);

  // Every join started a new epoch for everybody.
  EXPECT_TRUE(HasLog(*host, "Gruppenschlüssel für Epoche 1 an 1 Mitglieder verteilt.")) << host->Output();
  // Epoch 2 went to two members, the controller and the viewer.
  EXPECT_TRUE(HasLog(*host, "Gruppenschlüssel für Epoche 2 an 2 Mitglieder verteilt.")) << host->Output();
  EXPECT_TRUE(HasLog(*controller, "Gruppenschlüssel für Epoche 2 übernommen.")) << controller->Output();
  // The membership told the host who came, with the count.
  EXPECT_TRUE(host->WaitForEvent(
      [](const IJSONObject& e) {
        return e.GetSDefault("event", "") == "membership" && e.GetSDefault("role", "") == "viewer" &&
               e.GetBDefault("joined", false) && e.GetIDefault("members", 0) == 2;
      },
      0));
  PJSON sessions = controller->WaitForEvent("sessions", 0);
  ASSERT_TRUE(sessions);
  // The sessions listing must contain the number as a quoted JSON string.
  EXPECT_NE(sessions->AsJSON().find("\"" + number + "\""), std::string::npos);
  EXPECT_TRUE(host->WaitForEvent("quitRequested", 0)) << host->Output();
  for (auto* peer : {controller.get(), viewer.get()}) {
    PJSON closed = peer->WaitForEvent(IsState("closed"), 0);
    ASSERT_TRUE(closed);
    // The controller's quit-host request ended the session, so both joiners report a
    // user-requested close.
    EXPECT_EQ(closed->GetIDefault("reason", 0), crUserRequested);
  }
  PJSON health = gw.Health();
  ASSERT_TRUE(health);
  // With every peer gone, the gateway's health shows no session left.
  EXPECT_EQ(health->GetIDefault("sessions", -1), 0);
}

// The host leaves for a restart with a ticket and comes back as a new process; the
// technician waits, agrees on a new key and the session carries on.
TEST(EndToEnd, HandoverWithTicketAndResume) {
  TGatewayProcess gw;
  auto host = StartViewer(Args(gw.ViewerArgs(), {"--host"}), R"(
wait state=registered
wait members=1
wait secure epoch=1
wait-message topic=laser text=ready
send topic=chat channel=reliable text=vorher
wait acked topic=chat
handover kind=reboot
resume
wait state=running
wait-message topic=laser text=ready2
send topic=chat channel=reliable text=nachher
wait acked topic=chat
close
)");
  const std::string number = SessionNumber(*host);
  // The controller waits through the hostHandover state until the new host process runs again,
  // then expects epoch 2 for the fresh key.
  auto controller = StartViewer(Args(gw.ViewerArgs(), {"--join", number}), R"(
wait state=running
wait secure epoch=1
send topic=laser channel=reliable text=ready
expect topic=chat text=vorher from=host
wait state=hostHandover
wait state=running
wait secure epoch=2
send topic=laser channel=reliable text=ready2
expect topic=chat text=nachher from=host
wait state=closed
)");
  ExpectSuccess(*host, "host", kRunMs);
  ExpectSuccess(*controller, "controller", kRunMs);
  PJSON handover = host->WaitForEvent("handover", 0);
  ASSERT_TRUE(handover);
  EXPECT_TRUE(handover->GetBDefault("granted", false));
  EXPECT_EQ(handover->GetSDefault("kind", ""), "reboot");
  // No event the host printed may carry a ticket field.
  for (const auto& e : host->Events()) EXPECT_FALSE(e->Has("ticket")) << "the ticket stays secret";
  PJSON resumed = host->WaitForEvent(
      [](const IJSONObject& e) { return e.GetSDefault("detail", "") == "Sitzung nach Neustart wieder aufgenommen"; },
      0);
  ASSERT_TRUE(resumed) << host->Output();
  // The resumed session keeps the number it was registered under.
  EXPECT_EQ(resumed->GetSDefault("session", ""), number);
}
