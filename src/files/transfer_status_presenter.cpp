#include "files/transfer_status_presenter.h"

#include <cxxabi.h>
#include <algorithm>

#include <cmath>
#include <cstdlib>
#include <typeinfo>

#include "utils/format.h"

namespace qx {

namespace {
constexpr int64_t kPlanValidMs = 60000;
constexpr int64_t kShowAfterMs = 1000;
constexpr int64_t kIdleEndMs = 1500;
constexpr int64_t kPlannedIdleEndMs = 8000;

bool Finished(TqxTransferState AState) { return AState == tfCompleted || AState == tfAborted; }

std::string ClassName(const std::exception& AError) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(AError).name(), nullptr, nullptr, &status);
  std::string r = status == 0 && name ? name : typeid(AError).name();
  std::free(name);
  return r;
}
}  // namespace

TqxTransferStatusPresenter::TqxTransferStatusPresenter(std::shared_ptr<IqxMainThreadQueue> AQueue,
                                                       TqxTransferStatusViewFactory AFactory,
                                                       std::shared_ptr<IqxRemoteClock> AClock)
    : FQueue(AQueue), FFactory(std::move(AFactory)), FClock(AClock ? std::move(AClock) : DefaultClock()) {}

void TqxTransferStatusPresenter::HandleProgress(const std::string& ATransferID, const std::string& AName,
                                                int64_t ATransferred, int64_t ATotal, TqxTransferState AState) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    const int64_t now = FClock->ElapsedMs();
    if (!FBatchActive) {
      FBatchActive = true;
      FBatchStartedTick = now;
      FEntries.clear();
      FBatchLastPercent = 0;
      FEndRequested = false;
      FBatchPlannedCount = 0;
      FBatchPlannedBytes = 0;
      if (FPlanCount > 0 && now - FPlanTick <= kPlanValidMs) {
        FBatchPlannedCount = FPlanCount;
        FBatchPlannedBytes = FPlanBytes;
      }
      FPlanCount = 0;
      FPlanBytes = 0;
    }
    TEntry& e = FEntries[ATransferID];
    e.Name = AName;
    e.Total = ATotal;
    e.State = AState;
    e.Transferred = AState == tfCompleted ? ATotal : ATransferred;
    FLastActivityTick = now;
  }
  QueueUpdate();
}

void TqxTransferStatusPresenter::PlanBatch(int32_t AFileCount, int64_t ABytes) {
  if (AFileCount < 1) return;
  bool ended = false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    const bool running = FBatchActive && std::any_of(FEntries.begin(), FEntries.end(),
                                                     [](const auto& e) { return !Finished(e.second.State); });
    if (running) {
      int64_t totals = 0;
      for (const auto& [id, e] : FEntries) totals += e.Total;
      FBatchPlannedCount = std::max<int32_t>(FBatchPlannedCount, static_cast<int32_t>(FEntries.size())) + AFileCount;
      FBatchPlannedBytes = std::max(FBatchPlannedBytes, totals) + ABytes;
      FEndRequested = false;
      FLastActivityTick = FClock->ElapsedMs();
    } else {
      ended = FBatchActive;
      FBatchActive = false;
      FEntries.clear();
      FPlanCount = AFileCount;
      FPlanBytes = ABytes;
      FPlanTick = FClock->ElapsedMs();
    }
  }
  if (ended) UpdateProgress();
}

void TqxTransferStatusPresenter::EndBatch() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FEndRequested = true;
    FPlanCount = 0;
    FPlanBytes = 0;
  }
  QueueUpdate();
}

void TqxTransferStatusPresenter::QueueUpdate() {
  auto queue = FQueue.lock();
  if (!queue) return;
  std::weak_ptr<TqxTransferStatusPresenter> self = weak_from_this();
  queue->Queue([self] {
    if (auto p = self.lock()) p->UpdateProgress();
  });
}

bool TqxTransferStatusPresenter::TimerWanted() {
  std::lock_guard<std::mutex> lock(FLock);
  return FBatchActive;
}

