#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/intf.h"
#include "input/input_event.h"
#include "screen/capture.h"
#include "screen/cursor_tracker.h"
#include "screen/frames.h"
#include "utils/json.h"

namespace qx {

enum TqxHostCommandKind : uint8_t {
  hcWallpaper,
  hcSysInfo,
  hcScale,
  hcMonitor,
  hcCaptureDrag,
  hcDiagRequest,
  hcRestartRequest,
  hcExit
};

// One command of the "hostctl" topic with its arguments (defaults when absent or mistyped).
struct TqxHostCommand {
  TqxHostCommandKind Kind = hcExit;
  bool Hide = false;
  int32_t Percent = 0;
  int32_t Index = -1;
  std::string RequestId;  // at most 64 characters
  std::string Mode;
};

// Nothing for text that is no JSON object and for a missing or unknown "cmd" (case matters).
std::optional<TqxHostCommand> ParseHostCommand(const TBytes& APayload);

// Whether a technician of this role may have the host carry out the command: a controller
// every command, a watcher only what changes nothing on the PC (the system report). The
// host checks this itself, whatever the gateway let through.
bool RoleMayCommand(TqxRemoteRole ARole, TqxHostCommandKind AKind);

// A host event; empty kind and info and non-positive seconds are left out.
PJSON BuildHostEvent(const std::string& AEvent, const std::string& AKind, const std::string& AInfo,
                     int32_t AExpiresSeconds);

struct TqxScreenListInput {
  std::vector<TqxMonitorInfo> Monitors;
  int32_t ActiveIndex = -1;
  int32_t TransferScale = 0;
  std::string KeyboardLayout;
  bool Elevated = false;
  bool ElevatedDrag = false;  // elevated and the standard-rights drag helper is running
  TqxFrameGeometry Geometry;
};
PJSON BuildScreenList(const TqxScreenListInput& AInput);

// The number people see for a monitor: trailing digits of the device name, else index + 1.
int32_t DisplayNumber(const std::string& ADeviceName, int32_t AIndex);

// The log line of a transfer scale change.
std::string TransferScaleLogLine(int32_t APercent, const TqxFrameGeometry& AGeometry);

// The monitor and transfer-scale switches of the main window (main thread).
class TqxScreenSwitches {
 public:
  TqxScreenSwitches(std::shared_ptr<IqxRemoteLog> ALog, std::function<void()> AAnnounceScreens,
                    std::function<std::vector<TqxMonitorInfo>()> AEnumerateMonitors)
      : FLog(std::move(ALog)), FAnnounce(std::move(AAnnounceScreens)), FEnumerate(std::move(AEnumerateMonitors)) {}
  void SetCursorTracker(TqxCursorTracker* AValue) { FCursor = AValue; }
  void SetInputDispatcher(TqxInputDispatcher* AValue) { FInput = AValue; }

  // True when the source was switched.
  bool SwitchMonitor(const std::shared_ptr<IqxEncodedFrameSource>& ASource, int32_t AIndex);
  void ApplyTransferScale(const std::shared_ptr<IqxEncodedFrameSource>& ASource, int32_t APercent);
  int32_t TransferScale() const { return FTransferScale; }

 private:
  std::shared_ptr<IqxRemoteLog> FLog;
  std::function<void()> FAnnounce;
  std::function<std::vector<TqxMonitorInfo>()> FEnumerate;
  TqxCursorTracker* FCursor = nullptr;
  TqxInputDispatcher* FInput = nullptr;
  int32_t FTransferScale = 0;
};

}  // namespace qx
