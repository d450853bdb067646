/*
 * Queue appends under the lock and wakes outside it; Drain runs a swapped-out batch unlocked, so
 * running closures may queue more.
 */
#include "core/main_queue.h"

namespace qx {

void TqxClosureQueue::Queue(std::function<void()> AProc) {
  // Empty closures are dropped without waking the main thread.
  if (!AProc) return;
  {
    std::lock_guard<std::mutex> lock(FLock);
    FItems.push_back(std::move(AProc));
  }
  if (FWake) FWake();
}

size_t TqxClosureQueue::Drain() {
  std::deque<std::function<void()>> items;
  {
    std::lock_guard<std::mutex> lock(FLock);
    items.swap(FItems);
  }
  for (auto& p : items) p();
  return items.size();
}

}  // namespace qx
