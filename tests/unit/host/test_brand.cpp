/*
 * Checks how a customer brand configuration in JSON is read and judged. ParseBrandConfig either
 * fills a TqxBrandConfig and returns true, or returns false with one message and leaves CustomerId
 * and Sites empty, even if they held values before. BrandConfigFromResource applies it to raw
 * resource bytes and reports none, valid or invalid. CheckBrandConfigsCompatible weighs a new
 * build's configuration against the installed one, and the Of-helpers fall back to built-in texts
 * where the configuration leaves a field unset.
 */
#include <gtest/gtest.h>

#include <random>

#include "host/brand.h"
#include "test_support.h"

using namespace qx;

namespace {

const char* kSite = R"({"url":"https://gw.example.net/remote","apiKey":"k","apiSecret":"s"})";

// Config wraps members in braces. WithSites supplies a valid format and customerId, so only the
// sites and AExtra are under test; AExtra is appended after the sites and must start with a comma.
std::string Config(const std::string& AMembers) { return "{" + AMembers + "}"; }
std::string WithSites(const std::string& ASites, const std::string& AExtra = "") {
  return Config(R"("format":1,"customerId":"acme-1","sites":)" + ASites + AExtra);
}

struct TMessageCase {
  const char* what;
  std::string json;
  std::string message;
};

}  // namespace

