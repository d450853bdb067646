// The main window's configuration operations: the values of the ini file, the customer
// configuration and the built-in folders, and the sites to choose from.
// windows.h first: the others need its types.
#include <windows.h>

#include <commctrl.h>
#include <shlobj.h>

#include "app/frm_remote_host.h"
#include "app/frm_remote_host_look.h"
#include "core/win/win_text.h"
#include "host/win/brand_resource.h"
#include "transport/transport_relay.h"

namespace qx {

using namespace host_look;

namespace {

// Gives the UTF-8 path of a shell known folder, or an empty string when the shell cannot resolve
// it or the folder does not exist on disk.
std::string KnownFolder(REFKNOWNFOLDERID AId) {
  PWSTR path = nullptr;
  std::string r;
  if (SUCCEEDED(SHGetKnownFolderPath(AId, 0, nullptr, &path)) && path) {
    r = Utf8FromWide(path);
    // The path is converted first and then discarded if the folder is absent, so callers see only
    // folders that were present when this ran.
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) r.clear();
  }
  // The shell's buffer is freed whether or not the call succeeded, because SHGetKnownFolderPath
  // leaves the caller responsible for it in both cases.
  if (path) CoTaskMemFree(path);
  return r;
}

// Returns Desktop (or Documents when there is no Desktop), then Documents and Downloads, and sets
// the incoming folder to the first of these. An entry is empty when its folder is missing, and
// without a Desktop, Documents appears twice.
std::vector<std::string> BuiltInShareFolders(std::string& AIncoming) {
  std::string documents = KnownFolder(FOLDERID_Documents);
  std::string first = KnownFolder(FOLDERID_Desktop);
  if (first.empty()) first = documents;
  AIncoming = first;
  return {first, documents, KnownFolder(FOLDERID_Downloads)};
}

}  // namespace

// Static so it can run before the window exists: the built-in folders become the defaults of the
// configuration that takes over the settings store.
TqxHostConfiguration TfrmCustomRemoteHostForm::NewConfiguration(std::shared_ptr<IqxHostSettingsStore> AStore) {
  std::string incoming;
  std::vector<std::string> shares = BuiltInShareFolders(incoming);
  return TqxHostConfiguration(std::move(AStore), std::move(shares), std::move(incoming));
}

void TfrmCustomRemoteHostForm::Configure(const std::string& AGatewayUrl, const std::string& AApiKey,
                                         const std::string& AApiSecret, const TBytes& APinnedGatewayKey) {
  FConfig.Configure(AGatewayUrl, AApiKey, AApiSecret, APinnedGatewayKey);
  // The site chooser is refilled so it lists the sites this configuration just produced.
  FillSiteList();
}

void TfrmCustomRemoteHostForm::ConfigureVideo(int AFrameIntervalMs, int ATileSize, int AJpegQuality) {
  FConfig.ConfigureVideo(AFrameIntervalMs, ATileSize, AJpegQuality);
  // The next session builds its source with the new values.
  FStreaming->Reconfigure(FConfig);
}

void TfrmCustomRemoteHostForm::ConfigureAdaptiveQuality(bool AEnabled, int AMinQuality, int ASlowSendMs) {
  FConfig.ConfigureAdaptiveQuality(AEnabled, AMinQuality, ASlowSendMs);
  // Quality settings go straight to the streaming part as well as into the configuration.
  FStreaming->ReconfigureQuality(FConfig);
}

void TfrmCustomRemoteHostForm::ConfigureFiles(const std::string& AShareFolders, const std::string& AIncomingFolder,
                                              int64_t AClipboardMaxBytes) {
  FConfig.ConfigureFiles(AShareFolders, AIncomingFolder, AClipboardMaxBytes);
}

void TfrmCustomRemoteHostForm::ConfigureDiagnostics(bool AEnabled, bool AAllowRequest,
                                                    const std::string& ACatalogFile) {
  FConfig.ConfigureDiagnostics(AEnabled, AAllowRequest, ACatalogFile);
  // The technician display is refreshed because it depends on the diagnostics settings.
  UpdateTechnicians();
}

void TfrmCustomRemoteHostForm::ConfigureUpdate(bool AEnabled) { FConfig.ConfigureUpdate(AEnabled); }

void TfrmCustomRemoteHostForm::ConfigureSites(const std::vector<TqxGatewaySite>& ASites) {
  FConfig.ConfigureSites(ASites);
  FillSiteList();
}