void TqxTransferStatusPresenter::UpdateProgress() {
  std::string text;
  int percent = 0;
  bool show = false;
  bool active = false;
  {
    std::lock_guard<std::mutex> lock(FLock);
    const int32_t n = static_cast<int32_t>(FEntries.size());
    int64_t transferred = 0, totals = 0;
    int32_t done = 0;
    std::string name;
    for (const auto& [id, e] : FEntries) {
      transferred += e.Transferred;
      totals += e.Total;
      if (Finished(e.State)) ++done;
      name = e.Name;
    }
    const bool allDone = done == n;
    const int32_t shownCount = std::max(n, FBatchPlannedCount);
    const int64_t totalBytes = std::max(totals, FBatchPlannedBytes);
    const int64_t now = FClock->ElapsedMs();
    const int64_t idle = now - FLastActivityTick;
    const bool ends = FBatchActive && n > 0 && allDone &&
                      (FEndRequested || (FBatchPlannedCount >= 1 && done >= FBatchPlannedCount) ||
                       idle >= kPlannedIdleEndMs || (FBatchPlannedCount == 0 && idle >= kIdleEndMs));
    if (ends) {
      FBatchActive = false;
      FEntries.clear();
    } else if (FBatchActive && n > 0 && now - FBatchStartedTick >= kShowAfterMs && (!allDone || FShown)) {
      // A batch that finished before its window was due never flashes one up.
      percent = totalBytes > 0 ? static_cast<int>(std::llround(static_cast<double>(transferred) * 100.0 /
                                                               static_cast<double>(totalBytes)))
                               : 0;
      percent = std::max(std::min(percent, 100), FBatchLastPercent);
      FBatchLastPercent = percent;
      text = shownCount == 1 ? Format("%s - %d %%", name, percent)
                             : Format("%d Dateien (%d fertig) - %d %%", shownCount, done, percent);
      show = true;
    }
    active = FBatchActive;
  }
  if (show && EnsureForm()) {
    try {
      FForm->ShowProgress(text, percent);
      FShown = true;
    } catch (const std::exception& e) {
      FFormFailed = true;
      Log(std::string("Die Fortschrittsanzeige wurde stillgelegt: ") + e.what());
    }
  } else if (!show) {
    HideForm();
  }
  if (active != FTimerRunning) {
    FTimerRunning = active;
    if (OnTimer) OnTimer(active);
  }
}

void TqxTransferStatusPresenter::HideForm() {
  FShown = false;
  if (!FForm) return;
  try {
    FForm->Hide();
  } catch (const std::exception&) {
    // A window that cannot hide is gone already.
  }
}

bool TqxTransferStatusPresenter::EnsureForm() {
  if (FFormFailed) return false;
  if (FForm) return true;
  try {
    std::string createError;
    std::weak_ptr<TqxTransferStatusPresenter> self = weak_from_this();
    FForm = FFactory ? FFactory(
                           [self] {
                             if (auto p = self.lock()) p->CancelBatch();
                           },
                           createError)
                     : nullptr;
    if (!FForm) throw EqxRemote("kein Fenster");
    if (!createError.empty())
      Log(Format("Die Schaltfläche \"Abbrechen\" im Fortschrittsfenster konnte nicht angelegt werden: %s",
                 createError));
    return true;
  } catch (const std::exception& e) {
    FFormFailed = true;
    FForm.reset();
    Log(Format("Die Fortschrittsanzeige konnte nicht erzeugt werden und bleibt für diese Sitzung aus: %s",
               ClassName(e) + ": " + e.what()));
    return false;
  }
}

void TqxTransferStatusPresenter::CancelBatch() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (auto& [id, e] : FEntries)
      if (!Finished(e.State)) {
        e.State = tfAborted;
        ids.push_back(id);
      }
    FEndRequested = true;
  }
  if (!ids.empty() && OnCancel) OnCancel(ids);
  UpdateProgress();
}

void TqxTransferStatusPresenter::Log(const std::string& AText) {
  if (OnLog) OnLog(AText);
}

}  // namespace qx
