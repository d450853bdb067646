/*
 * Tests BuildSystemReport, which turns a TqxSystemReportInput into a JSON document of titled
 * sections, each with a list of label/value items, and the text helpers it uses. FullInput
 * supplies a fixed machine profile. ItemsOf pulls out one section's items as JSON text, so a test
 * can check one section without repeating the rest. Unknown or blank inputs drop their lines but
 * keep their sections.
 */
#include <gtest/gtest.h>

#include "host/system_report.h"

using namespace qx;

namespace {

// Model is a single space and ProcessorName is padded, so the full report shows blank values
// dropped and text trimmed. Drive E: has zero size and must not appear.
TqxSystemReportInput FullInput() {
  TqxSystemReportInput in;
  in.ComputerName = "PRAXIS-PC";
  in.UserDomain = "PRAXIS";
  in.UserName = "anna";
  in.Join = jsWorkgroup;
  in.JoinName = "WORKGROUP";
  // 3 days, 4 h, 5 min and 59.999 s. The report shows "3 Tagen, 4 Std., 5 Min.", so the seconds
  // are cut off, not rounded up to a sixth minute.
  in.UptimeMs = 3 * 86400000ull + 4 * 3600000ull + 5 * 60000ull + 59999ull;
  in.LocalTime = ParseISODateTime("2024-05-01T14:07:00Z", true);
  in.TimeZoneName = "Mitteleuropäische Sommerzeit";
  in.HostVersion = "1.0.0.0";
  in.ProductName = "Windows 10 Pro";
  in.DisplayVersion = "23H2";
  in.CurrentBuild = "22631";
  in.Ubr = "3447";
  in.Is64Bit = true;
  in.RebootPending = false;
  in.Manufacturer = "Acme";
  in.Model = " ";
  in.BiosVersion = "1.2.3";
  in.BiosDate = "01/02/2024";
  in.ProcessorName = "  Intel(R) Core(TM) i5  ";
  in.LogicalProcessors = 8;
  in.TotalMemory = 16ull << 30;
  // 3.5 GiB, which the report shows as "3,5 GB" with the default comma separator.
  in.AvailableMemory = (3ull << 30) + (1ull << 29);
  in.Monitors = {{1920, 1080, true}, {1280, 1024, false}};
  // C: has 5 of 100 GB free, 5 %, and is flagged. D: switches to TB. E: with zero total is left
  // out.
  in.Drives = {{'C', 5ull << 30, 100ull << 30}, {'D', 1ull << 40, 2ull << 40}, {'E', 0, 0}};
  in.IPv4Addresses = "192.168.1.20, 10.0.0.5";
  in.CollectedUtc = ParseISODateTime("2024-05-01T12:07:00.123Z", true);
  return in;
}

// Returns a marker text rather than failing when no section has the title, so the mismatch shows
// up in the comparison message.
std::string ItemsOf(const PJSON& AReport, const std::string& ATitle) {
  const PJSON sections = AReport->GetN("sections");
  for (size_t i = 0; i < sections->Length(); ++i)
    if (sections->Item(i)->GetSDefault("title", "") == ATitle) return sections->Item(i)->GetN("items")->AsJSON();
  return "<keine Sektion>";
}

}  // namespace

TEST(SystemReport, DocumentFromAFixedInput) {
  const PJSON report = BuildSystemReport(FullInput());
  // The expected document fixes section order, item order and escaping (the slashes in the BIOS
  // date come out as \/). The edition comes out as Windows 11 for build 22631, the blank model is
  // omitted, and so is drive E:.
  EXPECT_EQ(report->AsJSON(),
            R"j({"sections":[{"title":"System","items":[{"label":"Rechnername","value":"PRAXIS-PC"},)j"
            R"j({"label":"Angemeldet","value":"PRAXIS\\anna"},{"label":"Arbeitsgruppe","value":"WORKGROUP"},)j"
            R"j({"label":"Läuft seit","value":"3 Tagen, 4 Std., 5 Min."},)j"
            R"j({"label":"Ortszeit","value":"01.05.2024 14:07 (Mitteleuropäische Sommerzeit)"},)j"
            R"j({"label":"Fernwartung","value":"1.0.0.0"}]},)j"
            R"j({"title":"Windows","items":[{"label":"Ausgabe","value":"Windows 11 Pro"},)j"
            R"j({"label":"Version","value":"23H2"},{"label":"Build","value":"22631.3447"},)j"
            R"j({"label":"Architektur","value":"64 Bit"},{"label":"Neustart ausstehend","value":"nein"}]},)j"
            R"j({"title":"Hardware","items":[{"label":"Hersteller","value":"Acme"},)j"
            R"j({"label":"BIOS","value":"1.2.3 (01\/02\/2024)"},)j"
            R"j({"label":"Prozessor","value":"Intel(R) Core(TM) i5 (8 logische Kerne)"},)j"
            R"j({"label":"Arbeitsspeicher","value":"16,0 GB, davon 3,5 GB frei"},)j"
            R"j({"label":"Bildschirme","value":"1920 x 1080 (Haupt), 1280 x 1024"}]},)j"
            R"j({"title":"Laufwerke","items":[{"label":"C:","value":"5,0 GB frei von 100,0 GB (5 %) - KNAPP"},)j"
            R"j({"label":"D:","value":"1,0 TB frei von 2,0 TB (50 %)"}]},)j"
            R"j({"title":"Netzwerk","items":[{"label":"IP-Adressen","value":"192.168.1.20, 10.0.0.5"}]}],)j"
            R"j("collectedUtc":"2024-05-01T12:07:00.123Z"})j");
}

