/*
 * Validates the JSON customer configuration that is compiled into a customer edition, and derives
 * display texts from it. BrandConfigFromResource drops a leading byte-order mark and passes the
 * text to ParseBrandConfig. ParseBrandConfig reads into a local config, checks it in a fixed order
 * and moves the result into the caller's config only on full success; every failure goes through
 * Fail, which empties the output. CheckBrandConfigsCompatible compares a new edition with the
 * installed one by customer id, and the Brand... helpers fall back to default texts when the
 * config leaves them empty.
 */
#include "host/brand.h"

#include "host/config_text.h"
#include "utils/base64.h"
#include "utils/format.h"
#include "utils/json.h"
#include "utils/unicode.h"

namespace qx {

namespace {

// A missing key, a non-string value and a blank string all give an empty result, so callers cannot
// tell them apart. Strings are trimmed of blanks and control characters at both ends.
std::string ReadText(const IJSONObject& AObject, std::string_view AName) {
  PJSON v = AObject.Get(AName);
  return v && v->IsString() ? TrimConfigText(v->AsText()) : std::string();
}

// Length in the units a user counts in an editor (UTF-16 code units).
size_t TextLength(const std::string& AText) { return Utf8ToUtf16(AText).size(); }

// Accepts any numeric JSON kind, so "format": 1.0 passes this check too, and AsInt then supplies
// the value that is compared.
bool IsJsonNumber(const PJSON& AValue) {
  if (!AValue) return false;
  auto k = AValue->Kind();
  return k == TJSONKind::jkInteger || k == TJSONKind::jkDouble || k == TJSONKind::jkCurrency;
}

// Returns false so that callers can write return Fail(...). Resetting AConfig keeps the rule that
// a failed parse leaves no partial config behind.
bool Fail(TqxBrandConfig& AConfig, std::string& AError, std::string AMessage) {
  AConfig = TqxBrandConfig();
  AError = std::move(AMessage);
  return false;
}

}  // namespace

// Requires 1 to kMaxCustomerIdLength (40) bytes, each an ASCII letter, digit or '-'. For example,
// "ab-12" passes, while "ab_12" and a 41-character id fail. Bytes of multi-byte UTF-8 characters
// lie outside every allowed range, so they also fail.
bool IsValidCustomerId(std::string_view AId) {
  if (AId.empty() || AId.size() > static_cast<size_t>(kMaxCustomerIdLength)) return false;
  for (char c : AId) {
    bool ok = c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!ok) return false;
  }
  return true;
}

// Accepts Base64 text that may be wrapped over several lines. Whitespace is dropped first; the
// length must then be a multiple of 4, every character must be in the Base64 alphabet, and
// decoding must give at least one byte. A 10-character text with "\r\n" in the middle becomes 8
// characters and can pass.
bool IsValidPinnedKeyText(std::string_view AText) {
  std::string compact;
  for (char c : AText)
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') compact += c;
  if (compact.empty() || compact.size() % 4 != 0) return false;
  for (char c : compact) {
    bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!ok) return false;
  }
  return !Base64Decode(compact).empty();
}

