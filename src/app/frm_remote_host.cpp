/*
 * Runs the main window of the remote-support host. It registers its window and label classes,
 * builds the controls and tray icon, and owns the helper services for streaming, files, updates,
 * clipboard, restart and annotation. A connect request for the selected gateway site becomes a
 * relay session. Worker and transport threads never touch the window: they queue closures whose
 * wake callback posts kDrainQueueMessage, and HandleMessage drains the queue on the main thread.
 * Session callbacks carry a generation number so that events from a replaced session are dropped.
 * A throttled once-per-second tick drives reconnects, the session, channels, annotation and
 * streaming, and FormDestroy tears everything down once, whether WM_DESTROY or the destructor
 * reaches it first.
 */
#include "app/frm_remote_host.h"

#include <commctrl.h>
#include <shlobj.h>
#include <windowsx.h>

#include <thread>

#include "app/build_defaults.h"
#include "app/frm_remote_host_look.h"
#include "app/host_art.h"
#include "app/host_window_ids.h"
#include "core/platform.h"
#include "core/win/gdiplus_include.h"
#include "core/win/win_text.h"
#include "crypto/win/dpapi_enrollment.h"
#include "host/win/brand_resource.h"
#include "host/win/elevation.h"
#include "host/win/gdiplus_picture.h"
#include "host/win/host_settings.h"
#include "host/win/instance_guard.h"
#include "host/win/system_info.h"
#include "input/win/send_input_injector.h"
#include "protocol/session.h"
#include "screen/win/gdi_capture.h"
#include "screen/win/wallpaper.h"
#include "screen/win/win_cursor.h"
#include "transport/transport_relay.h"

namespace qx {

using namespace host_look;

namespace {

// Posted by the queue's wake callback; HandleMessage answers it by draining FQueue on the main
// thread.
constexpr UINT kDrainQueueMessage = WM_APP + 1;
// Callback message of the tray icon; the low word of its LPARAM carries the mouse message that
// HandleTrayMessage switches on.
constexpr UINT kTrayMessage = WM_APP + 2;
// Timer IDs: the tick timer is set to 1000 ms, the quit timer fires after kQuitDelayMs, and the
// transfer-status timer runs every 500 ms while the file service reports transfers running.
constexpr UINT_PTR kTickTimer = 1;
constexpr UINT_PTR kQuitTimer = 2;
constexpr UINT_PTR kTransferStatusTimer = 3;
// Minimum gap between two Tick calls. It is a little under the 1000 ms timer period, so normal
// jitter never skips a tick, while a burst of stacked WM_TIMER messages runs Tick only once.
constexpr ULONGLONG kTickSpacingMs = 950;
// How long the goodbye balloon stays up before the window is destroyed after the operator quits
// the program.
constexpr UINT kQuitDelayMs = 4000;
// Command ID of the Ctrl+Shift+D accelerator that shows or hides the otherwise hidden Details
// button.
constexpr int kToggleDetailsCommand = 301;

// The window's log for the services it owns; used on the main thread only, and silent once
// the window is gone.
class TWindowLog : public IqxRemoteLog {
 public:
  using IqxRemoteLog::Write;
  explicit TWindowLog(TfrmCustomRemoteHostForm* AForm) : FForm(AForm) {}
  void Write(const std::string& AText) override {
    if (FForm) FForm->Log(AText);
  }
  void Detach() { FForm = nullptr; }

