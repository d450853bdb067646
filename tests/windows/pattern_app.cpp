// qxpatternapp: a window with a known picture, a button and an edit field for the
// end-to-end tests (what the technician sees and steers), or with scrolling text for the
// capture benchmark. Geometry in pattern_app_layout.h.
//   qxpatternapp [--x N] [--y N] [--out FILE] [--seconds N] [--scroll] [--stamp] [--flip MS]
// --out receives one UTF-8 line per event, flushed at once:
//   focus          the edit field got the focus (also once at start)
//   ready <hwnd>   the window is shown (handle in decimal)
//   click          the button was clicked
//   text <text>    the edit field's whole text after every change
//   flip <RRGGBB>  (--flip) the first block was just painted in this colour
// --stamp puts the wall clock (Unix milliseconds with fraction) and a space before every
// line, for latency measurements against other programs on the same machine.
// --flip MS alternates the first block between its colour and kFlipColour every MS.
// Ends when closed or after --seconds (default 120).
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "core/win/win_text.h"
#include "pattern_app_layout.h"

using namespace qx;
namespace layout = qx::pattern_app;

namespace {

constexpr UINT_PTR kEndTimer = 1;
constexpr UINT_PTR kScrollTimer = 2;
constexpr UINT_PTR kFlipTimer = 3;
constexpr wchar_t kClassName[] = L"QxPatternApp";

struct TOptions {
  int X = layout::kDefaultX;
  int Y = layout::kDefaultY;
  int Seconds = layout::kDefaultSeconds;
  bool Scroll = false;
  bool Stamp = false;
  int FlipMs = 0;
  std::wstring Out;
};

// The system's precise clock, which wine takes from the host's real-time clock.
double WallClockMs() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  const uint64_t ticks = (uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;  // 100 ns since 1601
  constexpr uint64_t kUnixEpoch = 116444736000000000ull;
  return double(ticks - kUnixEpoch) / 10000.0;
}

struct TApp {
  TOptions Options;
  FILE* Out = nullptr;
  HWND Button = nullptr;
  HWND Edit = nullptr;
  HFONT Font = nullptr;
  int64_t TopLine = 0;
  bool Flipped = false;

  void Write(const std::string& ALine) {
    if (!Out) return;
    if (Options.Stamp) std::fprintf(Out, "%.3f ", WallClockMs());
    std::fputs(ALine.c_str(), Out);
    std::fputc('\n', Out);
    std::fflush(Out);
  }
};
TApp App;

COLORREF ColourRef(uint32_t ARgb) { return RGB((ARgb >> 16) & 0xFF, (ARgb >> 8) & 0xFF, ARgb & 0xFF); }

void FillSolid(HDC ADC, const layout::TRectI& ARect, uint32_t ARgb) {
  RECT r{ARect.Left, ARect.Top, ARect.Right, ARect.Bottom};
  HBRUSH brush = CreateSolidBrush(ColourRef(ARgb));
  FillRect(ADC, &r, brush);
  DeleteObject(brush);
}

uint32_t BlockColour(int AIndex) {
  return AIndex == layout::kFlipBlock && App.Flipped ? layout::kFlipColour : layout::kBlockColours[AIndex];
}

void PaintPattern(HDC ADC) {
  for (int i = 0; i < layout::kBlockCount; ++i) FillSolid(ADC, layout::BlockRect(i), BlockColour(i));
  FillSolid(ADC, layout::kLowerRect, layout::kLowerColour);
}

// Painted off-screen first so that a capture never sees half a scroll step.
void PaintScrollText(HDC ADC) {
  HDC mem = CreateCompatibleDC(ADC);
  HBITMAP bitmap = CreateCompatibleBitmap(ADC, layout::kWidth, layout::kHeight);
  HGDIOBJ oldBitmap = SelectObject(mem, bitmap);
  HGDIOBJ oldFont = SelectObject(mem, App.Font);
  FillSolid(mem, {0, 0, layout::kWidth, layout::kHeight}, 0xFFFFFF);
  SetBkMode(mem, TRANSPARENT);
  SetTextColor(mem, RGB(0, 0, 0));
  for (int row = 0; row * layout::kScrollLineHeight < layout::kHeight; ++row) {
    int64_t n = App.TopLine + row;
    wchar_t line[160];
    int length = std::swprintf(line, 160, L"%06lld  Zeile %lld: Größen, Maße und Übersicht %lld", (long long)n,
                               (long long)n, (long long)(n * 7919 % 100003));
    if (length > 0) TextOutW(mem, 4, row * layout::kScrollLineHeight, line, length);
  }
  BitBlt(ADC, 0, 0, layout::kWidth, layout::kHeight, mem, 0, 0, SRCCOPY);
  SelectObject(mem, oldFont);
  SelectObject(mem, oldBitmap);
  DeleteObject(bitmap);
  DeleteDC(mem);
}

std::wstring EditText() {
  int length = GetWindowTextLengthW(App.Edit);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  int copied = GetWindowTextW(App.Edit, text.data(), length + 1);
  text.resize(copied > 0 ? static_cast<size_t>(copied) : 0);
  return text;
}

HWND CreateChild(HWND AParent, const wchar_t* AClass, const wchar_t* AText, DWORD AStyle, DWORD AExStyle,
                 const layout::TRectI& ARect, int AId) {
  HWND child = CreateWindowExW(AExStyle, AClass, AText, WS_CHILD | WS_VISIBLE | AStyle, ARect.Left, ARect.Top,
                               ARect.Width(), ARect.Height(), AParent,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(AId)), GetModuleHandleW(nullptr), nullptr);
  SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(App.Font), TRUE);
  return child;
}

