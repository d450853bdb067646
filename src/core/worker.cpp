/*
 * Runs queued jobs one at a time on a single named thread. Queue appends a job under the lock and
 * wakes the thread. Run takes the front job, releases the lock and runs it.
 */
#include "core/worker.h"

#include "core/platform.h"

namespace qx {

TqxWorkerQueue::TqxWorkerQueue(std::string AThreadName) : FThreadName(std::move(AThreadName)) {
  // The thread starts last, after the name is stored, because Run reads FThreadName at once.
  FThread = std::thread([this] { Run(); });
}

TqxWorkerQueue::~TqxWorkerQueue() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FStopping = true;
    FItems.clear();
  }
  FWake.notify_all();
  FThread.join();
}

void TqxWorkerQueue::Queue(std::function<void()> AProc) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    if (FStopping) return;
    FItems.push_back(std::move(AProc));
  }
  FWake.notify_one();
}

size_t TqxWorkerQueue::Pending() {
  std::lock_guard<std::mutex> lock(FLock);
  return FItems.size();
}

void TqxWorkerQueue::Run() {
  SetCurrentThreadName(FThreadName.c_str());
  for (;;) {
    std::function<void()> item;
    {
      std::unique_lock<std::mutex> lock(FLock);
      FWake.wait(lock, [this] { return FStopping || !FItems.empty(); });
      // Checked before taking work, so a job still queued at shutdown never runs.
      if (FStopping) return;
      item = std::move(FItems.front());
      FItems.pop_front();
    }
    try {
      item();
    } catch (...) {
      // Each job reports its own failures; one that escapes must not end the worker.
    }
  }
}

TqxWorkerQueue& SharedWorker() {
  static TqxWorkerQueue worker("qxWorker");
  return worker;
}

}  // namespace qx
