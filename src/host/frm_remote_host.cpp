#include "host/frm_remote_host.h"

#include <shlobj.h>

#include "host/host_window_ids.h"
#include "utils/format.h"
#include "windows/brand_resource.h"
#include "windows/gdiplus_include.h"
#include "windows/gdiplus_picture.h"
#include "windows/host_settings.h"
#include "windows/instance_guard.h"
#include "windows/win_text.h"

namespace qx {

namespace {

constexpr UINT kDrainQueueMessage = WM_APP + 1;
constexpr int kClientWidth = 813;
constexpr int kWelcomeHeight = 300;
constexpr COLORREF kNavy = RGB(0x12, 0x23, 0x4a);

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

std::vector<std::string> BuiltInShareFolders(std::string& AIncoming) {
  std::string documents = KnownFolder(FOLDERID_Documents);
  std::string first = KnownFolder(FOLDERID_Desktop);
  if (first.empty()) first = documents;
  AIncoming = first;
  return {first, documents, KnownFolder(FOLDERID_Downloads)};
}

std::string LocalClockText() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return Format("%.2d:%.2d:%.2d", t.wHour, t.wMinute, t.wSecond);
}

TqxHostConfiguration NewConfiguration(std::shared_ptr<IqxHostSettingsStore> AStore) {
  std::string incoming;
  std::vector<std::string> shares = BuiltInShareFolders(incoming);
  return TqxHostConfiguration(std::move(AStore), std::move(shares), std::move(incoming));
}

}  // namespace

TfrmCustomRemoteHostForm::TfrmCustomRemoteHostForm(HINSTANCE AInstance, std::shared_ptr<TmodHostImagesModule> AImages,
                                                   std::shared_ptr<IqxHostSettingsStore> AStore)
    : FInstance(AInstance), FImages(std::move(AImages)), FConfig(NewConfiguration(std::move(AStore))), FQueue([this] {
        if (FHandle) PostMessageW(FHandle, kDrainQueueMessage, 0, 0);
      }) {
  FConfig.SetOnLog([this](const std::string& s) { Log(s); });
}

TfrmCustomRemoteHostForm::~TfrmCustomRemoteHostForm() {
  if (FHandle) DestroyWindow(FHandle);
  for (HFONT f : {FTitleFont, FSubtitleFont, FSmallFont})
    if (f) DeleteObject(f);
}

bool TfrmCustomRemoteHostForm::Create() {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = FInstance;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  wc.hbrBackground = nullptr;
  wc.lpszClassName = kMainWindowClass;
  RegisterClassExW(&wc);

  HDC screen = GetDC(nullptr);
  FDpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  if (FDpi <= 0) FDpi = 96;
  const int width = Scale(kClientWidth), height = Scale(kWelcomeHeight);
  const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2, y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  FHandle = CreateWindowExW(WS_EX_APPWINDOW, kMainWindowClass, L"Fernwartung", WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX,
                            x, y, width, height, nullptr, nullptr, FInstance, this);
  if (!FHandle) return false;
  FormCreate();
  return true;
}

void TfrmCustomRemoteHostForm::Show(int ACmdShow) {
  ShowWindow(FHandle, ACmdShow == SW_HIDE ? SW_SHOWNORMAL : ACmdShow);
  UpdateWindow(FHandle);
}

int TfrmCustomRemoteHostForm::Scale(int AValue) const { return MulDiv(AValue, FDpi, 96); }

