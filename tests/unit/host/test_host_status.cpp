/*
 * Tests the host's user-facing status layer: status and welcome texts per session state, the
 * technician list and tray view built from the gateway's member array, and join and leave
 * messages. They also cover the reconnect countdown after a session closes, connect errors in
 * plain words, the quit latch, log line format, IPv4 filtering and window placement inside a work
 * area. Most functions under test are pure: a case fills an input struct, often through
 * WithSession, and compares the texts or flags that come back. TqxReconnectCountdown and
 * TqxQuitRequest hold state, so their tests drive them through call sequences.
 */
#include <gtest/gtest.h>

#include "host/host_address.h"
#include "host/host_status.h"

using namespace qx;

namespace {

TqxStatusInput WithSession(TqxSessionState AState) {
  TqxStatusInput in;
  in.HasSession = true;
  in.State = AState;
  // Every state except idle and closed counts as active.
  in.Active = AState != ssIdle && AState != ssClosed;
  in.ProductName = "velmora Fernwartung";
  in.WelcomeTitle = "Willkommen zur velmora Fernwartung!";
  return in;
}

// The name is added only when given, so nameless members exercise the fallback text.
PJSON Member(const std::string& APeer, const std::string& ARole, const std::string& AName = "") {
  PJSON m = NewJSONObject();
  m->PutS("peer", APeer).PutS("role", ARole);
  // Empty names are left out rather than written as "".
  if (!AName.empty()) m->PutS("name", AName);
  return m;
}

PJSON Members(std::initializer_list<PJSON> AItems) {
  PJSON a = NewJSONArray();
  for (const PJSON& m : AItems) a->Add(m);
  return a;
}

}  // namespace

