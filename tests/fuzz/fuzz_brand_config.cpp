// libFuzzer target: any customer configuration text is accepted as a valid configuration
// or refused with a message, and an accepted one keeps the rules it was checked against.
#include <cstdlib>

#include "host/brand.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  qx::TqxBrandConfig config;
  std::string error;
  qx::TBytes bytes(AData, AData + ASize);
  qx::TqxBrandLoadResult r = qx::BrandConfigFromResource(true, bytes, config, error);
  if (r == qx::blValid) {
    if (!error.empty() || config.Sites.empty() || !qx::IsValidCustomerId(config.CustomerId)) std::abort();
    for (const auto& s : config.Sites)
      if (s.ApiKey.empty() || s.ApiSecret.empty() || s.Url.size() <= 8) std::abort();
  } else if (r != qx::blInvalid || error.empty() || !config.Sites.empty()) {
    std::abort();
  }
  return 0;
}
