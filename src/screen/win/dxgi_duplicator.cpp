#include "screen/win/dxgi_duplicator.h"

namespace qx {

bool TqxDxgiDuplicator::Open(uintptr_t AMonitor, int32_t AWidth, int32_t AHeight) {
  FLastError = (AMonitor == 0 || AWidth <= 0 || AHeight <= 0) ? "kein Bildschirm" : "nicht unterstützt";
  return false;
}

TqxDxgiCaptureResult TqxDxgiDuplicator::Capture(uint8_t*, int32_t, std::vector<TRect>& ADirty) {
  ADirty.clear();
  return dcrFailed;
}

}  // namespace qx
