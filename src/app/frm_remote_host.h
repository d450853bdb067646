#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/host_annotation.h"
#include "app/host_clipboard.h"
#include "app/host_diagnostics.h"
#include "app/host_files.h"
#include "app/host_restart.h"
#include "app/host_streaming.h"
#include "app/host_update.h"
#include "app/tray_icon.h"
#include "core/clock.h"
#include "core/intf.h"
#include "core/main_queue.h"
#include "files/win/drag_catcher.h"
#include "files/win/drag_helper.h"
#include "host/host_channels.h"
#include "host/host_config.h"
#include "host/host_images.h"
#include "host/host_status.h"
#include "input/input_event.h"
#include "screen/cursor_tracker.h"
#include "screen/video_stream.h"
#include "utils/format.h"

namespace qx {

class TqxRemoteSession;
class TqxRelayTransport;

// The host's main window: the welcome panel with its one big button, the details panel
// with the session number and the log, the notification-area icon, and everything that
// lives for one support session.
class TfrmCustomRemoteHostForm : public IqxHostConfigTarget {
 public:
  TfrmCustomRemoteHostForm(HINSTANCE AInstance, std::shared_ptr<TmodHostImagesModule> AImages,
                           std::shared_ptr<IqxHostSettingsStore> AStore);
  ~TfrmCustomRemoteHostForm() override;
  TfrmCustomRemoteHostForm(const TfrmCustomRemoteHostForm&) = delete;
  TfrmCustomRemoteHostForm& operator=(const TfrmCustomRemoteHostForm&) = delete;

  // Creates the (hidden) window and runs the creation step with the built-in defaults.
  bool Create();
  void Show(int ACmdShow);
  HWND Handle() const { return FHandle; }
  // Key preview: the message loop offers every message here first; true means handled.
  bool PreTranslateMessage(MSG& AMsg);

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

  // The site's pinned key, else the key fetched (and checked) from its gateway.
  TBytes EnsureGatewayKey(const TqxGatewaySite& ASite);
  // Queued: runs once the message loop runs, and only when no session is active.
  void ConnectOnStartup();
  void ResumeOnStartup();
  void ResumeFromPipeOnStartup(const std::string& APipeName);
  void ActivateFromSecondInstance(bool AAutoRun);
  // The technician or the gateway ended the host: goodbye balloon, then the end.
  void QuitByOperator();
  void ShareFolder(const std::string& APath);

  void ShowMainWindow();
  void HideToTray();
  void ShowDetails(bool AVisible);
  std::string TechnicianList();
  int ControllerCount();
  void UpdateTechnicians();

  void Log(const std::string& AText);
  template <class... A>
  void LogFmt(std::string_view AFormat, const A&... AArgs) {
    Log(Format(AFormat, AArgs...));
  }
  const TqxHostConfiguration& Config() const { return FConfig; }
  IqxMainThreadQueue& MainThreadQueue() { return *FQueue; }

 private:
  struct TLabelStyle {
    HFONT* Font = nullptr;
    COLORREF Color = RGB(255, 255, 255);
    UINT Flags = 0;
    bool CenterVertically = false;
  };

