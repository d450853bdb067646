/*
 * Shows a small, slightly transparent, always-on-top popup that reports a transfer's text and
 * percentage and offers an owner-drawn stop button. The constructor builds the window and its
 * children at the screen's DPI, and then Layout sizes the window. ShowProgress places the window
 * at the bottom right the first time it shows. All positions come from 96-dpi constants passed
 * through Scale. HandleMessage paints the logo and button, refuses activation, forwards the button
 * click to the cancel callback and re-lays everything out on a DPI change.
 */
#include "app/frm_transfer_status.h"

#include <commctrl.h>

#include "app/host_art.h"
#include "app/host_window_ids.h"
#include "app/window_class.h"
#include "core/win/win_text.h"
#include "utils/format.h"

namespace qx {

namespace {

// Designed at 96 dpi.
constexpr int kLogoLeft = 8, kLogoSize = 45;
// Text and progress bar share the same left edge and width; the bar sits below the text line.
constexpr int kTextLeft = 72, kTextTop = 8, kTextWidth = 216, kTextHeight = 18;
constexpr int kBarTop = 30, kBarHeight = 17;
constexpr int kButtonSize = 26, kButtonGap = 8;
constexpr int kClientHeight = 61;
constexpr int kScreenMargin = 16;
// Out of 255, so the popup is about 92% opaque.
constexpr BYTE kAlpha = 235;

}  // namespace

TfrmTransferStatus::TfrmTransferStatus(HINSTANCE AInstance, std::function<void()> AOnCancelClick)
    : FInstance(AInstance), FOnCancelClick(std::move(AOnCancelClick)) {
  // The class background brush is the window colour, which WM_CTLCOLORSTATIC below matches for the
  // text.
  if (!RegisterPlainWindowClass(FInstance, kTransferStatusClass, reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1)))
    throw EqxRemote(Format("Die Fensterklasse lässt sich nicht anlegen (Fehler %d).", GetLastError()));
  {
    TqxScreenDC screen;
    FDpi = GetDeviceCaps(screen.Get(), LOGPIXELSY);
    // Falls back to 96 when the device reports nothing usable, so Scale stays the identity rather
    // than collapsing to zero.
    if (FDpi <= 0) FDpi = 96;
  }
  // The extended styles keep the popup layered, above other windows, off the task bar and from
  // taking focus when shown or clicked.
  FHandle.Reset(CreateWindowExW(WS_EX_LAYERED | WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE,
                                kTransferStatusClass, L"Übertragung", WS_POPUP, 0, 0, Scale(300), Scale(kClientHeight),
                                nullptr, nullptr, FInstance, nullptr));
  if (!FHandle) throw EqxRemote(Format("Das Fenster lässt sich nicht anlegen (Fehler %d).", GetLastError()));
  // The object pointer is stored before the procedure is swapped in, because WindowProc reads it
  // on every message.
  SetWindowLongPtrW(FHandle.Get(), GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(FHandle.Get(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&WindowProc));
  SetLayeredWindowAttributes(FHandle.Get(), 0, kAlpha, LWA_ALPHA);

  FText = CreateWindowExW(0, L"STATIC", L"Übertragung läuft...",
                          WS_CHILD | WS_VISIBLE | SS_LEFT | SS_ENDELLIPSIS | SS_NOPREFIX, 0, 0, 0, 0, FHandle.Get(),
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(idTransferText)), FInstance, nullptr);
  FProgress = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, FHandle.Get(),
                              reinterpret_cast<HMENU>(static_cast<INT_PTR>(idTransferProgress)), FInstance, nullptr);
  // The range is 0 to 100, so ShowProgress's APercent is read as a percentage.
  SendMessageW(FProgress, PBM_SETRANGE32, 0, 100);
  // Only the text label gets the font; the button is owner-drawn and the bar has no text.
  ApplyFont();

  FCancelButton =
      CreateWindowExW(0, L"BUTTON", L"Abbrechen", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 0, 0, 0, 0, FHandle.Get(),
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(idTransferCancel)), FInstance, nullptr);
  // A missing button is not fatal: the popup works without cancel, Layout falls back to its fixed
  // width and the caller can read CreateError.
  if (!FCancelButton) {
    FCreateError = Format("EqxRemote: Die Schaltfläche lässt sich nicht anlegen (Fehler %d).", GetLastError());
  } else {
    FToolTip =
        CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, FHandle.Get(), nullptr, FInstance, nullptr);
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    // TTF_SUBCLASS lets the tooltip watch the button's mouse messages itself, so no relaying code
    // is needed here.
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = FHandle.Get();
    tool.uId = reinterpret_cast<UINT_PTR>(FCancelButton);
    std::wstring hint = L"Abbrechen";
    tool.lpszText = hint.data();
    if (FToolTip) SendMessageW(FToolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
  FLogo = CreateAppIcon(Scale(kLogoSize));
  Layout();
}

