// The diagnostics catalog parser on arbitrary text: no crash, no hang, and a refused
// catalog always comes with a message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "diagnostics/diag_catalog.h"
#include "diagnostics/diag_collectors.h"

namespace {

// The host's types, each describing itself from its settings as the real ones do.
bool RegisterTypes() {
  for (const qx::TqxDiagTypeInfo& t : qx::kDiagCollectorTypes)
    qx::TqxDiagRegistry::Register(t.TypeName, t.Title, [](const qx::PJSON& AConfig) {
      return std::make_shared<qx::TqxAppLogCollector>(AConfig);
    });
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  static const bool registered = RegisterTypes();
  (void)registered;
  const std::string text(reinterpret_cast<const char*>(AData), ASize);
  qx::TqxDiagCatalog catalog;
  std::string error;
  if (qx::TqxDiagCatalog::Parse(text, catalog, error)) {
    for (const qx::TqxDiagEntry& e : catalog.Entries) {
      if (e.ID.empty() || catalog.IndexOf(e.ID) < 0 || !e.Config) std::abort();
      for (const std::string& type : {"eventlog", "applogs", "processes", "services"})
        (void)qx::DiagDescribe(type, e.Config);
    }
  } else if (error.empty()) {
    std::abort();
  }
  return 0;
}