TEST(HostStatusTexts, EveryState) {
  struct TCase {
    TqxSessionState State;
    const char* Label;
    const char* Subtitle;
  };
  // Lease pending, handover and closed reuse the idle subtitle; LeaseSeconds stays 0, so no lease
  // line shows in any state.
  const TCase cases[] = {
      {ssIdle, "Status: bereit", "Die velmora Fernwartung ist aktuell nicht aktiv."},
      {ssActivated, "Status: Anmeldung am Gateway läuft...", "Die Verbindung wird gerade aufgebaut..."},
      {ssRegistered, "Status: angemeldet, warte auf den Service",
       "Die Verbindung ist hergestellt. Bitte warten Sie, bis sich ein Servicemitarbeiter verbindet."},
      {ssRunning, "Status: Servicemitarbeiter ist verbunden",
       "Ein Servicemitarbeiter ist verbunden und unterstützt Sie gerade."},
      {ssLeasePending, "Status: Wiederverbindung", "Die velmora Fernwartung ist aktuell nicht aktiv."},
      {ssHostHandover, "Status: Neustart beim Kunden", "Die velmora Fernwartung ist aktuell nicht aktiv."},
      {ssClosed, "Status: beendet", "Die velmora Fernwartung ist aktuell nicht aktiv."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(SessionStateText(c.State));
    TqxStatusTexts t = StatusTexts(WithSession(c.State));
    EXPECT_EQ(t.State, c.Label);
    EXPECT_EQ(t.WelcomeSubtitle, c.Subtitle);
    EXPECT_EQ(t.WelcomeTitle, "Willkommen zur velmora Fernwartung!");
    EXPECT_FALSE(t.LeaseVisible);
  }
}

TEST(HostStatusTexts, WithoutSessionAndActiveControls) {
  TqxStatusInput in;
  in.ProductName = "Muster Hilfe";
  in.WelcomeTitle = "Hallo";
  in.LeaseSeconds = 40;  // no session: never shown
  TqxStatusTexts idle = StatusTexts(in);
  EXPECT_EQ(idle.State, "Status: bereit");
  // Without a session, the subtitle adds a hint naming the connect button.
  EXPECT_EQ(idle.WelcomeSubtitle,
            "Die Muster Hilfe ist aktuell nicht aktiv. Um die Verbindung herzustellen, klicken Sie einfach auf "
            "\"Verbindung herstellen\".");
  EXPECT_EQ(idle.WelcomeTitle, "Hallo");
  EXPECT_EQ(idle.PrimaryCaption, "Verbindung herstellen");
  EXPECT_FALSE(idle.AllowInputEnabled);
  EXPECT_FALSE(idle.CopyEnabled);
  EXPECT_TRUE(idle.SiteChooserEnabled);
  EXPECT_FALSE(idle.LeaseVisible);

  TqxStatusInput running = WithSession(ssRunning);
  // With a running session the button disconnects, and input and copy are enabled while the site
  // chooser is locked.
  running.HasSessionNumber = true;
  TqxStatusTexts active = StatusTexts(running);
  EXPECT_EQ(active.PrimaryCaption, "Verbindung trennen");
  EXPECT_TRUE(active.AllowInputEnabled);
  EXPECT_TRUE(active.CopyEnabled);
  EXPECT_FALSE(active.SiteChooserEnabled);
}

TEST(HostStatusTexts, ARunningSessionWithoutTechniciansWaitsForTheService) {
  // A session restored after a gateway outage runs again, but nobody may be there.
  TqxStatusInput alone = WithSession(ssRunning);
  alone.Technicians = 0;
  // Only an explicit 0 turns the running texts into the waiting ones; WithSession leaves
  // Technicians at its default, which shows the connected text.
  EXPECT_EQ(StatusTexts(alone).State, "Status: angemeldet, warte auf den Service");
  EXPECT_EQ(StatusTexts(alone).WelcomeSubtitle,
            "Die Verbindung ist hergestellt. Bitte warten Sie, bis sich ein Servicemitarbeiter verbindet.");
  alone.Technicians = 1;
  EXPECT_EQ(StatusTexts(alone).State, "Status: Servicemitarbeiter ist verbunden");
}

TEST(HostStatusTexts, LastErrorOfAClosedSessionAndLease) {
  TqxStatusInput closed = WithSession(ssClosed);
  closed.LastError = "Das Gateway hat die Anmeldung nicht beantwortet.";
  // The error replaces the state word after "Status: ".
  EXPECT_EQ(StatusTexts(closed).State, "Status: Das Gateway hat die Anmeldung nicht beantwortet.");
  TqxStatusInput running = WithSession(ssRunning);
  running.LastError = "alt";  // only a closed session shows its error
  EXPECT_EQ(StatusTexts(running).State, "Status: Servicemitarbeiter ist verbunden");

  TqxStatusInput lease = WithSession(ssLeasePending);
  lease.LeaseSeconds = 87;
  TqxStatusTexts t = StatusTexts(lease);
  EXPECT_TRUE(t.LeaseVisible);
  // With LeaseSeconds 87 in the lease-pending state, the lease line appears and counts down in
  // seconds.
  EXPECT_EQ(t.Lease, "Verbindung unterbrochen - Wiederaufnahme möglich für noch 87 Sekunden");
}

TEST(HostStatusTexts, StateLogLines) {
  EXPECT_EQ(SessionStateLogText(ssRegistered, crNone), "Am Gateway angemeldet. Warte auf den Service.");
  EXPECT_EQ(SessionStateLogText(ssLeasePending, crNone),
            "Die Verbindung ist unterbrochen. Es wird versucht, sie wieder aufzunehmen.");
  EXPECT_EQ(SessionStateLogText(ssClosed, crLeaseExpired), "Sitzung beendet: Reconnect-Zeitfenster abgelaufen");
  // A running state gives an empty text, which means no log line.
  EXPECT_EQ(SessionStateLogText(ssRunning, crNone), "");
}

TEST(HostTechnicians, ListNamesPeersAndViewers) {
  // A named member shows its name. A nameless one shows the first 8 characters of its peer,
  // counted as characters, so the umlauts stay whole. Roles match without case, viewers get a
  // suffix, and non-object entries are skipped.
  PJSON members =
      Members({Member("a1b2c3d4-0000-4000-8000-000000000001", "controller", "Petra Berger"),
               Member("9f8e7d6c-1111-4000-8000-000000000002", "viewer"), Member("ÄÖÜäöüßé-2222", "controller"),
               Member("abc", "Viewer", "Kurz"), IJSONObject::String("kein Objekt")});
  EXPECT_EQ(TechnicianList(members),
            "Petra Berger, Servicemitarbeiter 9f8e7d6c (sieht zu), Servicemitarbeiter ÄÖÜäöüßé, Kurz (sieht zu)");
  // Only the two controller entries count, named or not.
  EXPECT_EQ(ControllerCount(members), 2);
  // A peer shorter than 8 characters is used whole.
  EXPECT_EQ(TechnicianList(Members({Member("12", "viewer")})), "Servicemitarbeiter 12 (sieht zu)");
  EXPECT_EQ(TechnicianList(nullptr), "");
  EXPECT_EQ(TechnicianList(NewJSONArray()), "");
  EXPECT_EQ(ControllerCount(nullptr), 0);
}

TEST(HostTechnicians, ViewFollowsWhoIsConnected) {
  TqxTechnicianInput none;
  none.ProductName = "velmora Fernwartung";
  TqxTechnicianView empty = TechnicianView(none);
  // With nobody connected, the menu holds one placeholder entry and every action is disabled;
  // diagnostics stay visible.
  EXPECT_EQ(empty.Label, "Verbundene Servicemitarbeiter: keine");
  EXPECT_EQ(empty.MenuEntries, std::vector<std::string>{"(niemand verbunden)"});
  EXPECT_EQ(empty.TrayTip, "velmora Fernwartung - warte auf den Servicemitarbeiter");
  EXPECT_FALSE(empty.ClipboardEnabled);
  EXPECT_FALSE(empty.RestartEnabled);
  EXPECT_FALSE(empty.ElevateEnabled);
  EXPECT_EQ(empty.ElevateCaption, "Fernwartung mit Administratorrechten neu starten");
  EXPECT_TRUE(empty.DiagnosticsVisible);
  EXPECT_FALSE(empty.DiagnosticsEnabled);

  TqxTechnicianInput viewer = none;
  viewer.List = "Servicemitarbeiter 9f8e7d6c (sieht zu), Petra Berger (sieht zu)";
  viewer.Elevated = true;
  TqxTechnicianView v = TechnicianView(viewer);
  EXPECT_EQ(v.Label, "Verbundene Servicemitarbeiter: " + viewer.List);
  // The menu entries are the list split at each comma and space.
  EXPECT_EQ(v.MenuEntries,
            (std::vector<std::string>{"Servicemitarbeiter 9f8e7d6c (sieht zu)", "Petra Berger (sieht zu)"}));
  EXPECT_EQ(v.TrayTip, "velmora Fernwartung - verbunden: " + viewer.List);
  EXPECT_TRUE(v.ClipboardEnabled);
  EXPECT_TRUE(v.RestartEnabled);
  EXPECT_TRUE(v.ElevateEnabled);
  // When elevated, the elevate entry offers a return to standard rights instead.
  EXPECT_EQ(v.ElevateCaption, "Fernwartung mit Standardrechten fortsetzen");
  EXPECT_FALSE(v.DiagnosticsEnabled) << "a viewer alone may not get a diagnostics package";

  TqxTechnicianInput controller = viewer;
  controller.Controllers = 1;
  // Diagnostics need at least one controller and no run in progress. With DiagEnabled false they
  // are hidden.
  EXPECT_TRUE(TechnicianView(controller).DiagnosticsEnabled);
  controller.DiagRunning = true;
  EXPECT_FALSE(TechnicianView(controller).DiagnosticsEnabled);
  controller.DiagEnabled = false;
  EXPECT_FALSE(TechnicianView(controller).DiagnosticsVisible);
}

TEST(HostTechnicians, MembershipTexts) {
  TqxMembershipTexts c = MembershipTexts("Petra Berger", rrController, true);
  EXPECT_EQ(c.Log, "Petra Berger ist der Sitzung beigetreten (controller).");
  EXPECT_EQ(c.Balloon, "Petra Berger hat sich verbunden und kann Ihren Rechner steuern.");
  // An empty name falls back to a generic technician, and the balloon wording follows the role.
  TqxMembershipTexts v = MembershipTexts("", rrViewer, true);
  EXPECT_EQ(v.Log, "Ein Servicemitarbeiter ist der Sitzung beigetreten (viewer).");
  EXPECT_EQ(v.Balloon, "Ein Servicemitarbeiter hat sich verbunden und sieht zu.");
  TqxMembershipTexts l = MembershipTexts("Petra Berger", rrController, false);
  EXPECT_EQ(l.Log, "Petra Berger hat die Sitzung verlassen.");
  EXPECT_EQ(l.Balloon, "Petra Berger hat die Verbindung getrennt.");
}

TEST(HostReconnect, OnlyAfterAnEndTheUserDidNotAskFor) {
  // Walks every close reason. Only crUserRequested stays disarmed when the second argument is
  // true; a false second argument or a true third argument disarms every reason.
  for (int r = crNone; r <= kCloseReasonLast; ++r) {
    const auto reason = static_cast<TqxCloseReason>(r);
    SCOPED_TRACE(CloseReasonText(reason));
    TqxReconnectCountdown countdown;
    EXPECT_EQ(countdown.SessionClosed(reason, true, false), reason != crUserRequested);
    // An armed countdown starts at 5 ticks.
    EXPECT_EQ(countdown.Remaining(), reason == crUserRequested ? 0 : 5);
    TqxReconnectCountdown off, handover;
    EXPECT_FALSE(off.SessionClosed(reason, false, false));
    EXPECT_FALSE(handover.SessionClosed(reason, true, true));
    EXPECT_EQ(off.Remaining() + handover.Remaining(), 0);
  }
}

TEST(HostReconnect, ConnectsOnTheFifthTickOnce) {
  TqxReconnectCountdown countdown;
  // Ticks before anything is armed never fire.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(countdown.Tick()) << "nothing armed";
  ASSERT_TRUE(countdown.SessionClosed(crLeaseExpired, true, false));
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(countdown.Tick()) << "tick " << i;
  // The fifth tick fires once, and the countdown then falls back to 0 and stays quiet.
  EXPECT_TRUE(countdown.Tick());
  EXPECT_FALSE(countdown.Tick());
  EXPECT_EQ(countdown.Remaining(), 0);

  ASSERT_TRUE(countdown.SessionClosed(crGatewayShutdown, true, false));
  countdown.Tick();
  countdown.Cancel();  // the user connected or disconnected meanwhile
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(countdown.Tick());
}

TEST(HostReconnect, CloseErrorOnlyForAFailedHandshake) {
  // Only a failed handshake gives a message. An empty detail falls back to the unreachable-gateway
  // text after the fixed first line and a blank line.
  EXPECT_EQ(CloseErrorMessage(crHandshakeFailed, ""),
            "Die Verbindung konnte nicht hergestellt werden.\r\n\r\nDas Gateway war nicht erreichbar.");
  EXPECT_EQ(CloseErrorMessage(crHandshakeFailed, "Das Gateway hat die Anmeldung nicht beantwortet."),
            "Die Verbindung konnte nicht hergestellt werden.\r\n\r\nDas Gateway hat die Anmeldung nicht beantwortet.");
  EXPECT_EQ(CloseErrorMessage(crLeaseExpired, "x"), "");
}

TEST(HostStatusTexts, ConnectErrorsInWordsAUserUnderstands) {
  const std::string refused =
      "Das Gateway hat den Zugang dieser Installation abgelehnt: API-Schlüssel oder API-Geheimnis stimmen nicht. "
      "Bitte wenden Sie sich an Ihren Dienstleister.";
  const std::string unreachable =
      "Das Gateway ist nicht erreichbar. Bitte prüfen Sie die Internetverbindung und versuchen Sie es später erneut.";
  const std::string rejected =
      "Das Gateway hat die Verbindung abgelehnt. Bitte versuchen Sie es später erneut oder wenden Sie sich an Ihren "
      "Dienstleister.";
  // Any detail with an authorization failure becomes the access-refused text. The
  // connection-failure message becomes unreachable; other rejections and an empty detail become
  // rejected. The missing-API-access text passes through unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"Der öffentliche Schlüssel des Gateways konnte nicht abgeholt werden: Authorization failed.", refused},
      {"EqxRemoteTransport: Das Gateway hat die Nachricht abgelehnt (HTTP 401 bei http://gw/publish).\r\n"
       "{\"success\":false,\"errorMessage\":\"Authorization failed.\"}",
       refused},
      {"Es konnte keine Verbindung mit dem Server hergestellt werden (WinHTTP-Fehler 12029).", unreachable},
      {"Das Gateway hat die Nachricht abgelehnt (HTTP 500 bei http://gw/publish).\r\n{\"success\":false}", rejected},
      {"", rejected},
      {"Es ist kein API-Zugang zum Gateway konfiguriert. Bitte Configure aufrufen.",
       "Es ist kein API-Zugang zum Gateway konfiguriert. Bitte Configure aufrufen."},
  };
  for (const auto& [detail, shown] : cases) {
    SCOPED_TRACE(detail);
    EXPECT_EQ(ConnectErrorForUser(detail), shown);
  }
  // CloseErrorMessage runs its detail through the same translation.
  EXPECT_EQ(CloseErrorMessage(crHandshakeFailed, "Authorization failed."),
            "Die Verbindung konnte nicht hergestellt werden.\r\n\r\n" + refused);
}

