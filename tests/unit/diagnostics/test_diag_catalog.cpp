/*
 * Tests the diagnostics catalog: the built-in catalog, JSON parsing and its first-error messages,
 * defaults and generated IDs, placeholder expansion, loading from a file, and the case-insensitive
 * collector registry. The fixture registers every type in kDiagCollectorTypes before each test and
 * unregisters them afterwards, because parsing refuses types that the process-wide registry does
 * not know. ParseError checks that a failed parse leaves no entries behind.
 */
#include <gtest/gtest.h>

#include "diag_fakes.h"
#include "diagnostics/diag_catalog.h"
#include "test_support.h"
#include "utils/file_io.h"
#include "utils/format.h"

using namespace qx;
using namespace qx::test;

namespace {

// The host's nine types, each with a description that names its settings' "days".
class DiagCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const TqxDiagTypeInfo& t : kDiagCollectorTypes) {
      const std::string type = t.TypeName;
      // The factory reads "days" from the entry's config with a default of 0 and puts it in the
      // Description, so tests can see which settings reached the collector. type is captured by
      // value because the lambda outlives the loop.
      TqxDiagRegistry::Register(type, t.Title, [type](const PJSON& AConfig) {
        return std::make_shared<TScriptedCollector>(
            Format("%s über %d Tage", type, AConfig->GetIDefault("days", 0)),
            [](const std::shared_ptr<IqxDiagContext>&) { return TqxDiagResult(); });
      });
    }
  }
  void TearDown() override {
    for (const TqxDiagTypeInfo& t : kDiagCollectorTypes) TqxDiagRegistry::Unregister(t.TypeName);
  }
};

std::string ParseError(const std::string& AJson) {
  TqxDiagCatalog c;
  std::string error;
  EXPECT_FALSE(TqxDiagCatalog::Parse(AJson, c, error)) << AJson;
  EXPECT_TRUE(c.Entries.empty());
  return error;
}

}  // namespace

// The built-in catalog has six entries whose ID equals their TypeName, with the title taken from
// the registry and the default timeout of 15. The config handed to the factory is the entry's full
// object, "type" included.
TEST_F(DiagCatalog, BuiltInCatalogNamesSixCollectorsWithTheirSettings) {
  const TqxDiagCatalog c = TqxDiagCatalog::BuiltIn();
  EXPECT_EQ(c.Version, 1);
  EXPECT_EQ(c.MaxPackageBytes, 20971520);
  EXPECT_EQ(c.DefaultTimeoutSec, 15);
  EXPECT_EQ(c.MaskReplace, "***");
  EXPECT_TRUE(c.MaskPatterns.empty());
  const std::vector<std::string> ids = {"sysinfo", "eventlog", "apps", "net", "disks", "processes"};
  ASSERT_EQ(c.Entries.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(c.Entries[i].ID, ids[i]);
    EXPECT_EQ(c.Entries[i].TypeName, ids[i]);
    EXPECT_EQ(c.Entries[i].Title, TqxDiagRegistry::TitleOf(ids[i]));
    EXPECT_EQ(c.Entries[i].TimeoutSec, 15);
  }
  EXPECT_EQ(c.Entries[1].Description, "eventlog über 7 Tage");
  EXPECT_EQ(c.Entries[1].Config->AsJSON(),
            R"({"type":"eventlog","logs":["Application","System"],"levels":["error","warning"],"max":100,"days":7})");
  EXPECT_EQ(c.Entries[3].Config->GetN("targets")->Item(0)->GetSDefault("host", ""), "{GATEWAY}");
  EXPECT_EQ(c.Entries[4].Config->GetIDefault("warnPercentFree", 0), 10);
  EXPECT_EQ(c.Entries[5].Config->GetIDefault("top", 0), 30);
}

// BuiltIn checks its entries against the registry as well and wraps Parse's message in its own
// prefix. Missing even one type makes it throw.
TEST_F(DiagCatalog, BuiltInCatalogRaisesWhenItsTypesAreMissing) {
  TqxDiagRegistry::Unregister("net");
  try {
    TqxDiagCatalog::BuiltIn();
    FAIL() << "no exception";
  } catch (const EqxRemote& e) {
    EXPECT_STREQ(e.what(), "Eingebauter Diagnosekatalog ungültig: Unbekannter Sammler \"net\" im Diagnosekatalog.");
  }
}

