#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/intf.h"
#include "input/input_event.h"
#include "screen/frames.h"

namespace qx {

// The system's SendInput; replaced in tests to record what would be injected.
using TqxSendInputProc = std::function<UINT(UINT ACount, INPUT* AInputs, int ASize)>;

// The virtual desktop from the system metrics (Left/Top = origin, Right/Bottom = origin + size).
TRect VirtualDesktopRect();
// Keyboard layout of the foreground window's thread (or the caller's) as 8 hex digits.
std::string CurrentKeyboardLayout();

class TqxSendInputInjector : public IqxInputInjector {
 public:
  TqxSendInputInjector();

  void SetGeometry(const TqxFrameGeometry& AGeometry) override;
  bool Inject(const TqxInputEvent& AEvent) override;
  bool SupportsSecureDesktop() override { return false; }
  void SendSecureAttentionSequence() override;
  bool GetEnabled() override { return FEnabled.load(); }
  void SetEnabled(bool AValue) override { FEnabled.store(AValue); }

  int64_t Injected() const { return FInjected.load(); }
  int64_t Rejected() const { return FRejected.load(); }
  // System error of the last SendInput (for the diagnostics after a monitor switch).
  uint32_t LastError() const { return FLastError.load(); }
  TqxFrameGeometry Geometry();

  // Seams.
  void SetSendInput(TqxSendInputProc AValue) { FSendInput = std::move(AValue); }
  void SetDesktopRect(std::function<TRect()> AValue) { FDesktopRect = std::move(AValue); }
  void SetSasLibrary(std::wstring AValue) { FSasLibrary = std::move(AValue); }

  // The diagnostics of one pointer event as this system sees it.
  TqxInputDiagnosis Diagnose(const TqxInputEvent& AEvent, const TqxFrameGeometry& AGeometry, bool AAccepted);

 private:
  bool SendOne(INPUT& AInput);
  bool SendMouse(DWORD AFlags, int32_t AX, int32_t AY, DWORD AData);
  bool SendKey(uint16_t ACode, uint16_t AScan, bool AExtended, bool AUp);
  bool SendText(const std::string& AText);

  std::mutex FLock;
  TqxFrameGeometry FGeometry;
  std::atomic<bool> FEnabled{true};
  std::atomic<int64_t> FInjected{0};
  std::atomic<int64_t> FRejected{0};
  std::atomic<uint32_t> FLastError{0};
  TqxSendInputProc FSendInput;
  std::function<TRect()> FDesktopRect;
  std::wstring FSasLibrary = L"sas.dll";
};

}  // namespace qx
