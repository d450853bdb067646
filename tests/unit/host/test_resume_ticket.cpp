/*
 * Exercises the resume-ticket helpers: writing a TqxResumeTicket to JSON and reading it back,
 * checking it against a clock and a machine name, wiping it, and building the command lines, pipe
 * names, SDDL strings, restart checks and prompts used for a restart with continuation. Each test
 * builds its own input from Sample() or a local table, so no test depends on another's state.
 * Table rows stream their name or input into every expectation, so a failing row names itself.
 */
#include <gtest/gtest.h>
#include <functional>

#include "host/resume_ticket.h"
#include "utils/json.h"

using namespace qx;

namespace {

// Shorthand that turns ISO text into a TDateTime, passing true as every date parse in these tests
// does.
TDateTime At(const char* AIso) { return ParseISODateTime(AIso, true); }

// Every field is filled with something that is easy to lose in encoding: quotes, a backslash and a
// non-ASCII letter in Ticket, spaces and backslashes in the ini path, and an expiry with
// milliseconds.
TqxResumeTicket Sample() {
  TqxResumeTicket t;
  t.SessionID = "123456789";
  t.Ticket = "tk-\"quoted\"\\ä";
  t.Kind = "reboot";
  t.SiteName = "Zentrale Köln";
  t.GatewayUrl = "https://gw.example:8443/";
  t.IniFileName = "C:\\Program Files\\Fernwartung\\fern wartung.ini";
  t.MachineName = "PC-0815";
  t.ExpiresUtc = At("2026-12-14T10:15:30.250Z");
  return t;
}

}  // namespace

TEST(ResumeTicket, JsonRoundTripKeepsEveryFieldAndTheMilliseconds) {
  const TqxResumeTicket t = Sample();
  const std::string text = ResumeTicketToJSON(t);
  PJSON o = ParseJSONText(text);
  ASSERT_TRUE(o && o->IsObject());
  EXPECT_EQ(o->GetSDefault("expiresUtc", ""), "2026-12-14T10:15:30.250Z");
  EXPECT_EQ(o->GetSDefault("ini", ""), t.IniFileName);
  // Eight members, one for each field Sample() sets, so the writer may add no extra keys.
  EXPECT_EQ(o->MemberCount(), 8u);
  TqxResumeTicket back;
  ASSERT_TRUE(ResumeTicketFromJSON(text, back));
  // Ticket equality includes the milliseconds of ExpiresUtc, so a writer that dropped the fraction
  // would fail here rather than only in the text check above.
  EXPECT_EQ(back, t);
}

TEST(ResumeTicket, ReadingToleratesMissingKeysAndBadDatesButNotNonObjects) {
  TqxResumeTicket t;
  // Missing keys leave their fields empty, and an unreadable expiry leaves ExpiresUtc zero, yet
  // the read still reports success.
  ASSERT_TRUE(ResumeTicketFromJSON(R"({"session":"42","expiresUtc":"morgen"})", t));
  EXPECT_EQ(t.SessionID, "42");
  EXPECT_TRUE(t.Ticket.empty());
  EXPECT_TRUE(t.ExpiresUtc.IsZero());
  // A zone other than Z is turned into UTC.
  ASSERT_TRUE(ResumeTicketFromJSON(R"({"expiresUtc":"2026-12-14T11:00:00.000+01:00"})", t));
  // Eleven o'clock at +01:00 must come back as ten o'clock UTC.
  EXPECT_EQ(t.ExpiresUtc, At("2026-12-14T10:00:00.000Z"));
  // Empty text, an array, a bare string, a truncated object and a broken literal must all be
  // refused.
  for (const char* bad : {"", "[1,2]", "\"text\"", "{\"session\":", "nul"}) {
    // A value is planted before each failing read so the test proves the target is cleared even
    // when reading fails.
    t.SessionID = "left over";
    EXPECT_FALSE(ResumeTicketFromJSON(bad, t)) << bad;
    EXPECT_TRUE(t.SessionID.empty()) << bad;
  }
}

