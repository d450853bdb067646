/*
 * Implements the host's main window in plain Win32. It is a borderless window whose top band is a
 * painted welcome panel; a details panel shown on demand holds the session number, status rows,
 * permission boxes and the log. Connect builds a remote session from the chosen gateway site and
 * starts capture. Transport threads reach the window only through TqxClosureQueue, which posts
 * kDrainQueueMessage so that the queued closures run on the UI thread. Each session gets a
 * generation number, queued events of a replaced session are dropped, and a one-second timer
 * drives Tick.
 */
#include "host/frm_remote_host.h"

#include <commctrl.h>
#include <shlobj.h>
#include <windowsx.h>

#include "host/build_defaults.h"
#include "host/host_art.h"
#include "host/host_window_ids.h"
#include "host/system_info.h"
#include "remote/session.h"
#include "remote/transport_relay.h"
#include "windows/brand_resource.h"
#include "windows/dpapi_enrollment.h"
#include "windows/elevation.h"
#include "windows/gdi_capture.h"
#include "windows/gdiplus_include.h"
#include "windows/gdiplus_picture.h"
#include "windows/host_settings.h"
#include "windows/instance_guard.h"
#include "windows/send_input_injector.h"
#include "windows/wallpaper.h"
#include "windows/win_cursor.h"
#include "windows/win_text.h"

namespace qx {

namespace {

// Posted by the queue's wake-up callback; handling it drains the queued closures on the window's
// thread.
constexpr UINT kDrainQueueMessage = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr UINT_PTR kTickTimer = 1;
constexpr UINT_PTR kQuitTimer = 2;
// Ticks less than 950 ms after the last one are skipped. The 1000 ms timer still yields one Tick
// per second despite jitter, and a burst of late WM_TIMER messages yields only one.
constexpr ULONGLONG kTickSpacingMs = 950;
// How long the goodbye balloon stays before QuitTimerFired closes the session and the window.
constexpr UINT kQuitDelayMs = 4000;
// Command id of the Ctrl+Shift+D accelerator, which toggles whether the details button is shown.
constexpr int kToggleDetailsCommand = 301;

// Sizes are in 96-DPI pixels, and Scale converts them for the window's DPI.
constexpr int kClientWidth = 813;
constexpr int kWelcomeHeight = 300;
constexpr int kDetailsHeight = 560;
// The agent picture's rectangle on the welcome panel, which is also the area that SetAgent
// invalidates.
constexpr int kAgentX = 28, kAgentY = 72, kAgentWidth = 193, kAgentHeight = 228;

constexpr wchar_t kLabelClass[] = L"TqxWelcomeLabel";

constexpr COLORREF kWhite = RGB(255, 255, 255);
constexpr COLORREF kSilver = RGB(0xc0, 0xc0, 0xc0);
constexpr COLORREF kDetailsGrey = RGB(0xf0, 0xf2, 0xf5);
constexpr COLORREF kDetailsLine = RGB(0xd5, 0xda, 0xe1);
constexpr COLORREF kDetailsText = RGB(0x1f, 0x29, 0x37);
constexpr COLORREF kMaroon = RGB(0x80, 0x00, 0x00);
constexpr COLORREF kNavyText = RGB(0x12, 0x23, 0x4a);
constexpr COLORREF kConnectGreen = RGB(0x1e, 0x9e, 0x6a);
constexpr COLORREF kConnectGreenDown = RGB(0x17, 0x81, 0x5a);
constexpr COLORREF kDisconnectRed = RGB(0xc8, 0x41, 0x3b);
constexpr COLORREF kDisconnectRedDown = RGB(0xa3, 0x34, 0x30);
constexpr COLORREF kDisabledGrey = RGB(0x7a, 0x86, 0x99);

// The window's log for the services it owns; used on the main thread only, and silent once
// the window is gone.
class TWindowLog : public IqxRemoteLog {
 public:
  using IqxRemoteLog::Write;
  // Holds a raw pointer to the form. FormDestroy calls Detach, so services that still hold the
  // shared log afterwards write nowhere.
  explicit TWindowLog(TfrmCustomRemoteHostForm* AForm) : FForm(AForm) {}
  void Write(const std::string& AText) override {
    if (FForm) FForm->Log(AText);
  }
  void Detach() { FForm = nullptr; }

 private:
  TfrmCustomRemoteHostForm* FForm;
};

// Returns the path only when the folder currently exists; a folder that cannot be resolved or is
// missing gives an empty string. The shell's buffer is freed whenever one was returned, even after
// a failed call.
std::string KnownFolder(REFKNOWNFOLDERID AId) {
  PWSTR path = nullptr;
  std::string r;
  if (SUCCEEDED(SHGetKnownFolderPath(AId, 0, nullptr, &path)) && path) {
    r = Utf8FromWide(path);
    if (GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) r.clear();
  }
  if (path) CoTaskMemFree(path);
  return r;
}

// The Desktop is both the incoming folder and the first share, with Documents as the fallback when
// there is no Desktop. Any of the three entries may still be empty.
std::vector<std::string> BuiltInShareFolders(std::string& AIncoming) {
  std::string documents = KnownFolder(FOLDERID_Documents);
  std::string first = KnownFolder(FOLDERID_Desktop);
  if (first.empty()) first = documents;
  AIncoming = first;
  return {first, documents, KnownFolder(FOLDERID_Downloads)};
}

TqxHostConfiguration NewConfiguration(std::shared_ptr<IqxHostSettingsStore> AStore) {
  std::string incoming;
  std::vector<std::string> shares = BuiltInShareFolders(incoming);
  return TqxHostConfiguration(std::move(AStore), std::move(shares), std::move(incoming));
}

// A missing variable and a value of 512 characters or more both give an empty string, because in
// the second case n is the size that would be needed.
std::string EnvironmentText(const wchar_t* AName) {
  wchar_t buffer[512] = {};
  DWORD n = GetEnvironmentVariableW(AName, buffer, 512);
  return n > 0 && n < 512 ? Utf8FromWide(buffer) : std::string();
}

// Reads with one spare unit for the terminator and then trims to the count actually copied, since
// the text may change between the two calls.
std::string WindowTextOf(HWND AWnd) {
  int n = GetWindowTextLengthW(AWnd);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  n = GetWindowTextW(AWnd, text.data(), n + 1);
  text.resize(static_cast<size_t>(std::max(n, 0)));
  return Utf8FromWide(text);
}

bool IsChecked(HWND AButton) { return SendMessageW(AButton, BM_GETCHECK, 0, 0) == BST_CHECKED; }
void SetChecked(HWND AButton, bool AValue) {
  SendMessageW(AButton, BM_SETCHECK, AValue ? BST_CHECKED : BST_UNCHECKED, 0);
}

// GetDpiForWindow is looked up once at run time, so the program still starts where user32 lacks
// it. Without that function, or without a window, the screen's vertical DPI is used, and 96 if
// that read fails.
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

// GDI+ colours carry alpha, and 255 makes them opaque.
Gdiplus::Color ArgbOf(COLORREF AColor) {
  return Gdiplus::Color(255, GetRValue(AColor), GetGValue(AColor), GetBValue(AColor));
}

// Four quarter arcs of diameter 2 * ARadius sit at the corners and CloseFigure joins them into a
// rounded rectangle. For example, radius 6 at 150% becomes 9 after the caller's scaling, giving a
// diameter of 18.
void FillRounded(Gdiplus::Graphics& G, const Gdiplus::RectF& R, float ARadius, COLORREF AFill, COLORREF ABorder,
                 bool AWithBorder) {
  Gdiplus::GraphicsPath path;
  const float d = 2 * ARadius;
  path.AddArc(R.X, R.Y, d, d, 180, 90);
  path.AddArc(R.X + R.Width - d, R.Y, d, d, 270, 90);
  path.AddArc(R.X + R.Width - d, R.Y + R.Height - d, d, d, 0, 90);
  path.AddArc(R.X, R.Y + R.Height - d, d, d, 90, 90);
  path.CloseFigure();
  Gdiplus::SolidBrush brush(ArgbOf(AFill));
  G.FillPath(&brush, &path);
  if (AWithBorder) {
    Gdiplus::Pen pen(ArgbOf(ABorder), 1.0f);
    G.DrawPath(&pen, &path);
  }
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
    // Posts only while a handle is stored. WM_DESTROY and the destructor clear the target, so
    // wake-ups after that post nothing.
    if (HWND h = target->load()) PostMessageW(h, kDrainQueueMessage, 0, 0);
  });
  // These callbacks capture this; FConfig is a member, so it cannot call them after the form is
  // gone.
  FConfig.SetOnLog([this](const std::string& s) { Log(s); });
  FConfig.SetOnLogSwitch([this] { ApplyLogSwitchToFileLog(); });