TEST(HostQuit, SecondRequestChangesNothing) {
  TqxQuitRequest quit;
  EXPECT_FALSE(quit.Quitting());
  // Begin returns true only on the first call, so quitting starts once.
  EXPECT_TRUE(quit.Begin());
  EXPECT_TRUE(quit.Quitting());
  EXPECT_FALSE(quit.Begin());
  EXPECT_TRUE(quit.Quitting());
}

TEST(HostWindowLog, LineFormat) {
  // Each part is padded to two digits, with two spaces before the text, even when the text is
  // empty.
  EXPECT_EQ(WindowLogLine(7, 5, 9, "Bereit."), "07:05:09  Bereit.");
  EXPECT_EQ(WindowLogLine(23, 59, 0, ""), "23:59:00  ");
}

TEST(HostAddresses, FilteredAndLimited) {
  EXPECT_EQ(HostIPv4AddressList({{127, 0, 0, 1},
                                 {192, 168, 1, 20},
                                 {169, 254, 3, 4},
                                 {192, 168, 1, 20},
                                 {10, 0, 0, 5},
                                 {169, 253, 0, 1},
                                 {172, 16, 0, 1},
                                 {8, 8, 8, 8}}),
            "192.168.1.20, 10.0.0.5, 169.253.0.1, 172.16.0.1");
  EXPECT_EQ(HostIPv4AddressList({{127, 1, 2, 3}}), "");
  EXPECT_EQ(HostIPv4AddressList({}), "");
}