 private:
  // Raw back-pointer to the form; Detach nulls it at the end of FormDestroy, so any Write that
  // comes afterwards is dropped.
  TfrmCustomRemoteHostForm* FForm;
};

// Prefers GetDpiForWindow, looked up once in user32 and kept in a static. With a null window, a
// missing export or a zero result, it falls back to the screen's vertical logical DPI, and to 96
// if that is not positive.
int DpiOfWindow(HWND AWnd) {
  using TGetDpiForWindow = UINT(WINAPI*)(HWND);
  static const auto proc = reinterpret_cast<TGetDpiForWindow>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (proc && AWnd) {
    UINT dpi = proc(AWnd);
    if (dpi > 0) return static_cast<int>(dpi);
  }
  HDC screen = GetDC(nullptr);
  int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : 96;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Creation and destruction

TfrmCustomRemoteHostForm::TfrmCustomRemoteHostForm(HINSTANCE AInstance, std::shared_ptr<TmodHostImagesModule> AImages,
                                                   std::shared_ptr<IqxHostSettingsStore> AStore)
    : FInstance(AInstance),
      FQueueTarget(std::make_shared<std::atomic<HWND>>(nullptr)),
      FImages(std::move(AImages)),
      FConfig(NewConfiguration(std::move(AStore))) {
  // Other threads only ever reach the window through this queue; it wakes the main
  // thread with a posted message as long as the window exists.
  FQueue = std::make_shared<TqxClosureQueue>([target = FQueueTarget] {
    // The lambda captures only the shared atomic, not the form. Once WM_DESTROY or the destructor
    // stores null, closures can still be queued, but no wake message is posted any more.
    if (HWND h = target->load()) PostMessageW(h, kDrainQueueMessage, 0, 0);
  });
  // Configuration log lines go to the window log, and a log-switch event reapplies the setting to
  // the file log.
  FConfig.SetOnLog([this](const std::string& s) { Log(s); });
  FConfig.SetOnLogSwitch([this] { ApplyLogSwitchToFileLog(); });

  FWindowLog = std::make_shared<TWindowLog>(this);
  // Streaming reads elevation through a callback because FElevated is set only later, in
  // FormCreate.
  FStreaming = std::make_unique<TqxHostStreaming>(FWindowLog, FQueue.get(), FConfig, [this] { return FElevated; });
  // The file service turns the 500 ms transfer-status timer on and off; WM_TIMER forwards each of
  // its ticks to FFiles->StatusTimer.
  FFiles = std::make_unique<TqxHostFiles>(FWindowLog, FQueue, [this](bool ARunning) {
    if (ARunning)
      SetTimer(FHandle, kTransferStatusTimer, 500, nullptr);
    else
      KillTimer(FHandle, kTransferStatusTimer);
  });
  // The geometry is asked from streaming at call time, so later frame changes are seen by the file
  // service.
  FFiles->SetFrameGeometry([this] { return FStreaming->FrameGeometry(); });
  FUpdate = std::make_unique<TqxHostUpdate>(FQueue);
  FUpdate->Agent().OnLog = [this](const std::string& s) { Log(s); };
  FUpdate->Agent().OnReady = [this] { UpdateReady(); };
  FClipboard = std::make_unique<TqxHostClipboard>(FWindowLog, FQueue);
  // Completed transfers are passed on to the clipboard service with their ID, file name and
  // metadata.
  FFiles->SetOnCompletedFirst([this](const std::string& AID, const std::string& AFile, const PJSON& AMeta) {
    FClipboard->NotifyTransferCompleted(AID, AFile, AMeta);
  });
  // The restart service gets the queue so that its work also reaches the window on the main
  // thread.
  FRestart = std::make_unique<TqxHostRestart>(RestartWindow(), FQueue, NewWindowsRestartPlatform());
}

TfrmCustomRemoteHostForm::~TfrmCustomRemoteHostForm() {
  // DestroyWindow sends WM_DESTROY, which already runs FormDestroy and clears the queue target.
  // The two calls that follow matter only when the window never existed or was already destroyed.
  if (FHandle) DestroyWindow(FHandle);
  FormDestroy();
  FQueueTarget->store(nullptr);
  // The fonts, brushes, cached welcome bitmap, icons and accelerator table are released after the
  // window that used them is gone.
  for (HFONT f : {FFont, FTitleFont, FSubtitleFont, FSmallFont, FButtonFont, FSessionFont})
    if (f) DeleteObject(f);
  for (HBRUSH b : {FWelcomeBrush, FDetailsBrush, FWhiteBrush})
    if (b) DeleteObject(b);
  if (FWelcomeCache) DeleteObject(FWelcomeCache);
  for (HICON i : {FIconLarge, FIconSmall})
    if (i) DestroyIcon(i);
  if (FAccelerators) DestroyAcceleratorTable(FAccelerators);
}

bool TfrmCustomRemoteHostForm::Create() {
  // DPI awareness and GDI+ are set up before any window is created or any icon is drawn.
  MakeProcessPerMonitorDpiAware();
  EnsureGdiPlus();
  INITCOMMONCONTROLSEX common{sizeof common, ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&common);
  // Icons are made at the system's large and small icon sizes and used both for the class and for
  // the tray.
  FIconLarge = CreateAppIcon(GetSystemMetrics(SM_CXICON));
  FIconSmall = CreateAppIcon(GetSystemMetrics(SM_CXSMICON));

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = FInstance;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hIcon = FIconLarge;
  wc.hIconSm = FIconSmall;
  wc.lpszClassName = kMainWindowClass;
  RegisterClassExW(&wc);
  // Labels get their own class so that LabelProc can paint them through the form and let mouse
  // presses fall through to the window.
  WNDCLASSEXW label{};
  label.cbSize = sizeof label;
  label.lpfnWndProc = LabelProc;
  label.hInstance = FInstance;
  label.hCursor = wc.hCursor;
  label.lpszClassName = kLabelClass;
  RegisterClassExW(&label);

  // The first size uses the screen DPI and centres the window on the primary screen. For example,
  // a 1920-pixel-wide screen and a scaled width of 600 give x = (1920 - 600) / 2 = 660.
  FDpi = DpiOfWindow(nullptr);
  const int width = Scale(kClientWidth), height = Scale(kWelcomeHeight);
  const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  // Passing this as the creation parameter lets WindowProc bind the form to the HWND in
  // WM_NCCREATE, before WM_CREATE arrives.
  FHandle = CreateWindowExW(WS_EX_APPWINDOW, kMainWindowClass, L"Fernwartung",
                            WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN, x, y, width, height, nullptr,
                            nullptr, FInstance, this);
  if (!FHandle) return false;
  // From here on, closures queued by other threads wake this window.
  FQueueTarget->store(FHandle);
  // The window may have opened on a monitor whose DPI differs from the screen DPI; if so, it is
  // resized to that DPI and keeps its position.
  const int dpi = DpiOfWindow(FHandle);
  if (dpi != FDpi) {
    FDpi = dpi;
    SetWindowPos(FHandle, nullptr, 0, 0, Scale(kClientWidth), Scale(kWelcomeHeight), SWP_NOMOVE | SWP_NOZORDER);
  }
  // FormCreate needs the live handle because it creates child controls, timers and the tray icon
  // on it.
  FormCreate();
  return true;
}

void TfrmCustomRemoteHostForm::FormCreate() {
  // Until the first session the update check asks the gateway the build names.
  FGatewayUrl = BuiltInGatewayDefaults().Url;
  CreateFonts();
  CreateControls();
  // Set to 1000 ms; HandleMessage additionally throttles it with kTickSpacingMs.
  SetTimer(FHandle, kTickTimer, 1000, nullptr);
  // Input and drawing start allowed, and the checkboxes and the streaming state are set together
  // so that they agree.
  SetChecked(chkAllowInput, true);
  SetChecked(chkAllowDrawing, true);
  FStreaming->SetInputAllowed(true);
  // Annotation events are sent to the session as host events with empty extra fields.
  FAnnotation = std::make_unique<TqxHostAnnotation>(
      FInstance, FWindowLog, FQueue, [this](const std::string& AEvent) { SendHostEvent(AEvent, "", ""); });
  // Streaming gets the annotation's cover object for its capture.
  FStreaming->SetCaptureCover(FAnnotation->Cover());

  FTray = std::make_unique<TqxTrayIcon>(FHandle, kTrayMessage, FIconSmall, BrandProductName());
  SetControlText(lblTrayTip, FTray->Tip());
  // The single accelerator is applied by PreTranslateMessage and arrives in HandleCommand as
  // kToggleDetailsCommand.
  ACCEL keys[] = {{FCONTROL | FSHIFT | FVIRTKEY, 'D', kToggleDetailsCommand}};
  FAccelerators = CreateAcceleratorTableW(keys, 1);
  // Both the details area and its button start hidden; only the accelerator reveals the button.
  ShowDetails(false);
  ShowWindow(btnDetails, SW_HIDE);

  SetControlText(lblVersion, Format("Version: %s", AppVersion("0.0.0.0")));
  // Elevation is read once. The caption, the version label, the elevated-start preparation and the
  // drag helper all depend on it.
  FElevated = IsProcessElevated();
  ApplyBranding();
  if (FElevated) {
    FCaption += " (Administrator)";
    SetWindowTextW(FHandle, WideFromUtf8(FCaption).c_str());
    SetControlText(lblVersion, WindowTextOf(lblVersion) + " - mit Administratorrechten");
    PrepareElevatedStart();
    // Explorer cannot drop onto an elevated window: a helper with the user's rights catches.
    FDragHelper = std::make_unique<TqxDragHelperLink>(
        TqxDragHelperPlatform{[] { return ShellUserSid(); },
                              [](const std::string& AProgram, const std::string& AArguments, std::string& AError) {
                                return StartAsShellUser(AProgram, AArguments, AError);
                              },
                              ProgramFilePath()});
    FDragHelper->Launch();
  }
  // Without an image module the agent name is empty.
  SetAgent(FImages ? FImages->RandomAgentName() : std::string());
  FillSiteList();
  // The welcome cache and the status and technician texts are built after branding and the site
  // list have been applied.
  RebuildWelcomeCache();
  UpdateStatusTexts();
  UpdateTechnicians();
  Log("Bereit. Die Verbindung ist noch nicht hergestellt.");
}

void TfrmCustomRemoteHostForm::FormDestroy() {
  // Guarded so that it runs only once, although both WM_DESTROY and the destructor call it.
  if (FDestroyed) return;
  FDestroyed = true;
  // Order of teardown: the pump and the clipboard bridge stop, the session is closed and released,
  // then the annotation and the streaming source go. The window log is detached last, so shutdown
  // messages are still logged through the form.
  DeleteDiagnosticsFolder();
  FStreaming->StopPump();
  StopClipboardBridge();
  if (FSession && FSession->GetState() != ssClosed) {
    try {
      FSession->CloseSession(crUserRequested);
    } catch (const std::exception&) {
      // The program ends either way.
    }
  }
  ReleaseSession();
  FAnnotation.reset();
  FStreaming->DropSource();
  FStreaming->SessionClosed();
  // A resume result still owed at shutdown is reported as failed.
  if (ResumePipeHeld()) ReportResumeResult(false);
  FTray.reset();
  // After this, services that outlive the window log into nothing.
  static_cast<TWindowLog&>(*FWindowLog).Detach();
}

void TfrmCustomRemoteHostForm::Show(int ACmdShow) {
  // Hidden and minimized show commands become SW_SHOWNORMAL, so the window is always visible after
  // Show.
  ShowWindow(FHandle, ACmdShow == SW_HIDE || ACmdShow == SW_MINIMIZE || ACmdShow == SW_SHOWMINIMIZED ||
                              ACmdShow == SW_SHOWMINNOACTIVE
                          ? SW_SHOWNORMAL
                          : ACmdShow);
  UpdateWindow(FHandle);
}

// ---------------------------------------------------------------------------------------
// Sites and connection

void TfrmCustomRemoteHostForm::BuildSession(const TqxGatewaySite& ASite, const TBytes& AKey) {
  const TqxGatewaySite& site = ASite;
  // The site's URL and credentials replace the form's current ones even if the build then fails;
  // the DPAPI enrollment provider is made from the gateway key.
  FGatewayUrl = site.Url;
  FApiKey = site.ApiKey;
  FApiSecret = site.ApiSecret;
  const TBytes& key = AKey;
  FEnrollment = std::make_shared<TqxDpapiEnrollmentProvider>(key, false);

  // The relay transport is not yet the form's; it is stored in FTransport only after the
  // credential check.
  auto transport = std::make_shared<TqxRelayTransport>(25);
  // Throwing here leaves FSessionGeneration unchanged, so FinishConnect does no session cleanup
  // and the previous session stays in place.
  if (FApiKey.empty())
    throw EqxRemoteSecurity("Es ist kein API-Zugang zum Gateway konfiguriert. Bitte Configure aufrufen.");
  transport->SetCredentials(FApiKey, FApiSecret);
  FTransport = transport;

  EnsureFileLog();

  // The capture source must exist before the session is built; FinishConnect starts it later.
  FStreaming->EnsureSource();

  // Obtained before the generation is raised: if this throws, the old session is also left
  // untouched.
  PqxDeviceIdentity identity = FEnrollment->ObtainIdentity();
  // Every relay request proves it comes from this identity, the one the session registers with.
  transport->SetPeerProof(TqxRemoteCryptoRegistry::Crypto(), identity);
  // The session gets the transport, the service name, the identity and FSessionLog; the last two
  // arguments stay null.
  auto session = std::make_shared<TqxRemoteSession>(FTransport, std::string(ServiceRemoteControl), identity, nullptr,
                                                    FSessionLog, nullptr);
  session->SetDisplayName(EnvironmentText(L"COMPUTERNAME"));
  session->SetHostVersion(AppVersion("0.0.0.0"));
  session->SetHostAddress(LocalIPv4Addresses());
  session->SetHostElevated(FElevated);
  session->SetPinnedGatewayKey(FEnrollment->GetPinnedGatewayKey());

  // The session calls back on its transport's threads: each handler only queues.
  const uint64_t generation = ++FSessionGeneration;
  std::weak_ptr<TqxClosureQueue> queue = FQueue;
  // Quit requests carry no generation. They go through a weak pointer to the queue, so nothing is
  // queued once the queue has been destroyed.
  session->SetOnQuitRequested([this, queue](const std::string&) {
    if (auto q = queue.lock()) q->Queue([this] { QuitByOperator(); });
  });
  // The old session is unwired and dropped only after the new one is fully built.
  ReleaseSession();
  FSession = session;
  FSession->SetOnStateChanged(
      [this, generation](TqxSessionState AState, TqxCloseReason AReason, const std::string& AInfo) {
        HandleSessionStateQueued(generation, AState, AReason, AInfo);
      });
  FSession->SetOnMembership([this, generation](const TqxPeerID& APeer, TqxRemoteRole ARole, bool AJoined) {
    HandleMembershipQueued(generation, APeer, ARole, AJoined);
  });
  // Runs last, once FSession points at the new session.
  WireChannels();
}

void TfrmCustomRemoteHostForm::EnsureFileLog() {
  // The file log is created once and kept across sessions. Its lines from other threads come back
  // through the queue with the prefix "Sitzung: ", and its enabled state follows the configured
  // checkbox.
  if (FSessionFileLog) return;
  std::weak_ptr<TqxClosureQueue> queue = FQueue;
  FSessionFileLog = std::make_shared<TqxFileLog>(FConfig.LogFileName(), [this, queue](const std::string& AText) {
    if (auto q = queue.lock()) q->Queue([this, AText] { AppendLogLine("Sitzung: " + AText); });
  });
  FSessionFileLog->SetEnabled(FConfig.LogFileChecked());
  // FSessionLog is the log that each new session receives in BuildSession.
  FSessionLog = FSessionFileLog;
}

void TfrmCustomRemoteHostForm::ReleaseSession() {
  // Channels point at their session: nothing may keep using them once it is gone.
  FStreaming->Unwire();
  FFiles->Unwire();
  FClipboard->Unwire();
  FChannels.reset();
  if (!FSession) return;
  // Handlers that capture this are cleared before the form's reference is dropped.
  FSession->SetOnStateChanged(nullptr);
  FSession->SetOnMembership(nullptr);
  FSession->SetOnQuitRequested(nullptr);
  FSession.reset();
}

void TfrmCustomRemoteHostForm::Connect(bool ASilent) {
  // A connect of its own makes a pending automatic one pointless.
  FReconnect.Cancel();
  // Only one key fetch runs at a time; a second request during it does nothing.
  if (FConnecting) return;
  TqxGatewaySite site;
  try {
    site = SelectedSite();
  } catch (const std::exception& e) {
    // An error while choosing the site goes through FinishConnect with an empty key, so it is
    // logged and, unless silent, shown like any other connect failure.
    FinishConnect(ASilent, site, {}, e.what());
    return;
  }
  // A pinned key needs no network round trip, so the connect finishes synchronously.
  if (!site.PinnedGatewayKey.empty()) {
    FinishConnect(ASilent, site, site.PinnedGatewayKey, std::string());
    return;
  }
  // Fetching the key may wait for a slow gateway: the window keeps answering meanwhile.
  FConnecting = true;
  UpdateStatusTexts();
  std::weak_ptr<TqxClosureQueue> queue = FQueue;
  // The detached thread holds this and a copy of the site, but it reaches the form only through
  // the queue. If the queue is gone, the result is dropped. The queued closure always clears
  // FConnecting, and it finishes the connect only while the form is neither destroyed nor
  // quitting.
  std::thread([this, queue, site, ASilent] {
    SetCurrentThreadName("qxGatewayKey");
    TBytes key;
    std::string error;
    try {
      key = EnsureGatewayKey(site);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (auto q = queue.lock())
      q->Queue([this, site, key, error, ASilent] {
        FConnecting = false;
        if (!FDestroyed && !FQuit.Quitting()) FinishConnect(ASilent, site, key, error);
      });
  }).detach();
}

void TfrmCustomRemoteHostForm::FinishConnect(bool ASilent, const TqxGatewaySite& ASite, const TBytes& AKey,
                                             const std::string& AKeyError) {
  // Comparing the generation with its value before the build shows whether BuildSession got as far
  // as installing a new session; only then is that session torn down after an error.
  const uint64_t before = FSessionGeneration;
  try {
    // A key-fetch error is rethrown so that it takes the same failure path as a build error.
    if (!AKeyError.empty()) throw EqxRemoteSecurity(AKeyError);
    if (ASite.PinnedGatewayKey.empty()) Log("Der öffentliche Schlüssel des Gateways wurde abgeholt und geprüft.");
    BuildSession(ASite, AKey);
    // Order of start-up: activate, register at the gateway URL, start the capture source, request
    // a keyframe, start the pump and the clipboard bridge. The window hides to the tray only after
    // all of these have succeeded.
    FSession->Activate();
    FSession->Register(FGatewayUrl);
    FStreaming->StartSource();
    FStreaming->RequestKeyframe();
    FStreaming->StartPump();
    StartClipboardBridge();
    Log("Verbindung hergestellt, Anmeldung am Gateway läuft.");
    HideToTray();
  } catch (const std::exception& e) {
    LogFmt("Die Verbindung ist fehlgeschlagen: %s", e.what());
    // A session that got no further than this must not look active, nor report its end
    // later a second time.
    if (FSession && FSessionGeneration != before) {
      // A session that has already closed is not deactivated again.
      if (FSession->GetState() != ssClosed) FSession->Deactivate();
      FStreaming->StopPump();
      FStreaming->StopSource();
      StopClipboardBridge();
      if (FTransport) FTransport->Close();
      ReleaseSession();
    }
    // Silent attempts, such as automatic reconnects, only log the failure and show no message box.
    if (!ASilent) ShowError("Die Verbindung konnte nicht hergestellt werden.\r\n" + ConnectErrorForUser(e.what()));
  }
  UpdateStatusTexts();
}

void TfrmCustomRemoteHostForm::Disconnect() {
  // Cancels any pending reconnect, stops the stream, closes the session as user-requested and
  // clears the session number at once.
  FReconnect.Cancel();
  FStreaming->StopPump();
  FStreaming->StopSource();
  if (FSession) FSession->CloseSession(crUserRequested);
  SetControlText(edtSession, "");
  Log("Die Verbindung wurde getrennt.");
  UpdateStatusTexts();
}

bool TfrmCustomRemoteHostForm::IsActive() const { return FSession && FSession->GetIsActivated(); }

void TfrmCustomRemoteHostForm::ConnectOnStartup() {
  // Deferred through the queue, so it runs after the current message and only if no session is
  // active by then.
  FQueue->Queue([this] {
    if (!IsActive()) Connect(false);
  });
}

void TfrmCustomRemoteHostForm::HandleSessionStateQueued(uint64_t AGeneration, TqxSessionState AState,
                                                        TqxCloseReason AReason, const std::string& AInfo) {
  // Called on transport threads: it only copies the arguments into a closure for the main thread.
  FQueue->Queue(
      [this, AGeneration, AState, AReason, AInfo] { ApplySessionState(AGeneration, AState, AReason, AInfo); });
}

void TfrmCustomRemoteHostForm::ApplySessionState(uint64_t AGeneration, TqxSessionState AState, TqxCloseReason AReason,
                                                 const std::string& AInfo) {
  // Once quitting has begun, state changes no longer touch the window.
  if (FQuit.Quitting()) return;
  // Events of a session that a newer connection has replaced change nothing.
  if (AGeneration != FSessionGeneration || !FSession) return;
  // Settled means the session registered, is running or closed. Only a settled state answers a
  // held resume pipe with success or failure and resolves a pending hide, and the hide happens
  // only if the session did not close.
  const bool settled = AState == ssRegistered || AState == ssRunning || AState == ssClosed;
  if (ResumePipeHeld() && settled) {
    ReportResumeResult(AState != ssClosed);
    if (AState != ssClosed && FElevated) Log("Die Fernwartung läuft jetzt mit Administratorrechten weiter.");
  }
  if (FResumeHidePending && settled) {
    FResumeHidePending = false;
    if (AState != ssClosed) HideToTray();
  }
  const std::string line = SessionStateLogText(AState, AReason);
  if (AState == ssRegistered) {
    // The session number appears in its field only once registration has succeeded.
    SetControlText(edtSession, FSession->GetSessionID());
    Log(line);
  } else if (AState == ssLeasePending) {
    Log(line);
  } else if (AState == ssClosed) {
    // On close, the drawings, stream, clipboard bridge, share view and session number are cleared
    // before any reconnect is decided.
    ClearAnnotationBoard();
    FStreaming->SessionClosed();
    StopClipboardBridge();
    CloseShareView();
    SetControlText(edtSession, "");
    Log(line);
    // FReconnect decides from the close reason, the auto-reconnect box and whether a handover or
    // restart is under way. If it schedules a reconnect, the window stays in the tray; otherwise
    // it comes to the front and shows the error text for the reason, if there is one.
    if (FReconnect.SessionClosed(AReason, IsChecked(chkAutoReconnect), FHandingOver || FRestart->HandingOver())) {
      LogFmt("Automatische Wiederverbindung in %d Sekunden...", TqxReconnectCountdown::kSeconds);
      ShowBalloon("Die Verbindung wurde unterbrochen und wird automatisch wiederhergestellt.");
    } else {
      ShowMainWindow();
      const std::string error = CloseErrorMessage(AReason, AInfo);
      if (!error.empty()) ShowError(error);
    }
  }
  UpdateTechnicians();
  UpdateStatusTexts();
}

void TfrmCustomRemoteHostForm::HandleMembershipQueued(uint64_t AGeneration, const TqxPeerID& APeer, TqxRemoteRole ARole,
                                                      bool AJoined) {
  // Like the state handler, it only queues a copy of its arguments for the main thread.
  FQueue->Queue([this, AGeneration, APeer, ARole, AJoined] { ApplyMembership(AGeneration, APeer, ARole, AJoined); });
}

void TfrmCustomRemoteHostForm::ApplyMembership(uint64_t AGeneration, const TqxPeerID& APeer, TqxRemoteRole ARole,
                                               bool AJoined) {
  // While the program ends, its goodbye balloon stays the last word.
  if (FQuit.Quitting()) return;
  if (AGeneration != FSessionGeneration || !FSession) return;
  // The membership texts are built before the agent name changes.
  const TqxMembershipTexts texts = MembershipTexts(FSession->PeerName(APeer), ARole, AJoined);
  // A leaving member triggers a new random agent name. A joining member sets the operator's own
  // agent only when one exists; an empty result keeps the current agent.
  if (FImages) {
    if (!AJoined) {
      SetAgent(FImages->RandomAgentName());
    } else if (std::string own = FImages->AgentNameForOperator(FSession->PeerUser(APeer)); !own.empty()) {
      SetAgent(own);
    }
  }
  if (AJoined) {
    // On a join, both the new peer and this host's own peer ID are passed to the annotation.
    AnnotationMemberJoined(APeer);
    AnnotationMemberJoined(FSession->GetPeerID());
  } else {
    AnnotationMemberLeft(APeer);
  }
  AnnounceDrawingState();
  Log(texts.Log);
  if (AJoined) {
    FStreaming->MemberJoined();
    // Each join on an elevated host tells the session again that it runs with administrator
    // rights.
    if (FElevated) SendHostEvent("elevated", "", "Die Fernwartung läuft mit Administratorrechten.");
  } else {
    // On a leave, streaming learns how many controllers remain.
    FStreaming->MemberLeft(ControllerCount());
  }
  ShowBalloon(texts.Balloon);
  UpdateTechnicians();
  UpdateStatusTexts();
}

void TfrmCustomRemoteHostForm::UpdateStatusTexts() {
  // All session values are gathered into one input struct, and StatusTexts derives every caption
  // from it.
  TqxStatusInput in;
  in.HasSession = FSession != nullptr;
  in.Connecting = FConnecting;
  if (FSession) {
    in.State = FSession->GetState();
    in.Active = FSession->GetIsActivated();
    in.LastError = FSession->GetLastError();
    in.LeaseSeconds = FSession->GetLeaseRemainingSeconds();
    in.Technicians = static_cast<int>(TechnicianEntries(FSession->GetMembers()).size());
  }
  // Whether a session number is shown is read from the edit control, not from the session.
  in.HasSessionNumber = GetWindowTextLengthW(edtSession) > 0;
  in.ProductName = BrandProductName();
  in.WelcomeTitle = BrandWelcomeTitle();
  const TqxStatusTexts t = StatusTexts(in);
  // Controls are written only where their value changes, which avoids flicker; the owner-drawn
  // copy button is repainted only when its enabled state changes.
  if (WindowTextOf(btnPrimaryAction) != t.PrimaryCaption) SetControlText(btnPrimaryAction, t.PrimaryCaption);
  EnableWindow(chkAllowInput, t.AllowInputEnabled);
  if (IsWindowEnabled(btnCopySession) != static_cast<BOOL>(t.CopyEnabled)) {
    EnableWindow(btnCopySession, t.CopyEnabled);
    InvalidateRect(btnCopySession, nullptr, FALSE);
  }
  EnableWindow(cboGatewaySite, t.SiteChooserEnabled);
  SetControlText(lblState, t.State);
  SetControlText(lblWelcomeTitle, t.WelcomeTitle);
  SetControlText(lblWelcomeSubtitle, t.WelcomeSubtitle);
  SetControlText(lblLease, t.Lease);
  // A change in lease visibility relayouts the window. The lease label is shown only while the
  // details are visible as well.
  if (t.LeaseVisible != FLeaseShown) {
    FLeaseShown = t.LeaseVisible;
    Layout();
  }
  ShowWindow(lblLease, FLeaseShown && FDetailsVisible ? SW_SHOW : SW_HIDE);
}

void TfrmCustomRemoteHostForm::QuitByOperator() {
  // FQuit.Begin lets only the first request through. From then on, state and membership events are
  // ignored, the tray icon is forced visible for the balloon, and the quit timer destroys the
  // window after kQuitDelayMs.
  if (!FQuit.Begin()) return;
  Log("Der Service hat das Beenden des Programms angefordert.");
  FTray->SetVisible(true);
  ShowBalloon(
      "Die Fernwartung wurde vom Servicemitarbeiter beendet. Das Programm wird geschlossen; für eine erneute "
      "Unterstützung starten Sie es bitte wieder.");
  SetTimer(FHandle, kQuitTimer, kQuitDelayMs, nullptr);
}

void TfrmCustomRemoteHostForm::QuitTimerFired() {
  // The timer is killed first so that it fires only once; DestroyWindow then leads to WM_DESTROY
  // and PostQuitMessage.
  KillTimer(FHandle, kQuitTimer);
  if (FSession && FSession->GetState() != ssClosed) {
    try {
      FSession->CloseSession(crUserRequested);
    } catch (const std::exception&) {
      // The program ends either way.
    }
  }
  DestroyWindow(FHandle);
}

void TfrmCustomRemoteHostForm::Tick() {
  UpdateTick();
  ExpireDropGroups();
  // A reconnect countdown that runs out starts a silent connect before the session ticks.
  if (FReconnect.Tick()) Connect(true);
  if (FSession) {
    try {
      // Exceptions from the session tick are logged instead of escaping into the window procedure.
      FSession->Tick();
    } catch (const std::exception& e) {
      Log(e.what());
    }
  }
  if (FChannels) FChannels->Tick();
  if (FAnnotation) FAnnotation->Tick();
  const bool running = FSession && FSession->GetState() == ssRunning;
  // Streaming is told whether the session is running and, if so, whether any technicians are
  // connected.
  FStreaming->Tick(running, running && !TechnicianList().empty());
  UpdateStatusTexts();
}

// ---------------------------------------------------------------------------------------
// Start modes handed over by the start-up

void TfrmCustomRemoteHostForm::ActivateFromSecondInstance(bool AAutoRun) {
  // Called for the activation message of a second start; AAutoRun comes from that message's
  // WPARAM.
  ShowMainWindow();
  Log("Fernwartung erneut aufgerufen - die laufende Instanz wird verwendet.");
  if (AAutoRun) ConnectOnStartup();
}

// ---------------------------------------------------------------------------------------
// Window behaviour, tray and details

void TfrmCustomRemoteHostForm::HideToTray() {
  // The tray icon is shown first, so the program stays reachable while the window is hidden.
  FTray->SetVisible(true);
  ShowWindow(FHandle, SW_HIDE);
}

void TfrmCustomRemoteHostForm::ShowMainWindow() {
  ShowWindow(FHandle, SW_SHOWNORMAL);
  SetForegroundWindow(FHandle);
  BringWindowToTop(FHandle);
  // The tray icon is hidden only when there is no live session: none at all, idle or closed.
  if (!FSession || FSession->GetState() == ssIdle || FSession->GetState() == ssClosed) FTray->SetVisible(false);
}

void TfrmCustomRemoteHostForm::ShowDetails(bool AVisible) {
  FDetailsVisible = AVisible;
  SetControlText(btnDetails, AVisible ? "Details ausblenden" : "Details anzeigen");
  for (HWND h : {lblSessionCaption, edtSession, btnCopySession, lblState, lblTechnicians, chkAllowInput,
                 chkAllowDrawing, chkLogFile, memLog})
    ShowWindow(h, AVisible ? SW_SHOW : SW_HIDE);
  ShowWindow(lblLease, AVisible && FLeaseShown ? SW_SHOW : SW_HIDE);
  RECT window;
  GetWindowRect(FHandle, &window);
  // The window keeps its top-left corner and changes only its height, through
  // ClientHeightForDetails.
  PlaceWindow(window.left, window.top, ClientHeightForDetails(AVisible));
  // Scrolls the log to its newest line when the details open.
  if (AVisible) SendMessageW(memLog, EM_SCROLLCARET, 0, 0);
  InvalidateRect(FHandle, nullptr, FALSE);
}

void TfrmCustomRemoteHostForm::ToggleDetailsButton() {
  FDetailsButtonVisible = !FDetailsButtonVisible;
  ShowWindow(btnDetails, FDetailsButtonVisible ? SW_SHOW : SW_HIDE);
  // Hiding the button also closes open details, which could not be closed any other way.
  if (!FDetailsButtonVisible && FDetailsVisible) ShowDetails(false);
}

std::string TfrmCustomRemoteHostForm::TechnicianList() {
  return FSession ? qx::TechnicianList(FSession->GetMembers()) : "";
}

int TfrmCustomRemoteHostForm::ControllerCount() { return FSession ? qx::ControllerCount(FSession->GetMembers()) : 0; }

void TfrmCustomRemoteHostForm::UpdateTechnicians() {
  TqxTechnicianInput in;
  in.List = TechnicianList();
  in.Controllers = ControllerCount();
  in.Elevated = FElevated;
  in.DiagEnabled = FConfig.DiagEnabled();
  in.DiagRunning = FDiagRunning;
  in.ProductName = BrandProductName();
  FTrayView = TechnicianView(in);
  SetControlText(lblTechnicians, FTrayView.Label);
  FTray->SetTip(FTrayView.TrayTip);
  SetControlText(lblTrayTip, FTray->Tip());
  EnableClipboardBridge(FTrayView.ClipboardEnabled);
}

void TfrmCustomRemoteHostForm::ShowTrayMenu() {
  HMENU menu = CreatePopupMenu();
  HMENU technicians = CreatePopupMenu();
  // Technician entries are grayed information items with consecutive IDs starting at
  // idTrayTechnicianFirst.
  int id = idTrayTechnicianFirst;
  for (const std::string& entry : FTrayView.MenuEntries)
    AppendMenuW(technicians, MF_STRING | MF_GRAYED, id++, WideFromUtf8(entry).c_str());
  auto item = [&](int AId, const std::string& ACaption, bool AEnabled, bool AChecked = false) {
    AppendMenuW(menu, MF_STRING | (AEnabled ? MF_ENABLED : MF_GRAYED) | (AChecked ? MF_CHECKED : MF_UNCHECKED), AId,
                WideFromUtf8(ACaption).c_str());
  };
  item(idTrayShow, "Fenster anzeigen", true);
  AppendMenuW(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(technicians), L"Verbundene Servicemitarbeiter");
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  item(idTrayRestart, "Computer neu starten und Fernwartung fortsetzen", FTrayView.RestartEnabled);
  item(idTrayElevate, FTrayView.ElevateCaption, FTrayView.ElevateEnabled);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  item(idTrayDrawing, "Zeichnen des Service erlauben", true, FAnnotEnabled);
  item(idTrayClearDrawing, "Zeichnungen löschen", true);
  if (FTrayView.DiagnosticsVisible)
    item(idTrayDiagnostics, "Diagnose an den Service senden ...", FTrayView.DiagnosticsEnabled);
  if (FUpdateReady)
    item(idTrayUpdate,
         FUpdateVersion.empty() ? std::string("Update installieren")
                                : Format("Update auf Version %s installieren (Neustart)", FUpdateVersion),
         true);
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  item(idTrayEndSession, "Sitzung beenden", true);
  item(idTrayExit, "Programm beenden", true);
  SetMenuDefaultItem(menu, idTrayShow, FALSE);
  POINT at;
  GetCursorPos(&at);
  // The menu closes again when the user clicks elsewhere only if the window is in front.
  SetForegroundWindow(FHandle);
  // The choice is not returned: it arrives as WM_COMMAND and is handled in HandleCommand.
  TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, FHandle, nullptr);
  // The posted WM_NULL makes the window process a message after the menu closes, so the next tray
  // menu opens and closes properly.
  PostMessageW(FHandle, WM_NULL, 0, 0);
  // Destroying the menu also destroys the attached technicians submenu.
  DestroyMenu(menu);
}

void TfrmCustomRemoteHostForm::ShowBalloon(const std::string& AText) {
  // The mirror label is updated only when the tray reports the balloon as shown.
  if (FTray->ShowBalloon(BrandProductName(), AText)) SetControlText(lblTrayBalloon, BrandProductName() + "\n" + AText);
}

void TfrmCustomRemoteHostForm::ShowError(const std::string& AText) {
  MessageBoxW(FHandle, WideFromUtf8(AText).c_str(), WideFromUtf8(BrandProductName()).c_str(), MB_OK | MB_ICONERROR);
}

void TfrmCustomRemoteHostForm::ShareFolder(const std::string& APath) {
  // Without a session there is no transfer service whose policy could take the folder.
  FFiles->ShareFolder(APath);
}

// ---------------------------------------------------------------------------------------
// Log

void TfrmCustomRemoteHostForm::Log(const std::string& AText) {
  // Each line goes to the window log and, once the session file log exists, into its file.
  AppendLogLine(AText);
  if (FSessionFileLog) FSessionFileLog->WriteFileOnly(AText);
}

void TfrmCustomRemoteHostForm::AppendLogLine(const std::string& AText) {
  // Lines logged before the log control exists are dropped.
  if (!memLog) return;
  SYSTEMTIME t;
  GetLocalTime(&t);
  std::wstring line = WideFromUtf8(WindowLogLine(t.wHour, t.wMinute, t.wSecond, AText) + "\r\n");
  // Putting the caret at the end and replacing the empty selection appends the line without
  // rewriting the control's text.
  const int end = GetWindowTextLengthW(memLog);
  SendMessageW(memLog, EM_SETSEL, end, end);
  SendMessageW(memLog, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
}

// ---------------------------------------------------------------------------------------
// Controls

void TfrmCustomRemoteHostForm::CopySessionNumber() {
  const std::wstring number = WideFromUtf8(WindowTextOf(edtSession));
  if (number.empty()) return;
  if (!OpenClipboard(FHandle)) return;
  EmptyClipboard();
  // The size includes the terminating zero; a 9-character number needs (9 + 1) * 2 = 20 bytes.
  const size_t bytes = (number.size() + 1) * sizeof(wchar_t);
  if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
    if (void* p = GlobalLock(memory)) {
      memcpy(p, number.c_str(), bytes);
      GlobalUnlock(memory);
      // On success the clipboard owns the memory, so it is freed only when SetClipboardData fails.
      if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
    } else {
      GlobalFree(memory);
    }
  }
  CloseClipboard();
  Log("Die Sitzungsnummer wurde in die Zwischenablage kopiert.");
}

void TfrmCustomRemoteHostForm::AllowInputClicked() {
  const bool allowed = IsChecked(chkAllowInput);
  FStreaming->SetInputAllowed(allowed);
  Log(allowed ? "Die Steuerung durch den Service ist erlaubt."
              : "Die Steuerung durch den Service ist gesperrt. Der Bildschirm wird weiterhin übertragen.");
}

void TfrmCustomRemoteHostForm::AllowDrawingClicked() {
  // FAnnotSyncing suppresses the clicks caused while the checkbox is being synchronized.
  if (FAnnotSyncing) return;
  SetDrawingAllowed(IsChecked(chkAllowDrawing));
}

void TfrmCustomRemoteHostForm::AutoReconnectClicked() {
  // The box's state is kept in the ini file at once.
  if (!FConfig.IniFileName().empty())
    TqxPrivateProfileIni(FConfig.IniFileName())
        .WriteString("Connection", "AutoReconnect", IsChecked(chkAutoReconnect) ? "1" : "0");
}

bool TfrmCustomRemoteHostForm::PreTranslateMessage(MSG& AMsg) {
  // Only messages for the form or its children are checked against the table. True means the
  // message was translated and must not be dispatched.
  if (!FHandle || !FAccelerators) return false;
  if (AMsg.hwnd != FHandle && !IsChild(FHandle, AMsg.hwnd)) return false;
  return TranslateAcceleratorW(FHandle, FAccelerators, &AMsg) != 0;
}

void TfrmCustomRemoteHostForm::HandleCommand(int AId, int ANotification) {
  switch (AId) {
    case idPrimaryAction:
      // The primary button toggles: it disconnects an active session and otherwise connects, not
      // silently.
      if (IsActive())
        Disconnect();
      else
        Connect(false);
      break;
    case idMinimize: HideToTray(); break;
    case idClose: SendMessageW(FHandle, WM_CLOSE, 0, 0); break;
    case idDetails: ShowDetails(!FDetailsVisible); break;
    case kToggleDetailsCommand: ToggleDetailsButton(); break;
    case idAutoReconnect:
      // Checkbox commands act only on BN_CLICKED notifications.
      if (ANotification == BN_CLICKED) AutoReconnectClicked();
      break;
    case idCopySession: CopySessionNumber(); break;
    case idAllowInput:
      if (ANotification == BN_CLICKED) AllowInputClicked();
      break;
    case idAllowDrawing:
      if (ANotification == BN_CLICKED) AllowDrawingClicked();
      break;
    case idLogFile:
      if (ANotification == BN_CLICKED) FConfig.LogFileBoxClicked(IsChecked(chkLogFile));
      break;
    case idTrayShow: ShowMainWindow(); break;
    case idTrayRestart: RequestRestartByUser("reboot"); break;
    case idTrayElevate: RequestRestartByUser(FElevated ? "unelevate" : "elevate"); break;
    case idTrayDrawing:
      // The tray item flips both the checkbox and the drawing state to the opposite of
      // FAnnotEnabled.
      SetChecked(chkAllowDrawing, !FAnnotEnabled);
      SetDrawingAllowed(!FAnnotEnabled);
      break;
    case idTrayClearDrawing: ClearDrawings(); break;
    case idTrayDiagnostics: StartDiagnosticsByUser(); break;
    case idTrayUpdate: InstallUpdate(); break;
    case idTrayEndSession:
      // Ending the session and exiting both bring the window to the front first.
      ShowMainWindow();
      if (IsActive()) Disconnect();
      break;
    case idTrayExit:
      ShowMainWindow();
      SendMessageW(FHandle, WM_CLOSE, 0, 0);
      break;
    default: break;
  }
}

void TfrmCustomRemoteHostForm::HandleTrayMessage(UINT AMouseMessage) {
  switch (AMouseMessage) {
    // A double-click opens the window; a right-button release or a context-menu message opens the
    // menu.
    case WM_LBUTTONDBLCLK: ShowMainWindow(); break;
    case WM_RBUTTONUP:
    case WM_CONTEXTMENU: ShowTrayMenu(); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------------------
// Window procedures

LRESULT CALLBACK TfrmCustomRemoteHostForm::WindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  // WM_NCCREATE binds the form through lpCreateParams. Messages that arrive before it find no user
  // data and go to DefWindowProc.
  if (AMsg == WM_NCCREATE) {
    auto* self = static_cast<TfrmCustomRemoteHostForm*>(reinterpret_cast<CREATESTRUCTW*>(ALParam)->lpCreateParams);
    self->FHandle = AWnd;
    SetWindowLongPtrW(AWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TfrmCustomRemoteHostForm*>(GetWindowLongPtrW(AWnd, GWLP_USERDATA));
  // The binding is cleared on WM_NCDESTROY, after self has already been read for this message.
  if (AMsg == WM_NCDESTROY) SetWindowLongPtrW(AWnd, GWLP_USERDATA, 0);
  // Once WM_DESTROY has set FHandle to null, all further messages, WM_NCDESTROY among them, go to
  // DefWindowProc.
  if (!self || !self->FHandle) return DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
  return self->HandleMessage(AMsg, AWParam, ALParam);
}

LRESULT CALLBACK TfrmCustomRemoteHostForm::LabelProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  switch (AMsg) {
    // The background is never erased; PaintLabel draws the whole label.
    case WM_ERASEBKGND: return 1;
    case WM_NCHITTEST: return HTTRANSPARENT;  // a press on a label moves the window like the panel
    case WM_SETTEXT: {
      // Repainted after each text change, because nothing else invalidates a label that does not
      // erase its background.
      LRESULT r = DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
      InvalidateRect(AWnd, nullptr, FALSE);
      return r;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(AWnd, &ps);
      // The form is found through the parent window's user data, so labels paint nothing before
      // the binding or after it is cleared.
      auto* form = reinterpret_cast<TfrmCustomRemoteHostForm*>(GetWindowLongPtrW(GetParent(AWnd), GWLP_USERDATA));
      if (form) form->PaintLabel(AWnd, dc);
      EndPaint(AWnd, &ps);
      return 0;
    }
    default: return DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
  }
}

LRESULT TfrmCustomRemoteHostForm::HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  // A zero activation message means none was registered and is never matched.
  if (AMsg == ActivationMessage() && AMsg != 0) {
    ActivateFromSecondInstance(AWParam != 0);
    return 1;
  }
  static const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // When the taskbar is recreated, the tray icon is added again.
  if (AMsg == taskbarCreated && taskbarCreated != 0) {
    if (FTray) FTray->Restore();
    return 0;
  }
  switch (AMsg) {
    case WM_CREATE:
      // An unelevated second start must reach an elevated first one.
      AllowActivationMessage(FHandle);
      return 0;
    case kDrainQueueMessage: FQueue->Drain(); return 0;
    case kTrayMessage: HandleTrayMessage(LOWORD(ALParam)); return 0;
    case WM_TIMER:
      if (AWParam == kTickTimer) {
        // Once per second, also when a stalled timer delivers its missed ticks at once.
        const ULONGLONG now = GetTickCount64();
        // For example, a tick 1000 ms after the last one runs, while a second stacked WM_TIMER 5
        // ms later is skipped.
        if (now - FLastTickMs >= kTickSpacingMs) {
          FLastTickMs = now;
          Tick();
        }
      }
      if (AWParam == kQuitTimer) QuitTimerFired();
      if (AWParam == kTransferStatusTimer) FFiles->StatusTimer();
      return 0;
    case WM_LBUTTONDOWN:
      // The borderless window moves when dragged by its welcome panel.
      if (GET_Y_LPARAM(ALParam) < Scale(kWelcomeHeight)) {
        ReleaseCapture();
        SendMessageW(FHandle, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, 0);
      }
      return 0;
    case WM_SYSCOMMAND:
      // Minimizing hides the window to the tray instead.
      if ((AWParam & 0xFFF0) == SC_MINIMIZE) {
        HideToTray();
        return 0;
      }
      break;
    case WM_DISPLAYCHANGE: RebuildOverlay(); break;
    case WM_DPICHANGED: {
      // The new DPI is in the high word of WPARAM. Fonts, layout, size and the welcome cache are
      // rebuilt at the suggested position, which keeps the details height.
      FDpi = HIWORD(AWParam);
      const RECT* suggested = reinterpret_cast<const RECT*>(ALParam);
      CreateFonts();
      Layout();
      PlaceWindow(suggested->left, suggested->top, ClientHeightForDetails(FDetailsVisible));
      RebuildWelcomeCache();
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(FHandle, &ps);
      Paint(dc);
      EndPaint(FHandle, &ps);
      return 0;
    }
    case WM_DRAWITEM: DrawButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(ALParam)); return TRUE;
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(AWParam);
      HWND control = reinterpret_cast<HWND>(ALParam);
      // The auto-reconnect box sits on the welcome panel and gets white, transparent text. The
      // session edit and the log are drawn on white, and every other static control on the details
      // grey, with the lease label in maroon.
      if (control == chkAutoReconnect) {
        SetTextColor(dc, kWhite);
        SetBkMode(dc, TRANSPARENT);
        return reinterpret_cast<LRESULT>(WelcomeBrushFor(control, dc));
      }
      if (control == edtSession || control == memLog) {
        SetTextColor(dc, control == edtSession ? kNavyText : kDetailsText);
        SetBkColor(dc, kWhite);
        return reinterpret_cast<LRESULT>(FWhiteBrush);
      }
      SetTextColor(dc, control == lblLease ? kMaroon : kDetailsText);
      SetBkColor(dc, kDetailsGrey);
      return reinterpret_cast<LRESULT>(FDetailsBrush);
    }
    case WM_COMMAND: HandleCommand(LOWORD(AWParam), HIWORD(AWParam)); return 0;
    // Closing destroys the window at once, without asking.
    case WM_CLOSE: DestroyWindow(FHandle); return 0;
    case WM_DESTROY:
      // Teardown stops the timers, runs FormDestroy and clears the queue target. Nulling FHandle
      // routes later messages to DefWindowProc, and the message loop ends.
      KillTimer(FHandle, kTickTimer);
      KillTimer(FHandle, kQuitTimer);
      FormDestroy();
      FQueueTarget->store(nullptr);
      FHandle = nullptr;
      PostQuitMessage(0);
      return 0;
    default: break;
  }
  return DefWindowProcW(FHandle, AMsg, AWParam, ALParam);
}

}  // namespace qx