// Row by row, this table fixes the rules: the machine name compares without regard to case, an
// empty recorded name skips that check, an expiry equal to now or zero counts as expired, and an
// incomplete ticket is reported before its expiry.
TEST(ResumeTicket, ValidationTable) {
  const TDateTime now = At("2026-12-14T10:00:00.000Z");
  struct TCase {
    const char* Name;
    std::function<void(TqxResumeTicket&)> Change;
    const char* Machine;
    const char* Error;
  };
  const TCase cases[] = {
      {"valid", [](TqxResumeTicket&) {}, "PC-0815", ""},
      {"machine name in other case", [](TqxResumeTicket&) {}, "pc-0815", ""},
      {"no machine recorded", [](TqxResumeTicket& t) { t.MachineName.clear(); }, "OTHER", ""},
      {"empty ticket", [](TqxResumeTicket& t) { t.Ticket.clear(); }, "PC-0815",
       "Die abgelegte Wiederaufnahme ist unvollständig."},
      {"empty session", [](TqxResumeTicket& t) { t.SessionID.clear(); }, "PC-0815",
       "Die abgelegte Wiederaufnahme ist unvollständig."},
      {"expired", [&](TqxResumeTicket& t) { t.ExpiresUtc = now.AddSeconds(-1); }, "PC-0815",
       "Die Frist für die Wiederaufnahme ist abgelaufen."},
      {"expires this very moment", [&](TqxResumeTicket& t) { t.ExpiresUtc = now; }, "PC-0815",
       "Die Frist für die Wiederaufnahme ist abgelaufen."},
      {"no expiry", [](TqxResumeTicket& t) { t.ExpiresUtc = TDateTime(); }, "PC-0815",
       "Die Frist für die Wiederaufnahme ist abgelaufen."},
      {"other machine", [](TqxResumeTicket&) {}, "PC-4711",
       "Die abgelegte Wiederaufnahme stammt von einem anderen Rechner."},
      {"incomplete and expired: incomplete first", [](TqxResumeTicket& t) { t = {}; }, "PC-0815",
       "Die abgelegte Wiederaufnahme ist unvollständig."},
  };
  for (const auto& c : cases) {
    TqxResumeTicket t = Sample();
    // Every row starts 90 seconds before expiry, so only the row's Change can make validation
    // fail.
    t.ExpiresUtc = now.AddSeconds(90);
    c.Change(t);
    // Pre-filled so the test proves a successful validation overwrites the error with an empty
    // string.
    std::string error = "stale";
    // The return value must be true exactly when the row expects no error text.
    EXPECT_EQ(ValidateResumeTicket(t, now, c.Machine, error), std::string(c.Error).empty()) << c.Name;
    EXPECT_EQ(error, c.Error) << c.Name;
  }
}

TEST(ResumeTicket, WipingForgetsTheSecrets) {
  TqxResumeTicket t = Sample();
  WipeResumeTicket(t);
  // Comparing with a default ticket checks every field, not only the secret ones.
  EXPECT_EQ(t, TqxResumeTicket());
}

