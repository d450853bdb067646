#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/bytes.h"
#include "utils/json.h"

namespace qx {

// Enumerated in severity order: combining two levels keeps the larger.
enum TqxDiagLevel : uint8_t { dlSkipped = 0, dlOk = 1, dlWarning = 2, dlError = 3 };

std::string DiagLevelName(TqxDiagLevel ALevel);
// Any letter case; anything else reads as dlOk.
TqxDiagLevel ParseDiagLevel(std::string_view AText);
inline TqxDiagLevel CombineDiagLevels(TqxDiagLevel A, TqxDiagLevel B) { return A > B ? A : B; }

struct TqxDiagItem {
  std::string Caption;
  std::string Value;
  TqxDiagLevel Level = dlOk;
};

struct TqxDiagResult {
  TqxDiagLevel Level = dlOk;
  std::string Summary;
  std::vector<TqxDiagItem> Items;

  void Add(std::string ACaption, std::string AValue, TqxDiagLevel ALevel);
  void Raise_(TqxDiagLevel ALevel) { Level = CombineDiagLevels(Level, ALevel); }
};

// One collector of a catalog.
struct TqxDiagEntry {
  std::string ID;
  std::string TypeName;
  std::string Title;
  PJSON Config;
  int32_t TimeoutSec = 15;
  std::string Description;
};

// One file of the package: its path inside the zip and its bytes.
struct TqxDiagFile {
  std::string Name;
  TBytes Data;
};

// What a running collector may do. Any thread; every call is safe after the run has ended.
class IqxDiagContext {
 public:
  virtual ~IqxDiagContext() = default;
  virtual PJSON Config() = 0;
  // Every {NAME} placeholder (any case) replaced by its value; unknown ones stay.
  virtual std::string ExpandPath(const std::string& APath) = 0;
  virtual std::string Mask(const std::string& AText) = 0;
  // Masked, as UTF-8, under "collectors/<id>/"; false when refused (size limit,
  // abandoned, cancelled).
  virtual bool AddText(const std::string& AName, const std::string& AText) = 0;
  // True once the time limit has passed, the collector was abandoned or the run cancelled.
  virtual bool Cancelled() = 0;
  virtual void Progress(const std::string& AText) = 0;
};

class IqxDiagCollector {
 public:
  virtual ~IqxDiagCollector() = default;
  virtual std::string Describe() = 0;
  // Runs on a thread of its own and may outlive the run: it keeps no state shared with
  // anything but its context.
  virtual TqxDiagResult Collect(const std::shared_ptr<IqxDiagContext>& AContext) = 0;
};

// A factory gets the catalog entry's object and returns a collector, or nullptr.
using TqxDiagCollectorFactory = std::function<std::shared_ptr<IqxDiagCollector>(const PJSON& AConfig)>;

// The process-wide list of collector types. Look-ups ignore case; thread-safe.
class TqxDiagRegistry {
 public:
  static void Register(const std::string& AType, const std::string& ATitle, TqxDiagCollectorFactory AFactory);
  static void Unregister(const std::string& AType);
  static bool IsKnown(const std::string& AType);
  // The title, or the type itself when unknown.
  static std::string TitleOf(const std::string& AType);
  static bool TryCreate(const std::string& AType, const PJSON& AConfig, std::shared_ptr<IqxDiagCollector>& ACollector);
};

// The collector types of the host and their titles, in catalog order.
struct TqxDiagTypeInfo {
  const char* TypeName;
  const char* Title;
};
extern const TqxDiagTypeInfo kDiagCollectorTypes[9];

}  // namespace qx