void TfrmCustomRemoteHostForm::ConfigureLocal(const std::string& AIniFileName, const std::string& ALogFileName) {
  FConfig.ConfigureLocal(AIniFileName, ALogFileName);
  // The check box shows the auto-reconnect value read from the local settings.
  SetChecked(chkAutoReconnect, FConfig.AutoReconnect());
  // What support needs first, also when connecting fails before any session exists.
  const std::string gateway = FConfig.Sites().empty() ? std::string() : FConfig.Sites().front().Url;
  // The words "keine" and "keines" take the place of a missing ini file or gateway, so the line is
  // always complete.
  Log(Format("Programmversion %s, INI-Datei: %s, Gateway: %s", AppVersion("0.0.0.0"),
             AIniFileName.empty() ? std::string("keine") : AIniFileName,
             gateway.empty() ? std::string("keines") : gateway));
}

void TfrmCustomRemoteHostForm::ApplyLogSwitchToFileLog() {
  SetChecked(chkLogFile, FConfig.LogFileChecked());
  // When the ini file decides the setting, the box still shows it but cannot be changed.
  EnableWindow(chkLogFile, !FConfig.LogFileFromIni());
  // The box's hint names the file, and is shown only when there is one.
  TOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  tool.hwnd = FHandle;
  tool.uId = reinterpret_cast<UINT_PTR>(chkLogFile);
  // The old hint is removed first, so repeated calls leave at most one tool for the box, and none
  // when no file is named.
  SendMessageW(FToolTip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  std::wstring hint = WideFromUtf8(FConfig.LogFileName());
  if (!hint.empty()) {
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.lpszText = hint.data();
    SendMessageW(FToolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  EnsureFileLog();
  // The file log is created if needed and then follows the configured name and the box's state.
  FSessionFileLog->SetFileName(FConfig.LogFileName());
  FSessionFileLog->SetEnabled(FConfig.LogFileChecked());
}

void TfrmCustomRemoteHostForm::FillSiteList() {
  // Before the controls exist there is no list to fill; the sites stay in the configuration.
  if (!cboGatewaySite) return;
  SendMessageW(cboGatewaySite, CB_RESETCONTENT, 0, 0);
  for (const auto& s : FConfig.Sites())
    SendMessageW(cboGatewaySite, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(WideFromUtf8(s.Name).c_str()));
  // With at least one site, the first one is preselected, so SelectedSite normally finds a valid
  // index.
  if (!FConfig.Sites().empty()) SendMessageW(cboGatewaySite, CB_SETCURSEL, 0, 0);
  // The chooser is shown only when the configuration asks for it; the sites are loaded either way.
  ShowWindow(cboGatewaySite, FConfig.SiteChooserVisible() ? SW_SHOW : SW_HIDE);
}

TqxGatewaySite TfrmCustomRemoteHostForm::SelectedSite() {
  const auto& sites = FConfig.Sites();
  // A connect without any site fails here with a security exception rather than using an empty
  // URL.
  if (sites.empty())
    throw EqxRemoteSecurity("Es ist kein Gateway-Standort konfiguriert. Bitte Configure oder ConfigureSites aufrufen.");
  const LRESULT index = SendMessageW(cboGatewaySite, CB_GETCURSEL, 0, 0);
  // CB_ERR (-1), meaning no selection, or an index beyond the list falls back to the first site.
  if (index < 0 || static_cast<size_t>(index) >= sites.size()) return sites.front();
  return sites[static_cast<size_t>(index)];
}

TBytes TfrmCustomRemoteHostForm::EnsureGatewayKey(const TqxGatewaySite& ASite) {
  // A pinned key is used as it stands and no request is sent; only unpinned sites ask the gateway.
  if (!ASite.PinnedGatewayKey.empty()) return ASite.PinnedGatewayKey;
  TBytes key;
  std::string error;
  // The fetch error text becomes part of the exception message, so the caller can show or log why
  // it failed.
  if (!TqxRelayTransport::FetchGatewayKey(ASite.Url, ASite.ApiKey, ASite.ApiSecret, key, error))
    throw EqxRemoteSecurity(Format("Der öffentliche Schlüssel des Gateways konnte nicht abgeholt werden: %s", error));
  return key;
}

}  // namespace qx
