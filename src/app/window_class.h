#pragma once
#include <windows.h>

namespace qx {

// Registers a window class whose messages the window routes itself (DefWindowProcW until
// it subclasses), with the arrow cursor. A class that is already registered counts as
// success, so windows may call this on every creation.
inline bool RegisterPlainWindowClass(HINSTANCE AInstance, const wchar_t* AName, HBRUSH ABackground,
                                     HICON AIcon = nullptr, UINT AStyle = 0) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = AStyle;
  wc.hInstance = AInstance;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = ABackground;
  wc.hIcon = AIcon;
  wc.lpfnWndProc = DefWindowProcW;
  wc.lpszClassName = AName;
  return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

}  // namespace qx
