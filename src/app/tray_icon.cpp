/*
 * Keeps one notification-area icon, id 1, for an owner window. FVisible tracks whether it should
 * be shown; every change sends a NOTIFYICONDATAW built from the stored icon, callback message and
 * tip, and balloons go out only while visible. Restore adds the icon again while it counts as
 * visible, without touching the flag.
 */
#include "app/tray_icon.h"

#include <shellapi.h>

#include <algorithm>

#include "core/win/win_text.h"

namespace qx {

namespace {

constexpr UINT kIconId = 1;

// Copies into a fixed notification buffer, cut at a whole character.
template <size_t N>
void CopyLimited(wchar_t (&ATarget)[N], const std::string& AText) {
  std::wstring wide = WideFromUtf8(AText);
  // Cut to N-1 characters to leave room for the terminator; a cut right after a high surrogate
  // drops it too, so a pair is never split: N 128 with a surrogate at index 126 keeps 126
  // characters.
  size_t n = std::min(wide.size(), N - 1);
  if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  wide.copy(ATarget, n);
  ATarget[n] = L'\0';
}

}  // namespace

TqxTrayIcon::TqxTrayIcon(HWND AOwner, UINT ACallbackMessage, HICON AIcon, std::string ATip)
    : FOwner(AOwner), FCallbackMessage(ACallbackMessage), FIcon(AIcon), FTip(std::move(ATip)) {}

TqxTrayIcon::~TqxTrayIcon() { SetVisible(false); }

// The tip is sent on every call; the balloon title, text and info icon only with NIF_INFO.
bool TqxTrayIcon::Notify(DWORD AMessage, UINT AFlags, const std::string& ATitle, const std::string& AText) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = FOwner;
  data.uID = kIconId;
  data.uFlags = AFlags;
  data.uCallbackMessage = FCallbackMessage;
  data.hIcon = FIcon;
  CopyLimited(data.szTip, FTip);
  if (AFlags & NIF_INFO) {
    CopyLimited(data.szInfoTitle, ATitle);
    CopyLimited(data.szInfo, AText);
    data.dwInfoFlags = NIIF_INFO;
  }
  return Shell_NotifyIconW(AMessage, &data) != FALSE;
}

void TqxTrayIcon::SetVisible(bool AValue) {
  // Nothing is sent when the state does not change; the flag is set whatever Shell_NotifyIconW
  // returns.
  if (AValue == FVisible) return;
  FVisible = AValue;
  if (AValue)
    Notify(NIM_ADD, NIF_MESSAGE | NIF_ICON | NIF_TIP);
  else
    Notify(NIM_DELETE, 0);
}

void TqxTrayIcon::SetTip(const std::string& ATip) {
  FTip = ATip;
  if (FVisible) Notify(NIM_MODIFY, NIF_TIP);
}

bool TqxTrayIcon::ShowBalloon(const std::string& ATitle, const std::string& AText) {
  // False only when hidden; a shell failure still returns true.
  if (!FVisible) return false;
  Notify(NIM_MODIFY, NIF_INFO, ATitle, AText);
  return true;
}

void TqxTrayIcon::Restore() {
  if (FVisible) Notify(NIM_ADD, NIF_MESSAGE | NIF_ICON | NIF_TIP);
}

}  // namespace qx
