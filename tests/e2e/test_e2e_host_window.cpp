// The host program under wine, driven like a user would (through its window messages),
// against a real qxgateway and real qxviewer technicians on loopback.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "app/host_window_ids.h"
#include "http_test_server.h"
#include "peer_process.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "wine_host.h"

using namespace qx;
using namespace qx::test;

namespace {

size_t Count(const std::string& AText, const std::string& APart) {
  size_t n = 0;
  for (size_t p = AText.find(APart); p != std::string::npos; p = AText.find(APart, p + 1)) ++n;
  return n;
}

// Seconds of the day of the log line that contains AText (the last one), -1 if none.
int LogSecond(const std::string& ALog, const std::string& AText) {
  size_t at = ALog.rfind(AText);
  if (at == std::string::npos) return -1;
  size_t start = ALog.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  int h = 0, m = 0, s = 0;
  if (std::sscanf(ALog.c_str() + start, "%d:%d:%d", &h, &m, &s) != 3) return -1;
  return h * 3600 + m * 60 + s;
}

const std::string kProduct = "velmora Fernwartung";

}  // namespace

// The whole life of one support case: the user connects, a technician watches and leaves,
// the gateway goes away and comes back, the gateway ends the session and the host
// reconnects by itself, and at last the technician ends the program.
TEST(HostWindowEndToEnd, ConnectTechniciansLeaseReconnectAndQuit) {
  TGatewayProcess gw({"--lease-seconds", "30", "--queue-mb", "1"});
  TTempDir dir;
  const std::string ini = dir.File("host.ini");
  ASSERT_TRUE(WriteFileBytes(
      ini, BytesOf("[Gateway]\r\nUrl=" + gw.Url() + "\r\nApiKey=" + TGatewayProcess::kApiKey +
                   "\r\nApiSecret=" + TGatewayProcess::kApiSecret +
                   "\r\n[Connection]\r\nAutoReconnect=1\r\n[Log]\r\nFile=" + WinePath(dir.File("host.log")) + "\r\n")));
  TWineHost host(ini);
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& s) { return s.GetBDefault("visible", false) && LogHas(s, "Bereit."); },
                           kStartMs))
      << host.Last();
  host.Screenshot("host-window.png");

  // The user presses the big button: the host registers and goes to the tray.
  ASSERT_TRUE(host.Probe({"click", "primary"}));
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& s) { return !Text(s, "session").empty(); }, kStartMs)) << host.Last();
  PJSON s = host.Look();
  ASSERT_EQ(GatewaySessions(gw.Process()).size(), 1u) << gw.Process().Output();
  const std::string first = GatewaySessions(gw.Process()).back();
  EXPECT_EQ(Text(*s, "session"), first);
  EXPECT_FALSE(s->GetBDefault("visible", true)) << "a connected host waits in the tray";
  EXPECT_EQ(Text(*s, "primary"), "Verbindung trennen");
  EXPECT_EQ(Text(*s, "state"), "Status: angemeldet, warte auf den Service");
  EXPECT_EQ(Text(*s, "subtitle"),
            "Die Verbindung ist hergestellt. Bitte warten Sie, bis sich ein Servicemitarbeiter verbindet.");
  EXPECT_EQ(Text(*s, "trayTip"), kProduct + " - warte auf den Servicemitarbeiter");
  for (const char* line :
       {"Der öffentliche Schlüssel des Gateways wurde abgeholt und geprüft.",
        "Verbindung hergestellt, Anmeldung am Gateway läuft.", "Am Gateway angemeldet. Warte auf den Service."})
    EXPECT_TRUE(LogHas(*s, line)) << line << "\n" << Text(*s, "log");

  // A technician joins as viewer and leaves after a while.
  auto viewer = StartViewer(Args(gw.ViewerArgs(), {"--join", first, "--role", "viewer", "--name", "Petra Berger"}),
                            "wait state=running\nsleep ms=12000\nclose\n");
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) {
    return Text(st, "technicians") == "Verbundene Servicemitarbeiter: Petra Berger (sieht zu)";
  })) << host.Last()
      << viewer->Output();
  s = host.Look();
  EXPECT_EQ(Text(*s, "trayTip"), kProduct + " - verbunden: Petra Berger (sieht zu)");
  EXPECT_EQ(Text(*s, "trayBalloon"), kProduct + "\nPetra Berger hat sich verbunden und sieht zu.");
  EXPECT_EQ(Text(*s, "state"), "Status: Servicemitarbeiter ist verbunden");
  EXPECT_TRUE(LogHas(*s, "Petra Berger ist der Sitzung beigetreten (viewer)."));

  // From the tray back to the window; Ctrl+Shift+D reveals the details button.
  ASSERT_TRUE(host.Probe({"command", std::to_string(idTrayShow)}));
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) { return st.GetBDefault("visible", false); })) << host.Last();
  ASSERT_TRUE(host.Probe({"keys", "ctrl+shift+d"}));
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) { return Flag(st, "details", "visible"); })) << host.Last();
  ASSERT_TRUE(host.Probe({"click", "details"}));
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) {
    return Flag(st, "session", "visible") && Text(st, "details") == "Details ausblenden";
  })) << host.Last();
  EXPECT_GT(host.Look()->GetIDefault("height", 0), 500);
  host.Screenshot("host-window-details.png");
  ASSERT_TRUE(host.Probe({"click", "copy"}));
  EXPECT_TRUE(host.WaitFor([](const IJSONObject& st) {
    return LogHas(st, "Die Sitzungsnummer wurde in die Zwischenablage kopiert.");
  })) << host.Last();

  ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) {
    return Text(st, "technicians") == "Verbundene Servicemitarbeiter: keine";
  })) << host.Last();
  s = host.Look();
  EXPECT_EQ(Text(*s, "trayBalloon"), kProduct + "\nPetra Berger hat die Verbindung getrennt.");
  EXPECT_EQ(Text(*s, "trayTip"), kProduct + " - warte auf den Servicemitarbeiter");
  EXPECT_TRUE(LogHas(*s, "Petra Berger hat die Sitzung verlassen."));
  EXPECT_EQ(viewer->Wait(kStepMs), std::optional<int>(0)) << viewer->Output();

  // The gateway goes away: the lease counts down; it comes back: the session runs again.
  gw.Kill();
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) {
    static const std::regex lease("Verbindung unterbrochen - Wiederaufnahme möglich für noch [0-9]+ Sekunden");
    return Flag(st, "lease", "visible") && std::regex_match(Text(st, "lease"), lease) &&
           Text(st, "state") == "Status: Wiederverbindung";
  })) << host.Last();
  EXPECT_TRUE(LogHas(*host.Look(), "Die Verbindung ist unterbrochen. Es wird versucht, sie wieder aufzunehmen."));
  // Nobody is connected any more: the status must not claim otherwise.
  gw.Restart();
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) {
    return Text(st, "state") == "Status: angemeldet, warte auf den Service" && !Flag(st, "lease", "visible");
  })) << host.Last();
  EXPECT_EQ(Text(*host.Look(), "session"), first);

  // The gateway ends the session (the host fell behind while a technician sent data):
  // five seconds later the host is back with a new session.
  auto sender = StartViewer(Args(gw.ViewerArgs(), {"--join", first, "--role", "controller"}),
                            "wait state=running\nwait secure\nmark text=sicher\nsleep ms=3000\n"
                            "send topic=input channel=reliable size=60000 count=30\nwait state=closed timeout=60\n");
  ASSERT_TRUE(sender->WaitForEvent("mark", kStepMs)) << sender->Output();
  host.Process().Signal(SIGSTOP);
  const bool ended = WaitUntil(
      [&] { return gw.Process().Output().find("Sitzung " + first + " beendet") != std::string::npos; }, kStepMs);
  host.Process().Signal(SIGCONT);
  ASSERT_TRUE(ended) << gw.Process().Output() << sender->Output();
  ASSERT_TRUE(host.WaitFor([&](const IJSONObject& st) {
    return !Text(st, "session").empty() && Text(st, "session") != first;
  })) << host.Last();
  s = host.Look();
  const std::string log = Text(*s, "log");
  const std::vector<std::string> sessions = GatewaySessions(gw.Process());
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(Text(*s, "session"), sessions.back());
  EXPECT_TRUE(LogHas(*s, "Sitzung beendet: Empfänger zu langsam (Queue-Überlauf)")) << log;
  const int closed = LogSecond(log, "Automatische Wiederverbindung in 5 Sekunden...");
  const int reconnected = LogSecond(log, "Verbindung hergestellt, Anmeldung am Gateway läuft.");
  ASSERT_GE(closed, 0) << log;
  EXPECT_EQ(Count(log, "Verbindung hergestellt, Anmeldung am Gateway läuft."), 2u) << log;
  // Five ticks of about a second, read from lines stamped to the second.
  EXPECT_GE(reconnected - closed, 3) << log;
  EXPECT_LE(reconnected - closed, 7) << log;
  EXPECT_EQ(Text(*s, "trayBalloon"),
            kProduct + "\nDie Verbindung wurde unterbrochen und wird automatisch wiederhergestellt.");
  // The technician's session ended with the host's.
  EXPECT_TRUE(sender->WaitForEvent(
      [](const IJSONObject& e) { return IsState("closed")(e) && e.GetIDefault("reason", 0) == crBackPressure; },
      kStepMs))
      << sender->Output();

  // The technician ends the program: the goodbye balloon, then the end.
  const std::string current = Text(*s, "session");
  auto quitter = StartViewer(
      Args(gw.ViewerArgs(), {"--join", current, "--role", "controller", "--operator", TGatewayProcess::kOperator,
                             "--operator-secret-file", gw.File("operator.secret")}),
      "wait state=running\nquit-host session=" + current + "\n");
  ASSERT_TRUE(host.WaitFor(
      [](const IJSONObject& st) {
        return Text(st, "trayBalloon").find("Die Fernwartung wurde vom Servicemitarbeiter beendet.") !=
               std::string::npos;
      },
      kStepMs))
      << host.Last() << quitter->Output();
  EXPECT_EQ(host.Process().Wait(kStepMs), std::optional<int>(0)) << "the host did not end after the quit request";
  quitter->Wait(kStepMs);
}

