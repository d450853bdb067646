#pragma once
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "annotation/annotation_board.h"
#include "annotation/annotation_paint.h"
#include "annotation/share_view.h"
#include "core/intf.h"
#include "core/main_queue.h"
#include "core/win/scoped_handle.h"

namespace qx {

// The window in which the user watches what a technician shows: the decoded picture, the
// drawings on the "share" screen, and a bar to point or draw on it. Its decisions live in
// TqxShareViewInput; this class only forwards the window's messages. Main thread only.
class TfrmHostShareView {
 public:
  TfrmHostShareView(HINSTANCE AInstance, std::shared_ptr<IqxMainThreadQueue> AQueue);
  ~TfrmHostShareView();
  TfrmHostShareView(const TfrmHostShareView&) = delete;
  TfrmHostShareView& operator=(const TfrmHostShareView&) = delete;

  // Makes the (hidden) window; raises EqxRemote when that fails.
  void Create();
  // Shows the window and brings it to the front.
  void Show();
  // Ends pointing and drawing and hides the window; the owner frees it.
  void Close();
  HWND Handle() const { return FHandle.Get(); }

  // What the share channel's frames go to.
  std::shared_ptr<TqxSharePicture> Picture() const { return FPicture; }
  void OfferFrame(const TBytes& APayload) { FPicture->OfferFrame(APayload); }
  bool HasImage() { return FPicture->HasImage(); }

  // The user closed the window.
  void SetOnClosed(std::function<void(TfrmHostShareView*)> AValue) { FOnClosed = std::move(AValue); }
  void SetOnLog(TqxLogEvent AValue) { FOnLog = std::move(AValue); }
  void SetBoard(std::shared_ptr<TqxAnnotationBoard> AValue) { FBoard = std::move(AValue); }
  // Without them the bar to point and draw is hidden.
  void SetOnAnnot(TqxShareViewInput::TAnnotSend AValue) {
    FOnAnnot = std::move(AValue);
    UpdateToolbar();
  }
  void SetOnLaser(TqxShareViewInput::TLaserSend AValue) { FOnLaser = std::move(AValue); }
  void SetOnLabel(TqxAnnotationLabelFunc AValue) { FOnLabel = std::move(AValue); }

 private:
  static LRESULT CALLBACK WindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam);
  static LRESULT CALLBACK ScreenProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam);
  LRESULT HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam);
  LRESULT HandleScreenMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam);
  void CreateControls();
  void Layout();
  int Scale(int AValue) const;
  void SetDrawMode(TqxShareDrawMode AMode);
  void UpdateButtons();
  // The bar shows while the user may point and draw.
  void UpdateToolbar();
  void SetStatus(const std::string& AText);
  void Decoded();
  void TimerTick();
  bool UpdatePictureSize();
  void PaintScreen(HDC ADC, const RECT& AClient);
  bool EscapePressed();

  HINSTANCE FInstance;
  std::shared_ptr<IqxMainThreadQueue> FQueue;
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
  std::shared_ptr<TqxSharePicture> FPicture;
  std::function<void(TfrmHostShareView*)> FOnClosed;
  TqxLogEvent FOnLog;
  std::shared_ptr<TqxAnnotationBoard> FBoard;
  TqxShareViewInput::TAnnotSend FOnAnnot;
  TqxShareViewInput::TLaserSend FOnLaser;
  TqxAnnotationLabelFunc FOnLabel;
  TqxShareViewInput FInput;
  TqxScopedWindow FHandle;
  HWND FBtnLaser = nullptr;
  HWND FBtnDraw = nullptr;
  HWND FBtnClear = nullptr;
  HWND FScreen = nullptr;
  HWND FStatusBar = nullptr;
  HWND FToolTip = nullptr;
  TqxScopedGdiObject FFont;
  UINT_PTR FAnnotTimer = 0;
  int FDpi = 96;
  int64_t FPaintedVersion = -1;
  bool FToolbarShown = false;
  bool FTracking = false;
  bool FClosing = false;
};

}  // namespace qx
