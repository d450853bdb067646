/*
 * A topmost modal prompt with a yes and a no button, optionally counting down to an automatic yes.
 * Confirm and Countdown build an instance on the stack, and ShowModal registers the window class
 * once, creates the window and its controls, sizes them for the window's DPI and runs its own
 * message loop until Close sets FDone. WindowProc routes messages to the instance stored in
 * GWLP_USERDATA at WM_NCCREATE, and HandleMessage turns the buttons, Escape, the close box and
 * timer ticks into Close. The destructor destroys the window and both fonts.
 */
#include "app/frm_resume_prompt.h"

#include <algorithm>

#include "core/win/win_text.h"
#include "utils/format.h"

namespace qx {

namespace {

constexpr UINT_PTR kCountdownTimer = 1;  // tmrCountdown
constexpr int kYesId = IDYES;
constexpr int kNoId = IDNO;
constexpr const wchar_t* kClassName = L"TfrmResumePrompt";
constexpr int kClientWidth = 460;
constexpr int kMargin = 16;
constexpr int kButtonWidth = 150;
constexpr int kButtonHeight = 30;

// Line height is the font's height plus its external leading, measured on the control's DC; the
// previous font is put back before the DC is released.
int LineHeight(HWND AControl, HFONT AFont) {
  HDC dc = GetDC(AControl);
  HGDIOBJ old = SelectObject(dc, AFont);
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  SelectObject(dc, old);
  ReleaseDC(AControl, dc);
  return tm.tmHeight + tm.tmExternalLeading;
}

}  // namespace

TfrmResumePrompt::TfrmResumePrompt(const std::string& ATitle, const std::string& AText, const std::string& AYes,
                                   const std::string& ANo, const std::string& ACountdownText, int ASeconds)
    : FTitle(ATitle), FText(AText), FYes(AYes), FNo(ANo), FRemaining(ASeconds), FCountdownText(ACountdownText) {}

TfrmResumePrompt::~TfrmResumePrompt() {
  if (FHandle) DestroyWindow(FHandle);
  if (FFont) DeleteObject(FFont);
  if (FBoldFont) DeleteObject(FBoldFont);
}

bool TfrmResumePrompt::Confirm(const std::string& ATitle, const std::string& AText, const std::string& AYesCaption,
                               const std::string& ANoCaption) {
  // Empty countdown text and zero seconds make this a plain question without a timer.
  TfrmResumePrompt prompt(ATitle, AText, AYesCaption, ANoCaption, std::string(), 0);
  return prompt.ShowModal();
}

bool TfrmResumePrompt::Countdown(const std::string& ATitle, const std::string& AText, const std::string& ACountdownText,
                                 const std::string& AGoCaption, const std::string& ACancelCaption, int ASeconds) {
  // Seconds are clamped to at least 1, so a call with 0 still shows "1" and answers yes after one
  // tick.
  TfrmResumePrompt prompt(ATitle, AText, AGoCaption, ACancelCaption, ACountdownText, std::max(ASeconds, 1));
  return prompt.ShowModal();
}

bool TfrmResumePrompt::ShowModal() {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  // The class is registered only if no earlier prompt has done so; cbSize is set again before
  // filling the structure for registration.
  if (!GetClassInfoExW(instance, kClassName, &wc)) {
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);
  }
  // Countdown mode depends only on the countdown text being non-empty.
  const bool countdown = !FCountdownText.empty();
  // The 100x100 size is a placeholder that Layout replaces. this travels as the create parameter
  // so WindowProc can attach the instance.
  FHandle = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_TOPMOST, kClassName, WideFromUtf8(FTitle).c_str(),
                            WS_POPUP | WS_CAPTION | WS_SYSMENU, 0, 0, 100, 100, nullptr, nullptr, instance, this);
  if (!FHandle) return false;
  FDpi = static_cast<int>(GetDpiForWindow(FHandle));
  if (FDpi <= 0) FDpi = 96;
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
  LOGFONTW font = metrics.lfMessageFont;
  // Nine points in pixels: at 96 dpi -MulDiv(9, 96, 72) gives -12, at 144 dpi -18.
  font.lfHeight = -MulDiv(9, FDpi, 72);
  FFont = CreateFontIndirectW(&font);
  font.lfWeight = FW_BOLD;
  FBoldFont = CreateFontIndirectW(&font);

  lblText = CreateWindowExW(0, L"STATIC", WideFromUtf8(FText).c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0,
                            0, 10, 10, FHandle, nullptr, instance, nullptr);
  // The countdown label always exists but is visible only in countdown mode.
  lblCountdown = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | (countdown ? WS_VISIBLE : 0) | SS_LEFT | SS_NOPREFIX, 0,
                                 0, 10, 10, FHandle, nullptr, instance, nullptr);
  // In a plain question "no" is the safe answer: it has the focus and "yes" is no default.
  btnYes = CreateWindowExW(0, L"BUTTON", WideFromUtf8(FYes).c_str(),
                           WS_CHILD | WS_VISIBLE | WS_TABSTOP | (countdown ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON), 0, 0,
                           10, 10, FHandle, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kYesId)), instance, nullptr);
  btnNo = CreateWindowExW(0, L"BUTTON", WideFromUtf8(FNo).c_str(),
                          WS_CHILD | WS_VISIBLE | WS_TABSTOP | (countdown ? BS_PUSHBUTTON : BS_DEFPUSHBUTTON), 0, 0, 10,
                          10, FHandle, reinterpret_cast<HMENU>(static_cast<INT_PTR>(kNoId)), instance, nullptr);
  // The controls only use the fonts; the prompt keeps ownership and deletes them in its
  // destructor.
  for (HWND c : {lblText, btnYes, btnNo}) SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
  SendMessageW(lblCountdown, WM_SETFONT, reinterpret_cast<WPARAM>(FBoldFont), FALSE);
  Layout();
  if (countdown) {
    // The first value is shown before the first tick; the timer then fires every 1000 ms.
    UpdateCountdown();
    SetTimer(FHandle, kCountdownTimer, 1000, nullptr);
  }
  ShowWindow(FHandle, SW_SHOWNORMAL);
  SetForegroundWindow(FHandle);
  // In countdown mode the focus is on yes, matching its default-button style.
  SetFocus(countdown ? btnYes : btnNo);

  MSG msg;
  // The loop ends when Close sets FDone or when GetMessageW returns 0 for WM_QUIT or -1.
  // IsDialogMessageW handles Tab, Enter and Escape; Escape arrives as IDCANCEL.
  while (!FDone && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (IsDialogMessageW(FHandle, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (!FDone) PostQuitMessage(static_cast<int>(msg.wParam));  // WM_QUIT belongs to the program's own loop
  return FResult;
}

void TfrmResumePrompt::Layout() {
  auto scale = [this](int AValue) { return MulDiv(AValue, FDpi, 96); };
  // At 144 dpi the margin becomes 24 and the text width 690 - 48 = 642.
  const int margin = scale(kMargin), width = scale(kClientWidth) - 2 * margin;
  const int line = LineHeight(lblText, FFont);
  RECT r{0, 0, width, 0};
  HDC dc = GetDC(lblText);
  HGDIOBJ old = SelectObject(dc, FFont);
  // DT_CALCRECT only measures: for the fixed width it sets r.bottom to the wrapped text's height
  // without drawing.
  DrawTextW(dc, WideFromUtf8(FText).c_str(), -1, &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  SelectObject(dc, old);
  ReleaseDC(lblText, dc);
  // The text box is at least four lines high, plus half a line below.
  const int textHeight = std::max<int>(r.bottom - r.top, 4 * line) + line / 2;
  int y = margin;
  MoveWindow(lblText, margin, y, width, textHeight, FALSE);
  y += textHeight;
  // Space for the countdown line is reserved when the label is visible or countdown text exists.
  if (IsWindowVisible(lblCountdown) || !FCountdownText.empty()) {
    y += margin / 2;
    const int h = LineHeight(lblCountdown, FBoldFont) * 5 / 4;
    MoveWindow(lblCountdown, margin, y, width, h, FALSE);
    y += h;
  }
  y += margin;
  const int bw = scale(kButtonWidth), bh = scale(kButtonHeight);
  // No sits at the right edge, and Yes sits left of it with a half-margin gap.
  MoveWindow(btnNo, margin + width - bw, y, bw, bh, FALSE);
  MoveWindow(btnYes, margin + width - 2 * bw - margin / 2, y, bw, bh, FALSE);
  y += bh + margin;
  // y is now the client height; AdjustWindowRectExForDpi turns the client rectangle into the outer
  // window size for this DPI.
  RECT frame{0, 0, width + 2 * margin, y};
  AdjustWindowRectExForDpi(&frame, WS_POPUP | WS_CAPTION | WS_SYSMENU, FALSE, WS_EX_DLGMODALFRAME,
                           static_cast<UINT>(FDpi));
  const int w = frame.right - frame.left, h = frame.bottom - frame.top;
  HMONITOR monitor = MonitorFromWindow(FHandle, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{sizeof info};
  GetMonitorInfoW(monitor, &info);
  const RECT& wa = info.rcWork;
  // Centred in the work area of the window's monitor, kept topmost and not activated by this call.
  SetWindowPos(FHandle, HWND_TOPMOST, wa.left + (wa.right - wa.left - w) / 2, wa.top + (wa.bottom - wa.top - h) / 2, w,
               h, SWP_NOACTIVATE);
  InvalidateRect(FHandle, nullptr, TRUE);
}

void TfrmResumePrompt::UpdateCountdown() {
  // FCountdownText is a format string that receives the remaining seconds.
  SetWindowTextW(lblCountdown, WideFromUtf8(Format(FCountdownText, FRemaining)).c_str());
}

void TfrmResumePrompt::Close(bool AYes) {
  // Only the first call counts, so a timer tick after a click cannot change the result.
  if (FDone) return;
  KillTimer(FHandle, kCountdownTimer);
  FResult = AYes;
  FDone = true;
  // The window is only hidden here; the destructor destroys it.
  ShowWindow(FHandle, SW_HIDE);
}

LRESULT CALLBACK TfrmResumePrompt::WindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  // WM_NCCREATE carries the create parameter; messages that come before it find no instance and go
  // to DefWindowProcW.
  if (AMsg == WM_NCCREATE) {
    auto* self = static_cast<TfrmResumePrompt*>(reinterpret_cast<CREATESTRUCTW*>(ALParam)->lpCreateParams);
    SetWindowLongPtrW(AWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->FHandle = AWnd;
  }
  auto* self = reinterpret_cast<TfrmResumePrompt*>(GetWindowLongPtrW(AWnd, GWLP_USERDATA));
  return self ? self->HandleMessage(AMsg, AWParam, ALParam) : DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
}

LRESULT TfrmResumePrompt::HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  switch (AMsg) {
    case WM_COMMAND:
      if (LOWORD(AWParam) == kYesId) Close(true);
      // IDCANCEL counts as no, so Escape declines.
      if (LOWORD(AWParam) == kNoId || LOWORD(AWParam) == IDCANCEL) Close(false);
      return 0;
    case WM_CLOSE: Close(false); return 0;
    case WM_TIMER:
      // Each tick lowers the count and shows it; with 3 seconds the label reads 2, 1, 0 and the
      // third tick answers yes.
      if (AWParam == kCountdownTimer && !FDone) {
        --FRemaining;
        UpdateCountdown();
        if (FRemaining <= 0) Close(true);
      }
      return 0;
    case WM_DPICHANGED:
      // The new DPI comes from the high word of wParam; Layout recomputes all sizes from it and
      // centres the window again.
      FDpi = HIWORD(AWParam);
      Layout();
      return 0;
    case WM_CTLCOLORSTATIC: {
      // Labels draw their text transparently on the button-face brush, the same brush the window
      // class uses for its background.
      HDC dc = reinterpret_cast<HDC>(AWParam);
      SetBkMode(dc, TRANSPARENT);
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    default: break;
  }
  return DefWindowProcW(FHandle, AMsg, AWParam, ALParam);
}

}  // namespace qx
