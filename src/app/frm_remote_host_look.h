/*
 * Layout and colour constants for the main window, plus inline helpers that read an environment
 * variable, read a window's text and get or set a button's check state, converting wide Windows
 * text to UTF-8 through Utf8FromWide.
 */
#pragma once
// What the main window's files share: sizes at 96 dpi, colours and small control helpers.
#include <windows.h>

#include <algorithm>
#include <string>

#include "core/win/win_text.h"

namespace qx::host_look {

constexpr int kClientWidth = 813;
constexpr int kWelcomeHeight = 300;
constexpr int kDetailsHeight = 560;
constexpr int kTitleWidth = 540, kTitleHeight = 62;  // greeting and subtitle boxes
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

inline std::string EnvironmentText(const wchar_t* AName) {
  wchar_t buffer[512] = {};
  DWORD n = GetEnvironmentVariableW(AName, buffer, 512);
  // GetEnvironmentVariableW returns 0 when the variable is missing or empty and the needed size
  // (512 or more) when the value does not fit, so an overlong value also comes back as an empty
  // string.
  return n > 0 && n < 512 ? Utf8FromWide(buffer) : std::string();
}

inline std::string WindowTextOf(HWND AWnd) {
  int n = GetWindowTextLengthW(AWnd);
  // One extra slot for the terminating null; the resize afterwards cuts the string to the count
  // actually copied, and a negative count is treated as 0.
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  n = GetWindowTextW(AWnd, text.data(), n + 1);
  text.resize(static_cast<size_t>(std::max(n, 0)));
  return Utf8FromWide(text);
}

// Only BST_CHECKED counts, so an indeterminate box reads as unchecked.
inline bool IsChecked(HWND AButton) { return SendMessageW(AButton, BM_GETCHECK, 0, 0) == BST_CHECKED; }
inline void SetChecked(HWND AButton, bool AValue) {
  SendMessageW(AButton, BM_SETCHECK, AValue ? BST_CHECKED : BST_UNCHECKED, 0);
}

}  // namespace qx::host_look