void TfrmCustomRemoteHostForm::CreateControls() {
  auto font = [&](int APixels, int AWeight) {
    return CreateFontW(-Scale(APixels), 0, 0, 0, AWeight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI");
  };
  FTitleFont = font(19, FW_BOLD);
  FSubtitleFont = font(15, FW_NORMAL);
  FSmallFont = font(12, FW_NORMAL);
  auto child = [&](const wchar_t* AClass, const wchar_t* AText, DWORD AStyle, int AX, int AY, int AW, int AH, int AId) {
    HWND h = CreateWindowExW(0, AClass, AText, WS_CHILD | AStyle, Scale(AX), Scale(AY), Scale(AW), Scale(AH), FHandle,
                             reinterpret_cast<HMENU>(static_cast<INT_PTR>(AId)), FInstance, nullptr);
    SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(AId == idPrimaryAction ? FSubtitleFont : FSmallFont), TRUE);
    return h;
  };
  btnMinimize = child(L"BUTTON", L"Minimieren", WS_VISIBLE | BS_PUSHBUTTON, 620, 8, 90, 24, idMinimize);
  btnClose = child(L"BUTTON", L"Schließen", WS_VISIBLE | BS_PUSHBUTTON, 715, 8, 90, 24, idClose);
  btnPrimaryAction = child(L"BUTTON", L"Verbindung herstellen", WS_VISIBLE | WS_TABSTOP | BS_PUSHBUTTON, 260, 200, 300,
                           44, idPrimaryAction);
  chkAutoReconnect = child(L"BUTTON", L"Automatisch wieder verbinden", WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX, 575,
                           212, 225, 20, idAutoReconnect);
  cboGatewaySite =
      child(L"COMBOBOX", L"", WS_TABSTOP | CBS_DROPDOWNLIST | WS_VSCROLL, 260, 252, 300, 200, idGatewaySite);
  // The log panel belongs to the details view, which starts hidden.
  memLog = child(L"EDIT", L"", ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | WS_VSCROLL | WS_BORDER, 10, 310, 793, 240,
                 idLog);
  SendMessageW(memLog, EM_SETLIMITTEXT, 0, 0);
}

void TfrmCustomRemoteHostForm::FormCreate() {
  MakeProcessPerMonitorDpiAware();
  CreateControls();
  FVersionText = Format("Version: %s", AppVersion("0.0.0.0"));
  ApplyBranding();
  FAgentName = FImages ? FImages->RandomAgentName() : std::string();
  FillSiteList();
  UpdateStatusTexts();
  Log("Bereit. Die Verbindung ist noch nicht hergestellt.");
}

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

void TfrmCustomRemoteHostForm::FillSiteList() {
  if (!cboGatewaySite) return;
  SendMessageW(cboGatewaySite, CB_RESETCONTENT, 0, 0);
  for (const auto& s : FConfig.Sites())
    SendMessageW(cboGatewaySite, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(WideFromUtf8(s.Name).c_str()));
  if (!FConfig.Sites().empty()) SendMessageW(cboGatewaySite, CB_SETCURSEL, 0, 0);
  ShowWindow(cboGatewaySite, FConfig.SiteChooserVisible() ? SW_SHOW : SW_HIDE);
}

void TfrmCustomRemoteHostForm::UpdateStatusTexts() {
  SetWindowTextW(btnPrimaryAction, IsActive() ? L"Verbindung trennen" : L"Verbindung herstellen");
  EnableWindow(cboGatewaySite, !IsActive());
  FWelcomeTitle = BrandWelcomeTitle();
  FWelcomeSubtitle = Format(
      "Die %s ist aktuell nicht aktiv. Um die Verbindung herzustellen, klicken Sie einfach auf \"Verbindung "
      "herstellen\".",
      BrandProductName());
  InvalidateRect(FHandle, nullptr, FALSE);
}

bool TfrmCustomRemoteHostForm::IsActive() const { return false; }

void TfrmCustomRemoteHostForm::Configure(const std::string& AGatewayUrl, const std::string& AApiKey,
                                         const std::string& AApiSecret, const TBytes& APinnedGatewayKey) {
  FConfig.Configure(AGatewayUrl, AApiKey, AApiSecret, APinnedGatewayKey);
  FillSiteList();
}

void TfrmCustomRemoteHostForm::ConfigureVideo(int AFrameIntervalMs, int ATileSize, int AJpegQuality) {
  FConfig.ConfigureVideo(AFrameIntervalMs, ATileSize, AJpegQuality);
}

void TfrmCustomRemoteHostForm::ConfigureAdaptiveQuality(bool AEnabled, int AMinQuality, int ASlowSendMs) {
  FConfig.ConfigureAdaptiveQuality(AEnabled, AMinQuality, ASlowSendMs);
}

void TfrmCustomRemoteHostForm::ConfigureFiles(const std::string& AShareFolders, const std::string& AIncomingFolder,
                                              int64_t AClipboardMaxBytes) {
  FConfig.ConfigureFiles(AShareFolders, AIncomingFolder, AClipboardMaxBytes);
}

