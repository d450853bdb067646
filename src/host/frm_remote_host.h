/*
 * Declares the host's main Win32 window, which implements IqxHostConfigTarget so each group of
 * settings arrives through one of the Configure overrides. Create builds the window and Show
 * displays it; the static WindowProc and the member HandleMessage sit on its message path. Startup
 * actions such as connecting or resuming enter through the public startup methods, and Config and
 * MainThreadQueue give other code the stored configuration and the closure queue.
 */
#pragma once
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "remote/clock.h"
#include "remote/host_config.h"
#include "remote/host_images.h"
#include "remote/main_queue.h"

namespace qx {

// The host's main window. It owns the configuration and hands the configured values on;
// the session and its services join it as they are built.
class TfrmCustomRemoteHostForm : public IqxHostConfigTarget {
 public:
  TfrmCustomRemoteHostForm(HINSTANCE AInstance, std::shared_ptr<TmodHostImagesModule> AImages,
                           std::shared_ptr<IqxHostSettingsStore> AStore);
  ~TfrmCustomRemoteHostForm() override;
  // Copying is deleted because the object holds a window handle, GDI fonts and child-control
  // handles, and two copies would refer to the same ones.
  TfrmCustomRemoteHostForm(const TfrmCustomRemoteHostForm&) = delete;
  TfrmCustomRemoteHostForm& operator=(const TfrmCustomRemoteHostForm&) = delete;

  // Creates the (hidden) window and runs the creation step with the built-in defaults.
  bool Create();
  void Show(int ACmdShow);
  // FHandle is initialised to null, so this can return null before Create has run.
  HWND Handle() const { return FHandle; }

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

  // Queued: runs once the message loop runs, and only when no session is active.
  void ConnectOnStartup();
  void ResumeOnStartup();
  void ResumeFromPipeOnStartup(const std::string& APipeName);
  void ActivateFromSecondInstance(bool AAutoRun);
  void ShowMainWindow();

  void Log(const std::string& AText);
  const TqxHostConfiguration& Config() const { return FConfig; }
  // Hands out the member closure queue through its IqxMainThreadQueue interface; the reference is
  // valid only as long as the form lives.
  IqxMainThreadQueue& MainThreadQueue() { return FQueue; }

 private:
  // Static because Win32 calls a window procedure without an object; HandleMessage is the member
  // counterpart.
  static LRESULT CALLBACK WindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam);
  LRESULT HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam);
  void FormCreate();
  void CreateControls();
  void ApplyBranding();
  void FillSiteList();
  void UpdateStatusTexts();
  void Connect(bool ASilent);
  bool IsActive() const;
  void Paint(HDC ADC);
  int Scale(int AValue) const;

  HINSTANCE FInstance;
  HWND FHandle = nullptr;
  std::shared_ptr<TmodHostImagesModule> FImages;
  TqxHostConfiguration FConfig;
  TqxClosureQueue FQueue;
  std::shared_ptr<TqxFileLog> FSessionFileLog;  // made with the first session
  std::shared_ptr<IqxPicture> FBackground;
  std::string FAgentName;
  std::string FCaption;
  std::string FWelcomeTitle;
  std::string FWelcomeSubtitle;
  std::string FVersionText;
  // Starts at 96, the Windows baseline DPI of 100 percent scaling.
  int FDpi = 96;
  HFONT FTitleFont = nullptr;
  HFONT FSubtitleFont = nullptr;
  HFONT FSmallFont = nullptr;
  // Child-control handles, each initialised to null.
  HWND btnPrimaryAction = nullptr;
  HWND btnMinimize = nullptr;
  HWND btnClose = nullptr;
  HWND chkAutoReconnect = nullptr;
  HWND cboGatewaySite = nullptr;
  HWND memLog = nullptr;
};

}  // namespace qx
