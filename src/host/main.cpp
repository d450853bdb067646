// Entry point of Fernwartung.exe. The full start-up sequence (switches, single
// instance, configuration) builds on this; for now it shows the main window.
#include <windows.h>

#include "remote/clock.h"
#include "windows/win_text.h"

namespace {

// Ends the message loop when the window is destroyed. On paint, it fills the client area with one
// colour and draws a line of white text centred in both directions.
LRESULT CALLBACK WndProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam) {
  switch (AMsg) {
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(AWnd, &ps);
      RECT r;
      GetClientRect(AWnd, &r);
      HBRUSH navy = CreateSolidBrush(RGB(0x12, 0x23, 0x4a));
      FillRect(dc, &r, navy);
      // The brush is created on every paint, so it is deleted right after the fill.
      DeleteObject(navy);
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, RGB(255, 255, 255));
      DrawTextW(dc, L"velmora Fernwartung", -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      EndPaint(AWnd, &ps);
      return 0;
    }
    default:
      return DefWindowProcW(AWnd, AMsg, AWParam, ALParam);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE AInstance, HINSTANCE, PWSTR, int AShow) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = WndProc;
  wc.hInstance = AInstance;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = L"TfrmRemoteHost";
  RegisterClassExW(&wc);
  HWND wnd = CreateWindowExW(0, wc.lpszClassName, L"Fernwartung", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                             420, 560, nullptr, nullptr, AInstance, nullptr);
  if (!wnd) return 1;
  ShowWindow(wnd, AShow);
  UpdateWindow(wnd);
  MSG msg;
  // GetMessageW returns 0 for WM_QUIT and -1 on error, and both end the loop. After WM_QUIT,
  // wParam holds the code passed to PostQuitMessage.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}
