/*
 * Runs viewer processes against a gateway started per test and checks the exact German error texts
 * they report. FailedFetch covers a wrong API secret and a gateway clock ten minutes off, where
 * registration fails with exit code 1. A pinned gateway key taken from a second gateway state
 * makes the handshake fail. In the last test, a controller posts chat in the host's name; the
 * gateway log must name both refusals, and the host must see only the real message.
 */
#include <gtest/gtest.h>

#include "gateway_core.h"
#include "peer_process.h"
#include "utils/file_io.h"

using namespace qx;
using namespace qx::test;

namespace {

// An upper bound on how long each viewer or key-printing process may run.
constexpr int kRunMs = 60000;

// A host-role viewer that only fetches the gateway key and registers; its error text.
std::string FailedFetch(TGatewayProcess& AGateway, const std::string& ASecretFile) {
  std::vector<std::string> args = AGateway.ViewerArgs(false);
  // Overwrites element 5 of the list from ViewerArgs(false) with the given file. An empty name
  // leaves the list as it is.
  if (!ASecretFile.empty()) args[5] = ASecretFile;
  // The script waits for a registration that never comes, so the viewer is expected to exit with
  // code 1.
  auto peer = StartViewer(Args(args, {"--host"}), "wait state=registered\n");
  auto code = peer->Wait(kRunMs);
  EXPECT_TRUE(code && *code == 1) << peer->Output();
  // A timeout of 0 only searches output already collected, since the process has ended.
  PJSON error = peer->WaitForEvent("error", 0);
  EXPECT_TRUE(error) << peer->Output();
  return error ? error->GetSDefault("text", "") : "";
}

bool LogContains(TPeerProcess& APeer, const std::string& APart) {
  return APeer.CountEvents([&](const IJSONObject& e) {
    return e.GetSDefault("event", "") == "log" && e.GetSDefault("text", "").find(APart) != std::string::npos;
  }) > 0;
}

}  // namespace

TEST(EndToEndErrors, WrongApiSecretWithTheClockRightIsNamedAsSuch) {
  TGatewayProcess gw;
  ASSERT_TRUE(WriteFileBytes(gw.File("wrong.secret"), BytesOf("falsch")));
  EXPECT_EQ(FailedFetch(gw, gw.File("wrong.secret")),
            "Der öffentliche Schlüssel des Gateways konnte nicht abgeholt werden: Authorization failed. Die Uhrzeit "
            "dieses PCs stimmt mit dem Gateway überein; API-Schlüssel oder Secret passen nicht zum Gateway.");
}

TEST(EndToEndErrors, ClockTenMinutesOffNamesTheDirection) {
  struct TCase {
    std::string GatewayOffset, Direction;
  };
  // The gateway's clock ahead means this PC's clock is behind ("nach"), and the reverse.
  for (const auto& c : std::vector<TCase>{{"600", "nach"}, {"-600", "vor"}}) {
    TGatewayProcess gw({"--clock-offset-seconds", c.GatewayOffset});
    std::string text = FailedFetch(gw, "");
    EXPECT_EQ(text.rfind("Der öffentliche Schlüssel des Gateways konnte nicht abgeholt werden: Authorization failed. "
                         "Ursache: Die Uhr dieses PCs geht 10 Minuten " +
                             c.Direction + " (verglichen mit dem Gateway;",
                         0),
              0u)
        << text;
  }
}

TEST(EndToEndErrors, WrongPinnedGatewayKeyFailsTheHandshakeWithTheLikelyCause) {
  TGatewayProcess gw;
  TTempDir dir;
  // A separate state directory and key file give a second gateway key. Only the first output line
  // is kept as the key.
  TPeerProcess other(QX_GATEWAY_EXE, {"--print-key", "--state-dir", dir.Path(), "--key-file", dir.File("other.key")});
  ASSERT_EQ(other.Wait(kRunMs), 0) << other.Output();
  std::string otherKey = other.Output();
  otherKey = otherKey.substr(0, otherKey.find('\n'));
  ASSERT_NE(otherKey, gw.Key());
  std::vector<std::string> args = gw.ViewerArgs(false);
  auto host = StartViewer(Args(args, {"--gateway-key", otherKey, "--host"}), "wait state=registered\n");
  auto code = host->Wait(kRunMs);
  ASSERT_TRUE(code) << host->Output();
  EXPECT_EQ(*code, 1);
  PJSON closed = host->WaitForEvent(IsState("closed"), 0);
  ASSERT_TRUE(closed) << host->Output();
  // The wrong pinned key ends the connection in the handshake, and lastError names the INI setting
  // and the /health field.
  EXPECT_EQ(closed->GetIDefault("reason", 0), crHandshakeFailed);
  EXPECT_EQ(closed->GetSDefault("lastError", ""),
            "Signatur des Absenders ist ungültig. Mögliche Ursache: PinnedGatewayKey in der INI stimmt nicht mit dem "
            "aktuellen Schlüssel des Gateways überein (/health, Feld gatewayKey).");
}

// A technician posts envelopes in the host's name, once under its own header and once
// under the host's: the gateway drops both, and no member's session ever sees them.
TEST(EndToEndErrors, SpoofedSenderIsDroppedByTheGateway) {
  TGatewayProcess gw;
  // The host expects exactly one chat, "echt" from the controller. It then allows no further chat
  // for 1000 ms before closing, so a spoofed message reaching it fails its script.
  auto host = StartViewer(Args(gw.ViewerArgs(), {"--host"}), R"(
wait state=registered
wait members=1
wait secure epoch=1
expect topic=chat text=echt from=controller
expect-none topic=chat ms=1000
close
)");
  PJSON registered = host->WaitForEvent(IsState("registered"), 30000);
  ASSERT_TRUE(registered) << host->Output();
  const std::string hostPeer = registered->GetSDefault("peer", "");
  auto controller = StartViewer(Args(gw.ViewerArgs(), {"--join", registered->GetSDefault("session", "")}), R"(
wait state=running
wait secure epoch=1
spoof topic=chat as=host text=gefälscht
spoof topic=chat as=host header=as text=gefälscht
send topic=chat channel=reliable text=echt
wait state=closed
)");
  ASSERT_EQ(host->Wait(kRunMs), 0) << host->Output();
  ASSERT_EQ(controller->Wait(kRunMs), 0) << controller->Output();
  // Reads the controller's peer from its running event, to match the shortened form in the gateway
  // log.
  const std::string controllerPeer = controller->WaitForEvent(IsState("running"), 0)->GetSDefault("peer", "");
  const std::string log = gw.Process().Output();
  EXPECT_NE(log.find("Envelope verworfen: Absender \"" + ShortPeer(hostPeer) + "\" passt nicht zum Peer \"" +
                     ShortPeer(controllerPeer) + "\" der Anfrage."),
            std::string::npos)
      << log;
  // Under the host's header the request lacks the host's proof and is refused as a whole.
  EXPECT_NE(log.find("Anfrage /publish für Peer " + ShortPeer(hostPeer) +
                     " von 127.0.0.1 (API-Schlüssel kunde) abgewiesen: Nachweis passt nicht zum Schlüssel des Peers."),
            std::string::npos)
      << log;
  // Neither peer logs a rejection, since the gateway dropped both spoofs before delivery.
  for (auto* peer : {host.get(), controller.get()}) EXPECT_FALSE(LogContains(*peer, "Envelope abgewiesen"));
  EXPECT_EQ(log.find(hostPeer), std::string::npos) << "peer identifiers are logged shortened";
}
