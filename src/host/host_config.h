#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/intf.h"
#include "host/brand.h"
#include "host/ini_file.h"
#include "utils/bytes.h"

namespace qx {

// One selectable gateway site.
struct TqxGatewaySite {
  std::string Name;  // empty for the single site of Configure
  std::string Url;
  std::string ApiKey;
  std::string ApiSecret;
  TBytes PinnedGatewayKey;  // empty: fetch it from the gateway
};

// Gateway values used when the ini file names none.
struct TqxGatewayDefaults {
  std::string Url;
  std::string ApiKey;
  std::string ApiSecret;
  std::string PinnedKeyText;
};

// The main window's configuration operations, in the order the start-up calls them.
class IqxHostConfigTarget {
 public:
  virtual ~IqxHostConfigTarget() = default;
  virtual void Configure(const std::string& AGatewayUrl, const std::string& AApiKey, const std::string& AApiSecret,
                         const TBytes& APinnedGatewayKey) = 0;
  virtual void ConfigureVideo(int AFrameIntervalMs, int ATileSize, int AJpegQuality) = 0;
  virtual void ConfigureAdaptiveQuality(bool AEnabled, int AMinQuality, int ASlowSendMs) = 0;
  virtual void ConfigureFiles(const std::string& AShareFolders, const std::string& AIncomingFolder,
                              int64_t AClipboardMaxBytes) = 0;
  virtual void ConfigureDiagnostics(bool AEnabled, bool AAllowRequest, const std::string& ACatalogFile) = 0;
  virtual void ConfigureUpdate(bool AEnabled) = 0;
  virtual void ConfigureSites(const std::vector<TqxGatewaySite>& ASites) = 0;
  virtual void ConfigureLocal(const std::string& AIniFileName, const std::string& ALogFileName) = 0;
};

// What the configuration needs from the platform: the ini reader and the per-user flags.
class IqxHostSettingsStore {
 public:
  virtual ~IqxHostSettingsStore() = default;
  virtual std::unique_ptr<IqxIniFile> OpenIni(const std::string& AFileName) = 0;
  // A missing value or any error gives the default.
  virtual bool ReadHostRegistryFlag(const std::string& AName, bool ADefault) = 0;
  // Errors are ignored.
  virtual void WriteLogFileFlag(bool AValue) = 0;
  virtual std::string DefaultLogFileName() = 0;
};

inline constexpr const char* kRegistryLogFile = "LogFile";
inline constexpr const char* kRegistryCaptureGdiOnly = "CaptureGdiOnly";

// The values the main window works with; the Configure operations keep the built-in
// value whenever a given value breaks its rule.
// Tile sizes the tile container and the encoders carry in reasonable time.
inline constexpr int kMinTileSize = 16;
inline constexpr int kMaxTileSize = 1024;

class TqxHostConfiguration : public IqxHostConfigTarget {
 public:
  static constexpr int kDefaultFrameIntervalMs = 200;
  static constexpr int kDefaultTileSize = 128;
  static constexpr int kDefaultJpegQuality = 85;
  static constexpr int kDefaultMinJpegQuality = 30;
  static constexpr int kDefaultSlowSendMs = 300;
  static constexpr int64_t kDefaultClipboardMaxBytes = 10485760;

  TqxHostConfiguration(std::shared_ptr<IqxHostSettingsStore> AStore, std::vector<std::string> AShareFolders,
                       std::string AIncomingFolder);

  void Configure(const std::string& AGatewayUrl, const std::string& AApiKey, const std::string& AApiSecret,
                 const TBytes& APinnedGatewayKey) override;
  void ConfigureVideo(int AFrameIntervalMs, int ATileSize, int AJpegQuality) override;
  void ConfigureAdaptiveQuality(bool AEnabled, int AMinQuality, int ASlowSendMs) override;
  void ConfigureFiles(const std::string& AShareFolders, const std::string& AIncomingFolder,
                      int64_t AClipboardMaxBytes) override;
  void ConfigureDiagnostics(bool AEnabled, bool AAllowRequest, const std::string& ACatalogFile) override;
  void ConfigureUpdate(bool AEnabled) override;
  void ConfigureSites(const std::vector<TqxGatewaySite>& ASites) override;
  void ConfigureLocal(const std::string& AIniFileName, const std::string& ALogFileName) override;

