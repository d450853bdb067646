// libFuzzer target: the JSON reader must accept or refuse any input without crashing,
// and whatever it accepts must write out as JSON it reads again. The second write is a
// fixed point (the first may turn a long decimal into a shorter fixed-point number).
#include <cstdlib>

#include "utils/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  std::string_view text(reinterpret_cast<const char*>(AData), ASize);
  bool ok = false;
  qx::PJSON v = qx::ParseJSONText(text, ok);
  if (ok != (v != nullptr)) std::abort();
  if (v) {
    std::string first = v->AsJSON();
    qx::PJSON again = qx::ParseJSONText(first, ok);
    if (!ok) std::abort();
    std::string second = again->AsJSON();
    if (qx::ParseJSONText(second)->AsJSON() != second) std::abort();
  }
  return 0;
}
