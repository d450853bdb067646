/*
 * Provides test doubles for the diagnostics code. A collector's description and work come from the
 * test. A guard registers collector factories in the global TqxDiagRegistry for as long as it
 * lives. A latch with a time limit orders events across threads. A context without a run stores
 * the text files it is given in memory and can be told to start refusing them. ConfigOf turns JSON
 * text into the config object these take.
 */
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics/diag_catalog.h"
#include "diagnostics/diag_runner.h"
#include "diagnostics/diag_types.h"

namespace qx::test {

// A collector whose work is a closure of the test.
class TScriptedCollector : public IqxDiagCollector {
 public:
  using TWork = std::function<TqxDiagResult(const std::shared_ptr<IqxDiagContext>&)>;
  TScriptedCollector(std::string ADescription, TWork AWork)
      : FDescription(std::move(ADescription)), FWork(std::move(AWork)) {}
  std::string Describe() override { return FDescription; }
  TqxDiagResult Collect(const std::shared_ptr<IqxDiagContext>& AContext) override { return FWork(AContext); }

 private:
  std::string FDescription;
  TWork FWork;
};

// Registers collector types for one test and removes them again.
class TRegisteredTypes {
 public:
  // Unregistering everything this guard added keeps one test's types out of the global registry
  // for later tests.
  ~TRegisteredTypes() {
    for (const std::string& t : FTypes) TqxDiagRegistry::Unregister(t);
  }
  void Add(const std::string& AType, const std::string& ATitle, TScriptedCollector::TWork AWork,
           std::string ADescription = "") {
    FTypes.push_back(AType);
    // The factory ignores its JSON config and builds a new collector on each call, each holding
    // its own copy of AWork.
    TqxDiagRegistry::Register(AType, ATitle, [AWork, ADescription](const PJSON&) {
      return std::make_shared<TScriptedCollector>(ADescription, AWork);
    });
  }
  // A type whose factory gives no collector.
  void AddUnavailable(const std::string& AType, const std::string& ATitle) {
    FTypes.push_back(AType);
    // Lets a test check the path where the registry's factory yields an empty collector pointer.
    TqxDiagRegistry::Register(AType, ATitle, [](const PJSON&) { return std::shared_ptr<IqxDiagCollector>(); });
  }

 private:
  std::vector<std::string> FTypes;
};

// A one-shot gate a test opens; waits are bounded so a fault cannot hang the suite.
class TLatch {
 public:
  void Open() {
    {
      std::lock_guard<std::mutex> lock(FLock);
      FOpen = true;
    }
    // FOpen is set under the lock so that Wait's predicate sees it. Notifying after unlocking
    // saves the woken thread from blocking again at once.
    FWake.notify_all();
  }
  bool Wait(std::chrono::seconds ALimit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(FLock);
    // Returns true once Open has been called and false after ALimit. The predicate is checked
    // first, so an Open that came before Wait is not missed, and the latch stays open after that.
    return FWake.wait_for(lock, ALimit, [this] { return FOpen; });
  }

 private:
  std::mutex FLock;
  std::condition_variable FWake;
  bool FOpen = false;
};

// A context without a run, for the collectors' decision functions.
class TFakeContext : public IqxDiagContext {
 public:
  explicit TFakeContext(PJSON AConfig, TqxDiagPlaceholders APlaceholders = {})
      : FConfig(std::move(AConfig)), FPlaceholders(std::move(APlaceholders)) {}
  PJSON Config() override { return FConfig; }
  std::string ExpandPath(const std::string& APath) override { return ExpandDiagPlaceholders(APath, FPlaceholders); }
  // Returns the text unchanged, so tests compare what collectors write without any masking in
  // between.
  std::string Mask(const std::string& AText) override { return AText; }
  bool AddText(const std::string& AName, const std::string& AText) override {
    // With RefuseFrom = 2, the first two files are stored and each later one is refused without
    // being recorded. -1 never refuses.
    if (RefuseFrom >= 0 && static_cast<int>(Files.size()) >= RefuseFrom) return false;
    Files.push_back({AName, AText});
    return true;
  }
  bool Cancelled() override { return false; }
  void Progress(const std::string&) override {}

  // Returns the first file with that name. A name never added gives the "<fehlt>" marker instead
  // of an empty string, so a missing file and an empty file can be told apart.
  std::string FileText(const std::string& AName) const {
    for (const auto& f : Files)
      if (f.first == AName) return f.second;
    return "<fehlt>";
  }

  std::vector<std::pair<std::string, std::string>> Files;
  int RefuseFrom = -1;  // AddText refuses from this many files on

 private:
  PJSON FConfig;
  TqxDiagPlaceholders FPlaceholders;
};

inline PJSON ConfigOf(const std::string& AJson) {
  bool ok = false;
  PJSON c = ParseJSONText(AJson, ok);
  // Invalid JSON gives an empty object rather than a null pointer, so callers can always
  // dereference the result.
  return ok ? c : NewJSONObject();
}

}  // namespace qx::test