// Checks run in this order: object, version, collectors list, then each entry's type followed by
// all of its strings. That is why version 2 is reported ahead of the bad list and the bad pattern.
// A non-object entry counts as an empty type. A path part starting with ".." is refused, while
// "a..b" passes elsewhere. Unknown placeholders are reported by name.
TEST_F(DiagCatalog, ParseErrorsNameTheFirstProblem) {
  struct TCase {
    const char* Json;
    const char* Error;
  };
  const TCase cases[] = {
      {R"([{"type":"sysinfo"}])", "Der Diagnosekatalog ist kein JSON-Objekt."},
      {R"(kein JSON)", "Der Diagnosekatalog ist kein JSON-Objekt."},
      {R"({"version":2,"collectors":"x","masking":{"patterns":["("]}})",
       "Der Diagnosekatalog hat Version 2; unterstützt wird 1."},
      {R"({"version":1})", "Der Diagnosekatalog enthält keine Liste \"collectors\"."},
      {R"({"collectors":{"type":"sysinfo"}})", "Der Diagnosekatalog enthält keine Liste \"collectors\"."},
      {R"({"collectors":[{"type":"sysinfo"},{"type":"registry"}]})",
       "Unbekannter Sammler \"registry\" im Diagnosekatalog."},
      {R"({"collectors":[{"title":"ohne Typ"}]})", "Unbekannter Sammler \"\" im Diagnosekatalog."},
      {R"({"collectors":[7]})", "Unbekannter Sammler \"\" im Diagnosekatalog."},
      // The type comes first, then every string of the entry, nested ones too.
      {R"({"collectors":[{"type":"registry","paths":["{PROFILE}"]}]})",
       "Unbekannter Sammler \"registry\" im Diagnosekatalog."},
      {R"({"collectors":[{"type":"applogs","paths":["C:\\Logs\\..\\Windows"]}]})",
       "Pfad mit \"..\" ist nicht zulässig: C:\\Logs\\..\\Windows"},
      {R"({"collectors":[{"type":"applogs","paths":["../etc/x.log"]}]})",
       "Pfad mit \"..\" ist nicht zulässig: ../etc/x.log"},
      {R"({"collectors":[{"type":"applogs","paths":["..log"]}]})", "Pfad mit \"..\" ist nicht zulässig: ..log"},
      {R"({"collectors":[{"type":"applogs","paths":["{PROFILE}\\x.log"]}]})", "Unbekannter Platzhalter: {PROFILE}"},
      {R"({"collectors":[{"type":"net","targets":[{"host":"{TEMP}{Server}.example"}]}]})",
       "Unbekannter Platzhalter: {Server}"},
      // A switched-off entry is still checked.
      {R"({"collectors":[{"type":"applogs","enabled":false,"paths":["{HOME}\\a.log"]}]})",
       "Unbekannter Platzhalter: {HOME}"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Json);
    EXPECT_EQ(ParseError(c.Json), c.Error);
  }
}

// The message is a fixed prefix followed by the regex engine's own text. The first pattern is
// valid, so the second is the one named.
TEST_F(DiagCatalog, BadMaskingPatternIsRefusedWithTheEnginesMessage) {
  const std::string error = ParseError(R"({"masking":{"patterns":["Kunde-\\d+","(offen"]},"collectors":[]})");
  EXPECT_EQ(error.rfind("Ungültiges Maskierungsmuster \"(offen\": ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("Ungültiges Maskierungsmuster \"(offen\": ").size());
}

// Zero or negative limits fall back to the defaults. Types match case-insensitively and the ID
// uses the lower-case name. Disabled entries are dropped without using up a number, so five
// entries give IDs eventlog, eventlog-2 and eventlog-3 plus applogs. "\d{3}" passes, so a digit
// group in braces is not taken as a placeholder. IndexOf ignores case and returns -1 when the ID
// is absent.
TEST_F(DiagCatalog, IdsDefaultsAndSwitchedOffEntries) {
  TqxDiagCatalog c;
  std::string error;
  ASSERT_TRUE(TqxDiagCatalog::Parse(
      R"({"maxPackageBytes":0,"defaultTimeoutSec":-3,"collectors":[
           {"type":"EventLog","days":3},{"type":"eventlog","enabled":false},
           {"type":"eventlog","title":"System","timeoutSec":40},{"type":"eventlog"},
           {"type":"applogs","paths":["{temp}\\x.log","a..b","\\d{3}"]}]})",
      c, error))
      << error;
  EXPECT_EQ(c.MaxPackageBytes, 20971520);
  EXPECT_EQ(c.DefaultTimeoutSec, 15);
  EXPECT_EQ(c.MaskReplace, "***");
  ASSERT_EQ(c.Entries.size(), 4u);
  EXPECT_EQ(c.Entries[0].ID, "eventlog");
  EXPECT_EQ(c.Entries[0].Description, "eventlog über 3 Tage");
  EXPECT_EQ(c.Entries[1].ID, "eventlog-2");
  EXPECT_EQ(c.Entries[1].Title, "System");
  EXPECT_EQ(c.Entries[1].TimeoutSec, 40);
  EXPECT_EQ(c.Entries[2].ID, "eventlog-3");
  EXPECT_EQ(c.Entries[2].Title, "Ereignisprotokolle");
  EXPECT_EQ(c.Entries[2].TimeoutSec, 15);
  EXPECT_EQ(c.Entries[3].ID, "applogs");
  EXPECT_EQ(c.IndexOf("EVENTLOG-2"), 1);
  EXPECT_EQ(c.IndexOf("eventlog-4"), -1);
}