TEST(HostWindowPlace, StaysInsideTheWorkArea) {
  const TqxWindowBox work{0, 0, 1366, 728};  // 1366 x 768 with a 40 px task bar
  // Box fields are left, top, width, height. Moved up: 728 - 560 = 168. Too tall: the height is
  // capped at 728 with top 0, and the left becomes 1366 - 1220 = 146. Negative coordinates are
  // clamped to the area's edge.
  struct TCase {
    TqxWindowBox Wanted, Placed;
  } cases[] = {
      {{276, 234, 813, 300}, {276, 234, 813, 300}},  // fits: unchanged
      {{276, 234, 813, 560}, {276, 168, 813, 560}},  // details open: moved up
      {{276, 234, 1220, 840}, {146, 0, 1220, 728}},  // 150 %: as tall as the area, moved left
      {{-50, -20, 813, 300}, {0, 0, 813, 300}},      // never above or left of the area
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Wanted.Left << "," << c.Wanted.Top << " " << c.Wanted.Width << "x"
                                    << c.Wanted.Height);
    // In the offset area checked after the loop, the bottom is 40 + 1040 = 1080, so a 560-high
    // window is moved up to 1080 - 560 = 520, and left 1400 already fits.
    EXPECT_EQ(FitIntoWorkArea(c.Wanted, work), c.Placed);
  }
  // A work area that does not start at the origin (task bar on top, second monitor).
  EXPECT_EQ(FitIntoWorkArea({1400, 900, 813, 560}, {1366, 40, 1920, 1040}), (TqxWindowBox{1400, 520, 813, 560}));
}
