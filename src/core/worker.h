#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace qx {

// One background thread that runs queued work in order. The destructor lets the running
// item finish, drops what is still queued and joins the thread.
class TqxWorkerQueue {
 public:
  explicit TqxWorkerQueue(std::string AThreadName);
  ~TqxWorkerQueue();
  TqxWorkerQueue(const TqxWorkerQueue&) = delete;
  TqxWorkerQueue& operator=(const TqxWorkerQueue&) = delete;

  void Queue(std::function<void()> AProc);
  // Items waiting, not counting the one that runs.
  size_t Pending();

 private:
  void Run();

  std::string FThreadName;
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FItems;
  bool FStopping = false;
  std::thread FThread;
};

// The process's worker for short one-off background jobs (for example the system report).
TqxWorkerQueue& SharedWorker();

}  // namespace qx
