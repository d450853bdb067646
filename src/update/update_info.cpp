/*
 * Reads and checks the gateway's update description and orders version strings. TryFromJSON takes
 * product, version, size and digest from a JSON object, lowers the case of product and digest, and
 * accepts them only if all four pass their checks. ParseVersion and CompareVersions give the
 * four-part numeric ordering that the version check and the update marker use.
 */
#include "update/update_info.h"

#include <limits>

#include "utils/format.h"
#include "utils/unicode.h"

namespace qx {

PJSON TqxUpdateInfo::ToJSON() const {
  PJSON json = NewJSONObject();
  json->PutS("product", Product).PutS("version", Version).PutI("size", Size).PutS("sha256", Sha256);
  return json;
}

namespace {

// Only JSON strings count; anything else reads as empty.
std::string StringMember(const IJSONObject& AObject, std::string_view AName) {
  PJSON value = AObject.Get(AName);
  return value && value->IsString() ? value->AsText() : std::string();
}

// Exactly 64 characters of 0-9 and a-f; upper case fails, so the digest is lowered before it gets
// here.
bool IsLowerHex64(std::string_view AText) {
  if (AText.size() != 64) return false;
  for (char c : AText)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

bool TqxUpdateInfo::TryFromJSON(const PJSON& AJSON, std::string_view AExpectedProduct, TqxUpdateInfo& AInfo,
                                std::string& AError) {
  // AInfo is reset first, so on any failure the caller holds an empty description.
  AInfo = TqxUpdateInfo();
  if (!AJSON || !AJSON->IsObject()) {
    AError = "Die Antwort des Gateways ist kein JSON-Objekt.";
    return false;
  }
  TqxUpdateInfo info;
  info.Product = AsciiLower(StringMember(*AJSON, "product"));
  info.Version = StringMember(*AJSON, "version");
  // A missing size reads as 0 and so fails the range check below.
  info.Size = AJSON->GetIDefault("size", 0);
  info.Sha256 = AsciiLower(StringMember(*AJSON, "sha256"));
  TqxVersionParts parts;
  if (FileNameForProduct(info.Product).empty())
    AError = Format("Unbekanntes Produkt \"%s\".", info.Product);
  else if (!AExpectedProduct.empty() && !SameTextAscii(info.Product, AExpectedProduct))
    AError = Format("Das Gateway meldet das Produkt \"%s\" statt \"%s\".", info.Product, std::string(AExpectedProduct));
  else if (!ParseVersion(info.Version, parts))
    AError = Format("Ungültige Version \"%s\".", info.Version);
  else if (info.Size < 1 || info.Size > kMaxUpdateSize)
    AError = Format("Ungültige Dateigröße %d.", info.Size);
  else if (!IsLowerHex64(info.Sha256))
    AError = "Ungültige Prüfsumme (SHA-256).";
  else {
    AInfo = info;
    AError.clear();
    return true;
  }
  return false;
}

std::string FileNameForProduct(std::string_view AProduct) {
  if (SameTextAscii(AProduct, "host")) return "qxRemoteHost.exe";
  if (SameTextAscii(AProduct, "viewer")) return "qxRemoteViewer.exe";
  return {};
}

// "1.2" gives 1,2,0,0; "1..2", "1." and "1.2.3.4.5" fail on an empty or a fifth part; signs and
// blanks fail as non-digits.
bool ParseVersion(std::string_view AText, TqxVersionParts& AParts) {
  AParts = {0, 0, 0, 0};
  if (AText.empty()) return false;
  size_t index = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = AText.find('.', start);
    const std::string_view part =
        AText.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || index >= AParts.size()) return false;
    uint64_t value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint64_t>(c - '0');
      // A part beyond 32 bits cannot be a file version: invalid rather than wrapped.
      if (value > std::numeric_limits<uint32_t>::max()) return false;
    }
    AParts[index++] = static_cast<uint32_t>(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

int CompareVersions(std::string_view A, std::string_view B) {
  TqxVersionParts a, b;
  if (!ParseVersion(A, a)) a = {0, 0, 0, 0};
  if (!ParseVersion(B, b)) b = {0, 0, 0, 0};
  // Parts compare numerically from the left: "1.10" is newer than "1.9".
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

}  // namespace qx
