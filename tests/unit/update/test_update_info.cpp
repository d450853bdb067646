/*
 * Tests the checks a downloaded update must pass before use: version parsing and comparison,
 * reading the gateway's JSON description against the expected product, mapping product names to
 * file names, and the verdicts on signature trust codes and signer subjects. Each test walks a
 * table of inputs with their expected results, and error texts are compared word for word.
 */
#include <gtest/gtest.h>

#include "update/update_agent.h"
#include "update/update_info.h"

using namespace qx;

namespace {

// 64 lowercase hex digits, the shape a SHA-256 text must have.
const std::string kHash(64, 'a');

// Pastes the fragments in raw, so callers pass strings already quoted and may pass a number where
// a string belongs.
std::string Info(const std::string& AProduct, const std::string& AVersion, const std::string& ASize,
                 const std::string& AHash) {
  return R"({"product":)" + AProduct + R"(,"version":)" + AVersion + R"(,"size":)" + ASize + R"(,"sha256":)" + AHash +
         "}";
}

}  // namespace

// A version is one to four dot-separated decimal parts. Missing parts become zero, and leading
// zeros are read as numbers. Empty parts, a fifth part, letters, signs and spaces fail.
// 4294967295, the largest 32-bit value, passes, while 99999999999 is out of range and fails.
TEST(UpdateVersion, ParseAcceptsOneToFourNumbersOnly) {
  struct TCase {
    const char* text;
    bool valid;
    TqxVersionParts parts;
  };
  const TCase cases[] = {
      {"1", true, {1, 0, 0, 0}},
      {"1.2.3.4", true, {1, 2, 3, 4}},
      {"10.0.07", true, {10, 0, 7, 0}},
      {"", false, {0, 0, 0, 0}},
      {"1..2", false, {0, 0, 0, 0}},
      {"1.2.3.4.5", false, {0, 0, 0, 0}},
      {"1.2a", false, {0, 0, 0, 0}},
      {"-1.2", false, {0, 0, 0, 0}},
      {"1.2.", false, {0, 0, 0, 0}},
      {".1", false, {0, 0, 0, 0}},
      {" 1.2", false, {0, 0, 0, 0}},
      {"99999999999", false, {0, 0, 0, 0}},
      {"4294967295", true, {4294967295u, 0, 0, 0}},
  };
  for (const TCase& c : cases) {
    TqxVersionParts parts;
    EXPECT_EQ(ParseVersion(c.text, parts), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(parts, c.parts) << c.text;
    }
  }
}

