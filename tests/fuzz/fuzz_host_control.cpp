#include <cstddef>
#include <cstdint>

#include "host/host_control.h"
#include "screen/cursor_tracker.h"

// Host-control commands from a technician and cursor messages read by a viewer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const qx::TBytes payload(AData, AData + ASize);
  (void)qx::ParseHostCommand(payload);
  bool ok = false;
  qx::PJSON o = qx::ParseJSONText(qx::TextOf(payload), ok);
  if (ok && o && o->IsObject()) (void)qx::TqxCursorSnapshot::FromJSON(*o);
  return 0;
}
