/*
 * Tests the ini reader and the host configuration built from it. TFakeStore keeps ini texts,
 * registry flags and a counted log-flag write in memory, and TRecordingConfig records the order of
 * the configuration steps. THost wires both together and runs ApplyIniConfiguration on one ini
 * text, optionally with a customer brand. The tests cover section and value parsing, number and
 * boolean conversion, built-in defaults and range checks, gateway sites from the ini or the brand,
 * the log file switch, and random or mutated ini texts.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "host/host_config.h"
#include "host/ini_file.h"
#include "test_support.h"
#include "utils/base64.h"

using namespace qx;

namespace {

class TFakeStore : public IqxHostSettingsStore {
 public:
  // An unknown file name opens as an empty ini, so a missing file reads like one with no entries.
  std::unique_ptr<IqxIniFile> OpenIni(const std::string& AFileName) override {
    auto it = IniTexts.find(AFileName);
    return std::make_unique<TqxMemIniFile>(it == IniTexts.end() ? std::string() : it->second);
  }
  // A flag that was never set returns the caller's default.
  bool ReadHostRegistryFlag(const std::string& AName, bool ADefault) override {
    auto it = Flags.find(AName);
    return it == Flags.end() ? ADefault : it->second;
  }
  // Writes counts stores, so a test can prove that a click on a switch fixed by the ini leaves the
  // registry untouched.
  void WriteLogFileFlag(bool AValue) override {
    Flags[kRegistryLogFile] = AValue;
    ++Writes;
  }
  std::string DefaultLogFileName() override { return "C:\\Users\\u\\AppData\\Local\\velmora\\Fernwartung\\host.log"; }

  std::map<std::string, std::string> IniTexts;
  std::map<std::string, bool> Flags;
  int Writes = 0;
};

// Records the order of the calls and keeps the values.
class TRecordingConfig : public TqxHostConfiguration {
 public:
  using TqxHostConfiguration::TqxHostConfiguration;
  // Each override appends its step name and then forwards to the base, so the values are still
  // kept. 'Local' is appended without a trailing space because it is expected last.
  void Configure(const std::string& A, const std::string& B, const std::string& C, const TBytes& D) override {
    Calls += "Configure ";
    TqxHostConfiguration::Configure(A, B, C, D);
  }
  void ConfigureVideo(int A, int B, int C) override {
    Calls += "Video ";
    TqxHostConfiguration::ConfigureVideo(A, B, C);
  }
  void ConfigureAdaptiveQuality(bool A, int B, int C) override {
    Calls += "Adaptive ";
    TqxHostConfiguration::ConfigureAdaptiveQuality(A, B, C);
  }
  void ConfigureFiles(const std::string& A, const std::string& B, int64_t C) override {
    Calls += "Files ";
    TqxHostConfiguration::ConfigureFiles(A, B, C);
  }
  void ConfigureDiagnostics(bool A, bool B, const std::string& C) override {
    Calls += "Diagnostics ";
    TqxHostConfiguration::ConfigureDiagnostics(A, B, C);
  }
  void ConfigureUpdate(bool A) override {
    Calls += "Update ";
    TqxHostConfiguration::ConfigureUpdate(A);
  }
  void ConfigureSites(const std::vector<TqxGatewaySite>& A) override {
    Calls += "Sites ";
    TqxHostConfiguration::ConfigureSites(A);
  }
  void ConfigureLocal(const std::string& A, const std::string& B) override {
    Calls += "Local";
    TqxHostConfiguration::ConfigureLocal(A, B);
  }
  std::string Calls;
};

const char* kProgram = "C:\\Programme\\velmora\\Fernwartung.exe";
const char* kIni = "C:\\Programme\\velmora\\Fernwartung.ini";
// The fourth field is empty, which is why a host without ini or brand ends up with no pinned key.
const TqxGatewayDefaults kBuiltIn{"https://builtin.example/remote", "builtin-key-0000000000000", "builtinsecret0000000",
                                  ""};

// The configuration starts with three share folders and the desktop as incoming folder, and these
// are what a blank ini keeps.
struct THost {
  std::shared_ptr<TFakeStore> store = std::make_shared<TFakeStore>();
  TRecordingConfig config{store, {"C:\\Desktop", "C:\\Docs", "C:\\Downloads"}, "C:\\Desktop"};
  std::vector<std::string> log;

  // The log callback is set before loading so that messages raised while applying the ini are
  // captured. The text is stored under kIni and read back through the store, like a real file.
  void Start(const std::string& AIni, const TqxBrandConfig& ABrand = {}) {
    config.SetOnLog([this](const std::string& s) { log.push_back(s); });
    store->IniTexts[kIni] = AIni;
    auto ini = store->OpenIni(kIni);
    ApplyIniConfiguration(*ini, kIni, StartupGatewayDefaults(kBuiltIn, ABrand), ABrand, kProgram, config);
  }
};

// The secret is always 'cs', so a test can tell a brand secret from one taken from the ini.
TqxBrandSite BrandSite(const std::string& AName, const std::string& AUrl, const std::string& AKey = "ck",
                       const std::string& APinned = "") {
  return {AName, AUrl, AKey, "cs", APinned};
}

}  // namespace

// Section and key lookups ignore case and trim blanks around keys, values and section names, and
// lines starting with ';' are skipped. Within a section the first occurrence of a key wins. A
// section name seen again later is ignored entirely, and lines before any section cannot be
// reached. CRLF and LF endings both work.
TEST(IniFile, ProfileReadingRules) {
  TqxMemIniFile ini(
      "\xEF\xBB\xBF"
      "orphan=1\r\n"
      "[Video]\r\n"
      "  JpegQuality =  70  \r\n"
      "; TileSize=64\r\n"
      "jpegquality=20\r\n"
      "Quoted=\" a b \"\r\n"
      "Single='x'\r\n"
      "Half=\"x\r\n"
      "[ video ]\r\n"
      "TileSize=64\r\n"
      "[Log]\n"
      "File=\n");
  EXPECT_EQ(ini.ReadString("VIDEO", "jpegQUALITY", "d"), "70");
  EXPECT_EQ(ini.ReadString("Video", "TileSize", "d"), "d");  // only the first section of a name counts
  EXPECT_EQ(ini.ReadString("Video", "Quoted", "d"), " a b ");
  EXPECT_EQ(ini.ReadString("Video", "Single", "d"), "x");
  // Quotes of either kind are removed only as a matching pair, so a lone opening quote stays part
  // of the value.
  EXPECT_EQ(ini.ReadString("Video", "Half", "d"), "\"x");
  EXPECT_EQ(ini.ReadString("", "orphan", "d"), "d");
  EXPECT_EQ(ini.ReadString("Log", "File", "d"), "");
  // ReadString returns an empty value as it stands, while ReadIniText treats it as missing.
  // ReadIniText also trims inside removed quotes, so '" a b "' gives 'a b'.
  EXPECT_EQ(ReadIniText(ini, "Log", "File", "d"), "d");
  EXPECT_EQ(ReadIniText(ini, "Video", "Quoted", "d"), "a b");
}

// Integers accept surrounding blanks, a sign and 0x hex. Trailing text, an empty value or a bare
// 0x gives the default. Values beyond 32 bits fail ReadIniInteger but fit ReadIniInt64 up to
// INT64_MAX, and one more gives the default. '0' and the listed false words read as false.
TEST(IniFile, NumbersAndBooleans) {
  struct {
    const char* text;
    int integer;
    int64_t big;
    bool flag;
  } cases[] = {
      {"42", 42, 42, true},
      {" -7 ", -7, -7, true},
      {"+3", 3, 3, true},
      {"0x1F", 31, 31, true},
      {"0", 0, 0, false},
      {"12abc", -1, -1, true},
      {"", -1, -1, true},
      {"0x", -1, -1, true},
      {"3000000000", -1, 3000000000LL, true},
      {"9223372036854775807", -1, 9223372036854775807LL, true},
      {"9223372036854775808", -1, -1, true},
      {"-9223372036854775808", -1, INT64_MIN, true},
      {"false", -1, -1, false},
      {"Nein", -1, -1, false},
      {"OFF", -1, -1, false},
      {"True", -1, -1, true},
      {"ja", -1, -1, true},
  };
  for (const auto& c : cases) {
    TqxMemIniFile ini(std::string("[S]\nK=") + c.text + "\n");
    EXPECT_EQ(ReadIniInteger(ini, "S", "K", -1), c.integer) << c.text;
    EXPECT_EQ(ReadIniInt64(ini, "S", "K", -1), c.big) << c.text;
    EXPECT_EQ(ReadIniBool(ini, "S", "K", true), c.flag) << c.text;
  }
  // Unrecognised text returns whichever default is passed, shown here with both defaults.
  TqxMemIniFile garbage("[S]\nK=vielleicht\n");
  EXPECT_FALSE(ReadIniBool(garbage, "S", "K", false));
  EXPECT_TRUE(ReadIniBool(garbage, "S", "K", true));
}

// With no ini, Sites is skipped, so the only site is the unnamed one built from kBuiltIn, without
// a pinned key and without a chooser. The logging switch loads off without adding a line.
TEST(HostConfig, EmptyIniKeepsEveryBuiltInValue) {
  THost h;
  h.Start("");
  const auto& c = h.config;
  EXPECT_EQ(h.config.Calls, "Configure Video Adaptive Files Diagnostics Update Local");
  ASSERT_EQ(c.Sites().size(), 1u);
  EXPECT_EQ(c.Sites()[0].Name, "");
  EXPECT_EQ(c.Sites()[0].Url, kBuiltIn.Url);
  EXPECT_EQ(c.Sites()[0].ApiKey, kBuiltIn.ApiKey);
  EXPECT_EQ(c.Sites()[0].ApiSecret, kBuiltIn.ApiSecret);
  EXPECT_TRUE(c.Sites()[0].PinnedGatewayKey.empty());
  EXPECT_FALSE(c.SiteChooserVisible());
  EXPECT_EQ(c.FrameIntervalMs(), 200);
  EXPECT_EQ(c.TileSize(), 128);
  EXPECT_EQ(c.JpegQuality(), 85);
  EXPECT_TRUE(c.AdaptiveQuality());
  EXPECT_EQ(c.MinJpegQuality(), 30);
  EXPECT_EQ(c.SlowSendMs(), 300);
  EXPECT_EQ(c.ShareFolders(), (std::vector<std::string>{"C:\\Desktop", "C:\\Docs", "C:\\Downloads"}));
  EXPECT_EQ(c.IncomingFolder(), "C:\\Desktop");
  EXPECT_EQ(c.ClipboardMaxBytes(), 10485760);
  EXPECT_TRUE(c.DiagEnabled());
  EXPECT_TRUE(c.DiagAllowRequest());
  EXPECT_EQ(c.DiagCatalogFile(), "");
  EXPECT_TRUE(c.UpdateEnabled());
  EXPECT_EQ(c.IniFileName(), kIni);
  EXPECT_EQ(c.LogFileName(), "");
  EXPECT_FALSE(c.LogFileChecked());
  EXPECT_FALSE(c.AutoReconnect());
  EXPECT_TRUE(h.log.empty());  // a switch that loads off says nothing
}

// Values are trimmed, and PinnedGatewayKey is Base64-decoded: 'AAEC' gives bytes 0, 1, 2.
// SharedFolders splits on ';', dropping empty parts but keeping a part of one blank. MaxBytes
// takes a value beyond 32 bits.
TEST(HostConfig, IniValuesAreTaken) {
  THost h;
  h.Start(
      "[Gateway]\nUrl= https://gw.example/remote \nApiKey=key1\nApiSecret=secret1\nPinnedGatewayKey=AAEC\n"
      "[Video]\nFrameIntervalMs=100\nTileSize=64\nJpegQuality=100\nAdaptiveQuality=0\nMinJpegQuality=1\nSlowSendMs=50\n"
      "[Files]\nSharedFolders=C:\\A; ;;C:\\B \nUploadFolder=D:\\In\n"
      "[Clipboard]\nMaxBytes=5000000000\n"
      "[Diagnostics]\nEnabled=0\nAllowTechnicianRequest=false\nCatalog= diag.json \n"
      "[Update]\nEnabled=0\n"
      "[Connection]\nAutoReconnect=1\n");
  const auto& c = h.config;
  ASSERT_EQ(c.Sites().size(), 1u);
  EXPECT_EQ(c.Sites()[0].Url, "https://gw.example/remote");
  EXPECT_EQ(c.Sites()[0].ApiKey, "key1");
  EXPECT_EQ(c.Sites()[0].ApiSecret, "secret1");
  EXPECT_EQ(c.Sites()[0].PinnedGatewayKey, (TBytes{0, 1, 2}));
  EXPECT_EQ(c.FrameIntervalMs(), 100);
  EXPECT_EQ(c.TileSize(), 64);
  EXPECT_EQ(c.JpegQuality(), 100);
  EXPECT_FALSE(c.AdaptiveQuality());
  EXPECT_EQ(c.MinJpegQuality(), 1);
  EXPECT_EQ(c.SlowSendMs(), 50);
  EXPECT_EQ(c.ShareFolders(), (std::vector<std::string>{"C:\\A", " ", "C:\\B"}));
  EXPECT_EQ(c.IncomingFolder(), "D:\\In");
  EXPECT_EQ(c.ClipboardMaxBytes(), 5000000000LL);
  EXPECT_FALSE(c.DiagEnabled());
  EXPECT_FALSE(c.DiagAllowRequest());
  EXPECT_EQ(c.DiagCatalogFile(), "diag.json");
  EXPECT_FALSE(c.UpdateEnabled());
  EXPECT_TRUE(c.AutoReconnect());
}

TEST(HostConfig, OutOfRangeValuesKeepTheBuiltInValue) {
  struct {
    const char* ini;
    int frame, tile, quality, minQuality, slow;
    int64_t clip;
  } cases[] = {
      {"[Video]\nJpegQuality=0\nMinJpegQuality=0\n", 200, 128, 85, 30, 300, 10485760},
      {"[Video]\nJpegQuality=101\nMinJpegQuality=101\n", 200, 128, 85, 30, 300, 10485760},
      {"[Video]\nJpegQuality=1\nMinJpegQuality=100\n", 200, 128, 1, 100, 300, 10485760},
      {"[Video]\nTileSize=-16\nFrameIntervalMs=-1\nSlowSendMs=0\n", 200, 128, 85, 30, 300, 10485760},
      {"[Video]\nTileSize=abc\nFrameIntervalMs=1.5\nJpegQuality=4294967381\n", 200, 128, 85, 30, 300, 10485760},
      {"[Clipboard]\nMaxBytes=0\n", 200, 128, 85, 30, 300, 10485760},
      {"[Clipboard]\nMaxBytes=-5\n", 200, 128, 85, 30, 300, 10485760},
      {"[Clipboard]\nMaxBytes=1\n", 200, 128, 85, 30, 300, 1},
      // The frame container carries 16 bits; tiny tiles make no picture in reasonable time.
      {"[Video]\nTileSize=65600\n", 200, 128, 85, 30, 300, 10485760},
      {"[Video]\nTileSize=1\n", 200, 128, 85, 30, 300, 10485760},
      {"[Video]\nTileSize=15\n", 200, 128, 85, 30, 300, 10485760},
      {"[Video]\nTileSize=16\n", 200, 16, 85, 30, 300, 10485760},
      {"[Video]\nTileSize=1024\n", 200, 1024, 85, 30, 300, 10485760},
      {"[Video]\nTileSize=1025\n", 200, 128, 85, 30, 300, 10485760},
  };
  for (const auto& c : cases) {
    THost h;
    h.Start(c.ini);
    EXPECT_EQ(h.config.FrameIntervalMs(), c.frame) << c.ini;
    EXPECT_EQ(h.config.TileSize(), c.tile) << c.ini;
    EXPECT_EQ(h.config.JpegQuality(), c.quality) << c.ini;
    EXPECT_EQ(h.config.MinJpegQuality(), c.minQuality) << c.ini;
    EXPECT_EQ(h.config.SlowSendMs(), c.slow) << c.ini;
    EXPECT_EQ(h.config.ClipboardMaxBytes(), c.clip) << c.ini;
  }
  THost big;
  big.Start("[Video]\nTileSize=65600\n");
  // A rejected tile size logs one line naming the value, the allowed range and the value kept.
  EXPECT_EQ(big.log.front(),
            "Die Kachelgröße 65600 ist nicht zulässig (erlaubt sind 16 bis 1024 Pixel); es bleibt bei 128.");
  THost blank;
  // Blank folder entries keep the constructor's folders instead of emptying the list.
  blank.Start("[Files]\nSharedFolders=  \nUploadFolder=  \n");
  EXPECT_EQ(blank.config.ShareFolders().size(), 3u);
  EXPECT_EQ(blank.config.IncomingFolder(), "C:\\Desktop");
}

// The list ' Nord ;; Süd ;' yields two trimmed names, and each [Gateway.<name>] section supplies
// its own URL, key and pinned key. A blank or missing key falls back to the brand site's key, and
// the secret to [Gateway] ApiSecret. The Sites step runs between Update and Local, and two sites
// show the chooser.
TEST(HostConfig, IniSiteListInheritsKeyAndSecret) {
  TqxBrandConfig brand;
  brand.CustomerId = "acme";
  brand.Sites = {BrandSite("Zentrale", "https://zentrale.example", "customer-key", "AAEC")};
  THost h;
  h.Start(
      "[Gateway]\nApiSecret=ini-secret\n"
      "[Gateways]\nSites= Nord ;; Süd ;\n"
      "[Gateway.Nord]\nUrl=https://nord.example\nApiKey=nord-key\nPinnedGatewayKey=AAEC\r\n"
      "[Gateway.Süd]\nApiKey=  \n",
      brand);
  EXPECT_EQ(h.config.Calls, "Configure Video Adaptive Files Diagnostics Update Sites Local");
  const auto& s = h.config.Sites();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].Name, "Nord");
  EXPECT_EQ(s[0].Url, "https://nord.example");
  EXPECT_EQ(s[0].ApiKey, "nord-key");
  EXPECT_EQ(s[0].ApiSecret, "ini-secret");
  EXPECT_EQ(s[0].PinnedGatewayKey, (TBytes{0, 1, 2}));
  EXPECT_EQ(s[1].Name, "Süd");
  EXPECT_EQ(s[1].Url, "");  // no fallback for the URL
  EXPECT_EQ(s[1].ApiKey, "customer-key");
  EXPECT_EQ(s[1].ApiSecret, "ini-secret");
  EXPECT_TRUE(s[1].PinnedGatewayKey.empty());  // nor for the pinned key
  EXPECT_TRUE(h.config.SiteChooserVisible());

  // Only separators and blanks: no site list, the single site stays.
  THost none;
  none.Start("[Gateway]\nUrl=https://gw.example\n[Gateways]\nSites=;; ;\n");
  ASSERT_EQ(none.config.Sites().size(), 1u);
  EXPECT_EQ(none.config.Sites()[0].Url, "https://gw.example");
  EXPECT_FALSE(none.config.SiteChooserVisible());

  THost general;
  // A one-name list without a brand takes the built-in key and secret and keeps the name.
  general.Start("[Gateways]\nSites=Eins\n");
  ASSERT_EQ(general.config.Sites().size(), 1u);
  EXPECT_EQ(general.config.Sites()[0].Name, "Eins");
  EXPECT_EQ(general.config.Sites()[0].ApiKey, kBuiltIn.ApiKey);
  EXPECT_EQ(general.config.Sites()[0].ApiSecret, kBuiltIn.ApiSecret);
}

// Brand sites apply when the ini has no list. A single brand site takes the brand URL, key, secret
// and Base64 pinned key, and [Gateway] Url and PinnedGatewayKey can override it while the key
// stays the brand's. With several brand sites, the ini key is ignored and the sites keep their
// order.
TEST(HostConfig, CustomerSitesWithoutIniList) {
  TqxBrandConfig one;
  one.CustomerId = "acme";
  one.Sites = {BrandSite("", "https://only.example", "only-key", Base64Encode(TBytes{9, 8, 7}))};
  THost single;
  single.Start("", one);
  ASSERT_EQ(single.config.Sites().size(), 1u);
  EXPECT_EQ(single.config.Sites()[0].Url, "https://only.example");
  EXPECT_EQ(single.config.Sites()[0].ApiKey, "only-key");
  EXPECT_EQ(single.config.Sites()[0].ApiSecret, "cs");
  EXPECT_EQ(single.config.Sites()[0].PinnedGatewayKey, (TBytes{9, 8, 7}));
  EXPECT_FALSE(single.config.SiteChooserVisible());

  THost overridden;
  overridden.Start("[Gateway]\nUrl=https://ini.example\nPinnedGatewayKey=AQ==\n", one);
  EXPECT_EQ(overridden.config.Sites()[0].Url, "https://ini.example");
  EXPECT_EQ(overridden.config.Sites()[0].ApiKey, "only-key");
  EXPECT_EQ(overridden.config.Sites()[0].PinnedGatewayKey, TBytes{1});

  TqxBrandConfig three;
  three.CustomerId = "acme";
  three.Sites = {BrandSite("Nord", "https://n.example", "k1", "AAEC"), BrandSite("Mitte", "https://m.example", "k2"),
                 BrandSite("Süd", "https://s.example", "k3")};
  THost h;
  h.Start("[Gateway]\nApiKey=ignored-for-customer-sites\n", three);
  const auto& s = h.config.Sites();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].Name + "," + s[1].Name + "," + s[2].Name, "Nord,Mitte,Süd");
  EXPECT_EQ(s[1].Url, "https://m.example");
  EXPECT_EQ(s[2].ApiKey, "k3");
  EXPECT_EQ(s[0].PinnedGatewayKey, (TBytes{0, 1, 2}));
  EXPECT_TRUE(h.config.SiteChooserVisible());
}

// A relative [Log] File is resolved against the program's folder and fixes the switch, so a click
// changes neither the state nor the registry. Drive, UNC and root-relative paths are kept as
// given.
TEST(HostConfig, LogFileSwitch) {
  THost relative;
  relative.Start("[Log]\nFile= logs\\host.log \n");
  EXPECT_EQ(relative.config.LogFileName(), "C:\\Programme\\velmora\\logs\\host.log");
  EXPECT_TRUE(relative.config.LogFileFromIni());
  EXPECT_TRUE(relative.config.LogFileChecked());
  EXPECT_EQ(relative.log, (std::vector<std::string>{"Die Protokolldatei ist in der INI festgelegt ([Log] File): "
                                                    "C:\\Programme\\velmora\\logs\\host.log"}));
  relative.config.LogFileBoxClicked(false);  // fixed by the ini
  EXPECT_TRUE(relative.config.LogFileChecked());
  EXPECT_EQ(relative.store->Writes, 0);

  for (const char* absolute : {"D:\\logs\\h.log", "\\\\srv\\share\\h.log", "\\logs\\h.log"}) {
    THost h;
    h.Start(std::string("[Log]\nFile=") + absolute + "\n");
    EXPECT_EQ(h.config.LogFileName(), absolute);
  }

  THost user;
  // Without an ini entry, the registry flag turns logging on with the store's default name. A
  // click writes the flag back and logs the change.
  user.store->Flags[kRegistryLogFile] = true;
  user.Start("");
  EXPECT_TRUE(user.config.LogFileChecked());
  EXPECT_FALSE(user.config.LogFileFromIni());
  EXPECT_EQ(user.config.LogFileName(), user.store->DefaultLogFileName());
  EXPECT_EQ(user.log.back(), "Die Protokolldatei ist eingeschaltet: " + user.store->DefaultLogFileName());
  user.config.LogFileBoxClicked(false);
  EXPECT_FALSE(user.config.LogFileChecked());
  EXPECT_FALSE(user.store->Flags[kRegistryLogFile]);
  EXPECT_EQ(user.log.back(), "Die Protokolldatei ist ausgeschaltet.");

  // Whoever writes the file takes name and state before the line that announces them.
  std::vector<std::string> seen;
  user.config.SetOnLogSwitch([&] {
    seen.push_back((user.config.LogFileChecked() ? "an " : "aus ") + user.config.LogFileName() + " " +
                   std::to_string(user.log.size()));
  });
  // The callback runs before the announcement, so it sees the new state while the log still has
  // its old size; the line follows right after.
  const size_t lines = user.log.size();
  user.config.LogFileBoxClicked(true);
  EXPECT_EQ(seen, (std::vector<std::string>{"an " + user.store->DefaultLogFileName() + " " + std::to_string(lines)}));
  EXPECT_EQ(user.log.size(), lines + 1);
}

TEST(IniFile, RandomAndMutatedTextsReadWithoutFailing) {
  const std::string sample =
      "[Gateway]\nUrl=https://"
      "gw.example\n[Gateways]\nSites=A;B\n[Gateway.A]\nUrl=u\nApiKey=\"k\"\n[Video]\nTileSize=64\n";
  // The fixed seed 11 makes the 2000 runs repeatable. Odd runs feed random bytes, and even runs
  // mutate a valid sample. Whatever is read, the result must keep at least one site, a positive
  // tile size and a quality within 1..100.
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    TBytes input = i % 2 ? test::RandomTestBytes(rng, 300) : test::Mutate(rng, BytesOf(sample));
    THost h;
    h.Start(TextOf(input));
    EXPECT_FALSE(h.config.Sites().empty());
    EXPECT_GT(h.config.TileSize(), 0);
    EXPECT_GE(h.config.JpegQuality(), 1);
    EXPECT_LE(h.config.JpegQuality(), 100);
  }
}
