#pragma once
#include <windows.h>

#include <string>

namespace qx {

// The question before a restart with handover, and the countdown after a reboot. Modal,
// on top, centred on the screen.
class TfrmResumePrompt {
 public:
  // True only when the user presses the "yes" button; "no" has the focus.
  static bool Confirm(const std::string& ATitle, const std::string& AText, const std::string& AYesCaption,
                      const std::string& ANoCaption);
  // True for "yes" pressed or the countdown run out; ACountdownText has one %d.
  static bool Countdown(const std::string& ATitle, const std::string& AText, const std::string& ACountdownText,
                        const std::string& AGoCaption, const std::string& ACancelCaption, int ASeconds);

 private:
  TfrmResumePrompt(const std::string& ATitle, const std::string& AText, const std::string& AYes, const std::string& ANo,
                   const std::string& ACountdownText, int ASeconds);
  ~TfrmResumePrompt();
  bool ShowModal();
  static LRESULT CALLBACK WindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam);
  LRESULT HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam);
  void Layout();
  void UpdateCountdown();
  void Close(bool AYes);

  std::string FTitle, FText, FYes, FNo;
  HWND FHandle = nullptr;
  HWND lblText = nullptr;
  HWND lblCountdown = nullptr;
  HWND btnYes = nullptr;
  HWND btnNo = nullptr;
  HFONT FFont = nullptr;
  HFONT FBoldFont = nullptr;
  int FDpi = 96;
  int FRemaining = 0;
  std::string FCountdownText;
  bool FDone = false;
  bool FResult = false;
};

}  // namespace qx