// Without an API key the connect fails with the exact reason, in the log and in a box.
TEST(HostWindowEndToEnd, MissingApiKeyIsReported) {
  TTempDir dir;
  const std::string ini = dir.File("host.ini");
  const std::string key = Base64Encode(TBytes(65, 4));
  ASSERT_TRUE(
      WriteFileBytes(ini, BytesOf("[Gateway]\r\nUrl=http://127.0.0.1:9/remote\r\nPinnedGatewayKey=" + key + "\r\n")));
  TWineHost host(ini);
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& s) { return LogHas(s, "Bereit."); }, kStartMs))
      << host.Last() << host.Process().Output();
  ASSERT_TRUE(host.Probe({"click", "primary"}));
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& s) { return s.GetN("messageBox") != nullptr; })) << host.Last();
  PJSON s = host.Look();
  ASSERT_TRUE(s && s->GetN("messageBox"));
  const std::string reason = "Es ist kein API-Zugang zum Gateway konfiguriert. Bitte Configure aufrufen.";
  EXPECT_EQ(s->GetN("messageBox")->GetSDefault("text", ""),
            "Die Verbindung konnte nicht hergestellt werden.\r\n" + reason);
  EXPECT_TRUE(LogHas(*s, "Die Verbindung ist fehlgeschlagen: " + reason)) << Text(*s, "log");
  EXPECT_EQ(Text(*s, "primary"), "Verbindung herstellen");
  ASSERT_TRUE(host.Probe({"close-message-box"}));
  ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) {
    return st.GetN("messageBox") == nullptr && st.GetBDefault("visible", false);
  })) << host.Last();

  // "Kopieren" without a session number does nothing; "Minimieren" and the system's
  // minimise command go to the tray, and the tray's default item brings the window back.
  ASSERT_TRUE(host.Probe({"click", "copy"}));
  for (const std::vector<std::string>& minimize :
       {std::vector<std::string>{"click", "minimize"}, std::vector<std::string>{"minimize"}}) {
    ASSERT_TRUE(host.Probe(minimize));
    ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) { return !st.GetBDefault("visible", true); })) << host.Last();
    ASSERT_TRUE(host.Probe({"command", std::to_string(idTrayShow)}));
    ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) { return st.GetBDefault("visible", false); })) << host.Last();
  }
  EXPECT_FALSE(LogHas(*host.Look(), "Zwischenablage"));
}