  // The same shared log is handed to each service created below, which is why FormDestroy detaches
  // it rather than freeing it.
  FWindowLog = std::make_shared<TWindowLog>(this);
  FVideo = std::make_unique<TqxVideoStream>(FWindowLog, FQueue.get());
  FVideo->ConfigureVideo(FConfig.FrameIntervalMs(), FConfig.TileSize(), FConfig.JpegQuality());
  FVideo->ConfigureAdaptiveQuality(FConfig.AdaptiveQuality(), FConfig.MinJpegQuality(), FConfig.SlowSendMs());
  FCursor = std::make_unique<TqxCursorTracker>(std::make_shared<TqxWinCursorReader>());
  FInjector = std::make_shared<TqxSendInputInjector>();
  // The dispatcher calls FrameGeometry for each event, so input maps onto the current capture
  // frame.
  FInput = std::make_unique<TqxInputDispatcher>(
      FInjector, [this] { return FrameGeometry(); }, FWindowLog, FQueue.get());
  // The diagnoser captures the injector by shared pointer rather than capturing this.
  FInput->SetDiagnoser(
      [injector = FInjector](const TqxInputEvent& AEvent, const TqxFrameGeometry& AGeometry, bool AAccepted) {
        return injector->Diagnose(AEvent, AGeometry, AAccepted);
      });
  // The screen switches announce changes through AnnounceScreens and get the monitor list from
  // EnumerateMonitors. They also steer the cursor tracker and the input dispatcher set next.
  FSwitches = std::make_unique<TqxScreenSwitches>(
      FWindowLog, [this] { AnnounceScreens(); }, [] { return EnumerateMonitors(); });
  FSwitches->SetCursorTracker(FCursor.get());
  FSwitches->SetInputDispatcher(FInput.get());
}

// DestroyWindow passes through WM_DESTROY, which already runs FormDestroy and clears FHandle; the
// second FormDestroy call then returns at once because FDestroyed is set. GDI objects are deleted
// only after the window that used them is gone.
TfrmCustomRemoteHostForm::~TfrmCustomRemoteHostForm() {
  if (FHandle) DestroyWindow(FHandle);
  FormDestroy();
  FQueueTarget->store(nullptr);
  for (HFONT f : {FFont, FTitleFont, FSubtitleFont, FSmallFont, FButtonFont, FSessionFont})
    if (f) DeleteObject(f);
  for (HBRUSH b : {FWelcomeBrush, FDetailsBrush, FWhiteBrush})
    if (b) DeleteObject(b);
  if (FWelcomeCache) DeleteObject(FWelcomeCache);
  for (HICON i : {FIconLarge, FIconSmall})
    if (i) DestroyIcon(i);
  if (FAccelerators) DestroyAcceleratorTable(FAccelerators);
}

// DPI awareness and GDI+ are set up before any window or drawing exists. The window is first sized
// at system DPI, because it has no handle to ask yet, and resized if its own monitor differs.
bool TfrmCustomRemoteHostForm::Create() {
  MakeProcessPerMonitorDpiAware();
  EnsureGdiPlus();
  INITCOMMONCONTROLSEX common{sizeof common, ICC_WIN95_CLASSES | ICC_STANDARD_CLASSES};
  InitCommonControlsEx(&common);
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
  WNDCLASSEXW label{};
  label.cbSize = sizeof label;
  label.lpfnWndProc = LabelProc;
  label.hInstance = FInstance;
  label.hCursor = wc.hCursor;
  label.lpszClassName = kLabelClass;
  RegisterClassExW(&label);

  // Measured without a window, so this is the system DPI, used only to size and centre the new
  // window.
  FDpi = DpiOfWindow(nullptr);
  const int width = Scale(kClientWidth), height = Scale(kWelcomeHeight);
  const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  // this travels as the creation parameter, and WindowProc stores it on WM_NCCREATE, so messages
  // sent during creation already reach HandleMessage.
  FHandle = CreateWindowExW(WS_EX_APPWINDOW, kMainWindowClass, L"Fernwartung",
                            WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN, x, y, width, height, nullptr,
                            nullptr, FInstance, this);
  if (!FHandle) return false;
  // From here on, the queue's wake-up posts reach this window.
  FQueueTarget->store(FHandle);
  // For example, with a system DPI of 96 and a window that lands on a 144-DPI monitor, the window
  // is resized to 1220 by 450.
  const int dpi = DpiOfWindow(FHandle);
  if (dpi != FDpi) {
    FDpi = dpi;
    SetWindowPos(FHandle, nullptr, 0, 0, Scale(kClientWidth), Scale(kWelcomeHeight), SWP_NOMOVE | SWP_NOZORDER);
  }
  FormCreate();
  return true;
}

// Runs after the window exists, in an order that matters. Fonts come before the controls, because
// Layout applies them. The tray icon exists before the first status and technician texts, which
// write to it. Branding comes before the elevated suffix, so the suffix is added to the branded
// caption.
void TfrmCustomRemoteHostForm::FormCreate() {
  // Until the first session the update check asks the gateway the build names.
  FGatewayUrl = BuiltInGatewayDefaults().Url;
  CreateFonts();
  CreateControls();
  // Drives Tick; WM_TIMER filters the spacing through kTickSpacingMs.
  SetTimer(FHandle, kTickTimer, 1000, nullptr);
  SetChecked(chkAllowInput, true);
  SetChecked(chkAllowDrawing, true);
  SetInputAllowed(true);

  FTray = std::make_unique<TqxTrayIcon>(FHandle, kTrayMessage, FIconSmall, BrandProductName());
  SetControlText(lblTrayTip, FTray->Tip());
  // Ctrl+Shift+D reveals the otherwise hidden details button. PreTranslateMessage feeds messages
  // through this table.
  ACCEL keys[] = {{FCONTROL | FSHIFT | FVIRTKEY, 'D', kToggleDetailsCommand}};
  FAccelerators = CreateAcceleratorTableW(keys, 1);
  ShowDetails(false);
  ShowWindow(btnDetails, SW_HIDE);

  SetControlText(lblVersion, Format("Version: %s", AppVersion("0.0.0.0")));
  FElevated = IsProcessElevated();
  ApplyBranding();
  if (FElevated) {
    FCaption += " (Administrator)";
    SetWindowTextW(FHandle, WideFromUtf8(FCaption).c_str());
    SetControlText(lblVersion, WindowTextOf(lblVersion) + " - mit Administratorrechten");
    PrepareElevatedStart();
  }
  // Shows a random agent picture until an operator with a picture of their own joins.
  SetAgent(FImages ? FImages->RandomAgentName() : std::string());
  FillSiteList();
  RebuildWelcomeCache();
  UpdateStatusTexts();
  UpdateTechnicians();
  Log("Bereit. Die Verbindung ist noch nicht hergestellt.");
}

// Runs only once, although both WM_DESTROY and the destructor call it. Capture and the clipboard
// bridge stop before the session closes. The session is then released so its callbacks are
// cleared, and the log is detached last so that earlier steps can still write to it.
void TfrmCustomRemoteHostForm::FormDestroy() {
  if (FDestroyed) return;
  FDestroyed = true;
  RestoreWallpaper();
  DeleteDiagnosticsFolder();
  StopFramePump();
  StopClipboardBridge();
  // A failure while closing is swallowed, so the rest of the teardown still runs.
  if (FSession && FSession->GetState() != ssClosed) {
    try {
      FSession->CloseSession(crUserRequested);
    } catch (const std::exception&) {
      // The program ends either way.
    }
  }
  ReleaseSession();
  StopFrameSource();
  FVideo->SetSource(nullptr);
  // A resume pipe that is still held gets a failure result before the process ends.
  if (ResumePipeHeld()) ReportResumeResult(false);
  FTray.reset();
  static_cast<TWindowLog&>(*FWindowLog).Detach();
}

// Hidden or minimised start requests are shown normally instead. The window goes to the tray only
// through HideToTray.
void TfrmCustomRemoteHostForm::Show(int ACmdShow) {
  ShowWindow(FHandle, ACmdShow == SW_HIDE || ACmdShow == SW_MINIMIZE || ACmdShow == SW_SHOWMINIMIZED ||
                              ACmdShow == SW_SHOWMINNOACTIVE
                          ? SW_SHOWNORMAL
                          : ACmdShow);
  UpdateWindow(FHandle);
}

// MulDiv rounds the result; for example, 813 at 120 DPI gives 1016 from 1016.25.
int TfrmCustomRemoteHostForm::Scale(int AValue) const { return MulDiv(AValue, FDpi, 96); }

// Used as the height of the whole borderless window: 560 with details shown and 300 without, both
// before scaling.
int TfrmCustomRemoteHostForm::ClientHeightForDetails(bool AVisible) const {
  return Scale(AVisible ? kDetailsHeight : kWelcomeHeight);
}

