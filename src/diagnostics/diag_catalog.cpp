/*
 * Parses and validates a JSON diagnostics catalog into TqxDiagCatalog: global limits, masking
 * patterns, and an ordered list of collector entries. Text and file input both go through
 * ParseJSONText and then the document overload of Parse. That overload checks the version, each
 * collector type against TqxDiagRegistry, and every string in each collector via
 * CheckDiagCatalogString, and it gives each entry a unique ID. Placeholders are "{letters}" tokens
 * matched case-insensitively against kDiagPlaceholderNames; ExpandDiagPlaceholders replaces them
 * with caller-supplied values. BuiltIn parses the embedded catalog and throws if it does not pass.
 */
#include "diagnostics/diag_catalog.h"

#include "core/types.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/regex.h"
#include "utils/unicode.h"

namespace qx {

// BuiltIn throws unless this parses, so every collector type here must be known to
// TqxDiagRegistry; {GATEWAY} stays unexpanded in the parsed entries.
const char* const kDiagBuiltInCatalog =
    R"({"version":1,"maxPackageBytes":20971520,"defaultTimeoutSec":15,"masking":{"patterns":[],"replace":"***"},)"
    R"("collectors":[{"type":"sysinfo"},{"type":"eventlog","logs":["Application","System"],)"
    R"("levels":["error","warning"],"max":100,"days":7},{"type":"apps","match":["*"]},{"type":"net",)"
    R"("targets":[{"name":"Gateway","host":"{GATEWAY}","port":443}],"timeoutMs":3000},)"
    R"({"type":"disks","warnPercentFree":10},{"type":"processes","top":30}]})";

// Entries must be uppercase, because IsPlaceholderName compares the uppercased name against them.
const char* const kDiagPlaceholderNames[6] = {"APPDIR", "LOCALAPPDATA", "APPDATA", "PROGRAMDATA", "TEMP", "GATEWAY"};

namespace {

// Versions above this are rejected, and a missing "version" counts as this value.
constexpr int kSupportedVersion = 1;
// Used when "maxPackageBytes" is missing or below 1.
constexpr int64_t kDefaultMaxPackageBytes = 20971520;
// Used when "defaultTimeoutSec" is missing, below 1 or above INT32_MAX.
constexpr int32_t kDefaultTimeoutSec = 15;

bool IsAsciiLetter(char C) { return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z'); }

// Calls AOnName for every "{letters}" in the text, leftmost first, without overlaps.
template <class F>
void ForEachBracedName(std::string_view AText, F&& AOnName) {
  // Example "{{x}{a1}": the first '{' is followed by '{', so i advances by one; "{x}" matches; in
  // "{a1}" the scan stops at '1', not '}', so it is skipped. "{}" never matches.
  size_t i = 0;
  while ((i = AText.find('{', i)) != std::string_view::npos) {
    size_t j = i + 1;
    while (j < AText.size() && IsAsciiLetter(AText[j])) ++j;
    // The j < size check covers an unterminated "{ABC" at the end of the text.
    if (j > i + 1 && j < AText.size() && AText[j] == '}') {
      AOnName(i, j + 1, AText.substr(i + 1, j - i - 1));
      i = j + 1;
    } else {
      ++i;
    }
  }
}

bool IsPlaceholderName(std::string_view AName) {
  const std::string upper = AsciiUpper(AName);
  for (const char* p : kDiagPlaceholderNames)
    if (upper == p) return true;
  return false;
}

// The first problem of any string inside a collector object, depth first in order.
std::string CheckStrings(const PJSON& AValue) {
  // Only strings are checked; numbers, booleans and nulls never produce a problem.
  if (!AValue) return {};
  if (AValue->IsString()) return CheckDiagCatalogString(AValue->AsText());
  if (AValue->IsArray()) {
    for (size_t i = 0; i < AValue->Length(); ++i)
      if (std::string e = CheckStrings(AValue->Item(i)); !e.empty()) return e;
  } else if (AValue->IsObject()) {
    for (size_t i = 0; i < AValue->MemberCount(); ++i)
      if (std::string e = CheckStrings(AValue->Member(i).second); !e.empty()) return e;
  }
  return {};
}

}  // namespace

std::string CheckDiagCatalogString(std::string_view AText) {
  // ".." is rejected only together with a slash or backslash, or at the start: "a..b" passes,
  // while "../x", "a\..\b" and ".." fail.
  if (AText.find("..") != std::string_view::npos &&
      (AText.find('\\') != std::string_view::npos || AText.find('/') != std::string_view::npos ||
       AText.substr(0, 2) == ".."))
    return Format("Pfad mit \"..\" ist nicht zulässig: %s", std::string(AText));
  std::string problem;
  // The lambda still sees later names, but only the first unknown one is reported.
  ForEachBracedName(AText, [&](size_t ABegin, size_t AEnd, std::string_view AName) {
    if (problem.empty() && !IsPlaceholderName(AName))
      problem = Format("Unbekannter Platzhalter: %s", std::string(AText.substr(ABegin, AEnd - ABegin)));
  });
  return problem;
}

std::string ExpandDiagPlaceholders(std::string_view AText,
                                   const std::vector<std::pair<std::string, std::string>>& APlaceholders) {
  std::string out;
  size_t copied = 0;
  // Names are matched uppercased, so APlaceholders must use uppercase names. Example: "{temp}\x"
  // with ("TEMP","C:\T") gives "C:\T\x". Unknown names stay verbatim because copied does not move,
  // and inserted values are not rescanned.
  ForEachBracedName(AText, [&](size_t ABegin, size_t AEnd, std::string_view AName) {
    const std::string upper = AsciiUpper(AName);
    for (const auto& [name, value] : APlaceholders) {
      if (name != upper) continue;
      out.append(AText.substr(copied, ABegin - copied));
      out += value;
      copied = AEnd;
      break;
    }
  });
  out.append(AText.substr(copied));
  return out;
}

// On invalid JSON a null document is passed on, so the error reads as "not a JSON object".
bool TqxDiagCatalog::Parse(std::string_view AJSON, TqxDiagCatalog& ACatalog, std::string& AError) {
  bool ok = false;
  PJSON doc = ParseJSONText(AJSON, ok);
  return Parse(ok ? doc : nullptr, ACatalog, AError);
}

bool TqxDiagCatalog::Parse(const PJSON& ADocument, TqxDiagCatalog& ACatalog, std::string& AError) {
  // The output is reset first and the result is built in c, so every failure leaves the caller
  // with an empty catalog.
  ACatalog = TqxDiagCatalog();
  if (!ADocument || !ADocument->IsObject()) {
    AError = "Der Diagnosekatalog ist kein JSON-Objekt.";
    return false;
  }
  TqxDiagCatalog c;
  const int64_t version = ADocument->GetIDefault("version", kSupportedVersion);
  if (version > kSupportedVersion) {
    AError = Format("Der Diagnosekatalog hat Version %d; unterstützt wird %d.", version, kSupportedVersion);
    return false;
  }
  // Zero and negative versions are accepted; only values below INT32_MIN are clamped.
  c.Version = static_cast<int32_t>(version < INT32_MIN ? INT32_MIN : version);
  c.MaxPackageBytes = ADocument->GetIDefault("maxPackageBytes", kDefaultMaxPackageBytes);
  if (c.MaxPackageBytes < 1) c.MaxPackageBytes = kDefaultMaxPackageBytes;
  const int64_t timeout = ADocument->GetIDefault("defaultTimeoutSec", kDefaultTimeoutSec);
  c.DefaultTimeoutSec = timeout < 1 || timeout > INT32_MAX ? kDefaultTimeoutSec : static_cast<int32_t>(timeout);

  // "masking" is optional. Patterns are compiled only to validate them and are stored as text; a
  // null item becomes an empty pattern.
  const PJSON masking = ADocument->GetN("masking");
  if (masking && masking->IsObject()) {
    c.MaskReplace = masking->GetSDefault("replace", "***");
    const PJSON patterns = masking->GetN("patterns");
    if (patterns && patterns->IsArray()) {
      for (size_t i = 0; i < patterns->Length(); ++i) {
        const PJSON p = patterns->Item(i);
        const std::string pattern = p ? p->AsText() : std::string();
        TqxRegex regex;
        std::string error;
        if (!TqxRegex::TryCompile(pattern, false, regex, error)) {
          AError = Format("Ungültiges Maskierungsmuster \"%s\": %s", pattern, error);
          return false;
        }
        c.MaskPatterns.push_back(pattern);
      }
    }
  }

  const PJSON collectors = ADocument->Get("collectors");
  if (!collectors || !collectors->IsArray()) {
    AError = "Der Diagnosekatalog enthält keine Liste \"collectors\".";
    return false;
  }
  for (size_t i = 0; i < collectors->Length(); ++i) {
    const PJSON item = collectors->Item(i);
    const bool isObject = item && item->IsObject();
    const std::string type = isObject ? item->GetSDefault("type", "") : std::string();
    // A non-object item reports an empty type name.
    if (!isObject || !TqxDiagRegistry::IsKnown(type)) {
      AError = Format("Unbekannter Sammler \"%s\" im Diagnosekatalog.", type);
      return false;
    }
    // Strings are checked before the "enabled" test, so disabled collectors must also be valid.
    if (std::string problem = CheckStrings(item); !problem.empty()) {
      AError = problem;
      return false;
    }
    if (!item->GetBDefault("enabled", true)) continue;
    TqxDiagEntry e;
    e.TypeName = AsciiLower(type);
    e.ID = e.TypeName;
    // IDs come from the lowercased type: two "eventlog" entries become "eventlog" and
    // "eventlog-2", and a third becomes "eventlog-3".
    for (int n = 2; c.IndexOf(e.ID) >= 0; ++n) e.ID = e.TypeName + "-" + std::to_string(n);
    e.Title = item->GetSDefault("title", TqxDiagRegistry::TitleOf(type));
    const int64_t t = item->GetIDefault("timeoutSec", c.DefaultTimeoutSec);
    // Unlike the default, a per-entry timeout is only clamped to the int32 range and may be zero
    // or negative.
    e.TimeoutSec = static_cast<int32_t>(t < INT32_MIN ? INT32_MIN : t > INT32_MAX ? INT32_MAX : t);
    e.Config = item;
    std::shared_ptr<IqxDiagCollector> collector;
    // If the collector cannot be created, the description stays empty and parsing still succeeds.
    if (TqxDiagRegistry::TryCreate(type, item, collector)) e.Description = collector->Describe();
    c.Entries.push_back(std::move(e));
  }
  ACatalog = std::move(c);
  AError.clear();
  return true;
}

bool TqxDiagCatalog::LoadFromFile(const std::string& AFileName, TqxDiagCatalog& ACatalog, std::string& AError) {
  ACatalog = TqxDiagCatalog();
  TBytes data;
  std::error_code ec;
  // Both a missing file and a failed read produce the same "fehlt" message.
  if (!std::filesystem::is_regular_file(PathFromUtf8(AFileName), ec) || !ReadFileBytes(AFileName, data)) {
    AError = Format("Der Diagnosekatalog %s fehlt.", AFileName);
    return false;
  }
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool ok = false;
  PJSON doc = ParseJSONText(text, ok);
  if (!ok) {
    AError = Format("Der Diagnosekatalog %s ist kein gültiges JSON.", AFileName);
    return false;
  }
  return Parse(doc, ACatalog, AError);
}

TqxDiagCatalog TqxDiagCatalog::BuiltIn() {
  TqxDiagCatalog c;
  std::string error;
  if (!Parse(kDiagBuiltInCatalog, c, error)) throw EqxRemote("Eingebauter Diagnosekatalog ungültig: " + error);
  return c;
}

// A linear, ASCII case-insensitive search; -1 means no entry has that ID.
int TqxDiagCatalog::IndexOf(std::string_view AID) const {
  for (size_t i = 0; i < Entries.size(); ++i)
    if (SameTextAscii(Entries[i].ID, AID)) return static_cast<int>(i);
  return -1;
}

}  // namespace qx