// A gateway that refuses this installation's API secret: the user reads one German box
// that says what to do, the log file (in a folder that did not exist yet) has what support
// needs, and no second box follows when the refused registration would have timed out.
TEST(HostWindowEndToEnd, RefusedApiSecretGivesOneGermanBoxAndALogFile) {
  TGatewayProcess gw;
  TTempDir dir;
  const std::string secret = "falschesGeheimnis42";
  const std::string refused =
      "Die Verbindung konnte nicht hergestellt werden.\r\nDas Gateway hat den Zugang dieser Installation abgelehnt: "
      "API-Schlüssel oder API-Geheimnis stimmen nicht. Bitte wenden Sie sich an Ihren Dienstleister.";
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned gateway key" : "key fetched from the gateway");
    const std::string ini = dir.File(pinned ? "pinned.ini" : "fetch.ini");
    const std::string log = dir.File(pinned ? "logs-pinned/host.log" : "logs/host.log");
    ASSERT_TRUE(WriteFileBytes(
        ini, BytesOf("[Gateway]\r\nUrl=" + gw.Url() + "\r\nApiKey=" + TGatewayProcess::kApiKey +
                     "\r\nApiSecret=" + secret + "\r\nPinnedGatewayKey=" + (pinned ? gw.Key() : std::string()) +
                     "\r\n[Log]\r\nFile=" + WinePath(log) + "\r\n")));
    TWineHost host(ini);
    ASSERT_TRUE(host.WaitFor([](const IJSONObject& s) { return LogHas(s, "Bereit."); }, kStartMs)) << host.Last();
    ASSERT_TRUE(host.Probe({"click", "primary"}));
    ASSERT_TRUE(host.WaitFor([](const IJSONObject& s) { return s.GetN("messageBox") != nullptr; })) << host.Last();
    PJSON s = host.Look();
    EXPECT_EQ(s->GetN("messageBox")->GetSDefault("text", ""), refused);
    ASSERT_TRUE(host.Probe({"close-message-box"}));
    ASSERT_TRUE(host.WaitFor([](const IJSONObject& st) { return st.GetN("messageBox") == nullptr; })) << host.Last();
    EXPECT_EQ(Text(*host.Look(), "state"), "Status: bereit");

    TBytes bytes;
    ASSERT_TRUE(ReadFileBytes(log, bytes)) << "no log file at " << log;
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("Programmversion "), std::string::npos) << text;
    EXPECT_NE(text.find("Gateway: " + gw.Url()), std::string::npos) << text;
    EXPECT_NE(text.find("Die Verbindung ist fehlgeschlagen: "), std::string::npos) << text;
    EXPECT_EQ(text.find(secret), std::string::npos) << "the API secret must never reach the log";
    if (pinned) {
      // The registration's own deadline passes without a second word to the user.
      EXPECT_FALSE(host.WaitFor([](const IJSONObject& st) { return st.GetN("messageBox") != nullptr; }, 25000))
          << host.Last();
      EXPECT_FALSE(LogHas(*host.Look(), "nicht beantwortet")) << Text(*host.Look(), "log");
    }
  }
}