  // The user's click on the log-file box; ignored while the ini fixes the log file.
  void LogFileBoxClicked(bool AChecked);
  void SetOnLog(TqxLogEvent AEvent) { FOnLog = std::move(AEvent); }
  // Called whenever the log-file switch is applied, before its log line, so that the
  // file log takes the new name and state first.
  void SetOnLogSwitch(std::function<void()> AEvent) { FOnLogSwitch = std::move(AEvent); }

  const std::vector<TqxGatewaySite>& Sites() const { return FSites; }
  bool SiteChooserVisible() const { return FSites.size() > 1; }
  int FrameIntervalMs() const { return FFrameIntervalMs; }
  int TileSize() const { return FTileSize; }
  int JpegQuality() const { return FJpegQuality; }
  bool AdaptiveQuality() const { return FAdaptiveQuality; }
  int MinJpegQuality() const { return FMinJpegQuality; }
  int SlowSendMs() const { return FSlowSendMs; }
  const std::vector<std::string>& ShareFolders() const { return FShareFolders; }
  const std::string& IncomingFolder() const { return FIncomingFolder; }
  int64_t ClipboardMaxBytes() const { return FClipboardMaxBytes; }
  bool DiagEnabled() const { return FDiagEnabled; }
  bool DiagAllowRequest() const { return FDiagAllowRequest; }
  const std::string& DiagCatalogFile() const { return FDiagCatalogFile; }
  bool UpdateEnabled() const { return FUpdateEnabled; }
  const std::string& IniFileName() const { return FIniFileName; }
  const std::string& LogFileName() const { return FLogFileName; }
  bool LogFileFromIni() const { return FLogFileFromIni; }
  bool LogFileChecked() const { return FLogFileChecked; }
  bool AutoReconnect() const { return FAutoReconnect; }

 private:
  void ApplyLogSwitch();
  void Log(const std::string& AText);

  std::shared_ptr<IqxHostSettingsStore> FStore;
  TqxLogEvent FOnLog;
  std::function<void()> FOnLogSwitch;
  std::vector<TqxGatewaySite> FSites;
  int FFrameIntervalMs = kDefaultFrameIntervalMs;
  int FTileSize = kDefaultTileSize;
  int FJpegQuality = kDefaultJpegQuality;
  bool FAdaptiveQuality = true;
  int FMinJpegQuality = kDefaultMinJpegQuality;
  int FSlowSendMs = kDefaultSlowSendMs;
  std::vector<std::string> FShareFolders;
  std::string FIncomingFolder;
  int64_t FClipboardMaxBytes = kDefaultClipboardMaxBytes;
  bool FDiagEnabled = true;
  bool FDiagAllowRequest = true;
  std::string FDiagCatalogFile;
  bool FUpdateEnabled = true;
  std::string FIniFileName;
  std::string FLogFileName;
  bool FLogFileFromIni = false;
  bool FLogFileChecked = false;
  bool FLogSwitchLoading = false;
  bool FAutoReconnect = false;
};

// The gateway values before the ini file: the built-in ones, replaced by the first site
// of the customer configuration when it has one.
TqxGatewayDefaults StartupGatewayDefaults(const TqxGatewayDefaults& ABuiltIn, const TqxBrandConfig& ABrand);

// The site list from [Gateways] "Sites" and the [Gateway.<name>] sections, or from the
// customer sites when the ini names none and there is more than one. False when there
// is no list to configure.
bool BuildSiteList(IqxIniFile& AIni, const TqxBrandConfig& ABrand, const std::string& AApiKey,
                   const std::string& AApiSecret, std::vector<TqxGatewaySite>& ASites);

// Reads every ini value and hands it to the target's Configure operations in order. A
// relative [Log] "File" is taken relative to the program's folder.
void ApplyIniConfiguration(IqxIniFile& AIni, const std::string& AIniFileName, const TqxGatewayDefaults& ADefaults,
                           const TqxBrandConfig& ABrand, const std::string& AProgramPath, IqxHostConfigTarget& ATarget);

}  // namespace qx
