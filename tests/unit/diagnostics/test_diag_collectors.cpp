/*
 * Tests the diagnostic collectors through their pure helpers and result builders, so no live
 * system data is needed. File reading, masks, sizes, settings and descriptions are checked
 * directly. The collectors that take prepared inputs (event tallies, program, disk, process,
 * service and update lists, network probes) are checked the same way. Each collector writes its
 * result items and its package files into a TFakeContext, which the tests read back. The context
 * is passed as a shared_ptr with an empty deleter because it lives on the test's stack.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "diag_fakes.h"
#include "diagnostics/diag_collectors.h"
#include "test_support.h"
#include "utils/file_io.h"

using namespace qx;
using namespace qx::test;

namespace {

// Builds UTF-16 little-endian file bytes, optionally led by the byte-order mark, so ReadTail and
// the log collector can be tested on UTF-16 input.
std::string Utf16File(const std::u16string& AText, bool ABom = true) {
  // ABom=false gives bare UTF-16 with no mark at the start.
  std::string bytes = ABom ? std::string("\xFF\xFE", 2) : std::string();
  for (char16_t c : AText) {
    // Low byte first, then the high byte: each char16_t becomes exactly two bytes, so a text of n
    // units gives 2n bytes plus 2 for the mark.
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  return bytes;
}

// Flattens the result items into one "Caption=Value|level" line per item, so a whole result can be
// compared with one string and printed when an assertion fails.
std::string ItemsText(const TqxDiagResult& AResult) {
  std::string r;
  for (const TqxDiagItem& i : AResult.Items) r += i.Caption + "=" + i.Value + "|" + DiagLevelName(i.Level) + "\n";
  return r;
}

}  // namespace

// Each case writes a file, reads its last Tail bytes and compares the decoded UTF-8 text; a
// missing file must fail with a message.
TEST(DiagReadTail, DecodesTheEncodingsAndDropsThePartialFirstLine) {
  TTempDir dir;
  struct TCase {
    const char* Name;
    std::string Bytes;
    int64_t Tail;
    std::string Text;
  };
  // The text has 13 + 18 + 10 = 41 UTF-16 units, so the file is 84 bytes. Tail 41 starts at byte
  // 43, an odd offset inside a unit, and tail 42 starts at byte 42. In both cases the partial line
  // is dropped and only "dritte €\r\n" remains.
  const std::string utf16 = Utf16File(u"erste Zeile\r\nzweite Zeile äöü\r\ndritte €\r\n");  // 2 + 2*41 bytes
  // Worked example for the UTF-8 tail: the 24-byte file read with tail 12 starts at "e 2\n", so
  // everything up to and including the first line feed is discarded. In the "ä" case, tail 10 of
  // 11 bytes starts inside the two-byte ä and the same rule drops it. The ANSI and
  // replacement-character cases show that bytes which do not decode cleanly as UTF-8 are taken as
  // the ANSI code page.
  const TCase cases[] = {
      {"whole UTF-8 file without its byte-order mark", "\xEF\xBB\xBFZeile 1\nZeile 2 äö\n", 1000,
       "Zeile 1\nZeile 2 äö\n"},
      {"UTF-8 tail", "Zeile 1\nZeile 2\nZeile 3\n", 12, "Zeile 3\n"},
      {"UTF-8 tail that starts inside a character", "ä\nGrüße\n", 10, "Grüße\n"},
      {"tail without line feed keeps everything", "abcdefghij", 4, "ghij"},
      {"UTF-16 whole file", utf16, 1000, "erste Zeile\r\nzweite Zeile äöü\r\ndritte €\r\n"},
      {"UTF-16 from an odd start", utf16, 41, "dritte €\r\n"},
      {"UTF-16 from an even start", utf16, 42, "dritte €\r\n"},
      {"ANSI",
       "Gr\xF6\xDF"
       "e \x80 5\n",
       100, "Größe € 5\n"},
      {"text with a replacement character is read as ANSI", "\xEF\xBF\xBD", 100, "ï¿½"},
      {"empty file", "", 100, ""},
  };
  // A separate numbered file per case keeps each case's bytes independent of the others.
  int n = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string file = dir.File("log" + std::to_string(n++) + ".log");
    ASSERT_TRUE(WriteFileBytes(file, BytesOf(c.Bytes)));
    std::string text, error;
    // The streamed error is only shown when reading fails, which makes a failing case readable
    // together with SCOPED_TRACE.
    ASSERT_TRUE(ReadTail(file, c.Tail, text, error)) << error;
    EXPECT_EQ(text, c.Text);
  }
  // Reading a file that does not exist must return false and fill the error text.
  std::string text, error;
  EXPECT_FALSE(ReadTail(dir.File("fehlt.log"), 10, text, error));
  EXPECT_FALSE(error.empty());
}

// Checks folder and mask paths, newest-first selection limited by maxFiles, case-insensitive
// error-line counting, files refused by the package, and rows for missing folders and empty masks.
TEST(DiagAppLogs, NewestFilesOfEachPathWithErrorLines) {
  TTempDir dir;
  const std::filesystem::path logs = PathFromUtf8(dir.File("Praxis"));
  // The empty "alt" subfolder shows that a folder path only picks up files, not subfolders.
  std::filesystem::create_directories(logs / "alt");
  // Modification times are set relative to one clock reading, so the order a (1 h) < b (2 h) < c
  // (3 h) < d (4 h) is fixed.
  const auto now = std::filesystem::file_time_type::clock::now();
  const struct {
    const char* Name;
    std::string Bytes;
    int AgeHours;
  } files[] = {
      {"a.log", "Fehler: eins\nok\n", 1}, {"b.log", Utf16File(u"FEHLER zwei\r\nFehler drei\r\n"), 2},
      {"c.log", "ohne Befund\n", 3},      {"d.log", "zu alt\n", 4},
      {"notiz.txt", "kein Log\n", 0},
  };
  for (const auto& f : files) {
    const std::string path = Utf8FromPath(logs / f.Name);
    ASSERT_TRUE(WriteFileBytes(path, BytesOf(f.Bytes)));
    // notiz.txt gets age 0 but comes from its own "*.txt" path, so it does not compete with the
    // .log files.
    std::filesystem::last_write_time(logs / f.Name, now - std::chrono::hours(f.AgeHours));
  }
  // The first path is a bare folder and yields the .log files. maxFiles 3 keeps a, b and c and
  // drops d as the oldest. The missing folder and the *.csv mask that matches nothing each add one
  // row. errorPattern "^fehler" matches "Fehler" and "FEHLER" alike, so the match ignores case.
  TFakeContext ctx(ConfigOf(R"({"paths":["{APPDIR}/Praxis/","{APPDIR}/Praxis/*.txt","{APPDIR}/fehlt/*.log",)"
                            R"("{APPDIR}/Praxis/*.csv"],"maxFiles":3,"errorPattern":"^fehler"})"),
                   {{"APPDIR", dir.Path()}});
  ctx.RefuseFrom = 3;  // the fourth file exceeds the package
  TqxAppLogCollector collector(ctx.Config());
  // The empty deleter stops the shared_ptr from deleting the stack-owned context.
  const TqxDiagResult r = collector.Collect(std::shared_ptr<IqxDiagContext>(&ctx, [](IqxDiagContext*) {}));
  // Six rows: three .log files, notiz.txt, the missing folder and the empty mask.
  ASSERT_EQ(r.Items.size(), 6u) << ItemsText(r);
  EXPECT_EQ(r.Items[0].Caption, "a.log");
  // The value starts with the size rounded to whole MB and a local modification time as dd.mm.yyyy
  // hh:mm; the clock time itself is not compared.
  EXPECT_TRUE(std::regex_search(r.Items[0].Value,
                                std::regex("^0 MB, geändert [0-9]{2}\\.[0-9]{2}\\.[0-9]{4} [0-9]{2}:[0-9]{2}")))
      << r.Items[0].Value;
  // a.log has one matching line: "ok" does not start with fehler.
  EXPECT_NE(r.Items[0].Value.find(", 1 Fehlerzeilen"), std::string::npos) << r.Items[0].Value;
  EXPECT_EQ(r.Items[1].Caption, "b.log");
  EXPECT_NE(r.Items[1].Value.find(", 2 Fehlerzeilen"), std::string::npos) << r.Items[1].Value;
  EXPECT_EQ(r.Items[2].Caption, "c.log");
  EXPECT_EQ(r.Items[2].Value.find("Fehlerzeilen"), std::string::npos);
  // The refused file still gets a row, raised to warning, with the reason appended to its value.
  EXPECT_EQ(r.Items[3].Caption, "notiz.txt");
  EXPECT_EQ(r.Items[3].Level, dlWarning);
  EXPECT_NE(r.Items[3].Value.find(" - nicht ins Paket aufgenommen (Größe)"), std::string::npos);
  // A missing folder is reported under the configured path with its placeholder left in.
  EXPECT_EQ(r.Items[4].Caption, "{APPDIR}/fehlt/*.log");
  EXPECT_EQ(r.Items[4].Value, "Ordner nicht gefunden");
  EXPECT_EQ(r.Items[5].Value, "keine Dateien");
  // The refused file raises the whole result to warning.
  EXPECT_EQ(r.Level, dlWarning);
  // The four files counted include the refused notiz.txt, and 1 + 2 gives the 3 error lines.
  EXPECT_EQ(r.Summary, "4 Logdateien, 3 Fehlerzeilen.");
  // Only accepted files reach the package, named with a two-digit running number and the original
  // name.
  ASSERT_EQ(ctx.Files.size(), 3u);
  EXPECT_EQ(ctx.Files[0].first, "01-a.log");
  EXPECT_EQ(ctx.Files[1].first, "02-b.log");
  // The UTF-16 log is stored decoded as UTF-8 text, without its byte-order mark.
  EXPECT_EQ(ctx.Files[1].second, "FEHLER zwei\r\nFehler drei\r\n");
  EXPECT_EQ(ctx.Files[2].first, "03-c.log");
}

// A "paths" value that is a string rather than an array counts as no paths, so the collector skips
// instead of failing.
TEST(DiagAppLogs, WithoutPathsItIsSkipped) {
  TFakeContext ctx(ConfigOf(R"({"paths":"C:\\Logs"})"));
  TqxAppLogCollector collector(ctx.Config());
  const TqxDiagResult r = collector.Collect(std::shared_ptr<IqxDiagContext>(&ctx, [](IqxDiagContext*) {}));
  EXPECT_EQ(r.Level, dlSkipped);
  EXPECT_EQ(r.Summary, "Keine Logpfade konfiguriert.");
}

// Checks the shared rules: wildcard masks, size and percent text, and clamped or parsed settings.
TEST(DiagCollectorRules, MasksSizesPercentsAndSettings) {
  // Masks ignore case, also for umlauts, and "*" and "?" are wildcards.
  EXPECT_TRUE(DiagMaskMatches("Microsoft Edge", "microsoft*"));
  EXPECT_TRUE(DiagMaskMatches("Ärzte-Software 2", "ärzte-software ?"));
  EXPECT_FALSE(DiagMaskMatches("Edge", "Microsoft*"));
  EXPECT_TRUE(DiagMaskMatches("a.log", "*"));
  // A mask must match the whole name, so "*.log" rejects a name that only contains ".log".
  EXPECT_FALSE(DiagMaskMatches("a.log.bak", "*.log"));
  // Sizes use binary units: 512 << 20 bytes is "512 MB", and 1536 << 20 is "1.5 GB" with one
  // decimal.
  EXPECT_EQ(DiagSizeText(512ull << 20), "512 MB");
  EXPECT_EQ(DiagSizeText(1536ull << 20), "1.5 GB");
  // 12.5 rounds down to 12 and 13.5 rounds up to 14, so halves go to the even neighbour; 1/3 gives
  // 33.
  EXPECT_EQ(RoundedPercent(125, 1000), 12);  // halves to even
  EXPECT_EQ(RoundedPercent(135, 1000), 14);
  EXPECT_EQ(RoundedPercent(1, 3), 33);
  // The values cover a value below the minimum, one above the maximum, a number given as a string,
  // a missing key and a string where a list is expected.
  const PJSON c = ConfigOf(R"({"max":0,"days":365,"top":"12","names":"x"})");
  // The arguments are key, default, minimum and maximum: 0 is raised to 1 and 365 is lowered to
  // 90, while the missing key yields the default 30.
  EXPECT_EQ(DiagIntSetting(c, "max", 100, 1, 5000), 1);
  EXPECT_EQ(DiagIntSetting(c, "days", 7, 1, 90), 90);
  EXPECT_EQ(DiagIntSetting(c, "top", 30, 1, 500), 12);
  EXPECT_EQ(DiagIntSetting(c, "fehlt", 30, 1, 500), 30);
  // A single string is not turned into a one-element list.
  EXPECT_TRUE(DiagStringListSetting(c, "names").empty());
}

// Each collector type has a German description that may take values from its settings, such as log
// names, days, top count and service names.
TEST(DiagCollectorRules, DescriptionsOfEveryType) {
  struct TCase {
    const char* Type;
    const char* Config;
    const char* Text;
  };
  const TCase cases[] = {
      {"sysinfo", "{}", "Windows-Version, Hardware, Laufwerke und Netzwerkadressen."},
      {"eventlog", R"({"logs":["Application","System"],"days":120})",
       "Fehler und Warnungen der Ereignisprotokolle Application, System der letzten 120 Tage - nur Zeit, Quelle und "
       "Ereignisnummer, keine Meldungstexte."},
      {"applogs", "{}",
       "Das Ende (je 256 KB) der neuesten Logdateien der Praxisanwendung, mit geschwärzten persönlichen Daten."},
      {"apps", "{}", "Liste der installierten Programme mit Version und Hersteller."},
      {"net", "{}",
       "Erreichbarkeit der Fernwartung und weiterer Server (Namensauflösung, Verbindung, Antwortzeit) und die "
       "Proxy-Einstellung."},
      {"disks", "{}", "Freier Platz auf den eingebauten Laufwerken."},
      {"processes", R"({"top":5})",
       "Die 5 Programme mit dem größten Speicherbedarf (nur Name und Speicher) und die Speicherauslastung."},
      {"services", R"({"names":["Spooler","Praxis*"]})", "Zustand der Dienste Spooler, Praxis*."},
      {"services", "{}", "Zustand ausgewählter Dienste (derzeit keine eingetragen)."},
      {"hotfixes", "{}", "Windows-Build und Stand der Windows-Updates."},
  };
  // SCOPED_TRACE names the type so a failing case can be found, since "services" occurs twice.
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type);
    EXPECT_EQ(DiagDescribe(c.Type, ConfigOf(c.Config)), c.Text);
  }
}

// The uptime is given in milliseconds and reported in whole days.
TEST(DiagCollectorRules, SysInfoItems) {
  // 13 days plus 86399999 ms is one millisecond short of 14 days and is still shown as 13 days
  // with the normal summary.
  TqxDiagResult r = SysInfoResult(false, 13 * 86400000ull + 86399999ull);
  EXPECT_EQ(ItemsText(r), "Neustart ausstehend=nein|ok\nLaufzeit seit Neustart=13 Tage|ok\n");
  EXPECT_EQ(r.Summary, "Systemübersicht aufgenommen.");
  // Exactly 14 days of uptime switches the summary to the restart advice.
  r = SysInfoResult(false, 14 * 86400000ull);
  EXPECT_EQ(r.Summary, "Ein Neustart wäre angebracht.");
  // A pending restart makes its row and the whole result a warning, even at zero uptime.
  r = SysInfoResult(true, 0);
  EXPECT_EQ(ItemsText(r), "Neustart ausstehend=ja|warning\nLaufzeit seit Neustart=0 Tage|ok\n");
  EXPECT_EQ(r.Level, dlWarning);
}

// Checks the event log XPath query, the clamped settings, the tally of read events and how the
// result is finished.
TEST(DiagCollectorRules, EventLogQueryAndTally) {
  // Level names map to event levels critical=1, error=2 and warning=3 regardless of case. The time
  // window is days × 86400000 ms, so 7 days gives 604800000.
  EXPECT_EQ(EventLogQuery({"warning"}, 7), "*[System[(Level=3) and TimeCreated[timediff(@SystemTime) <= 604800000]]]");
  EXPECT_EQ(EventLogQuery({"Error", "CRITICAL"}, 1),
            "*[System[(Level=2 or Level=1) and TimeCreated[timediff(@SystemTime) <= 86400000]]]");
  // "info" and "alles" select all three levels; 90 days give 7776000000 ms, which needs 64-bit
  // arithmetic.
  EXPECT_EQ(EventLogQuery({"info", "alles"}, 90),
            "*[System[(Level=1 or Level=2 or Level=3) and TimeCreated[timediff(@SystemTime) <= 7776000000]]]");
  // days 0 is raised to 1 and max 9000 is capped at 5000; without a "levels" key the three default
  // levels apply.
  const TqxEventLogSettings s = EventLogSettings(ConfigOf(R"({"logs":["System"],"days":0,"max":9000})"));
  EXPECT_EQ(s.Days, 1);
  EXPECT_EQ(s.Max, 5000);
  EXPECT_EQ(s.Levels, (std::vector<std::string>{"critical", "error", "warning"}));

  // A fixed "now" makes the 24-hour window exact.
  const TDateTime now = ParseISODateTime("2024-05-01T12:00:00Z", true);
  TqxEventLogTally t;
  // Add takes time, level, source, event id and now. Of the four events only this level-2 one is
  // an error within the last 24 hours; the critical one is two days old.
  t.Add(now.AddMs(-3600000), 2, "Disk", 7, now);
  t.Add(now.AddMs(-2 * 86400000LL), 1, "Kernel-Power", 41, now);
  t.Add(now.AddMs(-7200000), 3, "Disk", 51, now);
  t.Add(now.AddMs(-60000), 4, "Winlogon", 6000, now);
  EXPECT_EQ(t.Count(), 4);
  // Only the one error from an hour ago counts; the critical event from two days ago is outside
  // the window.
  EXPECT_EQ(t.Errors24h(), 1);
  // Levels 1 and 2 count as errors and the other two events as warnings. "Disk" appears twice, so
  // it is named as the most frequent source.
  EXPECT_EQ(t.ItemText(100), "2 Fehler, 2 Warnungen - häufigste Quelle Disk (2)");
  // When the count reaches the given limit (4 here), the text notes that the limit was reached.
  EXPECT_EQ(t.ItemText(4), "2 Fehler, 2 Warnungen (Obergrenze 4 erreicht) - häufigste Quelle Disk (2)");
  const std::string file = t.FileText();
  EXPECT_EQ(file.rfind("Zeit\tStufe\tQuelle\tEreignis-ID\r\n", 0), 0u) << file;
  EXPECT_NE(file.find("\tFehler\tDisk\t7\r\n"), std::string::npos) << file;
  EXPECT_NE(file.find("\tKritisch\tKernel-Power\t41\r\n"), std::string::npos);
  // Levels without a German name are written as "Stufe" and the number.
  EXPECT_NE(file.find("\tStufe 4\tWinlogon\t6000\r\n"), std::string::npos);
  // An empty tally names no source.
  EXPECT_EQ(TqxEventLogTally().ItemText(100), "0 Fehler, 0 Warnungen");

  // EventLogFinish sets the result from the 24-hour error count: zero leaves only the summary, and
  // a nonzero count adds a warning row.
  TqxDiagResult r;
  EventLogFinish(r, 0);
  EXPECT_EQ(r.Summary, "Keine Fehler in den letzten 24 Stunden.");
  EventLogFinish(r, 3);
  EXPECT_EQ(ItemsText(r), "Fehler der letzten 24 Stunden=3|warning\n");
  EXPECT_EQ(r.Summary, "3 Fehler in den letzten 24 Stunden.");
}

// The program list is deduplicated, sorted without regard to case and written to apps.tsv; the
// "match" masks then produce rows.
TEST(DiagCollectorRules, AppsSortedListedAndLookedFor) {
  TFakeContext ctx(ConfigOf(R"({"match":["*","acme*","Fehlt*"]})"));
  // Each entry holds name, version, publisher and install date; the two identical entries collapse
  // into one, so four programs remain.
  const TqxDiagResult r = AppsCollect(ctx, {{"zeta", "1", "Z AG", ""},
                                            {"Acme Praxis", "5.2", "Acme", "20240101"},
                                            {"Acme Praxis", "5.2", "Acme", "20240101"},
                                            {"acme Druck", "", "", ""},
                                            {"Beta", "2.0", "", ""}});
  // Sorting ignores case, so "acme Druck" comes before "Acme Praxis" and "zeta" comes last; empty
  // fields stay as empty columns.
  EXPECT_EQ(ctx.FileText("apps.tsv"),
            "Name\tVersion\tHersteller\tInstalliert\r\nacme Druck\t\t\t\r\nAcme Praxis\t5.2\tAcme\t20240101\r\n"
            "Beta\t2.0\t\t\r\nzeta\t1\tZ AG\t\r\n");
  // The "*" mask produces no row. A match lists names, with the version appended when one is
  // known, and a mask that matches nothing is a warning.
  EXPECT_EQ(ItemsText(r), "Programme=4|ok\nacme*=acme Druck, Acme Praxis 5.2|ok\nFehlt*=nicht installiert|warning\n");
  EXPECT_EQ(r.Summary, "Erwartete Programme fehlen.");
  TFakeContext all(ConfigOf("{}"));
  // Without "match" masks nothing can be missing, so the summary only reports the list.
  EXPECT_EQ(AppsCollect(all, {{"x", "1", "", ""}}).Summary, "Programmliste aufgenommen.");
}

// Checks how targets are resolved, clamped and probed, how results are turned into rows and
// summaries, and the proxy text.
TEST(DiagCollectorRules, NetTargetsAndProxy) {
  // "{GATEWAY}" has no value in this context. Port 99999 exceeds the valid range and the 50 ms
  // timeout is below the minimum.
  TFakeContext ctx(ConfigOf(R"({"targets":[{"name":"Gateway","host":"{GATEWAY}"},{"host":"praxis.local","port":99999},)"
                            R"({"name":"Drucker","host":"10.0.0.9","port":9100}],"timeoutMs":50})"));
  std::vector<std::string> probed;
  // The probe stub records host, port and timeout and always answers "connected in 12 ms, name
  // lookup in 3 ms".
  auto fast = [&](const std::string& AHost, int APort, int ATimeout) {
    probed.push_back(AHost + ":" + std::to_string(APort) + "/" + std::to_string(ATimeout));
    return ProbeConnected(12, 3);
  };
  // With the first flag false the proxy text is "keiner", even though a proxy server is passed.
  TqxDiagResult r = NetCollect(ctx, fast, ProxyText(false, true, "proxy:8080", false, ""));
  // The gateway target is never probed, the port is capped at 65535 and the timeout is raised to
  // 100 ms.
  EXPECT_EQ(probed, (std::vector<std::string>{"praxis.local:65535/100", "10.0.0.9:9100/100"}));
  // A target without a name is shown by its host; the unresolved placeholder becomes a skipped row
  // rather than an error.
  EXPECT_EQ(ItemsText(r),
            "Gateway=kein Ziel bekannt|skipped\n"
            "praxis.local (praxis.local:65535)=erreichbar, Verbindung 12 ms (Namensauflösung 3 ms)|ok\n"
            "Drucker (10.0.0.9:9100)=erreichbar, Verbindung 12 ms (Namensauflösung 3 ms)|ok\nProxy=keiner|ok\n");
  EXPECT_EQ(r.Summary, "Alle Ziele erreichbar.");
  EXPECT_EQ(ctx.FileText("net.txt"),
            "praxis.local (praxis.local:65535): erreichbar, Verbindung 12 ms (Namensauflösung 3 ms)\r\n"
            "Drucker (10.0.0.9:9100): erreichbar, Verbindung 12 ms (Namensauflösung 3 ms)\r\nProxy: keiner\r\n");

  struct TCase {
    TqxProbeResult Probe;
    const char* Summary;
  };
  // 1001 ms of connect time counts as slow. Refused, unanswered and unresolved probes all count as
  // unreachable.
  const TCase cases[] = {
      {ProbeConnected(1001, 0), "Verbindungen sind langsam."},
      {ProbeRefused(), "Mindestens ein Ziel ist nicht erreichbar."},
      {ProbeNoAnswer(3000), "Mindestens ein Ziel ist nicht erreichbar."},
      {ProbeUnresolved(), "Mindestens ein Ziel ist nicht erreichbar."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Probe.Text);
    TFakeContext one(ConfigOf(R"({"targets":[{"host":"h"}]})"));
    r = NetCollect(
        one, [&](const std::string&, int, int) { return c.Probe; }, "keiner");
    EXPECT_EQ(r.Summary, c.Summary);
  }
  // The no-answer text carries the timeout it waited for.
  EXPECT_EQ(ProbeNoAnswer(3000).Text, "keine Antwort binnen 3000 ms");
  // Server and script address are joined with ", Skript".
  EXPECT_EQ(ProxyText(true, true, "proxy:8080", true, "http://wpad/p.pac"), "proxy:8080, Skript http://wpad/p.pac");
  EXPECT_EQ(ProxyText(true, false, "", false, ""), "keiner");
}

// Checks free-space thresholds on the default and on configured settings, and that drives
// reporting a total of 0 are left out.
TEST(DiagCollectorRules, DisksLevels) {
  TFakeContext ctx(ConfigOf("{}"));
  const uint64_t gb = 1ull << 30;
  // E: has a total of 0 and produces neither a row nor a line in disks.txt.
  TqxDiagResult r = DisksCollect(ctx, {{"C:", 50 * gb, 100 * gb}, {"D:", 5 * gb, 100 * gb}, {"E:", 0, 0}});
  // 50 % free is ok and 5 % free is a warning under the default thresholds.
  EXPECT_EQ(ItemsText(r), "C:=50.0 GB frei von 100.0 GB (50 %)|ok\nD:=5.0 GB frei von 100.0 GB (5 %)|warning\n");
  EXPECT_EQ(r.Summary, "Auf einem Laufwerk wird der Platz knapp.");
  EXPECT_EQ(ctx.FileText("disks.txt"), "C: 50.0 GB frei von 100.0 GB (50 %)\r\nD: 5.0 GB frei von 100.0 GB (5 %)\r\n");
  // 2 % free makes the result an error.
  r = DisksCollect(ctx, {{"C:", 2 * gb, 100 * gb}});
  EXPECT_EQ(r.Level, dlError);
  EXPECT_EQ(r.Summary, "Ein Laufwerk ist fast voll.");
  // With warnPercentFree 60, 50 % free is a warning. The test expects the negative
  // errorPercentFree not to turn this into an error.
  TFakeContext strict(ConfigOf(R"({"warnPercentFree":60,"errorPercentFree":-5})"));
  r = DisksCollect(strict, {{"C:", 50 * gb, 100 * gb}});
  EXPECT_EQ(r.Level, dlWarning);
  // 80 % free stays above the raised warning threshold.
  EXPECT_EQ(DisksCollect(strict, {{"C:", 80 * gb, 100 * gb}}).Summary, "Genug freier Platz.");
}

// Checks the memory ranking of processes, the "top" setting and the memory-load warning.
TEST(DiagCollectorRules, ProcessesTopAndMemory) {
  TFakeContext ctx(ConfigOf(R"({"top":2})"));
  const uint64_t mb = 1ull << 20;
  // Each process holds name, PID and working set. The memory info holds a validity flag, the load
  // percent and free bytes.
  TqxDiagResult r =
      ProcessesCollect(ctx, {{"a.exe", 1, 10 * mb}, {"b.exe", 2, 300 * mb}, {"c.exe", 3, 0}, {"d.exe", 4, 20 * mb}},
                       {true, 91, 512 * mb});
  // processes.tsv lists the top 2 by memory, largest first; c.exe with 0 bytes does not appear.
  EXPECT_EQ(ctx.FileText("processes.tsv"), "Prozess\tPID\tArbeitsspeicher\r\nb.exe\t2\t300 MB\r\nd.exe\t4\t20 MB\r\n");
  EXPECT_EQ(ItemsText(r),
            "Prozesse=4|ok\nSpeicher Platz 1=b.exe, 300 MB|ok\nSpeicher Platz 2=d.exe, 20 MB|ok\n"
            "Speicher Platz 3=a.exe, 10 MB|ok\nSpeicherauslastung=91 % (512 MB frei)|warning\n");
  // A 91 % memory load gives the warning summary.
  EXPECT_EQ(r.Summary, "Der Arbeitsspeicher ist fast voll.");
  // 89 % is below the warning threshold, and an empty list still yields the plain summary.
  EXPECT_EQ(ProcessesCollect(ctx, {}, {true, 89, mb}).Summary, "Prozessliste aufgenommen.");
}

// Checks service matching by masks, the reported states, and the cases with no match and with no
// configured names.
TEST(DiagCollectorRules, ServicesStates) {
  const std::vector<TqxServiceInfo> services = {{"Spooler", "Druckwarteschlange", true, true},
                                                {"PraxisDb", "Praxis Datenbank", false, true},
                                                {"PraxisSync", "Praxis Abgleich", false, false},
                                                {"W32Time", "Windows-Zeitgeber", false, true}};
  // "spooler" matches the service name regardless of case, and "Praxis *" matches the display
  // names. W32Time matches neither and is left out.
  TFakeContext ctx(ConfigOf(R"({"names":["spooler","Praxis *"]})"));
  TqxDiagResult r = ServicesCollect(ctx, services);
  // A stopped automatic service is a warning, while a stopped manual one is reported as ok.
  EXPECT_EQ(ItemsText(r),
            "Druckwarteschlange=läuft|ok\nPraxis Datenbank=gestoppt (startet automatisch)|warning\n"
            "Praxis Abgleich=gestoppt|ok\n");
  EXPECT_EQ(r.Summary, "Ein Dienst läuft nicht, obwohl er automatisch starten sollte.");
  EXPECT_EQ(ctx.FileText("services.tsv"),
            "Spooler\tDruckwarteschlange\tläuft\r\nPraxisDb\tPraxis Datenbank\tgestoppt (startet automatisch)\r\n"
            "PraxisSync\tPraxis Abgleich\tgestoppt\r\n");
  // When no service matches, one warning row lists the configured names.
  TFakeContext none(ConfigOf(R"({"names":["Fehlt","Auch*"]})"));
  r = ServicesCollect(none, services);
  EXPECT_EQ(ItemsText(r), "Fehlt, Auch*=keine passenden Dienste|warning\n");
  // Without names the collector skips.
  TFakeContext unset(ConfigOf("{}"));
  r = ServicesCollect(unset, services);
  EXPECT_EQ(r.Level, dlSkipped);
  EXPECT_EQ(r.Summary, "Keine Dienste konfiguriert.");
}

// Checks the text for build, update revision and release, and the warning for updates older than
// 60 days.
TEST(DiagCollectorRules, HotfixesBuildAndUpdateAge) {
  const TDateTime now = ParseISODateTime("2024-05-01T12:00:00Z", true);
  TFakeContext ctx(ConfigOf("{}"));
  // 2024-03-02 11:00 to 2024-05-01 12:00 is 60 days and one hour, which counts as 60 whole days
  // and does not warn.
  TqxDiagResult r = HotfixesCollect(ctx, "22631", "3447", "23H2", "2024-03-02 11:00:00", now);
  EXPECT_EQ(ItemsText(r),
            "Windows-Build=22631.3447 (23H2)|ok\nLetzte Updateinstallation=2024-03-02 11:00:00 (UTC)|ok\n");
  EXPECT_EQ(r.Summary, "Windows 22631.3447 (23H2).");
  EXPECT_EQ(ctx.FileText("windows.txt"),
            "Windows-Build: 22631.3447 (23H2)\r\nLetzte Updateinstallation: 2024-03-02 11:00:00");
  // 2024-02-29 11:00 is 62 days back, which is over 60 and gives a warning; empty revision and
  // release are left out of the build text.
  r = HotfixesCollect(ctx, "19045", "", "", "2024-02-29 11:00:00", now);
  EXPECT_EQ(r.Level, dlWarning);
  EXPECT_EQ(r.Summary, "Seit über 60 Tagen keine Updates installiert.");
  // An empty install date drops the update row and leaves only the build.
  r = HotfixesCollect(ctx, "19045", "", "", "", now);
  EXPECT_EQ(ItemsText(r), "Windows-Build=19045|ok\n");
  EXPECT_EQ(r.Summary, "Windows 19045.");
}
