/*
 * Turns data already gathered from the PC into diagnostic results. Each collector function reads
 * its settings from the JSON config through DiagIntSetting and DiagStringListSetting, adds
 * level-rated items to a TqxDiagResult, writes its report file through the context's AddText, and
 * picks a summary from the result's level. Only the app-log collector touches files itself: it
 * reads the newest matching logs through ReadTail, which decodes with DecodeTail. The event-log
 * pieces work as a chain: they build the query, tally each log's events, and add the 24-hour
 * verdict at the end. Wildcard matching, size and percent texts and the consent descriptions are
 * shared helpers.
 */
#include "diagnostics/diag_collectors.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include "core/platform.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/regex.h"
#include "utils/unicode.h"

namespace qx {

namespace {

// Folds ASCII capitals to lower case by adding 32. It does the same for the Latin-1 capitals
// U+00C0 to U+00DE, except U+00D7, so 'Ä' (0xC4) becomes 'ä' (0xE4). Every other code unit is left
// as it is.
char16_t Fold(char16_t C) {
  if (C >= u'A' && C <= u'Z') return static_cast<char16_t>(C + 32);
  if (C >= 0xC0 && C <= 0xDE && C != 0xD7) return static_cast<char16_t>(C + 32);
  return C;
}

// Case-insensitive wildcard match with backtracking to the last star. On a mismatch the last '*'
// swallows one more character and matching resumes. For "app.log" against "*.log", the star first
// takes nothing, '.' fails against 'a', and the star grows until ".log" lines up at position 3. If
// no '*' has been seen, the first mismatch ends the match.
bool WildMatch(std::u16string_view AName, std::u16string_view AMask) {
  size_t n = 0, m = 0, starM = std::u16string_view::npos, starN = 0;
  while (n < AName.size()) {
    if (m < AMask.size() && (AMask[m] == u'?' || Fold(AMask[m]) == Fold(AName[n]))) {
      ++n;
      ++m;
    } else if (m < AMask.size() && AMask[m] == u'*') {
      // Remembers where the star sits in the mask and where the name stood, so a later mismatch
      // can retry with the star covering one more character.
      starM = m++;
      starN = n;
    } else if (starM != std::u16string_view::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < AMask.size() && AMask[m] == u'*') ++m;
  return m == AMask.size();
}

// Strips spaces, tabs, CR and LF at both ends; an all-whitespace text gives an empty string.
std::string Trim(const std::string& AText) {
  const size_t b = AText.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  return AText.substr(b, AText.find_last_not_of(" \t\r\n") + 1 - b);
}

std::string JoinTexts(const std::vector<std::string>& AItems, std::string_view ASeparator) {
  std::string r;
  for (size_t i = 0; i < AItems.size(); ++i) {
    if (i) r += ASeparator;
    r += AItems[i];
  }
  return r;
}

// Used for the day, month, hour and minute in the log-file dates.
std::string TwoDigits(int AValue) { return Format("%.2d", AValue); }

}  // namespace

// A missing config or key gives ADefault without clamping. A present key is read with ADefault as
// fallback and then forced into range, e.g. "tailKB": 10000 with the range 1..4096 gives 4096.
int64_t DiagIntSetting(const PJSON& AConfig, std::string_view AKey, int64_t ADefault, int64_t AMin, int64_t AMax) {
  if (!AConfig || !AConfig->Has(AKey)) return ADefault;
  return std::clamp<int64_t>(AConfig->GetIDefault(AKey, ADefault), AMin, AMax);
}

// Null items are skipped and every other item is taken in its text form, so numbers in the list
// become strings.
std::vector<std::string> DiagStringListSetting(const PJSON& AConfig, std::string_view AKey) {
  std::vector<std::string> r;
  const PJSON a = AConfig ? AConfig->Get(AKey) : nullptr;
  if (!a || !a->IsArray()) return r;
  for (size_t i = 0; i < a->Length(); ++i)
    if (const PJSON v = a->Item(i)) r.push_back(v->AsText());
  return r;
}

// Both sides are converted to UTF-16 so that Fold also matches Latin-1 letters such as umlauts
// regardless of case.
bool DiagMaskMatches(std::string_view AName, std::string_view AMask) {
  return WildMatch(Utf8ToUtf16(AName), Utf8ToUtf16(AMask));
}

// True on the first matching mask; an empty mask list never matches.
bool DiagMatchesAny(std::string_view AName, const std::vector<std::string>& AMasks) {
  for (const std::string& m : AMasks)
    if (DiagMaskMatches(AName, m)) return true;
  return false;
}

// Below 1 GiB the size is shown in whole MiB, from there in GiB with one decimal. For example,
// 536870912 bytes give "512 MB" and 1610612736 bytes give "1.5 GB".
std::string DiagSizeText(uint64_t ABytes) {
  if (ABytes < 1073741824ull) return Format("%.0f MB", static_cast<double>(ABytes) / 1048576.0);
  return Format("%.1f GB", static_cast<double>(ABytes) / 1073741824.0);
}

// Computes in 128 bits, so AFree * 100 cannot overflow for any 64-bit size.
int RoundedPercent(uint64_t AFree, uint64_t ATotal) {
  if (ATotal == 0) return 0;
  const unsigned __int128 scaled = static_cast<unsigned __int128>(AFree) * 100u;
  uint64_t q = static_cast<uint64_t>(scaled / ATotal);
  const unsigned __int128 twice = (scaled % ATotal) * 2u;
  // Rounds half to even: 1 free of 8 is 12.5 and stays 12 because 12 is even, while 3 free of 8 is
  // 37.5 and becomes 38. A remainder above one half always rounds up.
  if (twice > ATotal || (twice == ATotal && (q & 1u))) ++q;
  return static_cast<int>(q);
}

// CR LF follows every line, including the last; an empty list gives an empty text.
std::string DiagLines(const std::vector<std::string>& ALines) {
  std::string r;
  for (const std::string& l : ALines) r += l + "\r\n";
  return r;
}

// The type is matched case-insensitively. The numbers shown fall back to the same defaults the
// collectors use (7 days, 256 KB, top 30). An unknown type gives an empty description.
std::string DiagDescribe(std::string_view AType, const PJSON& AConfig) {
  const std::string type = AsciiLower(AType);
  if (type == "sysinfo") return "Windows-Version, Hardware, Laufwerke und Netzwerkadressen.";
  if (type == "eventlog")
    return Format(
        "Fehler und Warnungen der Ereignisprotokolle %s der letzten %d Tage - nur Zeit, Quelle und Ereignisnummer, "
        "keine Meldungstexte.",
        JoinTexts(DiagStringListSetting(AConfig, "logs"), ", "), AConfig ? AConfig->GetIDefault("days", 7) : 7);
  if (type == "applogs")
    return Format(
        "Das Ende (je %d KB) der neuesten Logdateien der Praxisanwendung, mit geschwärzten persönlichen Daten.",
        AConfig ? AConfig->GetIDefault("tailKB", 256) : 256);
  if (type == "apps") return "Liste der installierten Programme mit Version und Hersteller.";
  if (type == "net")
    return "Erreichbarkeit der Fernwartung und weiterer Server (Namensauflösung, Verbindung, Antwortzeit) und die "
           "Proxy-Einstellung.";
  if (type == "disks") return "Freier Platz auf den eingebauten Laufwerken.";
  if (type == "processes")
    return Format("Die %d Programme mit dem größten Speicherbedarf (nur Name und Speicher) und die Speicherauslastung.",
                  AConfig ? AConfig->GetIDefault("top", 30) : 30);
  if (type == "services") {
    const std::vector<std::string> names = DiagStringListSetting(AConfig, "names");
    if (names.empty()) return "Zustand ausgewählter Dienste (derzeit keine eingetragen).";
    return "Zustand der Dienste " + JoinTexts(names, ", ") + ".";
  }
  if (type == "hotfixes") return "Windows-Build und Stand der Windows-Updates.";
  return std::string();
}

// sysinfo

TqxDiagResult SysInfoResult(bool ARebootPending, uint64_t AUptimeMs) {
  TqxDiagResult r;
  r.Add("Neustart ausstehend", ARebootPending ? "ja" : "nein", ARebootPending ? dlWarning : dlOk);
  // Counts whole days by integer division, so 13 days and 23 hours still count as 13 and stay OK;
  // 14 days or more give a warning.
  const uint64_t days = AUptimeMs / 86400000ull;
  r.Add("Laufzeit seit Neustart", Format("%d Tage", days), days < 14 ? dlOk : dlWarning);
  // The summary is chosen from the result's level after both items are in.
  r.Summary = r.Level == dlWarning ? "Ein Neustart wäre angebracht." : "Systemübersicht aufgenommen.";
  return r;
}

// eventlog

TqxEventLogSettings EventLogSettings(const PJSON& AConfig) {
  TqxEventLogSettings s;
  s.Logs = DiagStringListSetting(AConfig, "logs");
  // The default levels apply only when the key is absent. A "levels" key that is not an array
  // yields an empty list, which EventLogQuery turns into all three levels anyway.
  s.Levels = AConfig && AConfig->Has("levels") ? DiagStringListSetting(AConfig, "levels")
                                               : std::vector<std::string>{"critical", "error", "warning"};
  // Days are limited to 1..90 and the event cap to 1..5000.
  s.Days = static_cast<int>(DiagIntSetting(AConfig, "days", 7, 1, 90));
  s.Max = static_cast<int>(DiagIntSetting(AConfig, "max", 100, 1, 5000));
  return s;
}

// Builds a Windows event-log XPath filter. Unknown level names are ignored; if none is known, the
// filter covers levels 1 to 3. The age limit is in milliseconds and is computed in 64 bits,
// because 90 days (7776000000 ms) exceed the 32-bit range; 7 days give timediff(@SystemTime) <=
// 604800000.
std::string EventLogQuery(const std::vector<std::string>& ALevels, int ADays) {
  std::vector<std::string> parts;
  for (const std::string& l : ALevels) {
    const std::string level = AsciiLower(l);
    if (level == "critical") parts.push_back("Level=1");
    if (level == "error") parts.push_back("Level=2");
    if (level == "warning") parts.push_back("Level=3");
  }
  const std::string filter = parts.empty() ? "Level=1 or Level=2 or Level=3" : JoinTexts(parts, " or ");
  return Format("*[System[(%s) and TimeCreated[timediff(@SystemTime) <= %d]]]", filter,
                static_cast<int64_t>(ADays) * 86400000);
}

// German names for levels 1 to 3; any other number is shown as "Stufe" followed by the number.
std::string EventLevelName(int ALevel) {
  switch (ALevel) {
    case 1: return "Kritisch";
    case 2: return "Fehler";
    case 3: return "Warnung";
    default: return "Stufe " + std::to_string(ALevel);
  }
}

// Levels 1 and 2 count as errors and every other level as a warning. An error also counts toward
// the 24-hour tally when it was created at most 86400000 ms before ANowUtc. Providers are counted
// by exact, case-sensitive name in a linear search. Each event adds one tab-separated line with
// its local creation time.
void TqxEventLogTally::Add(TDateTime ACreatedUtc, int ALevel, const std::string& AProvider, int AEventId,
                           TDateTime ANowUtc) {
  if (ALevel == 1 || ALevel == 2) {
    ++FErrors;
    if (MillisecondsBetween(ACreatedUtc, ANowUtc) <= 86400000) ++FErrors24h;
  } else {
    ++FWarnings;
  }
  auto it = std::find_if(FProviders.begin(), FProviders.end(), [&](const auto& p) { return p.first == AProvider; });
  if (it == FProviders.end())
    FProviders.emplace_back(AProvider, 1);
  else
    ++it->second;
  const TDateParts t = DecodeDateTime(UtcToLocal(ACreatedUtc));
  const std::string time = Format("%.4d-%.2d-%.2d %.2d:%.2d:%.2d", t.Year, t.Month, t.Day, t.Hour, t.Minute, t.Second);
  FLines.push_back(Format("%s\t%s\t%s\t%d", time, EventLevelName(ALevel), AProvider, AEventId));
}

// Header row first, then the event lines in the order they were added.
std::string TqxEventLogTally::FileText() const {
  std::vector<std::string> lines{"Zeit\tStufe\tQuelle\tEreignis-ID"};
  lines.insert(lines.end(), FLines.begin(), FLines.end());
  return DiagLines(lines);
}

// The cap note appears once errors plus warnings reach AMax. The most frequent provider wins only
// with a strictly higher count, so on a tie the one seen first is named; with no events no
// provider is added.
std::string TqxEventLogTally::ItemText(int AMax) const {
  std::string t = Format("%d Fehler, %d Warnungen", FErrors, FWarnings);
  if (FErrors + FWarnings >= AMax) t += Format(" (Obergrenze %d erreicht)", AMax);
  const std::pair<std::string, int>* top = nullptr;
  for (const auto& p : FProviders)
    if (!top || p.second > top->second) top = &p;
  if (top) t += Format(" - häufigste Quelle %s (%d)", top->first, top->second);
  return t;
}

// Without errors in the last 24 hours only the summary is set and no item is added; otherwise one
// warning item carries the count.
void EventLogFinish(TqxDiagResult& AResult, int AErrors24h) {
  if (AErrors24h == 0) {
    AResult.Summary = "Keine Fehler in den letzten 24 Stunden.";
    return;
  }
  AResult.Add("Fehler der letzten 24 Stunden", std::to_string(AErrors24h), dlWarning);
  AResult.Summary = Format("%d Fehler in den letzten 24 Stunden.", AErrors24h);
}

// applogs

std::string TqxAppLogCollector::Describe() { return DiagDescribe("applogs", FConfig); }

// UTF-16 tails come from a file that starts with FF FE, so reading from offset 0 skips those two
// bytes. An odd start offset skips one byte so the pairs line up with whole code units, e.g.
// AStart 5 begins at byte 1. Units are read as little-endian, and a lone last byte is dropped.
std::string DecodeTail(const std::string& AData, int64_t AStart, bool AUtf16) {
  std::string text;
  if (AUtf16) {
    size_t from = AStart == 0 ? 2 : (AStart & 1) ? 1 : 0;  // the byte-order mark, or half a code unit
    std::u16string units;
    units.reserve((AData.size() - std::min(from, AData.size())) / 2);
    for (size_t i = from; i + 1 < AData.size(); i += 2)
      units.push_back(
          static_cast<char16_t>(static_cast<uint8_t>(AData[i]) | (static_cast<uint8_t>(AData[i + 1]) << 8)));
    text = Utf16ToUtf8(units);
  } else {
    std::string_view bytes(AData);
    // Only a tail that starts at the file's beginning can hold the UTF-8 byte-order mark.
    if (AStart == 0 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    // The tail may begin inside a character; those bytes belong to the partial first line.
    if (AStart > 0)
      for (int i = 0; i < 3 && !bytes.empty() && (static_cast<uint8_t>(bytes[0]) & 0xC0) == 0x80; ++i)
        bytes.remove_prefix(1);
    // Text that is valid UTF-8 and contains no encoded U+FFFD is kept as is; anything else is read
    // as the ANSI code page and converted.
    if (IsValidUtf8(bytes) && bytes.find("\xEF\xBF\xBD") == std::string_view::npos)
      text = std::string(bytes);
    else
      text = AnsiToUtf8(bytes);
  }
  // A tail that starts past the beginning usually cuts a line, so everything up to and including
  // the first LF is dropped. A tail with no LF at all is kept whole.
  if (AStart > 0) {
    const size_t lf = text.find('\n');
    if (lf != std::string::npos) text.erase(0, lf + 1);
  }
  return text;
}

// TClose closes the file on every return. With a file size of 1000 and ABytes 262144, the start is
// 0 and the whole file is read; with a size of 1000000 it starts at 737856. A negative ABytes
// counts as 0 and reads nothing.
bool ReadTail(const std::string& AFileName, int64_t ABytes, std::string& AText, std::string& AError) {
  AText.clear();
  std::FILE* f = OpenSharedReadFile(AFileName, AError);
  if (!f) return false;
  struct TClose {
    std::FILE* F;
    ~TClose() { std::fclose(F); }
  } closer{f};
  auto seek = [&](int64_t AOffset, int AOrigin) {
#ifdef _WIN32
    return _fseeki64(f, AOffset, AOrigin) == 0;
#else
    return fseeko(f, static_cast<off_t>(AOffset), AOrigin) == 0;
#endif
  };
  auto tell = [&]() -> int64_t {
#ifdef _WIN32
    return _ftelli64(f);
#else
    return ftello(f);
#endif
  };
  unsigned char head[2] = {0, 0};
  // Has to run before the seek to the end, while the position is still at the file's start.
  const bool utf16 = std::fread(head, 1, 2, f) == 2 && head[0] == 0xFF && head[1] == 0xFE;
  const int64_t size = seek(0, SEEK_END) ? tell() : -1;
  if (size < 0) {
    AError = "Die Dateigröße ist nicht lesbar.";
    return false;
  }
  const int64_t start = std::max<int64_t>(0, size - std::max<int64_t>(ABytes, 0));
  if (!seek(start, SEEK_SET)) {
    AError = "Die Datei lässt sich nicht lesen.";
    return false;
  }
  std::string data;
  data.resize(static_cast<size_t>(size - start));
  const size_t n = data.empty() ? 0 : std::fread(data.data(), 1, data.size(), f);
  // A short read without the error flag is not a failure.
  if (n < data.size() && std::ferror(f)) {
    AError = "Die Datei lässt sich nicht lesen.";
    return false;
  }
  data.resize(n);  // a file that shrank meanwhile gives what is there
  AText = DecodeTail(data, start, utf16);
  return true;
}

// Each configured path is split at its last slash or backslash into a folder and a file mask. The
// newest matching regular files, at most maxFiles per path, are read from their end, searched for
// error lines and added to the package. Cancellation is checked before each path and before each
// file.
TqxDiagResult TqxAppLogCollector::Collect(const std::shared_ptr<IqxDiagContext>& AContext) {
  TqxDiagResult r;
  const PJSON config = AContext->Config();
  const std::vector<std::string> paths = DiagStringListSetting(config, "paths");
  if (paths.empty()) {
    r.Level = dlSkipped;
    r.Summary = "Keine Logpfade konfiguriert.";
    return r;
  }
  // At most 4096 KB per file, so tailBytes never exceeds 4194304.
  const int64_t tailBytes = DiagIntSetting(config, "tailKB", 256, 1, 4096) * 1024;
  const size_t maxFiles = static_cast<size_t>(DiagIntSetting(config, "maxFiles", 3, 1, 20));
  TqxRegex errorPattern;
  // A pattern that does not compile is reported as a warning item; line counting below runs only
  // while errorPattern.Valid().
  if (const std::string p = config ? config->GetSDefault("errorPattern", "") : ""; !p.empty()) {
    std::string error;
    if (!TqxRegex::TryCompile(p, true, errorPattern, error)) r.Add("Fehlermuster", "ungültig: " + error, dlWarning);
  }
  // n counts the files attempted across all paths, readable or not, and numbers the package
  // entries; total sums the matching lines.
  int n = 0, total = 0;
  for (const std::string& path : paths) {
    if (AContext->Cancelled()) break;
    const std::string expanded = AContext->ExpandPath(path);
    const size_t cut = expanded.find_last_of("\\/");
    const std::string folder = cut == std::string::npos ? std::string() : expanded.substr(0, cut);
    std::string mask = cut == std::string::npos ? expanded : expanded.substr(cut + 1);
    // A path that ends in a delimiter means all .log files of that folder.
    if (mask.empty()) mask = "*.log";
    std::error_code ec;
    // The folder gets a trailing slash, so a bare drive such as "C:" taken from "C:\app.log" names
    // the drive's root rather than its current directory. A path without any delimiter has no
    // folder and is reported as not found.
    const std::filesystem::path dir = PathFromUtf8(folder.empty() ? std::string() : folder + "/");
    if (folder.empty() || !std::filesystem::is_directory(dir, ec)) {
      r.Add(path, "Ordner nicht gefunden", dlWarning);
      continue;
    }
    struct TFound {
      std::filesystem::path Path;
      std::filesystem::file_time_type Written;
      uint64_t Size;
    };
    std::vector<TFound> found;
    // Stops at the first iteration error; only regular files whose name fits the mask are kept.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code e2;
      if (!it->is_regular_file(e2) || !DiagMaskMatches(Utf8FromPath(it->path().filename()), mask)) continue;
      found.push_back({it->path(), it->last_write_time(e2), it->file_size(e2)});
    }
    if (found.empty()) {
      r.Add(path, "keine Dateien", dlWarning);
      continue;
    }
    // Newest first, with equal times kept in directory order; the cut below keeps the maxFiles
    // newest.
    std::stable_sort(found.begin(), found.end(),
                     [](const TFound& A, const TFound& B) { return A.Written > B.Written; });
    if (found.size() > maxFiles) found.resize(maxFiles);
    for (const TFound& f : found) {
      if (AContext->Cancelled()) break;
      // Counted before reading, so an unreadable file still takes a number.
      ++n;
      const std::string name = Utf8FromPath(f.Path.filename());
      std::string text, error;
      if (!ReadTail(Utf8FromPath(f.Path), tailBytes, text, error)) {
        r.Add(name, "nicht lesbar: " + error, dlWarning);
        continue;
      }
      // Converts the file-clock time to Unix milliseconds and then to local time for the
      // "dd.mm.yyyy hh:mm" text.
      const auto sys = std::chrono::file_clock::to_sys(f.Written);
      const TDateParts t = DecodeDateTime(UtcToLocal(TDateTime::FromUnixMs(
          std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count())));
      std::string info = Format("%s, geändert %s.%s.%.4d %s:%s", DiagSizeText(f.Size), TwoDigits(t.Day),
                                TwoDigits(t.Month), t.Year, TwoDigits(t.Hour), TwoDigits(t.Minute));
      if (errorPattern.Valid()) {
        int count = 0;
        // Tests each LF-separated line. Because b runs up to text.size(), the text after the last
        // LF is tested too, and a text ending in LF also tests one empty line. For "a\nb" the
        // lines tested are "a" and "b".
        for (size_t b = 0; b <= text.size();) {
          size_t e = text.find('\n', b);
          if (e == std::string::npos) e = text.size();
          if (errorPattern.IsMatch(std::string_view(text).substr(b, e - b))) ++count;
          b = e + 1;
        }
        if (count > 0) {
          total += count;
          info += Format(", %d Fehlerzeilen", count);
        }
      }
      // Entries are named with the two-digit running number before the file name, e.g.
      // "01-app.log", so equal names from different folders stay apart. When AddText refuses the
      // text, the file is still listed, with a warning.
      if (AContext->AddText(Format("%.2d-%s", n, name), text))
        r.Add(name, info, dlOk);
      else
        r.Add(name, info + " - nicht ins Paket aufgenommen (Größe)", dlWarning);
    }
  }
  // Error lines found in any file raise the whole result to a warning.
  if (total > 0) {
    r.Raise_(dlWarning);
    r.Summary = Format("%d Logdateien, %d Fehlerzeilen.", n, total);
  } else {
    r.Summary = Format("%d Logdateien aufgenommen.", n);
  }
  return r;
}

// apps

TqxDiagResult AppsCollect(IqxDiagContext& AContext, std::vector<TqxAppInfo> AApps) {
  // Lists every matching app, sorted by case-folded name, in apps.tsv. It then adds one item per
  // explicit mask, naming the installed matches or warning that none is installed. Without "match"
  // masks every app is listed and no per-mask items are added.
  TqxDiagResult r;
  std::vector<std::string> masks = DiagStringListSetting(AContext.Config(), "match");
  if (masks.empty()) masks.push_back("*");
  // The sort key is the name in UTF-16 with Fold applied, so "adobe" and "Adobe" sort together;
  // the stable sort keeps input order for equal keys.
  auto key = [](const std::string& AName) {
    std::u16string u = Utf8ToUtf16(AName);
    for (char16_t& c : u) c = Fold(c);
    return u;
  };
  std::stable_sort(AApps.begin(), AApps.end(),
                   [&](const TqxAppInfo& A, const TqxAppInfo& B) { return key(A.Name) < key(B.Name); });
  std::vector<std::string> lines{"Name\tVersion\tHersteller\tInstalliert"};
  int count = 0;
  for (const TqxAppInfo& a : AApps) {
    if (!DiagMatchesAny(a.Name, masks)) continue;
    std::string line = a.Name + "\t" + a.Version + "\t" + a.Publisher + "\t" + a.InstallDate;
    // Only a line equal to the one just before is dropped; count > 0 keeps the header out of the
    // comparison.
    if (count > 0 && line == lines.back()) continue;
    lines.push_back(std::move(line));
    ++count;
  }
  AContext.AddText("apps.tsv", DiagLines(lines));
  r.Add("Programme", std::to_string(count), dlOk);
  for (const std::string& mask : masks) {
    if (mask == "*") continue;
    std::vector<std::string> found;
    for (const TqxAppInfo& a : AApps) {
      if (!DiagMaskMatches(a.Name, mask)) continue;
      // Trim removes the separating space when the version is empty; a repeat of the previous text
      // is skipped.
      std::string text = Trim(a.Name + " " + a.Version);
      if (found.empty() || found.back() != text) found.push_back(std::move(text));
    }
    if (found.empty())
      r.Add(mask, "nicht installiert", dlWarning);
    else
      r.Add(mask, JoinTexts(found, ", "), dlOk);
  }
  r.Summary = r.Level == dlWarning ? "Erwartete Programme fehlen." : "Programmliste aufgenommen.";
  return r;
}

// net

TqxProbeResult ProbeConnected(int64_t AConnectMs, int64_t AResolveMs) {
  // A connection slower than 1000 ms is a warning; every failure probe below is an error.
  return {Format("erreichbar, Verbindung %d ms (Namensauflösung %d ms)", AConnectMs, AResolveMs),
          AConnectMs > 1000 ? dlWarning : dlOk};
}
TqxProbeResult ProbeUnresolved() { return {"Name nicht auflösbar", dlError}; }
TqxProbeResult ProbeRefused() { return {"Verbindung abgewiesen", dlError}; }
TqxProbeResult ProbeNoAnswer(int ATimeoutMs) { return {Format("keine Antwort binnen %d ms", ATimeoutMs), dlError}; }
TqxProbeResult ProbeUnreachable() { return {"nicht erreichbar", dlError}; }

// Shows "keiner" unless proxying is enabled and a server is set. A script is appended either way,
// so a script alone gives "keiner, Skript " plus the script text.
std::string ProxyText(bool AProxyEnable, bool AHasServer, const std::string& AServer, bool AHasScript,
                      const std::string& AScript) {
  std::string t = "keiner";
  if (AProxyEnable && AHasServer) t = AServer;
  if (AHasScript) t += ", Skript " + AScript;
  return t;
}

TqxDiagResult NetCollect(IqxDiagContext& AContext, const TqxProbeFunction& AProbe, const std::string& AProxyText) {
  TqxDiagResult r;
  const PJSON config = AContext.Config();
  const int timeout = static_cast<int>(DiagIntSetting(config, "timeoutMs", 3000, 100, 30000));
  std::vector<std::string> lines;
  const PJSON targets = config ? config->Get("targets") : nullptr;
  for (size_t i = 0; targets && targets->IsArray() && i < targets->Length(); ++i) {
    if (AContext.Cancelled()) break;
    const PJSON t = targets->Item(i);
    if (!t || !t->IsObject()) continue;
    const std::string host = AContext.ExpandPath(t->GetSDefault("host", ""));
    // The port defaults to 443, and the name defaults to the expanded host.
    const int port = static_cast<int>(DiagIntSetting(t, "port", 443, 1, 65535));
    const std::string name = t->GetSDefault("name", host);
    // A host that is empty, or still holds a '{' after expansion, is listed as skipped and not
    // probed.
    if (host.empty() || host.find('{') != std::string::npos) {
      r.Add(name, "kein Ziel bekannt", dlSkipped);
      continue;
    }
    const std::string label = Format("%s (%s:%d)", name, host, port);
    const TqxProbeResult p = AProbe(host, port, timeout);
    r.Add(label, p.Text, p.Level);
    lines.push_back(label + ": " + p.Text);
  }
  r.Add("Proxy", AProxyText, dlOk);
  lines.push_back("Proxy: " + AProxyText);
  AContext.AddText("net.txt", DiagLines(lines));
  // Warning is tested first, so the text follows the result's single level.
  r.Summary = r.Level == dlWarning ? "Verbindungen sind langsam."
              : r.Level == dlError ? "Mindestens ein Ziel ist nicht erreichbar."
                                   : "Alle Ziele erreichbar.";
  return r;
}

// disks

TqxDiagResult DisksCollect(IqxDiagContext& AContext, const std::vector<TqxDiskInfo>& ADisks) {
  TqxDiagResult r;
  const PJSON config = AContext.Config();
  // Both thresholds are percentages of free space in 0..100. With 10 and 3, 2 % free is an error,
  // 7 % a warning and 10 % OK.
  const int warn = static_cast<int>(DiagIntSetting(config, "warnPercentFree", 10, 0, 100));
  const int error = static_cast<int>(DiagIntSetting(config, "errorPercentFree", 3, 0, 100));
  std::vector<std::string> lines;
  for (const TqxDiskInfo& d : ADisks) {
    // Drives that report a total of 0 are left out entirely.
    if (d.Total == 0) continue;
    const int percent = RoundedPercent(d.FreeToUser, d.Total);
    const TqxDiagLevel level = percent < error ? dlError : percent < warn ? dlWarning : dlOk;
    const std::string text =
        Format("%s frei von %s (%d %%)", DiagSizeText(d.FreeToUser), DiagSizeText(d.Total), percent);
    r.Add(d.Drive, text, level);
    lines.push_back(d.Drive + " " + text);
  }
  AContext.AddText("disks.txt", DiagLines(lines));
  r.Summary = r.Level == dlWarning ? "Auf einem Laufwerk wird der Platz knapp."
              : r.Level == dlError ? "Ein Laufwerk ist fast voll."
                                   : "Genug freier Platz.";
  return r;
}

// processes

TqxDiagResult ProcessesCollect(IqxDiagContext& AContext, std::vector<TqxProcessInfo> AProcesses,
                               const TqxMemoryLoad& AMemory) {
  TqxDiagResult r;
  // Limited to 1..500 listed processes, default 30.
  const size_t top = static_cast<size_t>(DiagIntSetting(AContext.Config(), "top", 30, 1, 500));
  // Largest working set first; ties keep their input order.
  std::stable_sort(AProcesses.begin(), AProcesses.end(),
                   [](const TqxProcessInfo& A, const TqxProcessInfo& B) { return A.WorkingSet > B.WorkingSet; });
  std::vector<std::string> lines{"Prozess\tPID\tArbeitsspeicher"};
  for (size_t i = 0; i < AProcesses.size() && i < top; ++i)
    lines.push_back(Format("%s\t%d", AProcesses[i].Name, AProcesses[i].PID) + "\t" +
                    DiagSizeText(AProcesses[i].WorkingSet));
  AContext.AddText("processes.tsv", DiagLines(lines));
  // The count covers all processes, not only the listed top ones.
  r.Add("Prozesse", std::to_string(AProcesses.size()), dlOk);
  // The three largest also become items of their own.
  for (size_t i = 0; i < AProcesses.size() && i < 3; ++i)
    r.Add(Format("Speicher Platz %d", i + 1), AProcesses[i].Name + ", " + DiagSizeText(AProcesses[i].WorkingSet), dlOk);
  // Memory load is rated only when known; 90 % or more is a warning.
  if (AMemory.Known)
    r.Add("Speicherauslastung", Format("%d %% (%s frei)", AMemory.LoadPercent, DiagSizeText(AMemory.AvailablePhysical)),
          AMemory.LoadPercent < 90 ? dlOk : dlWarning);
  r.Summary = r.Level == dlWarning ? "Der Arbeitsspeicher ist fast voll." : "Prozessliste aufgenommen.";
  return r;
}

// services

TqxDiagResult ServicesCollect(IqxDiagContext& AContext, const std::vector<TqxServiceInfo>& AServices) {
  // Without configured names the collector is skipped. Otherwise, each service whose internal or
  // display name fits one of the names as a wildcard is listed.
  TqxDiagResult r;
  const std::vector<std::string> names = DiagStringListSetting(AContext.Config(), "names");
  if (names.empty()) {
    r.Level = dlSkipped;
    r.Summary = "Keine Dienste konfiguriert.";
    return r;
  }
  std::vector<std::string> lines;
  for (const TqxServiceInfo& s : AServices) {
    if (!DiagMatchesAny(s.Name, names) && !DiagMatchesAny(s.DisplayName, names)) continue;
    std::string state = "läuft";
    TqxDiagLevel level = dlOk;
    // A stopped service is a warning only when it is set to start automatically; a stopped manual
    // service is OK.
    if (!s.Running) {
      state = s.AutoStart ? "gestoppt (startet automatisch)" : "gestoppt";
      level = s.AutoStart ? dlWarning : dlOk;
    }
    r.Add(s.DisplayName, state, level);
    lines.push_back(s.Name + "\t" + s.DisplayName + "\t" + state);
  }
  // If no service matches, one warning item names all configured masks; services.tsv is added even
  // when it is empty.
  if (lines.empty()) r.Add(JoinTexts(names, ", "), "keine passenden Dienste", dlWarning);
  AContext.AddText("services.tsv", DiagLines(lines));
  r.Summary =
      r.Level == dlWarning ? "Ein Dienst läuft nicht, obwohl er automatisch starten sollte." : "Dienste in Ordnung.";
  return r;
}

// hotfixes

TqxDiagResult HotfixesCollect(IqxDiagContext& AContext, const std::string& ACurrentBuild, const std::string& AUbr,
                              const std::string& ADisplayVersion, const std::string& ALastSuccessTime,
                              TDateTime ANowUtc) {
  // Joins build, update revision and display version, e.g. "19045", "3803" and "22H2" give
  // "19045.3803 (22H2)"; missing parts are left out.
  TqxDiagResult r;
  std::string build = ACurrentBuild;
  if (!AUbr.empty()) build += "." + AUbr;
  if (!ADisplayVersion.empty()) build += " (" + ADisplayVersion + ")";
  r.Add("Windows-Build", build, dlOk);
  if (!ALastSuccessTime.empty()) {
    r.Add("Letzte Updateinstallation", ALastSuccessTime + " (UTC)", dlOk);
    // A zero parse result skips the age check. Otherwise the whole part of the absolute difference
    // of the two Value fields must exceed 60: a difference of 60.9 floors to 60 and stays OK,
    // while 61.2 gives a warning.
    const TDateTime last = ParseISODateTime(ALastSuccessTime, true);
    if (!last.IsZero() && std::floor(std::fabs(ANowUtc.Value - last.Value)) > 60) r.Raise_(dlWarning);
  }
  // windows.txt gets the raw last-install text, which is empty when the value is missing.
  AContext.AddText("windows.txt", "Windows-Build: " + build + "\r\nLetzte Updateinstallation: " + ALastSuccessTime);
  r.Summary = r.Level == dlWarning ? "Seit über 60 Tagen keine Updates installiert." : "Windows " + build + ".";
  return r;
}

}  // namespace qx