// Also called after a DPI change, so the old fonts are deleted first. A negative height asks for
// the character height in pixels.
void TfrmCustomRemoteHostForm::CreateFonts() {
  for (HFONT* f : {&FFont, &FTitleFont, &FSubtitleFont, &FSmallFont, &FButtonFont, &FSessionFont})
    if (*f) DeleteObject(*f), *f = nullptr;
  auto font = [&](int APixels, int AWeight) {
    return CreateFontW(-Scale(APixels), 0, 0, 0, AWeight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
  };
  FFont = font(13, FW_NORMAL);
  FTitleFont = font(19, FW_BOLD);
  FSubtitleFont = font(15, FW_NORMAL);
  FSmallFont = font(12, FW_NORMAL);
  FButtonFont = font(15, FW_SEMIBOLD);
  FSessionFont = font(15, FW_BOLD);
}

// Controls are created with zero size, and Layout places them. Each kLabelClass label records its
// font slot, colour and DrawText flags in FLabelStyles for PaintLabel. The font is stored by
// address, so fonts created later by CreateFonts are used without registering the label again.
void TfrmCustomRemoteHostForm::CreateControls() {
  auto child = [&](const wchar_t* AClass, const wchar_t* AText, DWORD AStyle, int AId, DWORD AExStyle = 0) {
    return CreateWindowExW(AExStyle, AClass, AText, WS_CHILD | AStyle, 0, 0, 0, 0, FHandle,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(AId)), FInstance, nullptr);
  };
  auto label = [&](const wchar_t* AText, int AId, HFONT* AFont, COLORREF AColor, UINT AFlags, bool ACenter) {
    HWND h = child(kLabelClass, AText, WS_VISIBLE, AId);
    FLabelStyles[h] = TLabelStyle{AFont, AColor, AFlags, ACenter};
    return h;
  };
  // Welcome panel
  lblWelcomeTitle = label(L"Willkommen zur velmora Fernwartung!", idWelcomeTitle, &FTitleFont, kWhite,
                          DT_WORDBREAK | DT_NOPREFIX, true);
  lblWelcomeSubtitle = label(L"", idWelcomeSubtitle, &FSubtitleFont, kWhite, DT_WORDBREAK | DT_NOPREFIX, false);
  lblVersion = label(L"", idVersion, &FSmallFont, kSilver, DT_RIGHT | DT_SINGLELINE | DT_NOPREFIX, false);
  btnPrimaryAction =
      child(L"BUTTON", L"Verbindung herstellen", WS_VISIBLE | WS_TABSTOP | BS_OWNERDRAW, idPrimaryAction);
  chkAutoReconnect =
      child(L"BUTTON", L"Automatisch wieder verbinden", WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, idAutoReconnect);
  cboGatewaySite = child(L"COMBOBOX", L"", WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, idGatewaySite);
  btnMinimize = child(L"BUTTON", L"Minimieren", WS_VISIBLE | BS_OWNERDRAW, idMinimize);
  btnClose = child(L"BUTTON", L"Schließen", WS_VISIBLE | BS_OWNERDRAW, idClose);
  btnDetails = child(L"BUTTON", L"Details anzeigen", BS_OWNERDRAW, idDetails);
  // Details panel (hidden at start)
  lblSessionCaption = child(L"STATIC", L"Sitzungsnummer:", SS_LEFT | SS_CENTERIMAGE | SS_NOPREFIX, idSessionCaption);
  edtSession = child(L"EDIT", L"", WS_TABSTOP | ES_READONLY | ES_CENTER | ES_AUTOHSCROLL, idSession, WS_EX_CLIENTEDGE);
  btnCopySession = child(L"BUTTON", L"Kopieren", WS_TABSTOP | BS_OWNERDRAW, idCopySession);
  lblState = child(L"STATIC", L"Status: bereit", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, idState);
  lblLease = child(L"STATIC", L"", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, idLease);
  lblTechnicians =
      child(L"STATIC", L"Verbundene Servicemitarbeiter: keine", SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, idTechnicians);
  chkAllowInput = child(L"BUTTON", L"Steuerung durch den Service erlauben", WS_TABSTOP | BS_AUTOCHECKBOX, idAllowInput);
  chkAllowDrawing =
      child(L"BUTTON", L"Zeichnen und Zeigen durch den Service erlauben", WS_TABSTOP | BS_AUTOCHECKBOX, idAllowDrawing);
  chkLogFile = child(L"BUTTON", L"Protokoll zusätzlich in eine Datei schreiben (für die Fehlersuche)",
                     WS_TABSTOP | BS_AUTOCHECKBOX, idLogFile);
  memLog = child(L"EDIT", L"", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL, idLog, WS_EX_CLIENTEDGE);
  // Zero lifts the edit control's default text limit, so the log is not cut off.
  SendMessageW(memLog, EM_SETLIMITTEXT, 0, 0);
  lblTrayTip = child(L"STATIC", L"", SS_NOPREFIX, idTrayTip);
  lblTrayBalloon = child(L"STATIC", L"", SS_NOPREFIX, idTrayBalloon);

  // A single tooltip control carries the log-file box's hint, which ApplyLogSwitchToFileLog
  // manages.
  FToolTip =
      CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                      CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, FHandle, nullptr, FInstance, nullptr);
  Layout();
}

// Positions are in 96-DPI units and scaled on every call, so after a DPI change it is enough to
// call CreateFonts and then Layout.
void TfrmCustomRemoteHostForm::Layout() {
  struct TPlace {
    HWND Control;
    int X, Y, W, H;
    HFONT Font;
  };
  const TPlace places[] = {
      {btnDetails, 488, 8, 114, 24, FSmallFont},
      {btnMinimize, 606, 8, 96, 24, FSmallFont},
      {btnClose, 706, 8, 96, 24, FSmallFont},
      {lblWelcomeTitle, 250, 40, 540, 62, FTitleFont},
      {lblWelcomeSubtitle, 250, 106, 540, 62, FSubtitleFont},
      {btnPrimaryAction, 250, 176, 300, 44, FButtonFont},
      {chkAutoReconnect, 568, 188, 226, 20, FFont},
      {cboGatewaySite, 250, 232, 300, 200, FFont},
      {lblVersion, 500, 274, 298, 18, FSmallFont},
      {lblSessionCaption, 24, 316, 120, 28, FFont},
      {edtSession, 148, 316, 180, 28, FSessionFont},
      {btnCopySession, 338, 316, 110, 28, FFont},
  };
  auto place = [&](const TPlace& p) {
    SetWindowPos(p.Control, nullptr, Scale(p.X), Scale(p.Y), Scale(p.W), Scale(p.H), SWP_NOZORDER | SWP_NOACTIVATE);
    SendMessageW(p.Control, WM_SETFONT, reinterpret_cast<WPARAM>(p.Font), FALSE);
  };
  for (const TPlace& p : places) place(p);
  // The rows of the details panel stack up; the lease line takes room only while shown,
  // and the log takes what is left.
  int y = 354;
  for (HWND row : {lblState, lblLease, lblTechnicians}) {
    if (row == lblLease && !FLeaseShown) continue;
    place({row, 24, y, 765, 18, FFont});
    y += 20;
  }
  y += 4;
  for (HWND box : {chkAllowInput, chkAllowDrawing, chkLogFile}) {
    place({box, 24, y, 765, 20, FFont});
    y += 20;
  }
  // With the lease line hidden, the rows sit at 354 and 374, the boxes at 398, 418 and 438, and
  // the log starts at 466 with a height of 560 - 12 - 466 = 82.
  place({memLog, 24, y + 8, 765, kDetailsHeight - 12 - (y + 8), FFont});
}

// Renders the welcome panel once into a 32-bit top-down DIB (the height is negative) that is at
// least the design width wide. It draws the brand picture if one was decoded, and
// DrawWelcomeBackground otherwise. The bitmap is both the BitBlt source for Paint, PaintLabel and
// DrawButton and the pattern brush for WM_CTLCOLORSTATIC.
void TfrmCustomRemoteHostForm::RebuildWelcomeCache() {
  RECT client;
  GetClientRect(FHandle, &client);
  const int w = std::max<int>(client.right, Scale(kClientWidth)), h = Scale(kWelcomeHeight);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = w;
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!bitmap) return;
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, bitmap);
  {
    // The Graphics object is scoped so that it lets go of the DC before the bitmap is selected out
    // again.
    Gdiplus::Graphics g(dc);
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    if (auto* picture = dynamic_cast<TqxGdiPlusPicture*>(FBackground.get()))
      g.DrawImage(picture->Bitmap(), 0, 0, w, h);
    else
      DrawWelcomeBackground(g, w, h, static_cast<float>(FDpi) / 96.0f);
  }
  SelectObject(dc, old);
  DeleteDC(dc);
  if (FWelcomeCache) DeleteObject(FWelcomeCache);
  if (FWelcomeBrush) DeleteObject(FWelcomeBrush);
  FWelcomeCache = bitmap;
  FWelcomeBrush = CreatePatternBrush(bitmap);
  // The details and white brushes do not depend on the DPI, so they are created only once.
  if (!FDetailsBrush) FDetailsBrush = CreateSolidBrush(kDetailsGrey);
  if (!FWhiteBrush) FWhiteBrush = CreateSolidBrush(kWhite);
  InvalidateRect(FHandle, nullptr, TRUE);
}

