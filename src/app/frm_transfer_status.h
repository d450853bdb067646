#pragma once
#include <windows.h>

#include <functional>
#include <string>

#include "core/win/scoped_handle.h"
#include "files/transfer_status_presenter.h"

namespace qx {

// The small semi-transparent window at the bottom right of the primary screen while files
// travel: logo, file name or count, progress bar and a cancel button. It never takes the
// focus from what the user is doing. Decisions live in TqxTransferStatusPresenter.
class TfrmTransferStatus : public IqxTransferStatusView {
 public:
  // Raises EqxRemote when the window cannot be made; a missing cancel button only sets
  // CreateError.
  TfrmTransferStatus(HINSTANCE AInstance, std::function<void()> AOnCancelClick);
  ~TfrmTransferStatus() override;

  void ShowProgress(const std::string& AText, int APercent) override;
  void Hide() override;
  void PlaceBottomRight();
  const std::string& CreateError() const { return FCreateError; }
  HWND Handle() const { return FHandle.Get(); }

 private:
  static LRESULT CALLBACK WindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam);
  LRESULT HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam);
  void Layout();
  void ApplyFont();
  int Scale(int AValue) const { return MulDiv(AValue, FDpi, 96); }
  void PaintLogo(HDC ADC);
  void PaintStopButton(const DRAWITEMSTRUCT& AItem);

  HINSTANCE FInstance;
  std::function<void()> FOnCancelClick;
  std::string FCreateError;
  int FDpi = 96;
  TqxScopedWindow FHandle;
  HWND FText = nullptr;
  HWND FProgress = nullptr;
  HWND FCancelButton = nullptr;
  HWND FToolTip = nullptr;
  TqxScopedGdiObject FFont;
  HICON FLogo = nullptr;
};

}  // namespace qx
