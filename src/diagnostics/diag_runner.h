#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "diagnostics/diag_catalog.h"
#include "diagnostics/diag_masker.h"
#include "diagnostics/diag_package.h"
#include "diagnostics/diag_types.h"

namespace qx {

using TqxDiagPlaceholders = std::vector<std::pair<std::string, std::string>>;

// The runner's cancel event; collector tasks also use it to wake the runner when they end.
class TqxDiagSignal {
 public:
  void Cancel();
  bool Cancelled() const { return FCancelled.load(); }
  void Notify();
  // Waits until APredicate holds, the run is cancelled or ADeadline passes; true when
  // APredicate holds.
  bool WaitUntil(std::chrono::steady_clock::time_point ADeadline, const std::function<bool()>& APredicate);
  std::mutex& Lock() { return FLock; }

 private:
  std::mutex FLock;
  std::condition_variable FWake;
  std::atomic<bool> FCancelled{false};
};

// What all collectors of one run share. Lives as long as its last user: a collector that
// was abandoned may still hold it after the run has ended.
struct TqxDiagShared {
  TqxDiagShared(int64_t AMaxBytes, std::unique_ptr<TqxDiagMasker> AMasker, TqxDiagPlaceholders APlaceholders,
                std::shared_ptr<TqxDiagSignal> ACancel)
      : MaxBytes(AMaxBytes),
        Masker(std::move(AMasker)),
        Placeholders(std::move(APlaceholders)),
        Cancel(std::move(ACancel)) {}

  std::mutex Lock;  // Files, TotalBytes, Truncated and every context's file names
  std::vector<TqxDiagFile> Files;
  int64_t TotalBytes = 0;
  const int64_t MaxBytes;
  bool Truncated = false;
  const std::unique_ptr<TqxDiagMasker> Masker;
  const TqxDiagPlaceholders Placeholders;  // names upper case; never changed after creation
  const std::shared_ptr<TqxDiagSignal> Cancel;
};

// One collector's view of the run.
class TqxDiagContext : public IqxDiagContext {
 public:
  TqxDiagContext(std::shared_ptr<TqxDiagShared> AShared, TqxDiagEntry AEntry);

  PJSON Config() override { return FEntry.Config; }
  std::string ExpandPath(const std::string& APath) override;
  std::string Mask(const std::string& AText) override;
  bool AddText(const std::string& AName, const std::string& AText) override;
  bool Cancelled() override;
  void Progress(const std::string&) override {}

  // From now on nothing this collector adds reaches the package.
  void Abandon();
  std::vector<std::string> FileNames();

 private:
  const std::shared_ptr<TqxDiagShared> FShared;
  const TqxDiagEntry FEntry;
  const std::chrono::steady_clock::time_point FDeadline;
  std::atomic<bool> FAbandoned{false};
  std::vector<std::string> FFileNames;  // under FShared->Lock
};

struct TqxDiagRunResult {
  bool Success = false;
  std::string ZipFile;
  PJSON Summary;
  std::string Error;
  int32_t MaskedCount = 0;
};

using TqxDiagProgressEvent = std::function<void(int AIndex, int ACount, const std::string& ATitle)>;
using TqxDiagDoneEvent = std::function<void(const TqxDiagRunResult& AResult)>;

// Runs the chosen collectors of a catalog one after the other, each on a thread of its
// own under its time limit, and writes the package. OnProgress and OnDone are called on
// the runner's thread; OnDone exactly once. Do not destroy the runner from its callbacks.
class TqxDiagRunner {
 public:
  // An empty selection runs every entry of the catalog.
  TqxDiagRunner(TqxDiagCatalog ACatalog, std::vector<std::string> ASelected, std::string AFolder, std::string AHostName,
                const TqxDiagPlaceholders& APlaceholders);
  // Cancels and waits for the runner's thread (not for an abandoned collector).
  ~TqxDiagRunner();
  TqxDiagRunner(const TqxDiagRunner&) = delete;
  TqxDiagRunner& operator=(const TqxDiagRunner&) = delete;

  TqxDiagProgressEvent OnProgress;  // set before Start
  TqxDiagDoneEvent OnDone;          // set before Start
  void Start();
  void Cancel();

 private:
  void Execute();
  TqxDiagSection RunEntry(const std::shared_ptr<TqxDiagShared>& AShared, const TqxDiagEntry& AEntry);

  const TqxDiagCatalog FCatalog;
  const std::vector<std::string> FSelected;
  const std::string FFolder;
  const std::string FHostName;
  TqxDiagPlaceholders FPlaceholders;
  const std::shared_ptr<TqxDiagSignal> FCancel;
  std::thread FThread;
};

}  // namespace qx
