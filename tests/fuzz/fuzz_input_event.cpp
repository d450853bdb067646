/*
 * Feeds arbitrary bytes to the input dispatcher as one input payload, with an injector that only
 * maps each event's coordinates onto a fixed 1920×1080 frame, so decoding, dispatch and coordinate
 * mapping must get through any input.
 */
#include <cstddef>
#include <cstdint>

#include "core/clock.h"
#include "input/input_event.h"

namespace {

class TNullInjector : public qx::IqxInputInjector {
 public:
  void SetGeometry(const qx::TqxFrameGeometry&) override {}
  // Injection reports whatever MapToAbsolute returns for the full-frame rectangle.
  bool Inject(const qx::TqxInputEvent& AEvent) override {
    int32_t x = 0, y = 0;
    qx::TqxFrameGeometry g = qx::TqxFrameGeometry::Create(1920, 1080);
    return qx::MapToAbsolute(AEvent.X, AEvent.Y, g, {0, 0, 1920, 1080}, x, y);
  }
  bool SupportsSecureDesktop() override { return false; }
  void SendSecureAttentionSequence() override {}
  bool GetEnabled() override { return true; }
  void SetEnabled(bool) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  // The injector and log last across inputs; only the dispatcher is built anew for each one.
  static auto injector = std::make_shared<TNullInjector>();
  static auto log = std::make_shared<qx::TqxNullLog>();
  qx::TqxInputDispatcher dispatcher(
      injector, [] { return qx::TqxFrameGeometry::Create(1920, 1080); }, log, nullptr);
  dispatcher.HandleInputPayload(qx::TBytes(AData, AData + ASize));
  return 0;
}
