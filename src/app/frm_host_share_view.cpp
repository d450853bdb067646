/*
 * Shows a technician's shared picture in a resizable window, with a drawing surface child, a
 * status bar and a three-button bar for pointing and drawing. Frames go to TqxSharePicture, whose
 * worker-thread reports are queued back to the main thread and dropped once FAlive is gone. Mouse,
 * key and timer messages from the surface are passed to TqxShareViewInput, which turns them into
 * annotation and laser messages for FOnAnnot and FOnLaser. Painting double-buffers the picture and
 * the board's strokes and lasers for the share screen. Create must run before Show, Close or any
 * layout does anything.
 */
#include "app/frm_host_share_view.h"

#include <commctrl.h>
#include <windowsx.h>

#include "annotation/win/annotation_painter.h"
#include "app/host_window_ids.h"
#include "app/window_class.h"
#include "core/win/win_text.h"
#include "screen/win/gdi_sink_draw.h"

namespace qx {

namespace {

constexpr wchar_t kScreenClass[] = L"TqxShareScreen";
// One timer drives the input ticks, the toolbar check and the board repaint check; 33 ms gives
// about 30 checks per second.
constexpr UINT_PTR kAnnotTimerId = 1;
constexpr UINT kAnnotTimerMs = 33;
constexpr int kClientWidth = 900, kClientHeight = 600;
constexpr int kToolbarHeight = 32;
constexpr char kWaiting[] = "Warte auf das Bild des Service...";

struct TButton {
  int Id;
  int Left;
  const char* Caption;
  const char* Hint;
};
// Left is in 96-dpi units and is scaled in CreateControls; 114 units between entries leaves 4
// units of gap after each 110-unit button.
constexpr TButton kButtons[] = {
    {idShareLaser, 4, "Zeigen",
     "Mit einem Laserpunkt auf etwas zeigen - der Servicemitarbeiter sieht es bei sich (Esc beendet)"},
    {idShareDraw, 118, "Zeichnen",
     "Etwas einkreisen oder unterstreichen - der Servicemitarbeiter sieht es bei sich (Esc beendet)"},
    {idShareClear, 232, "Löschen", "Die eigenen Zeichnungen entfernen"},
};

// Every input call takes this millisecond tick, so timings in TqxShareViewInput all share one
// clock.
uint64_t NowTick() { return GetTickCount64(); }

}  // namespace

TfrmHostShareView::TfrmHostShareView(HINSTANCE AInstance, std::shared_ptr<IqxMainThreadQueue> AQueue)
    : FInstance(AInstance),
      FQueue(std::move(AQueue)),
      FInput(
          [this](const TqxAnnotationMessage& m) {
            if (FOnAnnot) FOnAnnot(m);
          },
          [this](const TqxLaserMessage& m) {
            if (FOnLaser) FOnLaser(m);
          }) {
  // The worker reports on its own thread: the window hears of it on the main thread, and
  // only while it exists.
  std::weak_ptr<bool> alive = FAlive;
  auto queue = FQueue;
  FPicture = std::make_shared<TqxSharePicture>(
      [queue, alive, this] {
        queue->Queue([alive, this] {
          if (alive.lock()) Decoded();
        });
      },
      [queue, alive, this](const std::string& AText) {
        queue->Queue([alive, this, AText] {
          if (alive.lock() && FOnLog) FOnLog(AText);
        });
      });
}

TfrmHostShareView::~TfrmHostShareView() {
  // Reset first so callbacks already sitting in the queue find the weak_ptr expired and skip
  // Decoded and FOnLog.
  FAlive.reset();
  if (FHandle && FAnnotTimer) KillTimer(FHandle.Get(), kAnnotTimerId);
  FInput.HideLaser();
  FPicture->Stop();
  // With the user data cleared, WindowProc and ScreenProc fall back to DefWindowProcW for any
  // message that still arrives during teardown.
  if (FHandle) SetWindowLongPtrW(FHandle.Get(), GWLP_USERDATA, 0);
  if (FScreen) SetWindowLongPtrW(FScreen, GWLP_USERDATA, 0);
  FHandle.Reset();
}

int TfrmHostShareView::Scale(int AValue) const { return MulDiv(AValue, FDpi, 96); }

void TfrmHostShareView::Create() {
  RegisterPlainWindowClass(FInstance, kShareViewClass, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1),
                           LoadIconW(FInstance, MAKEINTRESOURCEW(1)));
  RegisterPlainWindowClass(FInstance, kScreenClass, nullptr, nullptr, CS_DBLCLKS);
  {
    TqxScreenDC screen;
    FDpi = GetDeviceCaps(screen.Get(), LOGPIXELSY);
    // A zero or negative reading would make Scale collapse every size, so 96 is used instead.
    if (FDpi <= 0) FDpi = 96;
  }
  const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, exStyle = WS_EX_APPWINDOW;
  // The client size is scaled first, then grown to a window size: at 144 dpi the 900 by 600 client
  // becomes 1350 by 900 before borders are added.
  RECT r{0, 0, Scale(kClientWidth), Scale(kClientHeight)};
  AdjustWindowRectEx(&r, style, FALSE, exStyle);
  // Starts as the whole screen so the size and centring still work if SPI_GETWORKAREA fails.
  RECT work{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  // The window is clamped to the work area and centred in it, so on a small screen it fills the
  // work area exactly.
  const int w = std::min<int>(r.right - r.left, work.right - work.left);
  const int h = std::min<int>(r.bottom - r.top, work.bottom - work.top);
  const int x = work.left + (work.right - work.left - w) / 2, y = work.top + (work.bottom - work.top - h) / 2;
  HWND handle = CreateWindowExW(exStyle, kShareViewClass, L"Der Service zeigt Ihnen etwas", style, x, y, w, h, nullptr,
                                nullptr, FInstance, nullptr);
  if (!handle) throw EqxRemote("Das Fenster zum Zeigen konnte nicht geöffnet werden.");
  FHandle.Reset(handle);
  // The user data is set before the procedure is swapped so WindowProc finds this on the first
  // message it receives.
  SetWindowLongPtrW(handle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(handle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WindowProc));
  CreateControls();
  SetStatus(kWaiting);
  Layout();
  FAnnotTimer = SetTimer(handle, kAnnotTimerId, kAnnotTimerMs, nullptr);
}

void TfrmHostShareView::CreateControls() {
  HWND h = FHandle.Get();
  // A negative height asks for character height: 9 points at 96 dpi is -12 pixels.
  FFont.Reset(CreateFontW(-MulDiv(9, FDpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                          OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Segoe UI"));
  auto font = [&](HWND AControl) { SendMessageW(AControl, WM_SETFONT, reinterpret_cast<WPARAM>(FFont.Get()), FALSE); };
  FScreen = CreateWindowExW(0, kScreenClass, L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 0, 0, 10, 10, h,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(idShareScreen)), FInstance, nullptr);
  SetWindowLongPtrW(FScreen, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(FScreen, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(ScreenProc));
  FStatusBar = CreateWindowExW(0, STATUSCLASSNAMEW, L"", WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP, 0, 0, 0, 0, h,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(idShareStatus)), FInstance, nullptr);
  font(FStatusBar);
  FToolTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, h, nullptr, FInstance, nullptr);
  SendMessageW(FToolTip, TTM_SETMAXTIPWIDTH, 0, Scale(360));
  for (const TButton& b : kButtons) {
    // Clear is a plain push button; Laser and Draw are push-like auto-check buttons that stay down
    // as toggles.
    const DWORD kind = b.Id == idShareClear ? BS_PUSHBUTTON : (BS_AUTOCHECKBOX | BS_PUSHLIKE);
    HWND button = CreateWindowExW(0, L"BUTTON", WideFromUtf8(b.Caption).c_str(), WS_CHILD | kind, Scale(b.Left),
                                  Scale(3), Scale(110), Scale(26), h,
                                  reinterpret_cast<HMENU>(static_cast<INT_PTR>(b.Id)), FInstance, nullptr);
    font(button);
    // The tool info holds a pointer to the hint text, so the strings live in a static array
    // indexed by the button's position in kButtons, 0 to 2; every window writes the same texts
    // into it.
    static std::wstring hints[3];
    std::wstring& hint = hints[&b - kButtons];
    hint = WideFromUtf8(b.Hint);
    TOOLINFOW ti{};
    ti.cbSize = sizeof ti;
    ti.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    ti.hwnd = h;
    ti.uId = reinterpret_cast<UINT_PTR>(button);
    ti.lpszText = hint.data();
    SendMessageW(FToolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&ti));
    (b.Id == idShareLaser ? FBtnLaser : b.Id == idShareDraw ? FBtnDraw : FBtnClear) = button;
  }
}

void TfrmHostShareView::Layout() {
  if (!FHandle) return;
  RECT client;
  GetClientRect(FHandle.Get(), &client);
  // The status bar places itself at the bottom on WM_SIZE, so it must run before its height is
  // read below.
  SendMessageW(FStatusBar, WM_SIZE, 0, 0);
  RECT status{};
  GetWindowRect(FStatusBar, &status);
  const int top = FToolbarShown ? Scale(kToolbarHeight) : 0;
  const int bottom = client.bottom - (status.bottom - status.top);
  // The surface fills the space between the bar (when shown) and the status bar; max keeps the
  // height at zero when the window is too small.
  MoveWindow(FScreen, 0, top, client.right, std::max(0, bottom - top), TRUE);
  for (HWND b : {FBtnLaser, FBtnDraw, FBtnClear}) ShowWindow(b, FToolbarShown ? SW_SHOW : SW_HIDE);
  UpdatePictureSize();
  InvalidateRect(FScreen, nullptr, FALSE);
}

void TfrmHostShareView::Show() {
  if (!FHandle) return;
  // Cleared so a later WM_CLOSE is handled again after the window was hidden.
  FClosing = false;
  ShowWindow(FHandle.Get(), IsIconic(FHandle.Get()) ? SW_RESTORE : SW_SHOW);
  SetForegroundWindow(FHandle.Get());
  BringWindowToTop(FHandle.Get());
  SetFocus(FScreen);
}

void TfrmHostShareView::Close() {
  // Set so that WM_CLOSE arriving while hidden does not call Close and FOnClosed a second time.
  FClosing = true;
  SetDrawMode(sdmView);
  if (FHandle) ShowWindow(FHandle.Get(), SW_HIDE);
}

void TfrmHostShareView::SetStatus(const std::string& AText) {
  SendMessageW(FStatusBar, SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(WideFromUtf8(AText).c_str()));
}

void TfrmHostShareView::SetDrawMode(TqxShareDrawMode AMode) {
  FInput.SetDrawMode(AMode, NowTick());
  UpdateButtons();
  // Until the first image arrives the waiting text stays in the status bar.
  if (FPicture->HasImage()) SetStatus(TqxShareViewInput::StatusText(AMode));
  InvalidateRect(FScreen, nullptr, FALSE);
}

void TfrmHostShareView::UpdateButtons() {
  Button_SetCheck(FBtnLaser, FInput.Mode() == sdmLaser ? BST_CHECKED : BST_UNCHECKED);
  Button_SetCheck(FBtnDraw, FInput.Mode() == sdmDraw ? BST_CHECKED : BST_UNCHECKED);
}

bool TfrmHostShareView::UpdatePictureSize() {
  TqxTileSurfaceSink& sink = FPicture->Sink();
  RECT box{};
  GetClientRect(FScreen, &box);
  TSize size;
  const bool ok = TqxShareViewInput::PictureSize(sink.HasKeyframe(), {sink.TargetWidth(), sink.TargetHeight()},
                                                 {box.right, box.bottom}, size);
  // When no size can be fitted the input gets an empty size.
  FInput.SetPicture(ok ? size : TSize{});
  return ok;
}

void TfrmHostShareView::Decoded() {
  if (FPicture->HasImage()) SetStatus(TqxShareViewInput::StatusText(FInput.Mode()));
  UpdatePictureSize();
  InvalidateRect(FScreen, nullptr, FALSE);
}

void TfrmHostShareView::UpdateToolbar() {
  // The bar is tied only to FOnAnnot being set; this is checked on every timer tick as well as
  // when the setter runs.
  const bool toolbar = static_cast<bool>(FOnAnnot);
  if (!FHandle || toolbar == FToolbarShown) return;
  FToolbarShown = toolbar;
  // Hiding the bar also leaves laser or draw mode, since its buttons are the only way back.
  if (!toolbar) SetDrawMode(sdmView);
  Layout();
}

void TfrmHostShareView::TimerTick() {
  FInput.Tick(NowTick());
  UpdateToolbar();
  // The version is taken here, not while painting: a paint of only an uncovered part of the
  // window must not count as having shown a change.
  if (FBoard && ShareBoardNeedsPaint(*FBoard, FPaintedVersion)) InvalidateRect(FScreen, nullptr, FALSE);
}

bool TfrmHostShareView::EscapePressed() {
  // When the input does not use the Escape, false lets the key fall through to default handling.
  if (!FInput.Escape(NowTick())) return false;
  SetDrawMode(sdmView);
  return true;
}

void TfrmHostShareView::PaintScreen(HDC ADC, const RECT& AClient) {
  const int w = AClient.right, h = AClient.bottom;
  if (w <= 0 || h <= 0) return;
  // Everything is drawn into a memory bitmap and copied in one BitBlt, which together with the
  // ignored WM_ERASEBKGND keeps the picture from flickering.
  TqxScopedMemoryDC memory(CreateCompatibleDC(ADC));
  TqxScopedGdiObject bitmap(CreateCompatibleBitmap(ADC, w, h));
  if (!memory || !bitmap) return;
  HGDIOBJ old = SelectObject(memory.Get(), bitmap.Get());
  // Without a fitted picture size the surface shows a grey background and the waiting text
  // instead.
  if (!UpdatePictureSize()) {
    FillRect(memory.Get(), &AClient, GetSysColorBrush(COLOR_BTNSHADOW));
    HGDIOBJ oldFont = SelectObject(memory.Get(), FFont.Get());
    SetBkMode(memory.Get(), TRANSPARENT);
    SetTextColor(memory.Get(), RGB(255, 255, 255));
    const std::wstring text = WideFromUtf8(kWaiting);
    TextOutW(memory.Get(), Scale(16), Scale(16), text.c_str(), static_cast<int>(text.size()));
    SelectObject(memory.Get(), oldFont);
  } else {
    FillRect(memory.Get(), &AClient, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    TqxTileSurfaceSink& sink = FPicture->Sink();
    TSize size;
    // The result is ignored because UpdatePictureSize just succeeded; only the fitted size is
    // needed, and the picture is drawn from the top-left with the rest left black.
    TqxShareViewInput::PictureSize(true, {sink.TargetWidth(), sink.TargetHeight()}, {w, h}, size);
    DrawTo(sink, memory.Get(), TRect{0, 0, size.Width, size.Height});
    if (FBoard) {
      const std::string screen(AnnotScreenShare);
      const auto strokes = FBoard->Strokes(screen);
      const auto lasers = FBoard->Lasers(screen);
      if (!strokes.empty() || !lasers.empty()) {
        Gdiplus::Graphics g(memory.Get());
        // Annotations are clipped to the picture and scaled to its pixel size, so they line up
        // with the image rather than the whole surface.
        g.SetClip(Gdiplus::Rect(0, 0, size.Width, size.Height));
        PaintAnnotations(g, strokes, lasers, {0, 0, double(size.Width), double(size.Height)}, FBoard->NowMs(),
                         FOnLabel);
      }
    }
  }
  BitBlt(ADC, 0, 0, w, h, memory.Get(), 0, 0, SRCCOPY);
  // The original bitmap is put back before the scoped wrappers free the bitmap and the memory DC.
  SelectObject(memory.Get(), old);
}

LRESULT CALLBACK TfrmHostShareView::WindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  auto* self = reinterpret_cast<TfrmHostShareView*>(GetWindowLongPtrW(AWnd, GWLP_USERDATA));
  // The pointer is null before Create stores it and after the destructor clears it.
  if (!self) return DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
  return self->HandleMessage(AMsg, AWParam, ALParam);
}

LRESULT CALLBACK TfrmHostShareView::ScreenProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  auto* self = reinterpret_cast<TfrmHostShareView*>(GetWindowLongPtrW(AWnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
  return self->HandleScreenMessage(AMsg, AWParam, ALParam);
}

LRESULT TfrmHostShareView::HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  HWND h = FHandle.Get();
  switch (AMsg) {
    case WM_SIZE: Layout(); return 0;
    case WM_TIMER:
      if (AWParam == kAnnotTimerId) TimerTick();
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(AWParam) != WA_INACTIVE) SetFocus(FScreen);
      return 0;
    case WM_KEYDOWN:
      if (AWParam == VK_ESCAPE && EscapePressed()) return 0;
      break;
    case WM_COMMAND: {
      const int id = LOWORD(AWParam);
      if (HIWORD(AWParam) != BN_CLICKED) break;
      if (id == idShareLaser || id == idShareDraw) {
        // The two toggles are one group in which both may be up.
        const bool down = Button_GetCheck(reinterpret_cast<HWND>(ALParam)) == BST_CHECKED;
        // After an auto-check click the button already shows its new state: up means view mode,
        // down means that button's mode, and UpdateButtons then raises the other toggle.
        SetDrawMode(!down ? sdmView : id == idShareDraw ? sdmDraw : sdmLaser);
      } else if (id == idShareClear) {
        FInput.ClearOwn();
        InvalidateRect(FScreen, nullptr, FALSE);
      }
      // Focus goes back to the surface so Escape and mouse input keep reaching it after a button
      // click.
      SetFocus(FScreen);
      return 0;
    }
    // The window is only hidden here and 0 keeps DefWindowProcW from destroying it; the owner
    // decides what to do through FOnClosed.
    case WM_CLOSE:
      if (!FClosing) {
        Close();
        if (FOnClosed) FOnClosed(this);
      }
      return 0;
    default: break;
  }
  return DefWindowProcW(h, AMsg, AWParam, ALParam);
}

