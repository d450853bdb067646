/*
 * Turns a TqxSystemReportInput into a JSON document of titled sections, each a list of label/value
 * items, plus a collection timestamp on the root. TqxInfoBuilder remembers the current section's
 * item array in FItems. Section opens a new array and Add appends to it, so Add must follow a
 * Section call, and blank values are dropped. Helpers format sizes in binary units with the
 * locale's separator, uptime, the Windows edition and a half-even rounded free-space percentage.
 */
#include "host/system_report.h"

#include <cstdlib>

#include "utils/format.h"

namespace qx {

namespace {

std::string Trim(const std::string& AText) {
  const size_t b = AText.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  // For example, "  a b \n" gives "a b"; text that is all whitespace gives an empty string.
  return AText.substr(b, AText.find_last_not_of(" \t\r\n") + 1 - b);
}

std::string WithSeparator(std::string AText, const std::string& ASeparator) {
  // Only the first '.' is replaced, which is enough for the single "%.1f" value in the size text.
  const size_t p = AText.find('.');
  if (p != std::string::npos) AText.replace(p, 1, ASeparator);
  return AText;
}

// Free space as a whole percent, rounded half to even, with 128-bit arithmetic so AFree*100 cannot
// overflow. For 1 of 8 bytes: 100/8 = 12 remainder 4, twice 8 equals the total and 12 is even, so
// 12. For 3 of 8: 37 remainder 4, and 37 is odd, so 38. ATotal must not be zero.
int RoundHalfEven(uint64_t AFree, uint64_t ATotal) {
  const unsigned __int128 scaled = static_cast<unsigned __int128>(AFree) * 100u;
  uint64_t q = static_cast<uint64_t>(scaled / ATotal);
  const unsigned __int128 twice = (scaled % ATotal) * 2u;
  if (twice > ATotal || (twice == ATotal && (q & 1u))) ++q;
  return static_cast<int>(q);
}

}  // namespace

TqxInfoBuilder::TqxInfoBuilder() : FRoot(NewJSONObject()), FSections(NewJSONArray()) {
  FRoot->PutO("sections", FSections);
}

void TqxInfoBuilder::Section(const std::string& ATitle) {
  PJSON section = NewJSONObject();
  FItems = NewJSONArray();
  section->PutS("title", ATitle).PutO("items", FItems);
  FSections->Add(section);
}

void TqxInfoBuilder::Add(const std::string& ALabel, const std::string& AValue) {
  std::string value = Trim(AValue);
  // Without a prior Section, FItems is null and nothing is added.
  if (!FItems || value.empty()) return;
  PJSON item = NewJSONObject();
  item->PutS("label", ALabel).PutS("value", std::move(value));
  FItems->Add(item);
}

std::string ReportSizeText(uint64_t ABytes, const std::string& ADecimalSeparator) {
  // Binary units: 1.5 * 2^30 bytes gives "1.5 GB", then "1,5 GB" with a comma separator. Anything
  // below 2^40 stays in GB, e.g. 900 GB.
  constexpr uint64_t kGB = 1ull << 30, kTB = 1ull << 40;
  if (ABytes < kTB) return WithSeparator(Format("%.1f GB", static_cast<double>(ABytes) / kGB), ADecimalSeparator);
  return WithSeparator(Format("%.1f TB", static_cast<double>(ABytes) / kTB), ADecimalSeparator);
}

std::string ReportUptimeText(uint64_t AMilliseconds) {
  // For example, 90 061 000 ms is 1 day, 1 hour and 1 minute; leftover seconds are dropped.
  return Format("%d Tagen, %d Std., %d Min.", AMilliseconds / 86400000ull, (AMilliseconds / 3600000ull) % 24,
                (AMilliseconds / 60000ull) % 60);
}

std::string ReportEditionText(const std::string& AProductName, const std::string& ACurrentBuild) {
  char* end = nullptr;
  const long build = std::strtol(ACurrentBuild.c_str(), &end, 10);
  // The whole build string must parse as a number: "22631" counts, while "22631a" or "" do not.
  // Only the first "Windows 10" is replaced.
  const bool numeric = !ACurrentBuild.empty() && end && *end == '\0';
  std::string name = AProductName;
  if (numeric && build >= 22000) {
    const size_t p = name.find("Windows 10");
    if (p != std::string::npos) name.replace(p, 10, "Windows 11");
  }
  return name;
}

PJSON BuildSystemReport(const TqxSystemReportInput& AInput) {
  const TqxSystemReportInput& in = AInput;
  TqxInfoBuilder b;

  b.Section("System");
  b.Add("Rechnername", in.ComputerName);
  if (!in.UserDomain.empty() || !in.UserName.empty()) b.Add("Angemeldet", in.UserDomain + "\\" + in.UserName);
  if (in.Join == jsWorkgroup) b.Add("Arbeitsgruppe", in.JoinName);
  if (in.Join == jsDomain) b.Add("Domäne", in.JoinName);
  if (in.Join == jsNone) b.Add("Domäne", "keine");
  // jsNotRead adds no domain line at all.
  if (in.UptimeMs) b.Add("Läuft seit", ReportUptimeText(*in.UptimeMs));
  if (in.LocalTime) {
    const TDateParts t = DecodeDateTime(*in.LocalTime);
    std::string text = Format("%.2d.%.2d.%.4d %.2d:%.2d", t.Day, t.Month, t.Year, t.Hour, t.Minute);
    if (!in.TimeZoneName.empty()) text += " (" + in.TimeZoneName + ")";
    b.Add("Ortszeit", text);
  }
  b.Add("Fernwartung", in.HostVersion);

  b.Section("Windows");
  b.Add("Ausgabe", ReportEditionText(in.ProductName, in.CurrentBuild));
  b.Add("Version", in.DisplayVersion);
  // For example, build "22631" with UBR "3447" shows "22631.3447".
  if (!in.CurrentBuild.empty()) b.Add("Build", in.Ubr.empty() ? in.CurrentBuild : in.CurrentBuild + "." + in.Ubr);
  if (in.Is64Bit) b.Add("Architektur", *in.Is64Bit ? "64 Bit" : "32 Bit");
  if (in.RebootPending) b.Add("Neustart ausstehend", *in.RebootPending ? "ja" : "nein");

  b.Section("Hardware");
  b.Add("Hersteller", in.Manufacturer);
  b.Add("Modell", in.Model);
  if (!in.BiosVersion.empty())
    b.Add("BIOS", in.BiosDate.empty() ? in.BiosVersion : in.BiosVersion + " (" + in.BiosDate + ")");
  if (!Trim(in.ProcessorName).empty())
    b.Add("Prozessor", Format("%s (%d logische Kerne)", Trim(in.ProcessorName), in.LogicalProcessors));
  if (in.TotalMemory && in.AvailableMemory)
    b.Add("Arbeitsspeicher", Format("%s, davon %s frei", ReportSizeText(*in.TotalMemory, in.DecimalSeparator),
                                    ReportSizeText(*in.AvailableMemory, in.DecimalSeparator)));
  std::string monitors;
  for (const TqxReportMonitor& m : in.Monitors) {
    if (!monitors.empty()) monitors += ", ";
    monitors += Format("%d x %d", m.Width, m.Height);
    if (m.Primary) monitors += " (Haupt)";
  }
  b.Add("Bildschirme", monitors);

  b.Section("Laufwerke");
  for (const TqxReportDrive& d : in.Drives) {
    // Drives reporting zero total are skipped, which also keeps RoundHalfEven from dividing by
    // zero.
    if (d.Total == 0) continue;
    const int percent = RoundHalfEven(d.FreeToUser, d.Total);
    std::string value = Format("%s frei von %s (%d %%)", ReportSizeText(d.FreeToUser, in.DecimalSeparator),
                               ReportSizeText(d.Total, in.DecimalSeparator), percent);
    // Less than 10 percent free is marked as scarce.
    if (percent < 10) value += " - KNAPP";
    b.Add(std::string(1, d.Letter) + ":", value);
  }

  b.Section("Netzwerk");
  b.Add("IP-Adressen", in.IPv4Addresses);

  // The timestamp sits on the root beside "sections", not inside a section.
  b.Root()->PutS("collectedUtc", FormatIsoUtc(in.CollectedUtc));
  return b.Root();
}

}  // namespace qx