void TfrmCustomRemoteHostForm::ConfigureDiagnostics(bool AEnabled, bool AAllowRequest,
                                                    const std::string& ACatalogFile) {
  FConfig.ConfigureDiagnostics(AEnabled, AAllowRequest, ACatalogFile);
}

void TfrmCustomRemoteHostForm::ConfigureUpdate(bool AEnabled) { FConfig.ConfigureUpdate(AEnabled); }

void TfrmCustomRemoteHostForm::ConfigureSites(const std::vector<TqxGatewaySite>& ASites) {
  FConfig.ConfigureSites(ASites);
  FillSiteList();
}

void TfrmCustomRemoteHostForm::ConfigureLocal(const std::string& AIniFileName, const std::string& ALogFileName) {
  FConfig.ConfigureLocal(AIniFileName, ALogFileName);
  SendMessageW(chkAutoReconnect, BM_SETCHECK, FConfig.AutoReconnect() ? BST_CHECKED : BST_UNCHECKED, 0);
}

void TfrmCustomRemoteHostForm::ConnectOnStartup() {
  FQueue.Queue([this] {
    if (!IsActive()) Connect(false);
  });
}

void TfrmCustomRemoteHostForm::Connect(bool) {
  Log("Der Verbindungsaufbau zum Gateway steht in dieser Fassung noch nicht zur Verfügung.");
  UpdateStatusTexts();
}

void TfrmCustomRemoteHostForm::ResumeOnStartup() {
  FQueue.Queue(
      [this] { Log("Die Fortsetzung nach einem Neustart steht in dieser Fassung noch nicht zur Verfügung."); });
}

void TfrmCustomRemoteHostForm::ResumeFromPipeOnStartup(const std::string& APipeName) {
  FQueue.Queue([this, APipeName] {
    Log("Die Übernahme einer Sitzung über die Übergabe (" + APipeName +
        ") steht in dieser Fassung noch nicht zur Verfügung.");
  });
}

void TfrmCustomRemoteHostForm::ActivateFromSecondInstance(bool AAutoRun) {
  ShowMainWindow();
  Log("Fernwartung erneut aufgerufen - die laufende Instanz wird verwendet.");
  if (AAutoRun) ConnectOnStartup();
}

void TfrmCustomRemoteHostForm::ShowMainWindow() {
  ShowWindow(FHandle, SW_SHOW);
  if (IsIconic(FHandle)) ShowWindow(FHandle, SW_RESTORE);
  BringWindowToTop(FHandle);
  SetForegroundWindow(FHandle);
}

void TfrmCustomRemoteHostForm::Log(const std::string& AText) {
  if (memLog) {
    std::wstring line = WideFromUtf8(LocalClockText() + "  " + AText + "\r\n");
    int end = GetWindowTextLengthW(memLog);
    SendMessageW(memLog, EM_SETSEL, end, end);
    SendMessageW(memLog, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(line.c_str()));
  }
  if (FSessionFileLog) FSessionFileLog->WriteFileOnly(AText);
}

