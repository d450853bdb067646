#pragma once
#include <memory>
#include <string>
#include <vector>

#include "screen/capture.h"
#include "screen/duplication.h"

namespace qx {

// Desktop duplication of one monitor through DXGI 1.2 and Direct3D 11. The COM objects sit
// in a thin layer; which regions are taken and how they reach the caller's buffer is
// TqxDuplicationCapturer's business. Never raises: failures are results with LastError.
class TqxDxgiDuplicator : public IqxDesktopDuplicator {
 public:
  TqxDxgiDuplicator();
  ~TqxDxgiDuplicator() override;
  TqxDxgiDuplicator(const TqxDxgiDuplicator&) = delete;
  TqxDxgiDuplicator& operator=(const TqxDxgiDuplicator&) = delete;

  bool Open(uintptr_t AMonitor, int32_t AWidth, int32_t AHeight) override;
  void Close() override;
  bool IsOpen() override;
  TqxDxgiCaptureResult Capture(uint8_t* ATarget, int32_t AStride, std::vector<TRect>& ADirty) override;
  std::string LastError() override { return FLastError; }
  void ForgetTarget() override { FCapturer.ForgetTarget(); }

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
  int32_t FWidth = 0;
  int32_t FHeight = 0;
  TqxDuplicationCapturer FCapturer;
  std::string FLastError;
};

}  // namespace qx