LRESULT TfrmHostShareView::HandleScreenMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  // Read for every message but only meaningful for the mouse messages below.
  const int x = GET_X_LPARAM(ALParam), y = GET_Y_LPARAM(ALParam);
  switch (AMsg) {
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(FScreen, &ps);
      RECT client;
      GetClientRect(FScreen, &client);
      PaintScreen(dc, client);
      EndPaint(FScreen, &ps);
      return 0;
    }
    case WM_SIZE: UpdatePictureSize(); return 0;
    // Without this the dialog-style key handling could take Escape and arrows before the surface
    // sees them.
    case WM_GETDLGCODE: return DLGC_WANTALLKEYS;
    case WM_KEYDOWN:
      if (AWParam == VK_ESCAPE && EscapePressed()) return 0;
      break;
    case WM_LBUTTONDOWN:
      SetFocus(FScreen);
      // Capture keeps moves and the release coming to the surface while a stroke is dragged
      // outside it.
      SetCapture(FScreen);
      FInput.MouseDown(x, y, NowTick());
      return 0;
    case WM_MOUSEMOVE:
      // Leave tracking must be requested again after each WM_MOUSELEAVE, so FTracking records
      // whether a request is active.
      if (!FTracking) {
        TRACKMOUSEEVENT track{sizeof track, TME_LEAVE, FScreen, 0};
        FTracking = TrackMouseEvent(&track) != FALSE;
      }
      FInput.MouseMove(x, y, NowTick());
      return 0;
    case WM_LBUTTONUP:
      if (GetCapture() == FScreen) ReleaseCapture();
      FInput.MouseUp(NowTick());
      return 0;
    case WM_MOUSELEAVE:
      FTracking = false;
      FInput.MouseLeave();
      return 0;
    case WM_SETCURSOR:
      // Only the client area gets the mode's cursor: cross for drawing, hand for the laser, arrow
      // for viewing; borders keep the default.
      if (LOWORD(ALParam) == HTCLIENT) {
        const auto shape = FInput.Mode() == sdmDraw ? IDC_CROSS : FInput.Mode() == sdmLaser ? IDC_HAND : IDC_ARROW;
        SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(shape)));
        return TRUE;
      }
      break;
    default: break;
  }
  return DefWindowProcW(FScreen, AMsg, AWParam, ALParam);
}

}  // namespace qx