TfrmTransferStatus::~TfrmTransferStatus() {
  // Detaches the object first, because FHandle is a member and its window is destroyed only after
  // this body runs. WindowProc then routes those last messages to DefWindowProcW.
  if (FHandle) SetWindowLongPtrW(FHandle.Get(), GWLP_USERDATA, 0);
  if (FToolTip) DestroyWindow(FToolTip);
  if (FLogo) DestroyIcon(FLogo);
}

void TfrmTransferStatus::ApplyFont() {
  // A negative height asks for a character height in pixels: 9 pt at 96 dpi gives -12, at 144 dpi
  // -18.
  FFont.Reset(CreateFontW(-MulDiv(9, FDpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI"));
  SendMessageW(FText, WM_SETFONT, reinterpret_cast<WPARAM>(FFont.Get()), TRUE);
}

void TfrmTransferStatus::Layout() {
  // The button sits to the right of the text and bar. At 96 dpi its top is 30 + (17 - 26) / 2 =
  // 26, so it is centred on the bar. The client width is 288 + 8 + 26 + 8 = 330, against 300
  // without a button.
  const int barRight = Scale(kTextLeft + kTextWidth);
  MoveWindow(FText, Scale(kTextLeft), Scale(kTextTop), Scale(kTextWidth), Scale(kTextHeight), FALSE);
  MoveWindow(FProgress, Scale(kTextLeft), Scale(kBarTop), Scale(kTextWidth), Scale(kBarHeight), FALSE);
  int clientWidth = Scale(300);
  if (FCancelButton) {
    const int size = Scale(kButtonSize);
    const int top = Scale(kBarTop) + (Scale(kBarHeight) - size) / 2;
    MoveWindow(FCancelButton, barRight + Scale(kButtonGap), top, size, size, FALSE);
    clientWidth = barRight + Scale(kButtonGap) + size + Scale(kLogoLeft);
  }
  RECT r{0, 0, clientWidth, Scale(kClientHeight)};
  // Turns the wanted client size into a window size for the popup's own styles.
  AdjustWindowRectEx(&r, GetWindowLongW(FHandle.Get(), GWL_STYLE), FALSE, GetWindowLongW(FHandle.Get(), GWL_EXSTYLE));
  SetWindowPos(FHandle.Get(), nullptr, 0, 0, r.right - r.left, r.bottom - r.top,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TfrmTransferStatus::PlaceBottomRight() {
  // Keeps the full primary-screen size if the work-area query fails. The margin is not scaled, so
  // it is 16 pixels at every DPI.
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  RECT own{};
  GetWindowRect(FHandle.Get(), &own);
  const int w = own.right - own.left, h = own.bottom - own.top;
  SetWindowPos(FHandle.Get(), nullptr, work.right - w - kScreenMargin, work.bottom - h - kScreenMargin, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TfrmTransferStatus::ShowProgress(const std::string& AText, int APercent) {
  // Failure to set the text throws, and the progress bar and visibility then stay unchanged for
  // this call.
  if (!SetWindowTextW(FText, WideFromUtf8(AText).c_str()))
    throw EqxRemote(Format("Der Text lässt sich nicht setzen (Fehler %d).", GetLastError()));
  SendMessageW(FProgress, PBM_SETPOS, static_cast<WPARAM>(APercent), 0);
  // Positions the window only when it goes from hidden to shown, so a window moved by a DPI change
  // is not moved again on each update.
  if (!IsWindowVisible(FHandle.Get())) {
    PlaceBottomRight();
    ShowWindow(FHandle.Get(), SW_SHOWNOACTIVATE);
  }
  // Raised to the top on every update, so other topmost windows opened meanwhile do not cover it.
  SetWindowPos(FHandle.Get(), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
}

void TfrmTransferStatus::Hide() { ShowWindow(FHandle.Get(), SW_HIDE); }

void TfrmTransferStatus::PaintLogo(HDC ADC) {
  if (FLogo)
    DrawIconEx(ADC, Scale(kLogoLeft), Scale(8), FLogo, Scale(kLogoSize), Scale(kLogoSize), 0, nullptr, DI_NORMAL);
}

// A flat button with the stop sign: a red rounded square with a white bar.
void TfrmTransferStatus::PaintStopButton(const DRAWITEMSTRUCT& AItem) {
  const RECT& r = AItem.rcItem;
  const bool pressed = (AItem.itemState & ODS_SELECTED) != 0;
  // The pressed state darkens the whole button area; otherwise it blends into the window
  // background.
  FillRect(AItem.hDC, &r, GetSysColorBrush(pressed ? COLOR_BTNSHADOW : COLOR_WINDOW));
  const int image = Scale(20);
  // The 20-pixel (scaled) sign is centred in the button. At 96 dpi in a 26-pixel button it starts
  // 3 pixels in.
  const int x = r.left + (r.right - r.left - image) / 2, y = r.top + (r.bottom - r.top - image) / 2;
  TqxScopedGdiObject red(CreateSolidBrush(RGB(196, 43, 28)));
  TqxScopedGdiObject pen(CreatePen(PS_SOLID, 1, RGB(160, 30, 20)));
  // The old objects are selected back before red and pen go out of scope, so the brush and pen are
  // never deleted while still selected.
  HGDIOBJ oldBrush = SelectObject(AItem.hDC, red.Get());
  HGDIOBJ oldPen = SelectObject(AItem.hDC, pen.Get());
  RoundRect(AItem.hDC, x, y, x + image, y + image, Scale(6), Scale(6));
  SelectObject(AItem.hDC, oldBrush);
  SelectObject(AItem.hDC, oldPen);
  // At 96 dpi the inset is 5, so the white shape covers the middle 10 by 10 pixels of the 20-pixel
  // sign.
  const int inset = image / 4;
  RECT bar{x + inset, y + inset, x + image - inset, y + image - inset};
  FillRect(AItem.hDC, &bar, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  if (AItem.itemState & ODS_FOCUS) DrawFocusRect(AItem.hDC, &r);
}

LRESULT CALLBACK TfrmTransferStatus::WindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  auto* self = reinterpret_cast<TfrmTransferStatus*>(GetWindowLongPtrW(AWnd, GWLP_USERDATA));
  // Messages that arrive before the pointer is stored or after the destructor cleared it get
  // default handling.
  if (!self) return DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
  return self->HandleMessage(AMsg, AWParam, ALParam);
}

LRESULT TfrmTransferStatus::HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  switch (AMsg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(FHandle.Get(), &ps);
      PaintLogo(dc);
      EndPaint(FHandle.Get(), &ps);
      return 0;
    }
    case WM_CTLCOLORSTATIC:
      SetBkMode(reinterpret_cast<HDC>(AWParam), TRANSPARENT);
      // Static text draws transparently on the same window brush, so the label shows no
      // differently coloured box.
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    case WM_DRAWITEM: {
      const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(ALParam);
      if (item && item->CtlID == idTransferCancel) {
        PaintStopButton(*item);
        return TRUE;
      }
      break;
    }
    case WM_COMMAND:
      if (LOWORD(AWParam) == idTransferCancel && HIWORD(AWParam) == BN_CLICKED && FOnCancelClick) {
        // The handler may hide or free this window: copy it first.
        auto handler = FOnCancelClick;
        handler();
        return 0;
      }
      break;
    // Clicks do not activate the popup, so keyboard focus stays with the user's current program.
    case WM_MOUSEACTIVATE: return MA_NOACTIVATE;
    case WM_DPICHANGED:
      // The high word carries the new vertical DPI. Font, layout and position are rebuilt from it,
      // and the system's suggested rectangle is not used.
      FDpi = HIWORD(AWParam);
      ApplyFont();
      Layout();
      if (IsWindowVisible(FHandle.Get())) PlaceBottomRight();
      return 0;
  }
  return DefWindowProcW(FHandle.Get(), AMsg, AWParam, ALParam);
}

}  // namespace qx
