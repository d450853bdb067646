/*
 * Supplies the level names and parsing, the adding of result items, and a process-wide registry
 * that maps lower-cased collector type names to a title and a factory. Every registry access goes
 * through one mutex inside a function-local static, so types can be registered and looked up from
 * any thread, and TryCreate copies the factory out and calls it only after releasing the lock.
 */
#include "diagnostics/diag_types.h"

#include <map>
#include <mutex>

#include "utils/unicode.h"

namespace qx {

// RegisterDiagCollectors registers exactly these type names, and the array size has to match the
// number of rows.
const TqxDiagTypeInfo kDiagCollectorTypes[9] = {
    {"sysinfo", "Systemübersicht"},
    {"eventlog", "Ereignisprotokolle"},
    {"applogs", "Logdateien der Anwendung"},
    {"apps", "Installierte Programme"},
    {"net", "Netzwerk"},
    {"disks", "Laufwerke"},
    {"processes", "Prozesse und Speicher"},
    {"services", "Dienste"},
    {"hotfixes", "Windows-Updates"},
};

std::string DiagLevelName(TqxDiagLevel ALevel) {
  // Any value outside the three named cases, dlOk included, reads as "ok".
  switch (ALevel) {
    case dlSkipped: return "skipped";
    case dlWarning: return "warning";
    case dlError: return "error";
    default: return "ok";
  }
}

TqxDiagLevel ParseDiagLevel(std::string_view AText) {
  const std::string t = AsciiLower(AText);
  if (t == "warning") return dlWarning;
  if (t == "error") return dlError;
  if (t == "skipped") return dlSkipped;
  return dlOk;
}

void TqxDiagResult::Add(std::string ACaption, std::string AValue, TqxDiagLevel ALevel) {
  Items.push_back({std::move(ACaption), std::move(AValue), ALevel});
  // The result's level only rises: an ok result that gets a warning item becomes warning, and a
  // later ok item leaves it at warning.
  Raise_(ALevel);
}

namespace {

struct TRegistration {
  std::string Title;
  TqxDiagCollectorFactory Factory;
};

struct TRegistry {
  std::mutex Lock;
  std::map<std::string, TRegistration> Types;
};

TRegistry& Registry() {
  // The function-local static is built on first use, so Register works even when it is called
  // during other static initialisation.
  static TRegistry r;
  return r;
}

}  // namespace

void TqxDiagRegistry::Register(const std::string& AType, const std::string& ATitle, TqxDiagCollectorFactory AFactory) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  // Registering a type again replaces its title and factory, and keys are lower case, so "SysInfo"
  // and "sysinfo" are the same type.
  r.Types[AsciiLower(AType)] = {ATitle, std::move(AFactory)};
}

void TqxDiagRegistry::Unregister(const std::string& AType) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  r.Types.erase(AsciiLower(AType));
}

bool TqxDiagRegistry::IsKnown(const std::string& AType) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  return r.Types.count(AsciiLower(AType)) > 0;
}

std::string TqxDiagRegistry::TitleOf(const std::string& AType) {
  TRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.Lock);
  auto it = r.Types.find(AsciiLower(AType));
  return it == r.Types.end() ? AType : it->second.Title;
}

bool TqxDiagRegistry::TryCreate(const std::string& AType, const PJSON& AConfig,
                                std::shared_ptr<IqxDiagCollector>& ACollector) {
  ACollector.reset();
  TqxDiagCollectorFactory factory;
  {
    TRegistry& r = Registry();
    std::lock_guard<std::mutex> lock(r.Lock);
    auto it = r.Types.find(AsciiLower(AType));
    if (it == r.Types.end()) return false;
    factory = it->second.Factory;
  }
  // The factory runs outside the registry's lock.
  if (factory) ACollector = factory(AConfig ? AConfig : NewJSONObject());
  return ACollector != nullptr;
}

}  // namespace qx
