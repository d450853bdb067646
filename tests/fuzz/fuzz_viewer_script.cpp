// libFuzzer target: any text is a script or an error naming its line, and every step of a
// parsed script yields its payload or a reason.
#include <cstdlib>

#include "script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  std::vector<qx::TqxScriptStep> steps;
  std::string error;
  if (!qx::TryParseScript(std::string_view(reinterpret_cast<const char*>(AData), ASize), steps, error)) {
    if (error.rfind("Zeile ", 0) != 0 || !steps.empty()) std::abort();
    return 0;
  }
  for (const auto& step : steps) {
    if (step.Verb.empty()) std::abort();
    if (step.Has("file")) continue;  // no file access from fuzzed input
    if (step.Has("size") && step.Number("size", 0) > (1 << 20)) continue;
    qx::TBytes payload;
    (void)qx::TryStepPayload(step, 1, payload, error);
  }
  return 0;
}