// Placeholder names match in any case, unknown ones are left as written, and only the inner pair
// of doubled braces is replaced. An empty result from CheckDiagCatalogString means the string is
// acceptable.
TEST_F(DiagCatalog, PlaceholdersExpandInAnyCase) {
  const TqxDiagPlaceholders values = {{"TEMP", "C:\\Temp"}, {"GATEWAY", "gw.example.net"}};
  EXPECT_EQ(ExpandDiagPlaceholders("{temp}\\x.log", values), "C:\\Temp\\x.log");
  EXPECT_EQ(ExpandDiagPlaceholders("{{Gateway}}:{APPDIR}", values), "{gw.example.net}:{APPDIR}");
  EXPECT_EQ(CheckDiagCatalogString("{temp}\\x.log"), "");
  EXPECT_EQ(CheckDiagCatalogString("a..b"), "");
}

// A missing file and broken JSON give messages that name the path. A JSON array reuses Parse's
// message, which has no path. A leading UTF-8 byte-order mark is skipped.
TEST_F(DiagCatalog, LoadFromFile) {
  TTempDir dir;
  TqxDiagCatalog c;
  std::string error;
  const std::string missing = dir.File("qxRemoteDiag.json");
  EXPECT_FALSE(TqxDiagCatalog::LoadFromFile(missing, c, error));
  EXPECT_EQ(error, Format("Der Diagnosekatalog %s fehlt.", missing));

  const std::string broken = dir.File("kaputt.json");
  ASSERT_TRUE(WriteFileBytes(broken, BytesOf("{\"collectors\": [")));
  EXPECT_FALSE(TqxDiagCatalog::LoadFromFile(broken, c, error));
  EXPECT_EQ(error, Format("Der Diagnosekatalog %s ist kein gültiges JSON.", broken));

  const std::string array = dir.File("liste.json");
  ASSERT_TRUE(WriteFileBytes(array, BytesOf("[]")));
  EXPECT_FALSE(TqxDiagCatalog::LoadFromFile(array, c, error));
  EXPECT_EQ(error, "Der Diagnosekatalog ist kein JSON-Objekt.");

  const std::string good = dir.File("gut.json");
  ASSERT_TRUE(
      WriteFileBytes(good, BytesOf("\xEF\xBB\xBF{\"collectors\":[{\"type\":\"disks\",\"title\":\"Plattenplatz\"}]}")));
  ASSERT_TRUE(TqxDiagCatalog::LoadFromFile(good, c, error)) << error;
  ASSERT_EQ(c.Entries.size(), 1u);
  EXPECT_EQ(c.Entries[0].Title, "Plattenplatz");
}

// Lookups ignore case, and TitleOf falls back to the name itself. TryCreate returns false and
// leaves c empty for a type whose factory declines or for an unknown type. Registering again
// replaces the title. Unknown level text parses as dlOk. Combining levels keeps the more severe
// one, and dlOk outranks dlSkipped.
TEST(DiagRegistry, LookUpsIgnoreCaseAndAFactoryMayDecline) {
  TRegisteredTypes types;
  types.Add(
      "Fake-Reg", "Registriert", [](const std::shared_ptr<IqxDiagContext>&) { return TqxDiagResult(); }, "ja");
  types.AddUnavailable("fake-leer", "Leer");
  std::shared_ptr<IqxDiagCollector> c;
  EXPECT_TRUE(TqxDiagRegistry::IsKnown("FAKE-reg"));
  EXPECT_EQ(TqxDiagRegistry::TitleOf("fake-REG"), "Registriert");
  EXPECT_EQ(TqxDiagRegistry::TitleOf("Unbekannt"), "Unbekannt");
  ASSERT_TRUE(TqxDiagRegistry::TryCreate("fake-reg", nullptr, c));
  EXPECT_EQ(c->Describe(), "ja");
  EXPECT_FALSE(TqxDiagRegistry::TryCreate("fake-leer", NewJSONObject(), c));
  EXPECT_FALSE(c);
  EXPECT_FALSE(TqxDiagRegistry::TryCreate("unbekannt", NewJSONObject(), c));
  TqxDiagRegistry::Register("fake-reg", "Ersetzt", nullptr);
  EXPECT_EQ(TqxDiagRegistry::TitleOf("fake-reg"), "Ersetzt");
  TqxDiagRegistry::Unregister("FAKE-REG");
  EXPECT_FALSE(TqxDiagRegistry::IsKnown("fake-reg"));
  EXPECT_EQ(ParseDiagLevel("WARNING"), dlWarning);
  EXPECT_EQ(ParseDiagLevel("irgendwas"), dlOk);
  EXPECT_EQ(CombineDiagLevels(dlSkipped, dlOk), dlOk);
  EXPECT_EQ(CombineDiagLevels(dlError, dlWarning), dlError);
}
