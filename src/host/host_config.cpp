/*
 * Holds the host's settings and fills them from the ini file at start-up. ApplyIniConfiguration
 * reads each section and hands the values to an IqxHostConfigTarget in a fixed order: gateway,
 * video, adaptive quality, files, diagnostics, update, site list, and last the local log and
 * reconnect settings. TqxHostConfiguration implements that target and keeps its current value
 * whenever a given value is zero, empty or out of range, so an ini that leaves out a key changes
 * nothing. The log-file switch is shared by ConfigureLocal, the user's checkbox and
 * ApplyLogSwitch, which settles the file name, notifies the file log and writes one status line.
 */
#include "host/host_config.h"

#include "crypto/crypto.h"
#include "host/config_text.h"
#include "utils/format.h"

namespace qx {

TqxHostConfiguration::TqxHostConfiguration(std::shared_ptr<IqxHostSettingsStore> AStore,
                                           std::vector<std::string> AShareFolders, std::string AIncomingFolder)
    : FStore(std::move(AStore)), FShareFolders(std::move(AShareFolders)), FIncomingFolder(std::move(AIncomingFolder)) {}

void TqxHostConfiguration::Configure(const std::string& AGatewayUrl, const std::string& AApiKey,
                                     const std::string& AApiSecret, const TBytes& APinnedGatewayKey) {
  // Replaces any earlier list with one unnamed site; a later ConfigureSites with a non-empty list
  // replaces it again.
  FSites = {TqxGatewaySite{std::string(), AGatewayUrl, AApiKey, AApiSecret, APinnedGatewayKey}};
}

void TqxHostConfiguration::ConfigureVideo(int AFrameIntervalMs, int ATileSize, int AJpegQuality) {
  // Zero or negative keeps the current value; for example, an ini without FrameIntervalMs passes 0
  // and leaves 200.
  if (AFrameIntervalMs > 0) FFrameIntervalMs = AFrameIntervalMs;
  // 0 means not set and keeps the size silently; any other out-of-range size, such as 8 or 2048,
  // is logged and also keeps the current size.
  if (ATileSize >= kMinTileSize && ATileSize <= kMaxTileSize)
    FTileSize = ATileSize;
  else if (ATileSize != 0)
    Log(Format("Die Kachelgröße %d ist nicht zulässig (erlaubt sind %d bis %d Pixel); es bleibt bei %d.", ATileSize,
               kMinTileSize, kMaxTileSize, FTileSize));
  if (AJpegQuality >= 1 && AJpegQuality <= 100) FJpegQuality = AJpegQuality;
}

void TqxHostConfiguration::ConfigureAdaptiveQuality(bool AEnabled, int AMinQuality, int ASlowSendMs) {
  // The switch is always taken; only the numbers fall back when out of range.
  FAdaptiveQuality = AEnabled;
  if (AMinQuality >= 1 && AMinQuality <= 100) FMinJpegQuality = AMinQuality;
  if (ASlowSendMs > 0) FSlowSendMs = ASlowSendMs;
}

void TqxHostConfiguration::ConfigureFiles(const std::string& AShareFolders, const std::string& AIncomingFolder,
                                          int64_t AClipboardMaxBytes) {
  // Whitespace-only text keeps the folders given to the constructor.
  if (!TrimConfigText(AShareFolders).empty()) FShareFolders = SplitConfigList(AShareFolders);
  if (!TrimConfigText(AIncomingFolder).empty()) FIncomingFolder = AIncomingFolder;
  if (AClipboardMaxBytes > 0) FClipboardMaxBytes = AClipboardMaxBytes;
}

void TqxHostConfiguration::ConfigureDiagnostics(bool AEnabled, bool AAllowRequest, const std::string& ACatalogFile) {
  FDiagEnabled = AEnabled;
  FDiagAllowRequest = AAllowRequest;
  FDiagCatalogFile = TrimConfigText(ACatalogFile);
}

void TqxHostConfiguration::ConfigureUpdate(bool AEnabled) { FUpdateEnabled = AEnabled; }

void TqxHostConfiguration::ConfigureSites(const std::vector<TqxGatewaySite>& ASites) {
  // An empty list keeps the single site that Configure set.
  if (!ASites.empty()) FSites = ASites;
}

void TqxHostConfiguration::ConfigureLocal(const std::string& AIniFileName, const std::string& ALogFileName) {
  FIniFileName = AIniFileName;
  FLogFileName = ALogFileName;
  // A non-empty name means the ini fixes the log file, which makes LogFileBoxClicked ignore the
  // box.
  FLogFileFromIni = !ALogFileName.empty();
  // While this flag is set, ApplyLogSwitch skips the "switched off" line and LogFileBoxClicked
  // ignores clicks raised by setting the box.
  FLogSwitchLoading = true;
  // The ini name wins; otherwise the stored per-user flag decides, and without a store the box is
  // off.
  FLogFileChecked = FLogFileFromIni || (FStore && FStore->ReadHostRegistryFlag(kRegistryLogFile, false));
  ApplyLogSwitch();
  FLogSwitchLoading = false;
  // Reset first, so a missing store, no ini name, a failed open or an exception all leave
  // auto-reconnect off.
  FAutoReconnect = false;
  if (FStore && !AIniFileName.empty()) {
    try {
      if (auto ini = FStore->OpenIni(AIniFileName))
        FAutoReconnect = ReadIniBool(*ini, "Connection", "AutoReconnect", false);
    } catch (const std::exception&) {
      // An unreadable ini keeps the box off.
    }
  }
}

void TqxHostConfiguration::LogFileBoxClicked(bool AChecked) {
  // Clicks are ignored during loading and while the ini fixes the file; a real click is stored
  // before it is applied.
  if (FLogSwitchLoading || FLogFileFromIni) return;
  FLogFileChecked = AChecked;
  if (FStore) FStore->WriteLogFileFlag(AChecked);
  ApplyLogSwitch();
}

void TqxHostConfiguration::ApplyLogSwitch() {
  // A checked box without a name takes the store's default name once; after that FLogFileName is
  // no longer empty.
  if (FLogFileChecked && FLogFileName.empty() && FStore) FLogFileName = FStore->DefaultLogFileName();
  if (FOnLogSwitch) FOnLogSwitch();
  // Writes exactly one status line, in order of priority: fixed by the ini, switched on, then
  // switched off (the last only outside loading).
  if (FLogFileFromIni)
    Log(Format("Die Protokolldatei ist in der INI festgelegt ([Log] File): %s", FLogFileName));
  else if (FLogFileChecked)
    Log(Format("Die Protokolldatei ist eingeschaltet: %s", FLogFileName));
  else if (!FLogSwitchLoading)
    Log("Die Protokolldatei ist ausgeschaltet.");
}

void TqxHostConfiguration::Log(const std::string& AText) {
  if (FOnLog) FOnLog(AText);
}

TqxGatewayDefaults StartupGatewayDefaults(const TqxGatewayDefaults& ABuiltIn, const TqxBrandConfig& ABrand) {
  // With no brand sites the built-in values are used, and they carry no pinned key text.
  if (ABrand.Sites.empty()) return {ABuiltIn.Url, ABuiltIn.ApiKey, ABuiltIn.ApiSecret, std::string()};
  const TqxBrandSite& s = ABrand.Sites.front();
  return {s.Url, s.ApiKey, s.ApiSecret, s.PinnedGatewayKey};
}

bool BuildSiteList(IqxIniFile& AIni, const TqxBrandConfig& ABrand, const std::string& AApiKey,
                   const std::string& AApiSecret, std::vector<TqxGatewaySite>& ASites) {
  // Cleared first, so the caller never sees stale sites, even when this returns false.
  ASites.clear();
  std::vector<std::string> names;
  for (const auto& entry : SplitConfigList(AIni.ReadString("Gateways", "Sites", std::string())))
    if (!TrimConfigText(entry).empty()) names.push_back(TrimConfigText(entry));
  if (names.empty()) {
    // With zero or one brand site there is nothing to choose from, and false leaves the target's
    // single site from Configure.
    if (ABrand.Sites.size() <= 1) return false;
    for (const auto& s : ABrand.Sites)
      ASites.push_back({s.Name, s.Url, s.ApiKey, s.ApiSecret, KeyFromBase64Text(s.PinnedGatewayKey)});
    return true;
  }
  for (const auto& entry : names) {
    TqxGatewaySite site;
    site.Name = entry;
    // For example, a name "North" reads section [Gateway.North]. Url has no fallback and stays
    // empty when missing, while ApiKey and ApiSecret fall back to the values passed in.
    const std::string section = "Gateway." + site.Name;
    site.Url = AIni.ReadString(section, "Url", std::string());
    site.ApiKey = ReadIniText(AIni, section, "ApiKey", AApiKey);
    site.ApiSecret = ReadIniText(AIni, section, "ApiSecret", AApiSecret);
    site.PinnedGatewayKey = KeyFromBase64Text(AIni.ReadString(section, "PinnedGatewayKey", std::string()));
    ASites.push_back(std::move(site));
  }
  return true;
}

void ApplyIniConfiguration(IqxIniFile& AIni, const std::string& AIniFileName, const TqxGatewayDefaults& ADefaults,
                           const TqxBrandConfig& ABrand, const std::string& AProgramPath,
                           IqxHostConfigTarget& ATarget) {
  const std::string url = ReadIniText(AIni, "Gateway", "Url", ADefaults.Url);
  const std::string apiKey = ReadIniText(AIni, "Gateway", "ApiKey", ADefaults.ApiKey);
  const std::string apiSecret = ReadIniText(AIni, "Gateway", "ApiSecret", ADefaults.ApiSecret);
  const std::string pinned = ReadIniText(AIni, "Gateway", "PinnedGatewayKey", ADefaults.PinnedKeyText);
  // Called first because it sets the single site that ConfigureSites may later replace.
  ATarget.Configure(url, apiKey, apiSecret, KeyFromBase64Text(pinned));

  // Missing integers read as 0, which each Configure call treats as "keep the current value".
  ATarget.ConfigureVideo(ReadIniInteger(AIni, "Video", "FrameIntervalMs", 0),
                         ReadIniInteger(AIni, "Video", "TileSize", 0), ReadIniInteger(AIni, "Video", "JpegQuality", 0));
  ATarget.ConfigureAdaptiveQuality(ReadIniBool(AIni, "Video", "AdaptiveQuality", true),
                                   ReadIniInteger(AIni, "Video", "MinJpegQuality", 0),
                                   ReadIniInteger(AIni, "Video", "SlowSendMs", 0));

  ATarget.ConfigureFiles(AIni.ReadString("Files", "SharedFolders", std::string()),
                         AIni.ReadString("Files", "UploadFolder", std::string()),
                         ReadIniInt64(AIni, "Clipboard", "MaxBytes", 0));

  ATarget.ConfigureDiagnostics(ReadIniBool(AIni, "Diagnostics", "Enabled", true),
                               ReadIniBool(AIni, "Diagnostics", "AllowTechnicianRequest", true),
                               AIni.ReadString("Diagnostics", "Catalog", std::string()));
  ATarget.ConfigureUpdate(ReadIniBool(AIni, "Update", "Enabled", true));

  std::vector<TqxGatewaySite> sites;
  // The [Gateway] key and secret become the fallback for each named site.
  if (BuildSiteList(AIni, ABrand, apiKey, apiSecret, sites)) ATarget.ConfigureSites(sites);

  std::string logFile = TrimConfigText(AIni.ReadString("Log", "File", std::string()));
  // A relative name is joined to the program's folder; an absolute path is kept as it is.
  if (!logFile.empty() && !IsAbsolutePathText(logFile))
    logFile = CombinePathText(ExtractFolderText(AProgramPath), logFile);
  // Called last: ConfigureLocal writes log lines and reads the [Connection] section from the ini
  // itself.
  ATarget.ConfigureLocal(AIniFileName, logFile);
}

}  // namespace qx