  static TqxHostConfiguration NewConfiguration(std::shared_ptr<IqxHostSettingsStore> AStore);
  static LRESULT CALLBACK WindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam);
  static LRESULT CALLBACK LabelProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam);
  LRESULT HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam);
  void HandleCommand(int AId, int ANotification);
  void HandleTrayMessage(UINT AMouseMessage);

  // Look
  void FormCreate();
  void FormDestroy();
  void CreateFonts();
  void CreateControls();
  void Layout();
  void RebuildWelcomeCache();
  void Paint(HDC ADC);
  void PaintLabel(HWND ALabel, HDC ADC);
  void DrawButton(const DRAWITEMSTRUCT& AItem);
  HBRUSH WelcomeBrushFor(HWND AChild, HDC ADC);
  int Scale(int AValue) const;
  int ClientHeightForDetails(bool AVisible) const;
  // Puts the window there with that height, kept inside its monitor's work area.
  void PlaceWindow(int ALeft, int ATop, int AHeight);
  // How much taller than two lines the greeting is (at 96 dpi), at most half a box.
  int TitleExtraHeight();
  void ApplyBranding();
  void SetAgent(const std::string& AName);
  void SetControlText(HWND AControl, const std::string& AText);
  void ShowTrayMenu();
  void ToggleDetailsButton();

  // Connection
  void FillSiteList();
  TqxGatewaySite SelectedSite();
  void BuildSession(const TqxGatewaySite& ASite, const TBytes& AKey);
  // The file log exists as soon as the configuration names its file.
  void EnsureFileLog();
  void Connect(bool ASilent);
  // The rest of a connect once the gateway's key is known (or could not be had).
  void FinishConnect(bool ASilent, const TqxGatewaySite& ASite, const TBytes& AKey, const std::string& AKeyError);
  void Disconnect();
  bool IsActive() const;
  void ReleaseSession();
  void HandleSessionStateQueued(uint64_t AGeneration, TqxSessionState AState, TqxCloseReason AReason,
                                const std::string& AInfo);
  void ApplySessionState(uint64_t AGeneration, TqxSessionState AState, TqxCloseReason AReason,
                         const std::string& AInfo);
  void HandleMembershipQueued(uint64_t AGeneration, const TqxPeerID& APeer, TqxRemoteRole ARole, bool AJoined);
  void ApplyMembership(uint64_t AGeneration, const TqxPeerID& APeer, TqxRemoteRole ARole, bool AJoined);
  void UpdateStatusTexts();
  void Tick();
  void QuitTimerFired();
  void ShowBalloon(const std::string& AText);
  void ShowError(const std::string& AText);
  void AppendLogLine(const std::string& AText);
  void ApplyLogSwitchToFileLog();
  void CopySessionNumber();
  void AllowInputClicked();
  void AllowDrawingClicked();
  void AutoReconnectClicked();

  // Steps of the lifecycle that belong to the services of a session. Those whose service
  // is not part of the program yet do nothing; see frm_remote_host_services.cpp.
  void WireChannels();
  void StartClipboardBridge();
  void StopClipboardBridge();
  void EnableClipboardBridge(bool AEnabled);
  void SetDrawingAllowed(bool AAllowed);
  void ClearDrawings();
  void ClearAnnotationBoard();
  void AnnotationMemberJoined(const TqxPeerID& APeer);
  void AnnotationMemberLeft(const TqxPeerID& APeer);
  void AnnounceDrawingState();
  void RebuildOverlay();
  void CloseShareView();

  void SendHostEvent(const std::string& AEvent, const std::string& AKind, const std::string& AInfo,
                     int32_t AExpiresSeconds = 0);
  void StartDiagnostics(const std::string& ARequestId, const TqxPeerID& ASender);
  void StartRestart(const std::string& AMode, const TqxPeerID& ASender);
  void CaptureExplorerDrag();
  void ForwardCaughtDrag(const std::vector<std::string>& AFiles, const std::string& AReason);

  void ReportResumeResult(bool ASuccess);
  bool ResumePipeHeld();
  void PrepareElevatedStart();
  void RequestRestartByUser(const std::string& AKind);
  // The successor's side of a handover, and the end of the predecessor.
  void ResumeSessionFromTicket(const TqxResumeTicket& ATicket);
  void EndForSuccessor();
  TqxRestartWindow RestartWindow();
  void StartDiagnosticsByUser();
  void DeleteDiagnosticsFolder();
  void InstallUpdate();
  void UpdateTick();
  // Self-update: the agent found one, the user is asked, the tray item, the swap.
  void UpdateReady();
  void OfferUpdate();
  void TrayUpdateClick();
  void ApplyUpdate();
  void ExpireDropGroups();

  HINSTANCE FInstance;
  HWND FHandle = nullptr;
  std::shared_ptr<std::atomic<HWND>> FQueueTarget;
  std::shared_ptr<TqxClosureQueue> FQueue;
  std::shared_ptr<TmodHostImagesModule> FImages;
  TqxHostConfiguration FConfig;

  // Session and its services
  std::shared_ptr<TqxRemoteSession> FSession;
  std::shared_ptr<TqxRelayTransport> FTransport;
  std::shared_ptr<IqxEnrollmentProvider> FEnrollment;
  std::shared_ptr<IqxRemoteLog> FSessionLog;
  std::shared_ptr<TqxFileLog> FSessionFileLog;
  std::unique_ptr<TqxHostChannels> FChannels;
  // Live as long as the window: its log and watching and steering.
  std::shared_ptr<IqxRemoteLog> FWindowLog;
  std::unique_ptr<TqxHostStreaming> FStreaming;
  std::unique_ptr<TqxHostFiles> FFiles;
  std::unique_ptr<TqxDragCatcher> FDragCatcher = std::make_unique<TqxDragCatcher>();
  // Only in an elevated host: catches Explorer drags with the desktop user's rights.
  std::unique_ptr<TqxDragHelperLink> FDragHelper;
  bool FDragByHelper = false;
  std::unique_ptr<TqxHostUpdate> FUpdate;
  std::unique_ptr<TqxHostClipboard> FClipboard;
  // Drawing, pointing and showing; made with the window's controls.
  std::unique_ptr<TqxHostAnnotation> FAnnotation;
  // Diagnostics packages: made on first use.
  std::unique_ptr<TqxHostDiagnostics> FDiagnostics;
  // Restart with handover to a successor process.
  std::unique_ptr<TqxHostRestart> FRestart;
  uint64_t FSessionGeneration = 0;
  std::string FGatewayUrl;
  std::string FApiKey;
  std::string FApiSecret;
  bool FDestroyed = false;
  bool FElevated = false;
  bool FHandingOver = false;
  bool FConnecting = false;  // the gateway's key is being fetched
  bool FResumeHidePending = false;
  bool FAnnotEnabled = true;
  bool FAnnotSyncing = false;
  bool FDiagRunning = false;
  bool FUpdateReady = false;
  std::string FUpdateVersion;
  uint64_t FLastTickMs = 0;
  TqxReconnectCountdown FReconnect;
  TqxQuitRequest FQuit;

  // Look
  int FDpi = 96;
  int FWindowHeight = 0;  // as placed; 0 before the first placing
  bool FDetailsVisible = false;
  bool FDetailsButtonVisible = false;
  bool FLeaseShown = false;
  std::string FAgentName;
  std::string FCaption;
  std::shared_ptr<IqxPicture> FBackground;
  HBITMAP FWelcomeCache = nullptr;
  HBRUSH FWelcomeBrush = nullptr;
  HBRUSH FDetailsBrush = nullptr;
  HBRUSH FWhiteBrush = nullptr;
  HFONT FFont = nullptr;
  HFONT FTitleFont = nullptr;
  HFONT FSubtitleFont = nullptr;
  HFONT FSmallFont = nullptr;
  HFONT FButtonFont = nullptr;
  HFONT FSessionFont = nullptr;
  HICON FIconLarge = nullptr;
  HICON FIconSmall = nullptr;
  HACCEL FAccelerators = nullptr;
  std::map<HWND, TLabelStyle> FLabelStyles;
  std::unique_ptr<TqxTrayIcon> FTray;
  TqxTechnicianView FTrayView;
  HWND FToolTip = nullptr;

  // Controls
  HWND lblWelcomeTitle = nullptr;
  HWND lblWelcomeSubtitle = nullptr;
  HWND lblVersion = nullptr;
  HWND btnPrimaryAction = nullptr;
  HWND btnMinimize = nullptr;
  HWND btnClose = nullptr;
  HWND btnDetails = nullptr;
  HWND chkAutoReconnect = nullptr;
  HWND cboGatewaySite = nullptr;
  HWND lblSessionCaption = nullptr;
  HWND edtSession = nullptr;
  HWND btnCopySession = nullptr;
  HWND lblState = nullptr;
  HWND lblLease = nullptr;
  HWND lblTechnicians = nullptr;
  HWND chkAllowInput = nullptr;
  HWND chkAllowDrawing = nullptr;
  HWND chkLogFile = nullptr;
  HWND memLog = nullptr;
  HWND lblTrayTip = nullptr;
  HWND lblTrayBalloon = nullptr;
};

}  // namespace qx
