#pragma once
#include <windows.h>

#include <memory>
#include <string>

#include "core/main_queue.h"
#include "diagnostics/diag_consent.h"

namespace qx {

// The dialog in which the user decides about a diagnostics package: which areas, the run,
// the result, "Senden" or not. Built in code; its decisions live in TqxDiagConsent. Main
// thread only.
class TfrmDiagConsent {
 public:
  using TStage = TqxDiagConsent::TStage;

  TfrmDiagConsent(HINSTANCE AInstance, const std::string& ARequester, const TqxDiagCatalog& ACatalog,
                  const std::string& AFolder, const std::string& AHostName, const TqxDiagPlaceholders& APlaceholders,
                  TqxDiagConsentProgress AOnProgress, std::shared_ptr<IqxMainThreadQueue> AQueue);
  ~TfrmDiagConsent();
  TfrmDiagConsent(const TfrmDiagConsent&) = delete;
  TfrmDiagConsent& operator=(const TfrmDiagConsent&) = delete;

  // Shows the dialog modally (the main window is disabled meanwhile): true when the user
  // pressed "Senden"; otherwise a package that was made is deleted.
  static bool Execute(HINSTANCE AInstance, HWND AOwner, const std::string& ARequester, const TqxDiagCatalog& ACatalog,
                      const std::string& AFolder, const std::string& AHostName,
                      const TqxDiagPlaceholders& APlaceholders, const TqxDiagConsentProgress& AOnProgress,
                      std::shared_ptr<IqxMainThreadQueue> AQueue, TqxDiagRunResult& AResult);

 private:
  static LRESULT CALLBACK WindowProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam);
  static LRESULT CALLBACK ListProc(HWND AWnd, UINT AMsg, WPARAM AWParam, LPARAM ALParam, UINT_PTR, DWORD_PTR ARef);
  LRESULT HandleMessage(UINT AMsg, WPARAM AWParam, LPARAM ALParam);
  void CreateWindowAndControls(HWND AOwner);
  void Layout();
  void ShowModel();
  int Scale(int AValue) const { return MulDiv(AValue, FDpi, 96); }
  int TextHeight(const std::string& AText, HFONT AFont, int AWidth) const;
  void MeasureItem(MEASUREITEMSTRUCT& AItem);
  void DrawItem(const DRAWITEMSTRUCT& AItem);
  void ToggleItem(int AIndex);
  void PrimaryClicked();
  void SecondaryClicked();
  void ViewClicked();
  void Finish(bool AConfirmed);

  HINSTANCE FInstance;
  TqxDiagConsent FModel;
  std::vector<bool> FTicked;
  HWND FHandle = nullptr;
  int FDpi = 96;
  bool FDone = false;
  bool FConfirmed = false;
  HFONT FFont = nullptr;
  HFONT FBoldFont = nullptr;
  HWND FText = nullptr;
  HWND FCollectors = nullptr;
  HWND FProgressText = nullptr;
  HWND FProgress = nullptr;
  HWND FReview = nullptr;
  HWND FPrimary = nullptr;
  HWND FSecondary = nullptr;
  HWND FView = nullptr;
};

}  // namespace qx
