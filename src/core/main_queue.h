#pragma once
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qx {

// Work for the main thread: any thread queues, the main thread runs it in order.
class IqxMainThreadQueue {
 public:
  virtual ~IqxMainThreadQueue() = default;
  virtual void Queue(std::function<void()> AProc) = 0;
};

// The queue behind the main window: AWake tells the main thread that work is waiting
// (the window posts itself a message); the main thread then calls Drain.
class TqxClosureQueue : public IqxMainThreadQueue {
 public:
  explicit TqxClosureQueue(std::function<void()> AWake) : FWake(std::move(AWake)) {}
  void Queue(std::function<void()> AProc) override;
  // Runs what was queued before the call; work queued meanwhile waits for the next wake.
  size_t Drain();

 private:
  std::function<void()> FWake;
  std::mutex FLock;
  std::deque<std::function<void()>> FItems;
};

}  // namespace qx
