#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/intf.h"
#include "core/main_queue.h"
#include "files/file_types.h"

namespace qx {

// The small progress window the user sees while files travel. Main thread only.
class IqxTransferStatusView {
 public:
  virtual ~IqxTransferStatusView() = default;
  // Raises when the window cannot show.
  virtual void ShowProgress(const std::string& AText, int APercent) = 0;
  virtual void Hide() = 0;
};
// Makes the window or raises; ACreateError names a part that failed without stopping it.
using TqxTransferStatusViewFactory = std::function<std::unique_ptr<IqxTransferStatusView>(
    std::function<void()> AOnCancelClick, std::string& ACreateError)>;
using TqxTransferCancelEvent = std::function<void(const std::vector<std::string>& ATransferIDs)>;

// Gathers the progress of every transfer into batches and decides when the window shows,
// what it says and when it goes: a quick single file never flashes a window, a planned
// drop keeps one window from its first to its last file, and the percentage never falls
// back within a batch. Progress may come from any thread; the window is only touched on
// the main thread.
class TqxTransferStatusPresenter : public std::enable_shared_from_this<TqxTransferStatusPresenter> {
 public:
  struct TEntry {
    std::string Name;
    int64_t Transferred = 0;
    int64_t Total = 0;
    TqxTransferState State = tfIdle;
  };

  TqxTransferStatusPresenter(std::shared_ptr<IqxMainThreadQueue> AQueue, TqxTransferStatusViewFactory AFactory,
                             std::shared_ptr<IqxRemoteClock> AClock = DefaultClock());
  TqxTransferStatusPresenter(const TqxTransferStatusPresenter&) = delete;
  TqxTransferStatusPresenter& operator=(const TqxTransferStatusPresenter&) = delete;

  void HandleProgress(const std::string& ATransferID, const std::string& AName, int64_t ATransferred, int64_t ATotal,
                      TqxTransferState AState);
  // Announces the files of a drop or drag before they come. Main thread.
  void PlanBatch(int32_t AFileCount, int64_t ABytes);
  void EndBatch();
  // Main thread: after each report and every 500 ms while TimerWanted.
  void UpdateProgress();
  // The user's cancel: aborts what still runs.
  void CancelBatch();
  // The 500 ms timer runs exactly while a batch is active.
  bool TimerWanted();

  TqxLogEvent OnLog;
  TqxTransferCancelEvent OnCancel;
  // Told when TimerWanted changes; main thread.
  std::function<void(bool ARunning)> OnTimer;

 private:
  void QueueUpdate();
  bool EnsureForm();
  void Log(const std::string& AText);
  void HideForm();

  std::mutex FLock;
  std::map<std::string, TEntry> FEntries;
  int64_t FBatchStartedTick = 0;
  bool FBatchActive = false;
  int32_t FBatchPlannedCount = 0;
  int64_t FBatchPlannedBytes = 0;
  int32_t FBatchLastPercent = 0;
  int64_t FLastActivityTick = 0;
  bool FEndRequested = false;
  int32_t FPlanCount = 0;
  int64_t FPlanBytes = 0;
  int64_t FPlanTick = 0;
  bool FTimerRunning = false;
  bool FShown = false;
  std::unique_ptr<IqxTransferStatusView> FForm;
  bool FFormFailed = false;
  std::weak_ptr<IqxMainThreadQueue> FQueue;
  TqxTransferStatusViewFactory FFactory;
  std::shared_ptr<IqxRemoteClock> FClock;
};

}  // namespace qx