// When a brand resource is missing, the built-in look stays. A resource that fails to decode is
// logged and also leaves the built-in look in place.
void TfrmCustomRemoteHostForm::ApplyBranding() {
  FCaption = BrandProductName();
  SetWindowTextW(FHandle, WideFromUtf8(FCaption).c_str());
  TBytes background = ReadBrandResource("QXBACKGROUND");
  if (!background.empty()) {
    std::string error;
    FBackground = DecodeGdiPlusPicture(background, error);
    if (!FBackground) Log("Das Hintergrundbild der Kundenkonfiguration lässt sich nicht laden: " + error);
  }
  TBytes agent = ReadBrandResource("QXAGENT");
  if (!agent.empty() && !(FImages && FImages->UseBrandAgent(agent)))
    Log("Die Begrüßungsfigur der Kundenkonfiguration lässt sich nicht laden.");
}

// Repaints only the agent rectangle, and only when the name actually changes.
void TfrmCustomRemoteHostForm::SetAgent(const std::string& AName) {
  if (AName == FAgentName) return;
  FAgentName = AName;
  RECT r{Scale(kAgentX), Scale(kAgentY), Scale(kAgentX + kAgentWidth), Scale(kAgentY + kAgentHeight)};
  InvalidateRect(FHandle, &r, FALSE);
}

void TfrmCustomRemoteHostForm::SetControlText(HWND AControl, const std::string& AText) {
  // Unchanged texts cause no repaint, which matters because UpdateStatusTexts calls this every
  // second.
  if (!AControl || WindowTextOf(AControl) == AText) return;
  SetWindowTextW(AControl, WideFromUtf8(AText).c_str());
  InvalidateRect(AControl, nullptr, TRUE);
}

// ---------------------------------------------------------------------------------------
// Painting

void TfrmCustomRemoteHostForm::Paint(HDC ADC) {
  // Draws off-screen and then copies to the screen once: the welcome cache at the top, the grey
  // details area below the welcome height with a scaled one-pixel line, and the agent picture
  // last.
  RECT client;
  GetClientRect(FHandle, &client);
  const int w = client.right, h = client.bottom, welcome = Scale(kWelcomeHeight);
  HDC memory = CreateCompatibleDC(ADC);
  HBITMAP bitmap = CreateCompatibleBitmap(ADC, w, h);
  HGDIOBJ old = SelectObject(memory, bitmap);
  if (FWelcomeCache) {
    HDC source = CreateCompatibleDC(ADC);
    HGDIOBJ previous = SelectObject(source, FWelcomeCache);
    // Copies at most the welcome height, so the background picture never covers the details area.
    BitBlt(memory, 0, 0, w, std::min(h, welcome), source, 0, 0, SRCCOPY);
    SelectObject(source, previous);
    DeleteDC(source);
  }
  if (h > welcome) {
    RECT details{0, welcome, w, h};
    FillRect(memory, &details, FDetailsBrush);
    // At least one pixel, even where Scale(1) rounds down to 0.
    RECT line{0, welcome, w, welcome + std::max(1, Scale(1))};
    HBRUSH lineBrush = CreateSolidBrush(kDetailsLine);
    FillRect(memory, &line, lineBrush);
    DeleteObject(lineBrush);
  }
  // Only a picture that is a GDI+ bitmap is drawn; any other result, including null, draws
  // nothing.
  if (auto* agent = FImages ? dynamic_cast<TqxGdiPlusPicture*>(FImages->Agent(FAgentName).get()) : nullptr) {
    Gdiplus::Graphics g(memory);
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    g.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHighQuality);
    g.DrawImage(agent->Bitmap(), Scale(kAgentX), Scale(kAgentY), Scale(kAgentWidth), Scale(kAgentHeight));
  }
  BitBlt(ADC, 0, 0, w, h, memory, 0, 0, SRCCOPY);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
}

// Labels look transparent because they copy the welcome cache at their own position in the parent
// as background, then draw their text in the registered style. With CenterVertically, DT_CALCRECT
// measures the text and the box is moved down: a label 62 high with text 26 high gets a top of 18.
void TfrmCustomRemoteHostForm::PaintLabel(HWND ALabel, HDC ADC) {
  RECT r;
  GetClientRect(ALabel, &r);
  POINT at{0, 0};
  MapWindowPoints(ALabel, FHandle, &at, 1);
  HDC memory = CreateCompatibleDC(ADC);
  HBITMAP bitmap = CreateCompatibleBitmap(ADC, r.right, r.bottom);
  HGDIOBJ old = SelectObject(memory, bitmap);
  if (FWelcomeCache) {
    HDC source = CreateCompatibleDC(ADC);
    HGDIOBJ previous = SelectObject(source, FWelcomeCache);
    BitBlt(memory, 0, 0, r.right, r.bottom, source, at.x, at.y, SRCCOPY);
    SelectObject(source, previous);
    DeleteDC(source);
  }
  auto style = FLabelStyles.find(ALabel);
  if (style != FLabelStyles.end()) {
    const TLabelStyle& s = style->second;
    std::wstring text = WideFromUtf8(WindowTextOf(ALabel));
    HGDIOBJ font = SelectObject(memory, *s.Font);
    SetBkMode(memory, TRANSPARENT);
    SetTextColor(memory, s.Color);
    RECT box = r;
    if (s.CenterVertically) {
      RECT need = r;
      DrawTextW(memory, text.c_str(), -1, &need, s.Flags | DT_CALCRECT);
      const int height = need.bottom - need.top;
      if (height < r.bottom) box.top = (r.bottom - height) / 2;
    }
    DrawTextW(memory, text.c_str(), -1, &box, s.Flags);
    SelectObject(memory, font);
  }
  BitBlt(ADC, 0, 0, r.right, r.bottom, memory, 0, 0, SRCCOPY);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
}

// Shifts the brush origin by the child's offset, so the pattern at the child's point 0,0 matches
// the welcome picture behind it.
HBRUSH TfrmCustomRemoteHostForm::WelcomeBrushFor(HWND AChild, HDC ADC) {
  POINT at{0, 0};
  MapWindowPoints(AChild, FHandle, &at, 1);
  SetBrushOrgEx(ADC, -at.x, -at.y, nullptr);
  return FWelcomeBrush;
}