TEST(Brand, EveryFailureHasItsMessage) {
  const std::string site = kSite;
  const std::string longId(41, 'a');
  // Sites are counted from 1. Wrong types count as missing, e.g. a format given as text or a
  // numeric customerId. 41 characters break the 40-character limit, and a blank apiKey is missing
  // once trimmed. Site names clash regardless of case, and when both format and customerId are bad
  // only the format is reported.
  const std::vector<TMessageCase> cases = {
      {"not json", "customerId=acme", "Kein gültiges JSON-Objekt."},
      {"array", "[1,2]", "Kein gültiges JSON-Objekt."},
      {"format missing", Config(R"("customerId":"acme","sites":[)" + site + "]"), "Der Eintrag \"format\" fehlt."},
      {"format as text", Config(R"("format":"1","customerId":"acme","sites":[)" + site + "]"),
       "Der Eintrag \"format\" fehlt."},
      {"format 2", Config(R"("format":2,"customerId":"acme","sites":[)" + site + "]"),
       "Das Format 2 wird nicht unterstützt (erwartet 1)."},
      {"id missing", Config(R"("format":1,"sites":[)" + site + "]"), "Der Eintrag \"customerId\" fehlt."},
      {"id not a string", Config(R"("format":1,"customerId":42,"sites":[)" + site + "]"),
       "Der Eintrag \"customerId\" fehlt."},
      {"id too long", Config(R"("format":1,"customerId":")" + longId + R"(","sites":[)" + site + "]"),
       "Die Kundenkennung \"" + longId +
           "\" ist ungültig - erlaubt sind Buchstaben, Ziffern und \"-\", höchstens 40 Zeichen."},
      {"id underscore", Config(R"("format":1,"customerId":"ac_me","sites":[)" + site + "]"),
       "Die Kundenkennung \"ac_me\" ist ungültig - erlaubt sind Buchstaben, Ziffern und \"-\", höchstens 40 Zeichen."},
      {"sites missing", Config(R"("format":1,"customerId":"acme")"), "Der Eintrag \"sites\" fehlt oder ist leer."},
      {"sites empty", WithSites("[]"), "Der Eintrag \"sites\" fehlt oder ist leer."},
      {"sites object", WithSites(site), "Der Eintrag \"sites\" fehlt oder ist leer."},
      {"site not object", WithSites(R"([{"name":"A","url":"https://a.example","apiKey":"k","apiSecret":"s"},"x"])"),
       "Standort 2: kein JSON-Objekt."},
      {"url only scheme", WithSites(R"([{"url":"https://","apiKey":"k","apiSecret":"s"}])"),
       "Standort 1: \"url\" fehlt oder beginnt nicht mit https://."},
      {"url http", WithSites(R"([{"url":"http://gw.example.net","apiKey":"k","apiSecret":"s"}])"),
       "Standort 1: \"url\" fehlt oder beginnt nicht mit https://."},
      {"api key blank", WithSites(R"([{"url":"https://gw.example.net","apiKey":"  ","apiSecret":"s"}])"),
       "Standort 1: \"apiKey\" fehlt."},
      {"api secret missing", WithSites(R"([{"url":"https://gw.example.net","apiKey":"k"}])"),
       "Standort 1: \"apiSecret\" fehlt."},
      {"bad pinned key",
       WithSites(R"([{"url":"https://gw.example.net","apiKey":"k","apiSecret":"s","pinnedGatewayKey":"abc"}])"),
       "Standort 1: \"pinnedGatewayKey\" ist kein gültiges Base64."},
      {"second site without name",
       WithSites(R"([{"name":"Nord","url":"https://a.example","apiKey":"k","apiSecret":"s"},)" + site + "]"),
       "Standort 2: bei mehreren Standorten ist \"name\" Pflicht."},
      {"first of two without name",
       WithSites(R"([{"url":"https://a.example","apiKey":"k","apiSecret":"s"},)" + site + "]"),
       "Standort 1: bei mehreren Standorten ist \"name\" Pflicht."},
      {"duplicate names differ in case",
       WithSites(R"([{"name":"Nord","url":"https://a.example","apiKey":"k","apiSecret":"s"},)"
                 R"({"name":"nORD","url":"https://b.example","apiKey":"k","apiSecret":"s"}])"),
       "Standort 2: der Name \"nORD\" kommt mehrfach vor."},
      {"host not object", WithSites("[" + site + "]", R"(,"host":"x")"), "Der Eintrag \"host\" ist kein JSON-Objekt."},
      {"product name too long",
       WithSites("[" + site + "]", R"(,"host":{"productName":")" + std::string(61, 'p') + "\"}"),
       "Der Eintrag \"productName\" ist zu lang (höchstens 60 Zeichen)."},
      {"welcome title too long",
       WithSites("[" + site + "]", R"(,"host":{"welcomeTitle":")" + std::string(101, 'w') + "\"}"),
       "Der Eintrag \"welcomeTitle\" ist zu lang (höchstens 100 Zeichen)."},
      {"first failure wins", Config(R"("format":3,"sites":[])"), "Das Format 3 wird nicht unterstützt (erwartet 1)."},
  };
  for (const auto& c : cases) {
    // CustomerId is preset, so each case also shows that a failure clears what an earlier parse
    // left behind.
    TqxBrandConfig config;
    config.CustomerId = "left-over";
    std::string error;
    EXPECT_FALSE(ParseBrandConfig(c.json, config, error)) << c.what;
    EXPECT_EQ(error, c.message) << c.what;
    EXPECT_TRUE(config.CustomerId.empty() && config.Sites.empty()) << c.what;
  }
}

TEST(Brand, ValidConfigReadsTrimmedStringsOnly) {
  // Format 1.0 counts as the number 1. A non-string customerName or agent is skipped, not treated
  // as an error. Strings are trimmed except the pinned key, which is kept as written, and a
  // non-string pinned key reads as empty.
  const std::string text = R"({"format":1.0,"customerId":" Acme-42 ","customerName":7,
    "sites":[{"name":" Nord ","url":"HTTPS://nord.example/remote","apiKey":" key ","apiSecret":"sec",
              "pinnedGatewayKey":"AAEC\r\n AwQF"},
             {"name":"Süd","url":"https://sued.example","apiKey":"k2","apiSecret":"s2","pinnedGatewayKey":true}],
    "host":{"productName":")" +
                           std::string(30, 'x') + "äöüÄÖÜßéèê" + std::string(20, 'y') +
                           R"(","welcomeTitle":"Hallo & willkommen","background":"bg.png","agent":["a"]}})";
  TqxBrandConfig c;
  std::string error;
  ASSERT_TRUE(ParseBrandConfig(text, c, error)) << error;
  EXPECT_EQ(c.CustomerId, "Acme-42");
  EXPECT_EQ(c.CustomerName, "");
  ASSERT_EQ(c.Sites.size(), 2u);
  EXPECT_EQ(c.Sites[0].Name, "Nord");
  // The https check ignores case, and the URL is stored exactly as written.
  EXPECT_EQ(c.Sites[0].Url, "HTTPS://nord.example/remote");
  EXPECT_EQ(c.Sites[0].ApiKey, "key");
  EXPECT_EQ(c.Sites[0].PinnedGatewayKey, "AAEC\r\n AwQF");
  EXPECT_EQ(c.Sites[1].PinnedGatewayKey, "");
  // 30 + 20 plain letters plus ten accented ones of two UTF-8 bytes each come to 70 bytes, which
  // shows the limit of 60 counts characters.
  EXPECT_EQ(c.ProductName.size(), 30u + 20u + 10u * 2u);  // 60 characters, more bytes
  EXPECT_EQ(c.WelcomeTitle, "Hallo & willkommen");
  EXPECT_EQ(c.BackgroundFile, "bg.png");
  EXPECT_EQ(c.AgentFile, "");

  // A null host counts as no host section, and 40 characters is the longest customerId that
  // passes.
  ASSERT_TRUE(ParseBrandConfig(WithSites(std::string("[") + kSite + "]", R"(,"host":null)"), c, error)) << error;
  EXPECT_TRUE(ParseBrandConfig(
      Config(R"("format":1,"customerId":")" + std::string(40, 'Z') + R"(","sites":[)" + kSite + "]"), c, error));
}

TEST(Brand, PinnedKeyText) {
  struct {
    const char* text;
    bool valid;
  } cases[] = {{"AAECAwQF", true}, {" AAEC\r\n\tAwQF ", true}, {"AAE=", true},      {"AB=C", true},  {"", false},
               {" \r\n", false},   {"AAECAwQ", false},         {"AAEC-wQF", false}, {"====", false}, {"A===", false},
               {"AA_C", false}};
  // Whitespace, including CR, LF and tab, is ignored. The rest must come in groups of four from
  // the standard Base64 alphabet, so 7 characters, '-' and '_' fail, as do texts that are empty
  // after trimming or mostly padding.
  for (const auto& c : cases) EXPECT_EQ(IsValidPinnedKeyText(c.text), c.valid) << c.text;
  // Customer ids allow only ASCII letters, digits and '-'; spaces and accented letters fail.
  EXPECT_TRUE(IsValidCustomerId("a-Z-09"));
  EXPECT_FALSE(IsValidCustomerId(""));
  EXPECT_FALSE(IsValidCustomerId("kunde 1"));
  EXPECT_FALSE(IsValidCustomerId("kündé"));
}

TEST(Brand, ResourceBytes) {
  TqxBrandConfig c;
  std::string error = "x";
  // With no resource the result is blNone, and the earlier error text is cleared.
  EXPECT_EQ(BrandConfigFromResource(false, {}, c, error), blNone);
  EXPECT_EQ(error, "");
  // A UTF-8 byte order mark before the JSON is skipped.
  TBytes withBom = BytesOf("\xEF\xBB\xBF" + WithSites(std::string("[") + kSite + "]"));
  EXPECT_EQ(BrandConfigFromResource(true, withBom, c, error), blValid) << error;
  EXPECT_EQ(c.CustomerId, "acme-1");
  // The stray byte after the object does not stop it from being read: the reported fault is the
  // missing customerId, and the previous config is cleared.
  EXPECT_EQ(BrandConfigFromResource(true, BytesOf("{\"format\":1}\xFF"), c, error), blInvalid);
  EXPECT_TRUE(c.CustomerId.empty());
  EXPECT_EQ(error, "Der Eintrag \"customerId\" fehlt.");
  // A present but empty resource is invalid, not absent.
  EXPECT_EQ(BrandConfigFromResource(true, {}, c, error), blInvalid);
  EXPECT_EQ(error, "Kein gültiges JSON-Objekt.");
}

TEST(Brand, CompatibilityAndDescriptions) {
  TqxBrandConfig general, acme, acmeUpper, other;
  acme.CustomerId = "acme";
  acmeUpper.CustomerId = "ACME";
  other.CustomerId = "other";
  std::string error;
  // The arguments are the new build's load result, config and load error, then the installed
  // config. A general build fits only a general installation, and customer ids match regardless of
  // case.
  EXPECT_TRUE(CheckBrandConfigsCompatible(blNone, general, "", general, error));
  EXPECT_EQ(error, "");
  EXPECT_TRUE(CheckBrandConfigsCompatible(blValid, acmeUpper, "", acme, error));
  EXPECT_FALSE(CheckBrandConfigsCompatible(blValid, acme, "", other, error));
  EXPECT_EQ(error, "Die neue Fassung gehört nicht zu dieser Installation (neu: Kunde acme, installiert: Kunde other).");
  EXPECT_FALSE(CheckBrandConfigsCompatible(blValid, acme, "", general, error));
  EXPECT_EQ(
      error,
      "Die neue Fassung gehört nicht zu dieser Installation (neu: Kunde acme, installiert: allgemeine Fassung von "
      "velmora).");
  EXPECT_FALSE(CheckBrandConfigsCompatible(blNone, general, "", acme, error));
  // An invalid new config is refused, with its own load error quoted after a fixed prefix.
  EXPECT_FALSE(CheckBrandConfigsCompatible(blInvalid, general, "Kein gültiges JSON-Objekt.", general, error));
  EXPECT_EQ(error, "Die Kundenkonfiguration der neuen Fassung ist ungültig: Kein gültiges JSON-Objekt.");

  // An unset product name falls back to a built-in one, and an unset welcome title is built from
  // the product name in effect; a set WelcomeTitle replaces that text entirely.
  EXPECT_EQ(BrandProductNameOf(general), "velmora Fernwartung");
  EXPECT_EQ(BrandWelcomeTitleOf(general), "Willkommen zur velmora Fernwartung!");
  acme.ProductName = "Acme Hilfe";
  EXPECT_EQ(BrandWelcomeTitleOf(acme), "Willkommen zur Acme Hilfe!");
  acme.WelcomeTitle = "Hallo";
  EXPECT_EQ(BrandWelcomeTitleOf(acme), "Hallo");
}

TEST(Brand, RandomAndMutatedInputsGiveAResultOrAKnownMessage) {
  const std::string valid =
      R"({"format":1,"customerId":"acme","customerName":"Acme","sites":[)"
      R"({"name":"A","url":"https://a.example","apiKey":"k","apiSecret":"s","pinnedGatewayKey":"AAEC"},)"
      R"({"name":"B","url":"https://b.example","apiKey":"k","apiSecret":"s"}],)"
      R"("host":{"productName":"P","welcomeTitle":"W"}})";
  const char* stems[] = {"Kein gültiges JSON-Objekt.", "Der Eintrag \"", "Das Format ", "Die Kundenkennung \"",
                         "Standort "};
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    // Every third input is 200 random bytes and the rest are mutations of a valid two-site config;
    // the seed is fixed.
    TBytes input = i % 3 == 0 ? test::RandomTestBytes(rng, 200) : test::Mutate(rng, BytesOf(valid));
    TqxBrandConfig c;
    std::string error;
    if (ParseBrandConfig(TextOf(input), c, error)) {
      EXPECT_TRUE(error.empty());
      EXPECT_TRUE(IsValidCustomerId(c.CustomerId));
      EXPECT_FALSE(c.Sites.empty());
    } else {
      bool known = false;
      // rfind from position 0 can match only at the start, so this checks that the message begins
      // with one of the known stems.
      for (const char* s : stems) known = known || error.rfind(s, 0) == 0;
      EXPECT_TRUE(known) << error;
      EXPECT_TRUE(c.Sites.empty());
    }
  }
}