// Checks run in this order: a JSON object, a numeric format equal to kBrandFormat, a present and
// valid customerId, a non-empty sites array with each site checked in turn, and finally the
// optional host object. customerName is read but never checked.
bool ParseBrandConfig(std::string_view AText, TqxBrandConfig& AConfig, std::string& AError) {
  AConfig = TqxBrandConfig();
  AError.clear();
  bool ok = false;
  PJSON root = ParseJSONText(AText, ok);
  if (!ok || !root || !root->IsObject()) return Fail(AConfig, AError, "Kein gültiges JSON-Objekt.");

  TqxBrandConfig c;
  c.CustomerId = ReadText(*root, "customerId");
  c.CustomerName = ReadText(*root, "customerName");

  PJSON format = root->Get("format");
  // The format is checked before any other field, so a file in another format gets the format
  // message even when other fields are missing too.
  if (!IsJsonNumber(format)) return Fail(AConfig, AError, "Der Eintrag \"format\" fehlt.");
  int64_t version = format->AsInt();
  // For example, format 2 fails with a message that names 2 and the expected 1.
  if (version != kBrandFormat)
    return Fail(AConfig, AError, Format("Das Format %d wird nicht unterstützt (erwartet %d).", version, kBrandFormat));

  if (c.CustomerId.empty()) return Fail(AConfig, AError, "Der Eintrag \"customerId\" fehlt.");
  if (!IsValidCustomerId(c.CustomerId))
    return Fail(AConfig, AError,
                Format("Die Kundenkennung \"%s\" ist ungültig - erlaubt sind Buchstaben, Ziffern und \"-\", höchstens "
                       "%d Zeichen.",
                       c.CustomerId, kMaxCustomerIdLength));

  PJSON sites = root->Get("sites");
  if (!sites || !sites->IsArray() || sites->Length() == 0)
    return Fail(AConfig, AError, "Der Eintrag \"sites\" fehlt oder ist leer.");
  const size_t count = sites->Length();
  for (size_t i = 0; i < count; ++i) {
    // Messages number the sites from 1, in the order they appear in the file.
    const int n = static_cast<int>(i + 1);
    PJSON item = sites->Item(i);
    if (!item || !item->IsObject()) return Fail(AConfig, AError, Format("Standort %d: kein JSON-Objekt.", n));
    TqxBrandSite s;
    s.Name = ReadText(*item, "name");
    s.Url = ReadText(*item, "url");
    s.ApiKey = ReadText(*item, "apiKey");
    s.ApiSecret = ReadText(*item, "apiSecret");
    s.PinnedGatewayKey = ReadText(*item, "pinnedGatewayKey");
    if (s.Url.size() <= 8 || !SameTextAscii(s.Url.substr(0, 8), "https://"))
      return Fail(AConfig, AError, Format("Standort %d: \"url\" fehlt oder beginnt nicht mit https://.", n));
    if (s.ApiKey.empty()) return Fail(AConfig, AError, Format("Standort %d: \"apiKey\" fehlt.", n));
    if (s.ApiSecret.empty()) return Fail(AConfig, AError, Format("Standort %d: \"apiSecret\" fehlt.", n));
    // The pinned key is optional. When it is given it must be valid Base64 text, but the config
    // keeps it as text.
    if (!s.PinnedGatewayKey.empty() && !IsValidPinnedKeyText(s.PinnedGatewayKey))
      return Fail(AConfig, AError, Format("Standort %d: \"pinnedGatewayKey\" ist kein gültiges Base64.", n));
    // Names matter only when there are several sites; then each must be present and unique
    // ignoring ASCII case, so "Nord" and "NORD" clash. A single site may have no name.
    if (count > 1) {
      if (s.Name.empty())
        return Fail(AConfig, AError, Format("Standort %d: bei mehreren Standorten ist \"name\" Pflicht.", n));
      for (const auto& earlier : c.Sites)
        if (SameTextAscii(earlier.Name, s.Name))
          return Fail(AConfig, AError, Format("Standort %d: der Name \"%s\" kommt mehrfach vor.", n, s.Name));
    }
    c.Sites.push_back(std::move(s));
  }

  // host is optional. When it is absent or null, all four texts stay empty and the Brand...
  // defaults apply; any other value that is not an object fails.
  if (PJSON host = root->Get("host"); host && !host->IsNull()) {
    if (!host->IsObject()) return Fail(AConfig, AError, "Der Eintrag \"host\" ist kein JSON-Objekt.");
    c.ProductName = ReadText(*host, "productName");
    c.WelcomeTitle = ReadText(*host, "welcomeTitle");
    c.BackgroundFile = ReadText(*host, "background");
    c.AgentFile = ReadText(*host, "agent");
    const char* tooLong = "Der Eintrag \"%s\" ist zu lang (höchstens %d Zeichen).";
    // The limits count UTF-16 units through TextLength. A 60-character name with umlauts therefore
    // passes even though its UTF-8 form is longer than 60 bytes.
    if (TextLength(c.ProductName) > static_cast<size_t>(kMaxProductNameLength))
      return Fail(AConfig, AError, Format(tooLong, "productName", kMaxProductNameLength));
    if (TextLength(c.WelcomeTitle) > static_cast<size_t>(kMaxWelcomeTitleLength))
      return Fail(AConfig, AError, Format(tooLong, "welcomeTitle", kMaxWelcomeTitleLength));
  }
  // Reached only when every check has passed, so the output is replaced as a whole.
  AConfig = std::move(c);
  return true;
}

// APresent false means there is no resource. The result is then blNone with an empty config and no
// error, unlike blInvalid, which means the resource exists but fails to parse.
TqxBrandLoadResult BrandConfigFromResource(bool APresent, const TBytes& ABytes, TqxBrandConfig& AConfig,
                                           std::string& AError) {
  AConfig = TqxBrandConfig();
  AError.clear();
  if (!APresent) return blNone;
  std::string_view text(reinterpret_cast<const char*>(ABytes.data()), ABytes.size());
  // Editors on Windows like to save JSON with a byte-order mark.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return ParseBrandConfig(text, AConfig, AError) ? blValid : blInvalid;
}

// A new general edition has an empty CustomerId, so it matches only an installed edition whose id
// is also empty. The comparison ignores ASCII case, and ANewError is used only to explain
// blInvalid.
bool CheckBrandConfigsCompatible(TqxBrandLoadResult ANewResult, const TqxBrandConfig& ANew,
                                 const std::string& ANewError, const TqxBrandConfig& AInstalled, std::string& AError) {
  AError.clear();
  if (ANewResult == blInvalid) {
    AError = Format("Die Kundenkonfiguration der neuen Fassung ist ungültig: %s", ANewError);
    return false;
  }
  if (!SameTextAscii(ANew.CustomerId, AInstalled.CustomerId)) {
    AError = Format("Die neue Fassung gehört nicht zu dieser Installation (neu: %s, installiert: %s).",
                    DescribeBrand(ANew), DescribeBrand(AInstalled));
    return false;
  }
  return true;
}

// An empty customer id marks the general edition.
std::string DescribeBrand(const TqxBrandConfig& AConfig) {
  return AConfig.CustomerId.empty() ? std::string("allgemeine Fassung von velmora")
                                    : Format("Kunde %s", AConfig.CustomerId);
}

std::string BrandProductNameOf(const TqxBrandConfig& AConfig) {
  return AConfig.ProductName.empty() ? std::string(kDefaultProductName) : AConfig.ProductName;
}

// The default title is built from the effective product name, so a custom productName also appears
// in the default welcome text.
std::string BrandWelcomeTitleOf(const TqxBrandConfig& AConfig) {
  return AConfig.WelcomeTitle.empty() ? Format("Willkommen zur %s!", BrandProductNameOf(AConfig))
                                      : AConfig.WelcomeTitle;
}

}  // namespace qx