TEST(UpdateVersion, ComparesPartByPartAsNumbers) {
  struct TCase {
    const char* a;
    const char* b;
    int result;
  };
  const TCase cases[] = {
      {"1.10", "1.9", 1},     {"1.9", "1.10", -1},     {"1.2", "1.2.0.0", 0},
      {"2", "1.99.99.99", 1}, {"1.0.0.1", "1.0.0", 1}, {"garbage", "0", 0},
      {"", "0.0.0.0", 0},     {"0.0.0.1", "x", 1},     {"1.0.0.0", "1.0.0.0", 0},
  };
  for (const TCase& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

// Checks run in a fixed order and only the first failure is reported: an unknown product wins over
// a bad version and size in the same object. A non-string product reads as empty, and another
// known product is named in lower case. A size of zero and a missing size give the same message.
// Sizes above 209715200 bytes (200 MiB) fail, and the hash needs exactly 64 hex digits.
TEST(UpdateInfo, EveryFaultHasItsMessageInOrder) {
  struct TCase {
    const char* what;
    std::string json;
    std::string error;
  };
  const std::string hash = "\"" + kHash + "\"";
  const TCase cases[] = {
      {"array", "[1]", "Die Antwort des Gateways ist kein JSON-Objekt."},
      {"unknown product first", Info("\"tool\"", "\"x\"", "0", "\"\""), "Unbekanntes Produkt \"tool\"."},
      {"product not a string", Info("5", "\"1.0\"", "10", hash), "Unbekanntes Produkt \"\"."},
      {"other product", Info("\"Viewer\"", "\"x\"", "0", "\"\""),
       "Das Gateway meldet das Produkt \"viewer\" statt \"host\"."},
      {"bad version before size", Info("\"host\"", "\"1.x\"", "0", "\"\""), "Ungültige Version \"1.x\"."},
      {"size zero", Info("\"host\"", "\"1.2\"", "0", "\"\""), "Ungültige Dateigröße 0."},
      {"size missing", R"({"product":"host","version":"1.2","sha256":")" + kHash + "\"}", "Ungültige Dateigröße 0."},
      {"size above 200 MiB", Info("\"host\"", "\"1.2\"", "209715201", hash), "Ungültige Dateigröße 209715201."},
      {"short hash", Info("\"host\"", "\"1.2\"", "10", "\"abc\""), "Ungültige Prüfsumme (SHA-256)."},
      {"hash not hex", Info("\"host\"", "\"1.2\"", "10", "\"" + std::string(63, 'a') + "g\""),
       "Ungültige Prüfsumme (SHA-256)."},
  };
  for (const TCase& c : cases) {
    bool ok = false;
    PJSON json = ParseJSONText(c.json, ok);
    ASSERT_TRUE(ok) << c.what;
    TqxUpdateInfo info;
    std::string error;
    EXPECT_FALSE(TqxUpdateInfo::TryFromJSON(json, "host", info, error)) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    // No partial result leaks out: Product stays empty after every failing case.
    EXPECT_TRUE(info.Product.empty()) << c.what;
  }
}

// The product name matches in any letter case and is stored in lower case, and upper-case hex is
// stored in lower case. A size of exactly 209715200 bytes is still accepted. ToJSON output parses
// back, and FileNameForProduct ignores case and returns empty for unknown names such as "hosts".
TEST(UpdateInfo, ReadsLetterCaseFreelyAndRoundTrips) {
  const std::string upper(64, 'F');
  bool ok = false;
  PJSON json = ParseJSONText(Info("\"HOST\"", "\"1.2.3\"", "209715200", "\"" + upper + "\""), ok);
  TqxUpdateInfo info;
  std::string error;
  ASSERT_TRUE(TqxUpdateInfo::TryFromJSON(json, "Host", info, error)) << error;
  EXPECT_EQ(info.Product, "host");
  EXPECT_EQ(info.Sha256, std::string(64, 'f'));
  EXPECT_EQ(info.Size, 209715200);
  TqxUpdateInfo again;
  ASSERT_TRUE(TqxUpdateInfo::TryFromJSON(info.ToJSON(), "host", again, error));
  EXPECT_EQ(again.Version, "1.2.3");
  EXPECT_EQ(FileNameForProduct("VIEWER"), "qxRemoteViewer.exe");
  EXPECT_EQ(FileNameForProduct("hosts"), "");
}

// Code 0 passes silently, the revocation-offline code passes with a notice, and the other named
// codes fail with their own text. Any other code fails, with the code shown as eight lowercase hex
// digits.
TEST(UpdateSignature, TrustResultsAndSignerSubject) {
  struct TCase {
    uint32_t code;
    bool passes;
    std::string text;
  };
  const TCase cases[] = {
      {0, true, ""},
      {kTrustRevocationOffline, true,
       "Die Sperrliste des Zertifikats war nicht erreichbar; Signatur und Unterzeichner sind geprüft."},
      {kTrustBadDigest, false, "Die Datei wurde nach dem Signieren verändert."},
      {kTrustNoSignature, false, "Die Datei ist nicht signiert."},
      {kTrustExpired, false, "Das Zertifikat der Signatur ist abgelaufen (ohne Zeitstempel)."},
      {kTrustUntrustedRoot, false, "Die Signatur führt zu keiner vertrauenswürdigen Stammzertifizierungsstelle."},
      {kTrustRevoked, false, "Das Zertifikat der Signatur ist gesperrt."},
      {0x800B010A, false, "Die Signatur ist ungültig (0x800b010a)."},
  };
  for (const TCase& c : cases) {
    std::string error, notice;
    EXPECT_EQ(JudgeTrustResult(c.code, error, notice), c.passes) << c.code;
    EXPECT_EQ(c.passes ? notice : error, c.text) << c.code;
  }

  struct TSubject {
    const char* org;
    const char* serial;
    const char* country;
    bool passes;
  };
  // Organization, serial and country are trimmed. The country ignores letter case, while the
  // serial must match exactly. The organization also accepts the bare name, but not a shortened
  // name or one with words in front. Failure messages echo the values untrimmed.
  const TSubject subjects[] = {
      {" Velmora GmbH ", " HRB 12345 ", " de ", true},
      {"velmora", "HRB 12345", "DE", true},
      {"Velmor", "HRB 12345", "DE", false},
      {"Other velmora GmbH", "HRB 12345", "DE", false},
      {"velmora GmbH", "hrb 12345", "DE", false},
      {"velmora GmbH", "HRB 123456", "DE", false},
      {"velmora GmbH", "HRB 12345", "AT", false},
      {"velmora GmbH", "", "DE", false},
  };
  for (const TSubject& s : subjects) {
    std::string error;
    EXPECT_EQ(CheckSignerSubject(s.org, s.serial, s.country, "HRB 12345", "DE", error), s.passes) << s.org;
    if (!s.passes) {
      EXPECT_EQ(error, std::string("Die Datei ist nicht von velmora signiert (") + s.org + ", " + s.serial + ", " +
                           s.country + ").");
    }
  }
  std::string error;
  EXPECT_FALSE(CheckSignerSubject("velmora", "", "", "", "", error)) << "empty built-in values admit nobody";
}
