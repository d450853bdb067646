#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/intf.h"
#include "core/main_queue.h"
#include "screen/frames.h"
#include "utils/json.h"

namespace qx {

enum TqxInputAction : uint8_t {
  iaMouseMove = 0,
  iaMouseDown = 1,
  iaMouseUp = 2,
  iaMouseWheel = 3,
  iaKeyDown = 4,
  iaKeyUp = 5,
  iaText = 6,
  iaSecureAttention = 7
};

enum TqxPointerButton : uint8_t { pbLeft = 0, pbRight = 1, pbMiddle = 2, pbX1 = 3, pbX2 = 4 };

struct TqxInputEvent {
  TqxInputAction Action = iaMouseMove;
  double X = 0;
  double Y = 0;
  TqxPointerButton Button = pbLeft;
  int32_t WheelDelta = 0;
  uint16_t KeyCode = 0;
  uint16_t ScanCode = 0;
  bool Extended = false;
  uint16_t ShiftState = 0;
  std::string Text;

  bool IsMouse() const { return Action <= iaMouseWheel; }
  PJSON ToJSON() const;
  // Raises EqxRemoteProtocol for an unknown action.
  static TqxInputEvent FromJSON(const IJSONObject& AJSON);
};

// The event objects of one input message in processing order: the "events" array or the
// object itself. False (and nothing) when the payload is not a JSON object.
bool InputMessageObjects(const TBytes& APayload, std::vector<PJSON>& AObjects);

// Picture-relative position to absolute 0..65535 coordinates of the virtual desktop.
bool MapToAbsolute(double ANormX, double ANormY, const TqxFrameGeometry& AGeometry, const TRect& ADesktop, int32_t& AX,
                   int32_t& AY);

// Keys the system expects with the extended flag when no scan code is given.
bool IsImplicitExtendedKey(uint16_t AKeyCode);

// The parts of a diagnostics line after a monitor switch; the platform fills in what it sees.
struct TqxInputDiagnosis {
  TRect Desktop;
  int32_t AbsX = 0;
  int32_t AbsY = 0;
  bool Accepted = false;
  uint32_t LastError = 0;
  std::string WindowText;   // WindowDescriptionText
  std::string PointerText;  // PointerCheckText
};
std::string InputDiagnosticsLine(const TqxInputEvent& AEvent, const TqxFrameGeometry& AGeometry,
                                 const TqxInputDiagnosis& ADiagnosis);
// The desktop point the event aims at.
void WantedPoint(const TqxInputEvent& AEvent, const TqxFrameGeometry& AGeometry, int32_t& AX, int32_t& AY);

enum TqxReachability : uint8_t { rbSameRights, rbHigherRights, rbUnknown };
std::string WindowDescriptionText(bool AHasWindow, const std::string& AClassName, const std::string& AProgram,
                                  TqxReachability AReach);
std::string PointerCheckText(int32_t APointerX, int32_t APointerY, int32_t AWantedX, int32_t AWantedY,
                             const TRect& AClip, const TRect& ADesktop);

// Diagnosis of one injected pointer event (platform part).
using TqxInputDiagnoser =
    std::function<TqxInputDiagnosis(const TqxInputEvent& AEvent, const TqxFrameGeometry& AGeometry, bool AAccepted)>;

// Routes the input channel's payloads to the injector on the delivering thread; log lines
// go to the main thread.
class TqxInputDispatcher {
 public:
  static constexpr int32_t kDiagnosedClicks = 6;

  TqxInputDispatcher(std::shared_ptr<IqxInputInjector> AInjector, std::function<TqxFrameGeometry()> AGeometry,
                     std::shared_ptr<IqxRemoteLog> ALog, IqxMainThreadQueue* AQueue);
  void SetDiagnoser(TqxInputDiagnoser AValue) { FDiagnoser = std::move(AValue); }

  void HandleInputPayload(const TBytes& APayload);
  void HandleInputJSON(const IJSONObject& AObject);
  // The allow-input switch (main thread).
  void SetAllowInput(bool AValue);
  // After a monitor switch the next clicks are diagnosed.
  void ArmDiagnostics() { FDiagnosticsLeft.store(kDiagnosedClicks); }
  int32_t DiagnosticsLeft() const { return FDiagnosticsLeft.load(); }

 private:
  void LogOnMain(std::string AText);

  std::shared_ptr<IqxInputInjector> FInjector;
  std::function<TqxFrameGeometry()> FGeometry;
  std::shared_ptr<IqxRemoteLog> FLog;
  IqxMainThreadQueue* FQueue;
  TqxInputDiagnoser FDiagnoser;
  std::atomic<int32_t> FDiagnosticsLeft{0};
};

}  // namespace qx