LRESULT CALLBACK WindowProc(HWND AWnd, UINT AMsg, WPARAM AW, LPARAM AL) {
  switch (AMsg) {
    case WM_CREATE:
      if (!App.Options.Scroll) {
        App.Button = CreateChild(AWnd, L"BUTTON", WideFromUtf8(layout::kButtonText).c_str(), WS_TABSTOP | BS_PUSHBUTTON,
                                 0, layout::kButtonRect, layout::kButtonId);
        App.Edit = CreateChild(AWnd, L"EDIT", L"", WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 0, layout::kEditRect,
                               layout::kEditId);
      }
      return 0;
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(AWnd, &ps);
      if (App.Options.Scroll)
        PaintScrollText(dc);
      else
        PaintPattern(dc);
      EndPaint(AWnd, &ps);
      return 0;
    }
    case WM_COMMAND: {
      int id = LOWORD(AW), code = HIWORD(AW);
      if (id == layout::kButtonId && code == BN_CLICKED) App.Write("click");
      if (id == layout::kEditId && code == EN_CHANGE) App.Write("text " + Utf8FromWide(EditText()));
      if (id == layout::kEditId && code == EN_SETFOCUS) App.Write("focus");
      return 0;
    }
    case WM_TIMER:
      if (AW == kEndTimer) DestroyWindow(AWnd);
      if (AW == kScrollTimer) {
        ++App.TopLine;
        InvalidateRect(AWnd, nullptr, FALSE);
      }
      if (AW == kFlipTimer) {
        // Painted at once rather than on WM_PAINT, so the stamp follows the change closely.
        App.Flipped = !App.Flipped;
        HDC dc = GetDC(AWnd);
        FillSolid(dc, layout::BlockRect(layout::kFlipBlock), BlockColour(layout::kFlipBlock));
        ReleaseDC(AWnd, dc);
        GdiFlush();
        char rgb[8];
        std::snprintf(rgb, sizeof rgb, "%06X", unsigned(BlockColour(layout::kFlipBlock)));
        App.Write(std::string("flip ") + rgb);
      }
      return 0;
    case WM_DESTROY: PostQuitMessage(0); return 0;
    default: return DefWindowProcW(AWnd, AMsg, AW, AL);
  }
}

bool ParseInt(const wchar_t* AText, int& AValue) {
  wchar_t* end = nullptr;
  long value = std::wcstol(AText, &end, 10);
  if (end == AText || *end != L'\0' || value < -100000 || value > 100000) return false;
  AValue = static_cast<int>(value);
  return true;
}

bool ParseOptions(TOptions& AOptions) {
  int count = 0;
  wchar_t** args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!args) return false;
  bool ok = true;
  for (int i = 1; i < count && ok; ++i) {
    std::wstring arg = args[i];
    bool hasValue = i + 1 < count;
    if (arg == L"--scroll")
      AOptions.Scroll = true;
    else if (arg == L"--stamp")
      AOptions.Stamp = true;
    else if (arg == L"--flip" && hasValue)
      ok = ParseInt(args[++i], AOptions.FlipMs) && AOptions.FlipMs > 0;
    else if (arg == L"--x" && hasValue)
      ok = ParseInt(args[++i], AOptions.X);
    else if (arg == L"--y" && hasValue)
      ok = ParseInt(args[++i], AOptions.Y);
    else if (arg == L"--seconds" && hasValue)
      ok = ParseInt(args[++i], AOptions.Seconds) && AOptions.Seconds > 0;
    else if (arg == L"--out" && hasValue)
      AOptions.Out = args[++i];
    else
      ok = false;
  }
  LocalFree(args);
  return ok;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE AInstance, HINSTANCE, PWSTR, int) {
  if (!ParseOptions(App.Options)) {
    std::fputs("usage: qxpatternapp [--x N] [--y N] [--out FILE] [--seconds N] [--scroll] [--stamp] [--flip MS]\n",
               stderr);
    return 2;
  }
  if (!App.Options.Out.empty()) {
    App.Out = _wfopen(App.Options.Out.c_str(), L"wb");
    if (!App.Out) {
      std::fputs("qxpatternapp: cannot write the --out file\n", stderr);
      return 1;
    }
  }
  App.Font = CreateFontW(-14, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                         CLIP_DEFAULT_PRECIS, NONANTIALIASED_QUALITY, FIXED_PITCH | FF_MODERN, L"Courier New");

  WNDCLASSW wc = {};
  wc.lpfnWndProc = WindowProc;
  wc.hInstance = AInstance;
  wc.lpszClassName = kClassName;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  RegisterClassW(&wc);
  // A popup has no frame: the window rectangle is the client area.
  HWND wnd = CreateWindowExW(WS_EX_TOPMOST, kClassName, L"qxpatternapp", WS_POPUP, App.Options.X, App.Options.Y,
                             layout::kWidth, layout::kHeight, nullptr, nullptr, AInstance, nullptr);
  if (!wnd) return 1;
  ShowWindow(wnd, SW_SHOW);
  SetForegroundWindow(wnd);
  UpdateWindow(wnd);
  if (App.Edit) SetFocus(App.Edit);
  SetTimer(wnd, kEndTimer, static_cast<UINT>(App.Options.Seconds) * 1000u, nullptr);
  if (App.Options.Scroll) SetTimer(wnd, kScrollTimer, layout::kScrollMs, nullptr);
  if (App.Options.FlipMs > 0 && !App.Options.Scroll)
    SetTimer(wnd, kFlipTimer, static_cast<UINT>(App.Options.FlipMs), nullptr);
  App.Write("ready " + std::to_string(reinterpret_cast<uintptr_t>(wnd)));

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  if (App.Out) std::fclose(App.Out);
  DeleteObject(App.Font);
  return 0;
}
