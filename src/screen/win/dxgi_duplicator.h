#pragma once
#include <string>
#include <vector>

#include "screen/capture.h"

namespace qx {

// Desktop duplication of one monitor. Until duplication is built in, opening reports
// that it is not available and the capture source stays with GDI.
class TqxDxgiDuplicator : public IqxDesktopDuplicator {
 public:
  bool Open(uintptr_t AMonitor, int32_t AWidth, int32_t AHeight) override;
  void Close() override {}
  bool IsOpen() override { return false; }
  TqxDxgiCaptureResult Capture(uint8_t* ATarget, int32_t AStride, std::vector<TRect>& ADirty) override;
  std::string LastError() override { return FLastError; }

 private:
  std::string FLastError;
};

}  // namespace qx