void TfrmCustomRemoteHostForm::Paint(HDC ADC) {
  RECT client;
  GetClientRect(FHandle, &client);
  const int w = client.right, h = client.bottom;
  HDC memory = CreateCompatibleDC(ADC);
  HBITMAP bitmap = CreateCompatibleBitmap(ADC, w, h);
  HGDIOBJ old = SelectObject(memory, bitmap);
  {
    EnsureGdiPlus();
    Gdiplus::Graphics g(memory);
    g.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    g.SetSmoothingMode(Gdiplus::SmoothingModeAntiAlias);
    const int welcome = Scale(kWelcomeHeight);
    if (auto* picture = dynamic_cast<TqxGdiPlusPicture*>(FBackground.get())) {
      g.DrawImage(picture->Bitmap(), 0, 0, w, welcome);
    } else {
      Gdiplus::LinearGradientBrush brush(Gdiplus::Point(0, 0), Gdiplus::Point(w, welcome),
                                         Gdiplus::Color(255, 0x12, 0x23, 0x4a), Gdiplus::Color(255, 0x1f, 0x4f, 0x8f));
      g.FillRectangle(&brush, 0, 0, w, welcome);
    }
    if (h > welcome) {
      Gdiplus::SolidBrush grey(Gdiplus::Color(255, 0xf0, 0xf0, 0xf0));
      g.FillRectangle(&grey, 0, welcome, w, h - welcome);
    }
    if (auto* agent = FImages ? dynamic_cast<TqxGdiPlusPicture*>(FImages->Agent(FAgentName).get()) : nullptr)
      g.DrawImage(agent->Bitmap(), Scale(40), Scale(50), Scale(193), Scale(228));
  }
  SetBkMode(memory, TRANSPARENT);
  auto text = [&](const std::string& AText, HFONT AFont, COLORREF AColor, int AX, int AY, int AW, int AH, UINT AFlags) {
    RECT r{Scale(AX), Scale(AY), Scale(AX + AW), Scale(AY + AH)};
    HGDIOBJ f = SelectObject(memory, AFont);
    SetTextColor(memory, AColor);
    std::wstring wide = WideFromUtf8(AText);
    DrawTextW(memory, wide.c_str(), -1, &r, AFlags | DT_NOPREFIX);
    SelectObject(memory, f);
  };
  text(FWelcomeTitle, FTitleFont, RGB(255, 255, 255), 260, 55, 530, 60, DT_WORDBREAK | DT_BOTTOM);
  text(FWelcomeSubtitle, FSubtitleFont, RGB(255, 255, 255), 260, 120, 530, 70, DT_WORDBREAK);
  text(FVersionText, FSmallFont, RGB(0xc0, 0xc0, 0xc0), 560, 276, 245, 18, DT_RIGHT | DT_SINGLELINE);
  BitBlt(ADC, 0, 0, w, h, memory, 0, 0, SRCCOPY);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
}

LRESULT CALLBACK TfrmCustomRemoteHostForm::WindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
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

LRESULT TfrmCustomRemoteHostForm::HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  if (AMsg == ActivationMessage() && AMsg != 0) {
    ActivateFromSecondInstance(AWParam != 0);
    return 1;
  }
  switch (AMsg) {
    case WM_CREATE:
      // An unelevated second start must reach an elevated first one.
      AllowActivationMessage(FHandle);
      return 0;
    case kDrainQueueMessage: FQueue.Drain(); return 0;
    case WM_NCHITTEST: {
      // The borderless window moves when dragged by its welcome panel.
      LRESULT hit = DefWindowProcW(FHandle, AMsg, AWParam, ALParam);
      return hit == HTCLIENT ? HTCAPTION : hit;
    }
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(FHandle, &ps);
      Paint(dc);
      EndPaint(FHandle, &ps);
      return 0;
    }
    case WM_CTLCOLORSTATIC:
      if (reinterpret_cast<HWND>(ALParam) == chkAutoReconnect) {
        SetTextColor(reinterpret_cast<HDC>(AWParam), RGB(255, 255, 255));
        SetBkColor(reinterpret_cast<HDC>(AWParam), kNavy);
        static HBRUSH navy = CreateSolidBrush(kNavy);
        return reinterpret_cast<LRESULT>(navy);
      }
      break;
    case WM_COMMAND:
      switch (LOWORD(AWParam)) {
        case idPrimaryAction: Connect(false); return 0;
        case idMinimize: ShowWindow(FHandle, SW_MINIMIZE); return 0;
        case idAutoReconnect:
          // The box's state is kept in the ini file at once.
          if (HIWORD(AWParam) == BN_CLICKED && !FConfig.IniFileName().empty())
            TqxPrivateProfileIni(FConfig.IniFileName())
                .WriteString("Connection", "AutoReconnect",
                             SendMessageW(chkAutoReconnect, BM_GETCHECK, 0, 0) == BST_CHECKED ? "1" : "0");
          return 0;
        case idClose: DestroyWindow(FHandle); return 0;
        default: break;
      }
      break;
    case WM_DESTROY:
      FHandle = nullptr;
      PostQuitMessage(0);
      return 0;
    default: break;
  }
  return DefWindowProcW(FHandle, AMsg, AWParam, ALParam);
}

}  // namespace qx