// The program path is quoted only when it contains a space, an already quoted path is not quoted
// twice, the ini path is always quoted after /ini:, and an empty ini path leaves the option out.
TEST(ResumeCommandLines, QuotingOfProgramAndIniFile) {
  struct TCase {
    const char* Program;
    const char* Ini;
    const char* Expected;
  };
  const TCase cases[] = {
      {"C:\\Tools\\Fernwartung.exe", "", "C:\\Tools\\Fernwartung.exe -RESUME"},
      {"C:\\Program Files\\q\\Fernwartung.exe", "", "\"C:\\Program Files\\q\\Fernwartung.exe\" -RESUME"},
      {"\"C:\\Program Files\\q\\Fernwartung.exe\"", "", "\"C:\\Program Files\\q\\Fernwartung.exe\" -RESUME"},
      {"C:\\Tools\\Fernwartung.exe", "C:\\Daten\\my settings.ini",
       "C:\\Tools\\Fernwartung.exe -RESUME /ini:\"C:\\Daten\\my settings.ini\""},
      {"C:\\Tools\\Fernwartung.exe", "C:\\x.ini", "C:\\Tools\\Fernwartung.exe -RESUME /ini:\"C:\\x.ini\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ResumeAutostartCommandLine(c.Program, c.Ini), c.Expected) << c.Program;
  // A pipe name is the prefix plus a suffix shaped like a GUID.
  const std::string pipe = std::string(kResumePipePrefix) + "0b8e3c9a-1111-2222-3333-444455556666";
  EXPECT_EQ(ResumePipeArguments(pipe, ""), "-RESUMEPIPE:" + pipe);
  EXPECT_EQ(ResumePipeArguments(pipe, "D:\\a b\\c.ini"), "-RESUMEPIPE:" + pipe + " /ini:\"D:\\a b\\c.ini\"");
}

TEST(ResumePipe, NamesAndSddl) {
  // The pipe part and the name prefix are accepted in any case. The rejected names cover an empty
  // suffix, a remote server, another prefix and a bare name without a pipe path.
  EXPECT_TRUE(IsResumePipeName("\\\\.\\PIPE\\Quandor.Fernwartung.abc"));
  for (const char* bad : {"", "\\\\.\\pipe\\quandor.Fernwartung.", "\\\\server\\pipe\\quandor.Fernwartung.x",
                          "\\\\.\\pipe\\other.x", "quandor.Fernwartung.x"})
    EXPECT_FALSE(IsResumePipeName(bad)) << bad;

  // A protected DACL granting full access to the owner, the built-in administrators and the local
  // system.
  const std::string base = "D:P(A;;GA;;;OW)(A;;GA;;;BA)(A;;GA;;;SY)";
  std::string sddl;
  ASSERT_TRUE(ResumePipeSddl("", sddl));
  EXPECT_EQ(sddl, base);
  // The SID is appended as one more full-access entry exactly as given; the lower-case s is kept.
  ASSERT_TRUE(ResumePipeSddl("s-1-5-21-1-2-3-1001", sddl));
  EXPECT_EQ(sddl, base + "(A;;GA;;;s-1-5-21-1-2-3-1001)");
  // Anything that could close the entry and add one of its own, or is no SID, is refused.
  for (const char* bad : {"S-1-5-21-1)(A;;GA;;;WD", "S-1-5;x", "S-1-5(", "WD", "S-1-", "X-1-5-18"}) {
    EXPECT_FALSE(ResumePipeSddl(bad, sddl)) << bad;
  }
  // Only the exact text "ok" counts as success: no other case and no trailing space.
  EXPECT_TRUE(IsResumeSuccessAnswer("ok"));
  for (const char* answer : {"", "fail", "OK", "ok ", "okay"}) EXPECT_FALSE(IsResumeSuccessAnswer(answer)) << answer;
}

// The rows fix the order of checks. Modes other than reboot, elevate and unelevate are ignored
// silently. A handover already in progress is ignored with a log line. Without a usable connection
// or with fewer than one technician, the request is declined. Elevate is declined when already
// elevated, and unelevate when not elevated. Everything else passes with no log line and no
// decline text.
TEST(RestartRequest, ChecksBeforeTheUserIsAsked) {
  struct TCase {
    const char* Mode;
    bool HandingOver, Usable;
    int Technicians;
    bool Elevated;
    bool Ignore;
    const char* Log;
    const char* Decline;
  };
  const char* noTech = "Kein Servicemitarbeiter verbunden.";
  const char* noTechLog = "Ein Neustart mit Fortsetzung ist nur möglich, solange ein Servicemitarbeiter verbunden ist.";
  const char* admin = "Die Fernwartung läuft bereits mit Administratorrechten.";
  const char* standard = "Die Fernwartung läuft bereits mit Standardrechten.";
  const TCase cases[] = {
      {"shutdown", false, true, 1, false, true, "", ""},
      {"", false, true, 1, false, true, "", ""},
      {"reboot", true, true, 1, false, true, "Ein Neustart mit Fortsetzung läuft bereits.", ""},
      {"reboot", false, false, 1, false, false, noTechLog, noTech},
      {"reboot", false, true, 0, false, false, noTechLog, noTech},
      {"elevate", false, true, -1, false, false, noTechLog, noTech},
      {"elevate", false, true, 1, true, false, admin, admin},
      {"unelevate", false, true, 1, false, false, standard, standard},
      {"reboot", false, true, 2, true, false, "", ""},
      {"elevate", false, true, 1, false, false, "", ""},
      {"unelevate", false, true, 1, true, false, "", ""},
  };
  for (const auto& c : cases) {
    const auto r = CheckRestartRequest(c.Mode, c.HandingOver, c.Usable, c.Technicians, c.Elevated);
    const std::string what = std::string(c.Mode) + "/" + std::to_string(c.Technicians);
    EXPECT_EQ(r.Ignore, c.Ignore) << what;
    EXPECT_EQ(r.Log, c.Log) << what;
    EXPECT_EQ(r.DeclineInfo, c.Decline) << what;
  }
}

TEST(RestartRequest, PromptsKindsAndNextSteps) {
  const auto reboot = RestartPrompt("reboot", "Anna Berg", true);
  EXPECT_EQ(reboot.YesCaption, "Jetzt neu starten");
  EXPECT_EQ(reboot.Text.rfind("Anna Berg möchte Ihren Computer neu starten. Nach dem Neustart", 0), 0u) << reboot.Text;
  EXPECT_NE(reboot.Text.find("fortgesetzt.\r\n\r\nBitte speichern"), std::string::npos);
  const auto tray = RestartPrompt("reboot", "", false);
  EXPECT_EQ(tray.Text.rfind("Ihr Computer wird neu gestartet. Nach", 0), 0u) << tray.Text;
  const auto elevate = RestartPrompt("elevate", "", false);
  EXPECT_EQ(elevate.YesCaption, "Einverstanden");
  EXPECT_EQ(elevate.Text.rfind("Die Fernwartung wird mit Administratorrechten neu gestartet. Windows fragt", 0), 0u);
  EXPECT_NE(elevate.Text.find("bestehen.\r\n\r\nMit Administratorrechten kann der Servicemitarbeiter auch Programme "
                              "bedienen, die Administratorrechte brauchen."),
            std::string::npos);

  // Both directions of elevation reach the gateway as the same kind.
  EXPECT_EQ(GatewayHandoverKind("unelevate"), "elevate");
  EXPECT_EQ(GatewayHandoverKind("elevate"), "elevate");
  EXPECT_EQ(GatewayHandoverKind("reboot"), "reboot");

  EXPECT_EQ(HandoverStepFor("reboot", false), TqxHandoverStep::hsPrepareReboot);
  // The flag chooses the shell-user variant for reboot; an unknown kind gives hsNone.
  EXPECT_EQ(HandoverStepFor("reboot", true), TqxHandoverStep::hsPrepareRebootForShellUser);
  EXPECT_EQ(HandoverStepFor("elevate", false), TqxHandoverStep::hsStartElevated);
  EXPECT_EQ(HandoverStepFor("unelevate", true), TqxHandoverStep::hsStartUnelevated);
  EXPECT_EQ(HandoverStepFor("x", true), TqxHandoverStep::hsNone);

  TqxResumeTicket t;
  t.ExpiresUtc = ParseISODateTime("2026-12-14T10:01:30.900Z", true);
  // The expiry lies 90.9 seconds ahead, and the result is 90, so the remaining seconds are
  // truncated, not rounded.
  EXPECT_EQ(ResumeRemainingSeconds(t, ParseISODateTime("2026-12-14T10:00:00.000Z", true)), 90);
}
