// libFuzzer target: envelope decoding refuses anything malformed with a protocol error
// only, and whatever it accepts encodes back to an envelope with the same fields.
#include <cstdlib>

#include "protocol/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  qx::TqxRemoteEnvelope e;
  std::string error;
  bool ok = qx::TqxRemoteEnvelope::TryFromBytes(AData, ASize, e, &error);
  bool thrown = false;
  try {
    qx::TqxRemoteEnvelope again = qx::TqxRemoteEnvelope::FromBytes(AData, ASize);
    if (!ok || !(again == e)) std::abort();
  } catch (const qx::EqxRemoteProtocol& x) {
    thrown = true;
    if (ok || error != x.what()) std::abort();
  }
  if (ok == thrown) std::abort();
  if (!ok) {
    if (!(e == qx::TqxRemoteEnvelope())) std::abort();
    return 0;
  }
  qx::TBytes wire;
  try {
    wire = e.ToBytes();
  } catch (const qx::EqxRemoteProtocol&) {
    // Repaired UTF-8 may have grown a text beyond what may be sent; nothing else may fail.
    return 0;
  }
  if (!(qx::TqxRemoteEnvelope::FromBytes(wire) == e)) std::abort();
  return 0;
}
