#pragma once
#include <windows.h>

#include <string>

namespace qx {

// The main window's icon in the notification area. It remembers what it shows, so that
// it can put itself back when the task bar is recreated.
class TqxTrayIcon {
 public:
  // ACallbackMessage reaches AOwner with the mouse event in the low word of lParam.
  TqxTrayIcon(HWND AOwner, UINT ACallbackMessage, HICON AIcon, std::string ATip);
  ~TqxTrayIcon();
  TqxTrayIcon(const TqxTrayIcon&) = delete;
  TqxTrayIcon& operator=(const TqxTrayIcon&) = delete;

  void SetVisible(bool AValue);
  bool Visible() const { return FVisible; }
  void SetTip(const std::string& ATip);
  const std::string& Tip() const { return FTip; }
  // An information balloon; shown only while the icon is visible. False when not shown.
  bool ShowBalloon(const std::string& ATitle, const std::string& AText);
  // The task bar was recreated (explorer restarted): add the icon again when visible.
  void Restore();

 private:
  bool Notify(DWORD AMessage, UINT AFlags, const std::string& ATitle = "", const std::string& AText = "");

  HWND FOwner;
  UINT FCallbackMessage;
  HICON FIcon;
  std::string FTip;
  bool FVisible = false;
};

}  // namespace qx