TEST(SystemReport, DomainLinesByJoinState) {
  struct TCase {
    TqxJoinState Join;
    const char* Name;
    const char* Line;
  };
  const TCase cases[] = {
      {jsNone, "", R"j({"label":"Domäne","value":"keine"})j"},
      {jsDomain, "praxis.local", R"j({"label":"Domäne","value":"praxis.local"})j"},
      {jsWorkgroup, "AG", R"j({"label":"Arbeitsgruppe","value":"AG"})j"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Line);
    TqxSystemReportInput in = FullInput();
    in.Join = c.Join;
    in.JoinName = c.Name;
    EXPECT_NE(ItemsOf(BuildSystemReport(in), "System").find(c.Line), std::string::npos);
  }
  TqxSystemReportInput in = FullInput();
  in.Join = jsNotRead;
  const std::string items = ItemsOf(BuildSystemReport(in), "System");
  EXPECT_EQ(items.find("Domäne"), std::string::npos);
  EXPECT_EQ(items.find("Arbeitsgruppe"), std::string::npos);
}

// Starts from a default input with only a few fields set: sections with nothing known still appear
// with empty item arrays. DecimalSeparator "." replaces the comma in sizes.
TEST(SystemReport, UnknownValuesLeaveTheirLinesOut) {
  TqxSystemReportInput in;
  in.DecimalSeparator = ".";
  in.CurrentBuild = "19045";
  in.ProductName = "Windows 10 Home";
  in.Drives = {{'C', 1ull << 30, 1ull << 40}};
  const PJSON report = BuildSystemReport(in);
  EXPECT_EQ(ItemsOf(report, "System"), "[]");
  EXPECT_EQ(ItemsOf(report, "Windows"),
            R"j([{"label":"Ausgabe","value":"Windows 10 Home"},{"label":"Build","value":"19045"}])j");
  EXPECT_EQ(ItemsOf(report, "Hardware"), "[]");
  // 1 GiB of 1 TiB is about 0.1 %, shown as 0 % and flagged.
  EXPECT_EQ(ItemsOf(report, "Laufwerke"), R"j([{"label":"C:","value":"1.0 GB frei von 1.0 TB (0 %) - KNAPP"}])j");
  EXPECT_EQ(ItemsOf(report, "Netzwerk"), "[]");
}

TEST(SystemReport, Texts) {
  // Zero uptime still prints all three parts.
  EXPECT_EQ(ReportUptimeText(0), "0 Tagen, 0 Std., 0 Min.");
  EXPECT_EQ(ReportUptimeText(25 * 3600000ull + 61 * 60000ull), "1 Tagen, 2 Std., 1 Min.");
  // One byte short of 1 TiB stays in GB as "1024,0 GB"; the unit moves to TB only at a full TiB.
  EXPECT_EQ(ReportSizeText((1ull << 40) - 1, ","), "1024,0 GB");
  EXPECT_EQ(ReportSizeText(3ull << 39, ","), "1,5 TB");
  // Builds from 22000 upward turn "Windows 10" into "Windows 11". A lower-case name or a build
  // that is not a plain number leaves the text unchanged.
  EXPECT_EQ(ReportEditionText("Windows 10 Pro", "22000"), "Windows 11 Pro");
  EXPECT_EQ(ReportEditionText("Windows 10 Pro", "21999"), "Windows 10 Pro");
  EXPECT_EQ(ReportEditionText("windows 10 Pro", "22631"), "windows 10 Pro");
  EXPECT_EQ(ReportEditionText("Windows 10 Pro", "22631x"), "Windows 10 Pro");
}