// Draws every BS_OWNERDRAW button. The copy-session button sits on the grey details panel; the
// others take the matching piece of the welcome picture as their background. The primary button is
// green for connecting, red for disconnecting and grey when disabled.
void TfrmCustomRemoteHostForm::DrawButton(const DRAWITEMSTRUCT& AItem) {
  const RECT& r = AItem.rcItem;
  const int w = r.right - r.left, h = r.bottom - r.top;
  const bool pressed = (AItem.itemState & ODS_SELECTED) != 0;
  const bool disabled = (AItem.itemState & ODS_DISABLED) != 0;
  const float scale = static_cast<float>(FDpi) / 96.0f;
  HDC memory = CreateCompatibleDC(AItem.hDC);
  HBITMAP bitmap = CreateCompatibleBitmap(AItem.hDC, w, h);
  HGDIOBJ old = SelectObject(memory, bitmap);
  const bool onWelcome = AItem.hwndItem != btnCopySession;
  if (onWelcome && FWelcomeCache) {
    POINT at{0, 0};
    MapWindowPoints(AItem.hwndItem, FHandle, &at, 1);
    HDC source = CreateCompatibleDC(AItem.hDC);
    HGDIOBJ previous = SelectObject(source, FWelcomeCache);
    BitBlt(memory, 0, 0, w, h, source, at.x, at.y, SRCCOPY);
    SelectObject(source, previous);
    DeleteDC(source);
  } else {
    RECT all{0, 0, w, h};
    FillRect(memory, &all, FDetailsBrush);
  }
  std::wstring text = WideFromUtf8(WindowTextOf(AItem.hwndItem));
  SetBkMode(memory, TRANSPARENT);
  {
    Gdiplus::Graphics g(memory);
    g.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    const Gdiplus::RectF box(0.5f, 0.5f, static_cast<float>(w) - 1.0f, static_cast<float>(h) - 1.0f);
    if (AItem.hwndItem == btnPrimaryAction) {
      const bool disconnect = IsActive();
      COLORREF fill =
          disconnect ? (pressed ? kDisconnectRedDown : kDisconnectRed) : (pressed ? kConnectGreenDown : kConnectGreen);
      if (disabled) fill = kDisabledGrey;
      FillRounded(g, box, 6.0f * scale, fill, fill, false);
      // Caption and glyph are centred together, the glyph to the right of the text.
      HGDIOBJ font = SelectObject(memory, FButtonFont);
      SIZE extent{};
      GetTextExtentPoint32W(memory, text.c_str(), static_cast<int>(text.size()), &extent);
      // For example, a caption 150 px wide at 96 DPI in a 300 px button gives 150 + 12 + 22 = 184,
      // so the text starts at 58 and the glyph at 220.
      const int glyph = Scale(22), gap = Scale(12);
      const int left = (w - (extent.cx + gap + glyph)) / 2;
      RECT caption{left, 0, left + extent.cx, h};
      SetTextColor(memory, kWhite);
      // GDI+ is flushed before plain GDI draws text onto the same DC, so the fill is finished
      // underneath the text.
      g.Flush();
      DrawTextW(memory, text.c_str(), -1, &caption, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
      SelectObject(memory, font);
      DrawGlyph(g, disconnect ? glDisconnect : glConnect,
                Gdiplus::RectF(static_cast<float>(left + extent.cx + gap), static_cast<float>(h - glyph) / 2,
                               static_cast<float>(glyph), static_cast<float>(glyph)),
                kWhite, scale);
    } else if (AItem.hwndItem == btnCopySession) {
      FillRounded(g, box, 4.0f * scale, pressed ? RGB(0xe3, 0xe8, 0xef) : kWhite, RGB(0xb8, 0xc2, 0xd0), true);
      g.Flush();
      HGDIOBJ font = SelectObject(memory, FFont);
      RECT caption{0, 0, w, h};
      SetTextColor(memory, disabled ? kDisabledGrey : kNavyText);
      DrawTextW(memory, text.c_str(), -1, &caption, DT_SINGLELINE | DT_VCENTER | DT_CENTER | DT_NOPREFIX);
      SelectObject(memory, font);
    } else {
      // The small flat buttons of the top bar.
      if (pressed) {
        // A white layer at alpha 40 lightens the pressed button over the picture.
        Gdiplus::SolidBrush shade(Gdiplus::Color(40, 255, 255, 255));
        g.FillRectangle(&shade, box);
      }
      g.Flush();
      HGDIOBJ font = SelectObject(memory, FSmallFont);
      SetTextColor(memory, pressed ? kWhite : kSilver);
      RECT caption{0, 0, w, h};
      DrawTextW(memory, text.c_str(), -1, &caption, DT_SINGLELINE | DT_VCENTER | DT_CENTER | DT_NOPREFIX);
      SelectObject(memory, font);
    }
  }
  BitBlt(AItem.hDC, r.left, r.top, w, h, memory, 0, 0, SRCCOPY);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
}

// ---------------------------------------------------------------------------------------
// Configuration

void TfrmCustomRemoteHostForm::Configure(const std::string& AGatewayUrl, const std::string& AApiKey,
                                         const std::string& AApiSecret, const TBytes& APinnedGatewayKey) {
  // The site list shows the new configuration at once.
  FConfig.Configure(AGatewayUrl, AApiKey, AApiSecret, APinnedGatewayKey);
  FillSiteList();
}

void TfrmCustomRemoteHostForm::ConfigureVideo(int AFrameIntervalMs, int ATileSize, int AJpegQuality) {
  FConfig.ConfigureVideo(AFrameIntervalMs, ATileSize, AJpegQuality);
  // The next session builds its source with the new values.
  StopFramePump();
  StopFrameSource();
  // FVideo is given the values as FConfig stored them, not the raw arguments.
  FVideo->ConfigureVideo(FConfig.FrameIntervalMs(), FConfig.TileSize(), FConfig.JpegQuality());
}

void TfrmCustomRemoteHostForm::ConfigureAdaptiveQuality(bool AEnabled, int AMinQuality, int ASlowSendMs) {
  FConfig.ConfigureAdaptiveQuality(AEnabled, AMinQuality, ASlowSendMs);
  FVideo->ConfigureAdaptiveQuality(FConfig.AdaptiveQuality(), FConfig.MinJpegQuality(), FConfig.SlowSendMs());
}

void TfrmCustomRemoteHostForm::ConfigureFiles(const std::string& AShareFolders, const std::string& AIncomingFolder,
                                              int64_t AClipboardMaxBytes) {
  FConfig.ConfigureFiles(AShareFolders, AIncomingFolder, AClipboardMaxBytes);
}

void TfrmCustomRemoteHostForm::ConfigureDiagnostics(bool AEnabled, bool AAllowRequest,
                                                    const std::string& ACatalogFile) {
  FConfig.ConfigureDiagnostics(AEnabled, AAllowRequest, ACatalogFile);
  // Diagnostics settings feed the technician view and the tray menu, so that view is rebuilt.
  UpdateTechnicians();
}

void TfrmCustomRemoteHostForm::ConfigureUpdate(bool AEnabled) { FConfig.ConfigureUpdate(AEnabled); }

void TfrmCustomRemoteHostForm::ConfigureSites(const std::vector<TqxGatewaySite>& ASites) {
  FConfig.ConfigureSites(ASites);
  FillSiteList();
}

void TfrmCustomRemoteHostForm::ConfigureLocal(const std::string& AIniFileName, const std::string& ALogFileName) {
  FConfig.ConfigureLocal(AIniFileName, ALogFileName);
  // The auto-reconnect box shows the value that FConfig read from the local ini.
  SetChecked(chkAutoReconnect, FConfig.AutoReconnect());
}

void TfrmCustomRemoteHostForm::ApplyLogSwitchToFileLog() {
  SetChecked(chkLogFile, FConfig.LogFileChecked());
  // The box is disabled when the ini fixes the setting.
  EnableWindow(chkLogFile, !FConfig.LogFileFromIni());
  // The box's hint names the file, and is shown only when there is one.
  TOOLINFOW tool{};
  tool.cbSize = sizeof tool;
  tool.hwnd = FHandle;
  tool.uId = reinterpret_cast<UINT_PTR>(chkLogFile);
  // The tool is removed and added again, so the hint follows the current file name, and an empty
  // name leaves no hint at all.
  SendMessageW(FToolTip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  std::wstring hint = WideFromUtf8(FConfig.LogFileName());
  if (!hint.empty()) {
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.lpszText = hint.data();
    SendMessageW(FToolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  // Once a session log exists, it follows the new file name and the switch as well.
  if (FSessionFileLog) {
    FSessionFileLog->SetFileName(FConfig.LogFileName());
    FSessionFileLog->SetEnabled(FConfig.LogFileChecked());
  }
}

// ---------------------------------------------------------------------------------------
// Sites and connection

void TfrmCustomRemoteHostForm::FillSiteList() {
  // This can run before the controls exist, for example from Configure, hence the guard. The first
  // site is preselected.
  if (!cboGatewaySite) return;
  SendMessageW(cboGatewaySite, CB_RESETCONTENT, 0, 0);
  for (const auto& s : FConfig.Sites())
    SendMessageW(cboGatewaySite, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(WideFromUtf8(s.Name).c_str()));
  if (!FConfig.Sites().empty()) SendMessageW(cboGatewaySite, CB_SETCURSEL, 0, 0);
  ShowWindow(cboGatewaySite, FConfig.SiteChooserVisible() ? SW_SHOW : SW_HIDE);
}

// Throws when no site is configured. When nothing is selected or the index is out of range, it
// falls back to the first site.
TqxGatewaySite TfrmCustomRemoteHostForm::SelectedSite() {
  const auto& sites = FConfig.Sites();
  if (sites.empty())
    throw EqxRemoteSecurity("Es ist kein Gateway-Standort konfiguriert. Bitte Configure oder ConfigureSites aufrufen.");
  const LRESULT index = SendMessageW(cboGatewaySite, CB_GETCURSEL, 0, 0);
  if (index < 0 || static_cast<size_t>(index) >= sites.size()) return sites.front();
  return sites[static_cast<size_t>(index)];
}

// A pinned key from the configuration is used as it is. Only otherwise is the key fetched with the
// site's credentials, and a failed fetch throws so that Connect aborts.
TBytes TfrmCustomRemoteHostForm::EnsureGatewayKey(const TqxGatewaySite& ASite) {
  if (!ASite.PinnedGatewayKey.empty()) return ASite.PinnedGatewayKey;
  TBytes key;
  std::string error;
  if (!TqxRelayTransport::FetchGatewayKey(ASite.Url, ASite.ApiKey, ASite.ApiSecret, key, error))
    throw EqxRemoteSecurity(Format("Der öffentliche Schlüssel des Gateways konnte nicht abgeholt werden: %s", error));
  Log("Der öffentliche Schlüssel des Gateways wurde abgeholt und geprüft.");
  return key;
}

// Builds a session but does not start it. It sets the site values and key, the enrollment and the
// transport, the session log once per form, the capture source when missing, and then the session.
// An exception before ReleaseSession leaves the previous session in place.
void TfrmCustomRemoteHostForm::BuildSession() {
  const TqxGatewaySite site = SelectedSite();
  FGatewayUrl = site.Url;
  FApiKey = site.ApiKey;
  FApiSecret = site.ApiSecret;
  const TBytes key = EnsureGatewayKey(site);
  FEnrollment = std::make_shared<TqxDpapiEnrollmentProvider>(key, false);

  auto transport = std::make_shared<TqxRelayTransport>(25);
  if (FApiKey.empty())
    throw EqxRemoteSecurity("Es ist kein API-Zugang zum Gateway konfiguriert. Bitte Configure aufrufen.");
  transport->SetCredentials(FApiKey, FApiSecret);
  FTransport = transport;

  // The session log is created once and kept across sessions. Its callback holds the queue only
  // weakly and only queues work, so lines that arrive from other threads reach the log box on the
  // UI thread, or are dropped once the queue is gone.
  if (!FSessionLog) {
    std::weak_ptr<TqxClosureQueue> queue = FQueue;
    FSessionFileLog = std::make_shared<TqxFileLog>(FConfig.LogFileName(), [this, queue](const std::string& AText) {
      if (auto q = queue.lock()) q->Queue([this, AText] { AppendLogLine("Sitzung: " + AText); });
    });
    FSessionFileLog->SetEnabled(FConfig.LogFileChecked());
    FSessionLog = FSessionFileLog;
  }

  if (!FVideo->Source()) {
    auto source = TqxGdiTileJpegSource::Create(PrimaryMonitorIndex(), FVideo->TileSize(), FVideo->JpegQuality());
    // When the registry flag kRegistryCaptureGdiOnly is set, DXGI capture is not used.
    source->SetDxgiAllowed(!ReadHostRegistryFlag(kRegistryCaptureGdiOnly, false));
    source->SetTransferScale(FSwitches->TransferScale());
    FVideo->SetSource(source);
    FVideo->LogSourceCreated();
  }

  PqxDeviceIdentity identity = FEnrollment->ObtainIdentity();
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
  session->SetOnQuitRequested([this, queue](const std::string&) {
    if (auto q = queue.lock()) q->Queue([this] { QuitByOperator(); });
  });
  // The old session's handlers are cleared and its channels dropped before the new session takes
  // its place.
  ReleaseSession();
  FSession = session;
  FSession->SetOnStateChanged(
      [this, generation](TqxSessionState AState, TqxCloseReason AReason, const std::string& AInfo) {
        HandleSessionStateQueued(generation, AState, AReason, AInfo);
      });
  FSession->SetOnMembership([this, generation](const TqxPeerID& APeer, TqxRemoteRole ARole, bool AJoined) {
    HandleMembershipQueued(generation, APeer, ARole, AJoined);
  });
  // Channels are wired only once FSession points at the new session.
  WireChannels();
}

// The frame pump stops and the video stream loses its channel before the channels go. Handlers are
// cleared before the form drops its reference, so the session being released no longer calls back
// into the form.
void TfrmCustomRemoteHostForm::ReleaseSession() {
  // Channels point at their session: nothing may keep using them once it is gone.
  StopFramePump();
  FVideo->SetChannel(nullptr);
  FVideo->SetOnAfterFrame(nullptr);
  FChannels.reset();
  if (!FSession) return;
  FSession->SetOnStateChanged(nullptr);
  FSession->SetOnMembership(nullptr);
  FSession->SetOnQuitRequested(nullptr);
  FSession.reset();
}

// ASilent suppresses the message box, as used by the automatic reconnect in Tick. The steps run in
// order: build, activate, register at the gateway, start capture, request a keyframe, pump frames
// and bridge the clipboard. On success the window goes to the tray.
void TfrmCustomRemoteHostForm::Connect(bool ASilent) {
  // A connect of its own makes a pending automatic one pointless.
  FReconnect.Cancel();
  // Remembered so the failure path can tell whether this attempt created a new session.
  const uint64_t before = FSessionGeneration;
  try {
    BuildSession();
    FSession->Activate();
    FSession->Register(FGatewayUrl);
    StartFrameSource();
    RequestKeyframe();
    StartFramePump();
    StartClipboardBridge();
    Log("Verbindung hergestellt, Anmeldung am Gateway läuft.");
    HideToTray();
  } catch (const std::exception& e) {
    LogFmt("Die Verbindung ist fehlgeschlagen: %s", e.what());
    // A session that got no further than this must not look active.
    if (FSession && FSessionGeneration != before && FSession->GetState() != ssClosed) {
      // This cleanup applies only to the session this attempt created. If BuildSession failed
      // before the generation changed, FSession is the earlier session and is left as it is.
      FSession->Deactivate();
      StopFramePump();
      StopFrameSource();
      StopClipboardBridge();
      if (FTransport) FTransport->Close();
    }
    if (!ASilent) ShowError("Die Verbindung konnte nicht hergestellt werden.\r\n" + std::string(e.what()));
  }
  UpdateStatusTexts();
}

// The ssClosed state that follows arrives through the queue, and ApplySessionState then clears the
// remaining views.
void TfrmCustomRemoteHostForm::Disconnect() {
  FReconnect.Cancel();
  StopFramePump();
  StopFrameSource();
  if (FSession) FSession->CloseSession(crUserRequested);
  SetControlText(edtSession, "");
  Log("Die Verbindung wurde getrennt.");
  UpdateStatusTexts();
}

bool TfrmCustomRemoteHostForm::IsActive() const { return FSession && FSession->GetIsActivated(); }

// Queued rather than called, so the connect runs from the message loop after start-up. It is
// skipped if a session is already active by then.
void TfrmCustomRemoteHostForm::ConnectOnStartup() {
  FQueue->Queue([this] {
    if (!IsActive()) Connect(false);
  });
}

// Runs on the session's threads and only copies the arguments into a closure for the UI thread.
void TfrmCustomRemoteHostForm::HandleSessionStateQueued(uint64_t AGeneration, TqxSessionState AState,
                                                        TqxCloseReason AReason, const std::string& AInfo) {
  FQueue->Queue(
      [this, AGeneration, AState, AReason, AInfo] { ApplySessionState(AGeneration, AState, AReason, AInfo); });
}

void TfrmCustomRemoteHostForm::ApplySessionState(uint64_t AGeneration, TqxSessionState AState, TqxCloseReason AReason,
                                                 const std::string& AInfo) {
  if (FQuit.Quitting()) return;
  // Events of a session that a newer connection has replaced change nothing.
  if (AGeneration != FSessionGeneration || !FSession) return;
  // Registered, running and closed count as outcomes, both for a pending resume report and for a
  // pending hide.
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
    // The session number appears on registration, which also enables the copy button through
    // UpdateStatusTexts.
    SetControlText(edtSession, FSession->GetSessionID());
    Log(line);
  } else if (AState == ssLeasePending) {
    Log(line);
  } else if (AState == ssClosed) {
    // On close, everything the operators set up is undone: drawings, the hidden wallpaper,
    // capture, the clipboard bridge and the share view.
    ClearAnnotationBoard();
    RestoreWallpaper();
    StopFramePump();
    StopFrameSource();
    StopClipboardBridge();
    CloseShareView();
    SetControlText(edtSession, "");
    Log(line);
    // FReconnect decides from the close reason, the auto-reconnect box and any hand-over in
    // progress whether to count down. Otherwise the window comes back and any error text is shown.
    if (FReconnect.SessionClosed(AReason, IsChecked(chkAutoReconnect), FHandingOver)) {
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
  FQueue->Queue([this, AGeneration, APeer, ARole, AJoined] { ApplyMembership(AGeneration, APeer, ARole, AJoined); });
}

void TfrmCustomRemoteHostForm::ApplyMembership(uint64_t AGeneration, const TqxPeerID& APeer, TqxRemoteRole ARole,
                                               bool AJoined) {
  // While the program ends, its goodbye balloon stays the last word.
  if (FQuit.Quitting()) return;
  if (AGeneration != FSessionGeneration || !FSession) return;
  // The texts are built from the peer's name and role before the picture and the drawing state
  // change.
  const TqxMembershipTexts texts = MembershipTexts(FSession->PeerName(APeer), ARole, AJoined);
  // A peer that leaves resets the agent to a random picture. A joining operator with a picture of
  // their own shows it, and other joins leave the picture as it is.
  if (FImages) {
    if (!AJoined) {
      SetAgent(FImages->RandomAgentName());
    } else if (std::string own = FImages->AgentNameForOperator(FSession->PeerUser(APeer)); !own.empty()) {
      SetAgent(own);
    }
  }
  if (AJoined) {
    // Both the joining peer and this host's own peer id are registered with the annotation board.
    AnnotationMemberJoined(APeer);
    AnnotationMemberJoined(FSession->GetPeerID());
  } else {
    AnnotationMemberLeft(APeer);
  }
  AnnounceDrawingState();
  Log(texts.Log);
  if (AJoined) {
    // A new viewer needs a full frame and the screen list at once.
    RequestKeyframe();
    AnnounceScreens();
    if (FElevated) SendHostEvent("elevated", "", "Die Fernwartung läuft mit Administratorrechten.");
  } else if (IsWallpaperHidden() && ControllerCount() == 0) {
    // Hidden wallpaper is put back only when no controller remains.
    RestoreWallpaper();
    Log("Hintergrundbild wiederhergestellt.");
  }
  ShowBalloon(texts.Balloon);
  UpdateTechnicians();
  UpdateStatusTexts();
}

// Gathers the session facts into TqxStatusInput, lets StatusTexts decide every caption and switch,
// and applies them. A change in whether the lease line is shown lays the details rows out again.
void TfrmCustomRemoteHostForm::UpdateStatusTexts() {
  TqxStatusInput in;
  in.HasSession = FSession != nullptr;
  if (FSession) {
    in.State = FSession->GetState();
    in.Active = FSession->GetIsActivated();
    in.LastError = FSession->GetLastError();
    in.LeaseSeconds = FSession->GetLeaseRemainingSeconds();
  }
  // The session number counts as present when the read-only edit holds text. ApplySessionState
  // sets that text on registration and clears it on close.
  in.HasSessionNumber = GetWindowTextLengthW(edtSession) > 0;
  in.ProductName = BrandProductName();
  in.WelcomeTitle = BrandWelcomeTitle();
  const TqxStatusTexts t = StatusTexts(in);
  if (WindowTextOf(btnPrimaryAction) != t.PrimaryCaption) SetControlText(btnPrimaryAction, t.PrimaryCaption);
  EnableWindow(chkAllowInput, t.AllowInputEnabled);
  // The copy button is owner drawn, so a change in its enabled state needs an explicit repaint.
  if (IsWindowEnabled(btnCopySession) != static_cast<BOOL>(t.CopyEnabled)) {
    EnableWindow(btnCopySession, t.CopyEnabled);
    InvalidateRect(btnCopySession, nullptr, FALSE);
  }
  EnableWindow(cboGatewaySite, t.SiteChooserEnabled);
  SetControlText(lblState, t.State);
  SetControlText(lblWelcomeTitle, t.WelcomeTitle);
  SetControlText(lblWelcomeSubtitle, t.WelcomeSubtitle);
  SetControlText(lblLease, t.Lease);
  if (t.LeaseVisible != FLeaseShown) {
    FLeaseShown = t.LeaseVisible;
    Layout();
  }
  // The lease line shows only while both the lease and the details panel are visible.
  ShowWindow(lblLease, FLeaseShown && FDetailsVisible ? SW_SHOW : SW_HIDE);
}

// FQuit.Begin lets the quit run only once. The session stays open until the delay timer fires, so
// the balloon can still be seen.
void TfrmCustomRemoteHostForm::QuitByOperator() {
  if (!FQuit.Begin()) return;
  Log("Der Service hat das Beenden des Programms angefordert.");
  FTray->SetVisible(true);
  ShowBalloon(
      "Die Fernwartung wurde vom Servicemitarbeiter beendet. Das Programm wird geschlossen; für eine erneute "
      "Unterstützung starten Sie es bitte wieder.");
  SetTimer(FHandle, kQuitTimer, kQuitDelayMs, nullptr);
}

void TfrmCustomRemoteHostForm::QuitTimerFired() {
  // The timer is killed first, so it fires only once.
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

// Runs once per second from WM_TIMER. A reconnect runs silently, and errors from the session's
// Tick are logged without stopping the rest. While the session is running, screens are announced
// again on every third tick.
void TfrmCustomRemoteHostForm::Tick() {
  UpdateTick();
  ExpireDropGroups();
  if (FReconnect.Tick()) Connect(true);
  if (FSession) {
    try {
      FSession->Tick();
    } catch (const std::exception& e) {
      Log(e.what());
    }
  }
  AdaptFrameQuality();
  if (++FScreensAnnounceTicks > 2 && FSession && FSession->GetState() == ssRunning) {
    FScreensAnnounceTicks = 0;
    AnnounceScreens();
  }
  UpdateStatusTexts();
}

// ---------------------------------------------------------------------------------------
// Start modes handed over by the start-up

void TfrmCustomRemoteHostForm::ResumeOnStartup() {
  FQueue->Queue(
      [this] { Log("Die Fortsetzung nach einem Neustart steht in dieser Fassung noch nicht zur Verfügung."); });
}

void TfrmCustomRemoteHostForm::ResumeFromPipeOnStartup(const std::string& APipeName) {
  FQueue->Queue([this, APipeName] {
    Log("Die Übernahme einer Sitzung über die Übergabe (" + APipeName +
        ") steht in dieser Fassung noch nicht zur Verfügung.");
  });
}

// Called when a second start signals this instance; that start's AUTORUN switch arrives as the
// message's WPARAM.
void TfrmCustomRemoteHostForm::ActivateFromSecondInstance(bool AAutoRun) {
  ShowMainWindow();
  Log("Fernwartung erneut aufgerufen - die laufende Instanz wird verwendet.");
  if (AAutoRun) ConnectOnStartup();
}

// ---------------------------------------------------------------------------------------
// Window behaviour, tray and details

void TfrmCustomRemoteHostForm::HideToTray() {
  // The tray icon appears before the window hides, so the program stays reachable.
  FTray->SetVisible(true);
  ShowWindow(FHandle, SW_HIDE);
}

void TfrmCustomRemoteHostForm::ShowMainWindow() {
  ShowWindow(FHandle, SW_SHOWNORMAL);
  SetForegroundWindow(FHandle);
  BringWindowToTop(FHandle);
  // The tray icon stays while a session is in progress. It goes away only when there is no session
  // or the session is idle or closed.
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
  // Keeps the window's position and width and changes only its height.
  SetWindowPos(FHandle, nullptr, 0, 0, window.right - window.left, ClientHeightForDetails(AVisible),
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  // Scrolls the log to the caret, so the newest line is in view.
  if (AVisible) SendMessageW(memLog, EM_SCROLLCARET, 0, 0);
  InvalidateRect(FHandle, nullptr, FALSE);
}

// Hiding the button also closes an open details panel, so the panel is never left open without its
// button.
void TfrmCustomRemoteHostForm::ToggleDetailsButton() {
  FDetailsButtonVisible = !FDetailsButtonVisible;
  ShowWindow(btnDetails, FDetailsButtonVisible ? SW_SHOW : SW_HIDE);
  if (!FDetailsButtonVisible && FDetailsVisible) ShowDetails(false);
}

// qx:: names the free function, which the member of the same name would otherwise hide.
std::string TfrmCustomRemoteHostForm::TechnicianList() {
  return FSession ? qx::TechnicianList(FSession->GetMembers()) : "";
}

int TfrmCustomRemoteHostForm::ControllerCount() { return FSession ? qx::ControllerCount(FSession->GetMembers()) : 0; }

// TechnicianView turns the members and flags into the label, the tray tip, the menu entries and
// the clipboard permission. The result is kept in FTrayView for ShowTrayMenu.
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

// The technicians submenu lists names as greyed entries with consecutive ids from
// idTrayTechnicianFirst. Once appended as a popup it belongs to menu, so DestroyMenu(menu) frees
// both.
void TfrmCustomRemoteHostForm::ShowTrayMenu() {
  HMENU menu = CreatePopupMenu();
  HMENU technicians = CreatePopupMenu();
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
  // TrackPopupMenu returns after the user's choice, and the chosen command then arrives as
  // WM_COMMAND through HandleCommand.
  TrackPopupMenu(menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, FHandle, nullptr);
  PostMessageW(FHandle, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

// The hidden lblTrayBalloon mirrors the balloon text only when the tray actually showed the
// balloon.
void TfrmCustomRemoteHostForm::ShowBalloon(const std::string& AText) {
  if (FTray->ShowBalloon(BrandProductName(), AText)) SetControlText(lblTrayBalloon, BrandProductName() + "\n" + AText);
}

void TfrmCustomRemoteHostForm::ShowError(const std::string& AText) {
  MessageBoxW(FHandle, WideFromUtf8(AText).c_str(), WideFromUtf8(BrandProductName()).c_str(), MB_OK | MB_ICONERROR);
}

void TfrmCustomRemoteHostForm::ShareFolder(const std::string& APath) {
  // Without a session there is no transfer service whose policy could take the folder.
  (void)APath;
}

// ---------------------------------------------------------------------------------------
// Log

void TfrmCustomRemoteHostForm::Log(const std::string& AText) {
  // Lines from the form reach the file through WriteFileOnly. Session lines take the opposite
  // path, from the file log's callback into AppendLogLine with a "Sitzung: " prefix.
  AppendLogLine(AText);
  if (FSessionFileLog) FSessionFileLog->WriteFileOnly(AText);
}

// Appends by putting the caret at the end and replacing the empty selection, which also scrolls
// the control to the new line.
void TfrmCustomRemoteHostForm::AppendLogLine(const std::string& AText) {
  if (!memLog) return;
  SYSTEMTIME t;
  GetLocalTime(&t);
  std::wstring line = WideFromUtf8(WindowLogLine(t.wHour, t.wMinute, t.wSecond, AText) + "\r\n");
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
  // CF_UNICODETEXT needs the terminator, hence size + 1 units. Once SetClipboardData succeeds the
  // clipboard owns the block; on failure it is freed here.
  const size_t bytes = (number.size() + 1) * sizeof(wchar_t);
  if (HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
    if (void* p = GlobalLock(memory)) {
      memcpy(p, number.c_str(), bytes);
      GlobalUnlock(memory);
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
  SetInputAllowed(allowed);
  Log(allowed ? "Die Steuerung durch den Service ist erlaubt."
              : "Die Steuerung durch den Service ist gesperrt. Der Bildschirm wird weiterhin übertragen.");
}

void TfrmCustomRemoteHostForm::AllowDrawingClicked() {
  // While FAnnotSyncing is set, clicks on the box change nothing.
  if (FAnnotSyncing) return;
  SetDrawingAllowed(IsChecked(chkAllowDrawing));
}

void TfrmCustomRemoteHostForm::AutoReconnectClicked() {
  // The box's state is kept in the ini file at once.
  if (!FConfig.IniFileName().empty())
    TqxPrivateProfileIni(FConfig.IniFileName())
        .WriteString("Connection", "AutoReconnect", IsChecked(chkAutoReconnect) ? "1" : "0");
}

// The accelerator fires only for messages to this window or its children. The message loop must
// call this before dispatching.
bool TfrmCustomRemoteHostForm::PreTranslateMessage(MSG& AMsg) {
  if (!FHandle || !FAccelerators) return false;
  if (AMsg.hwnd != FHandle && !IsChild(FHandle, AMsg.hwnd)) return false;
  return TranslateAcceleratorW(FHandle, FAccelerators, &AMsg) != 0;
}

// Handles commands from the buttons, the accelerator and the tray menu. Check boxes act only on
// BN_CLICKED, so their other notifications are ignored.
void TfrmCustomRemoteHostForm::HandleCommand(int AId, int ANotification) {
  switch (AId) {
    case idPrimaryAction:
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
      // The tray entry flips the drawing permission and keeps the check box in step with it.
      SetChecked(chkAllowDrawing, !FAnnotEnabled);
      SetDrawingAllowed(!FAnnotEnabled);
      break;
    case idTrayClearDrawing: ClearDrawings(); break;
    case idTrayDiagnostics: StartDiagnosticsByUser(); break;
    case idTrayUpdate: InstallUpdate(); break;
    case idTrayEndSession:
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

// The low word of the tray callback's LPARAM carries the mouse message.
void TfrmCustomRemoteHostForm::HandleTrayMessage(UINT AMouseMessage) {
  switch (AMouseMessage) {
    case WM_LBUTTONDBLCLK: ShowMainWindow(); break;
    case WM_RBUTTONUP:
    case WM_CONTEXTMENU: ShowTrayMenu(); break;
    default: break;
  }
}

// ---------------------------------------------------------------------------------------
// Window procedures

LRESULT CALLBACK TfrmCustomRemoteHostForm::WindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  // The form pointer comes in CREATESTRUCT only with WM_NCCREATE, and storing it in GWLP_USERDATA
  // lets later messages find it. Messages before that, after WM_DESTROY has cleared FHandle, or at
  // WM_NCDESTROY go to DefWindowProc.
  if (AMsg == WM_NCCREATE) {
    auto* self = static_cast<TfrmCustomRemoteHostForm*>(reinterpret_cast<CREATESTRUCTW*>(ALParam)->lpCreateParams);
    self->FHandle = AWnd;
    SetWindowLongPtrW(AWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<TfrmCustomRemoteHostForm*>(GetWindowLongPtrW(AWnd, GWLP_USERDATA));
  if (AMsg == WM_NCDESTROY) SetWindowLongPtrW(AWnd, GWLP_USERDATA, 0);
  if (!self || !self->FHandle) return DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
  return self->HandleMessage(AMsg, AWParam, ALParam);
}

// Labels find their form through the parent's GWLP_USERDATA.
LRESULT CALLBACK TfrmCustomRemoteHostForm::LabelProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  switch (AMsg) {
    case WM_ERASEBKGND: return 1;
    case WM_NCHITTEST: return HTTRANSPARENT;  // a press on a label moves the window like the panel
    // A text change repaints the whole label, because its background is copied rather than erased.
    case WM_SETTEXT: {
      LRESULT r = DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
      InvalidateRect(AWnd, nullptr, FALSE);
      return r;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(AWnd, &ps);
      auto* form = reinterpret_cast<TfrmCustomRemoteHostForm*>(GetWindowLongPtrW(GetParent(AWnd), GWLP_USERDATA));
      if (form) form->PaintLabel(AWnd, dc);
      EndPaint(AWnd, &ps);
      return 0;
    }
    default: return DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
  }
}

LRESULT TfrmCustomRemoteHostForm::HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  // Without the AMsg != 0 check, a failed registration (0) would make every WM_NULL, such as the
  // one ShowTrayMenu posts, look like a second start.
  if (AMsg == ActivationMessage() && AMsg != 0) {
    ActivateFromSecondInstance(AWParam != 0);
    return 1;
  }
  static const UINT taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // TaskbarCreated arrives when the taskbar is recreated, and the tray icon is then added again.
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
        // For example, with the last tick at 10000 ms and three late WM_TIMER messages at 10990,
        // 10991 and 10992, only the first one runs Tick.
        if (now - FLastTickMs >= kTickSpacingMs) {
          FLastTickMs = now;
          Tick();
        }
      }
      if (AWParam == kQuitTimer) QuitTimerFired();
      return 0;
    case WM_LBUTTONDOWN:
      // The borderless window moves when dragged by its welcome panel.
      if (GET_Y_LPARAM(ALParam) < Scale(kWelcomeHeight)) {
        // A press in the welcome area starts a system move as if it were on a caption. Labels
        // return HTTRANSPARENT, so presses on them arrive here too.
        ReleaseCapture();
        SendMessageW(FHandle, WM_SYSCOMMAND, SC_MOVE | HTCAPTION, 0);
      }
      return 0;
    case WM_SYSCOMMAND:
      // Minimising hides the window to the tray instead. The low four bits of wParam are masked
      // off because the system uses them.
      if ((AWParam & 0xFFF0) == SC_MINIMIZE) {
        HideToTray();
        return 0;
      }
      break;
    case WM_DISPLAYCHANGE: RebuildOverlay(); break;
    case WM_DPICHANGED: {
      // The new DPI is in HIWORD. Fonts are recreated before Layout applies them, then the window
      // takes the suggested position at its own scaled size, and the welcome picture is rebuilt at
      // the new scale.
      FDpi = HIWORD(AWParam);
      const RECT* suggested = reinterpret_cast<const RECT*>(ALParam);
      CreateFonts();
      Layout();
      SetWindowPos(FHandle, nullptr, suggested->left, suggested->top, Scale(kClientWidth),
                   ClientHeightForDetails(FDetailsVisible), SWP_NOZORDER | SWP_NOACTIVATE);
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
    // The check box, the read-only edits and the static texts ask for their colours here. The
    // auto-reconnect box gets the welcome picture as its brush, the edits get white and the rest
    // get the details grey, with the lease line in maroon.
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(AWParam);
      HWND control = reinterpret_cast<HWND>(ALParam);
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
    // Closing destroys the window at once; FormDestroy closes any session during WM_DESTROY.
    case WM_CLOSE: DestroyWindow(FHandle); return 0;
    // The timers stop before FormDestroy, so no Tick runs during teardown. A null FHandle sends
    // later messages to DefWindowProc, and PostQuitMessage ends the message loop.
    case WM_DESTROY:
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
