#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/intf.h"

namespace qx {

// How long the pump waits after a run: the interval counts from start to start, and a run
// that took longer than the interval is followed by a 1 ms pause.
int64_t PumpWaitMs(int32_t AIntervalMs, int64_t AElapsedMs);

// Calls its callback at a fixed interval on thread "qxFramePump" until stopped.
class TqxFramePump {
 public:
  TqxFramePump(std::function<void()> AOnPump, int32_t AIntervalMs,
               std::shared_ptr<IqxRemoteClock> AClock = DefaultClock());
  ~TqxFramePump();
  TqxFramePump(const TqxFramePump&) = delete;
  TqxFramePump& operator=(const TqxFramePump&) = delete;

  void Start();
  void Stop();
  // Waits for the thread to end (after Stop).
  void WaitFor();

 private:
  void Execute();

  std::function<void()> FOnPump;
  int32_t FIntervalMs;
  std::shared_ptr<IqxRemoteClock> FClock;
  std::mutex FLock;
  std::condition_variable FStop;
  bool FStopped = false;
  std::thread FThread;
};

using TqxFrameSenderError = std::function<void(const std::string& AText)>;

// Publishes one frame at a time on thread "qxFrameSender" so that a slow link never blocks
// capture; holds at most one frame.
class TqxFrameSender {
 public:
  explicit TqxFrameSender(std::shared_ptr<IqxConflatedChannel> AChannel,
                          std::shared_ptr<IqxRemoteClock> AClock = DefaultClock());
  ~TqxFrameSender();
  TqxFrameSender(const TqxFrameSender&) = delete;
  TqxFrameSender& operator=(const TqxFrameSender&) = delete;

  void Start();
  void Stop();
  void WaitFor();

  // False while a frame is waiting or being sent; the data is then left untouched.
  bool TryOffer(TBytes& AData, TqxEnvelopeFlags AFlags);
  bool IsBusy();
  int64_t TakeSendMs() { return FSendMs.exchange(0); }
  void TakeWindow(int64_t& ASendMs, int64_t& ASends);
  // Set before Start.
  void SetOnError(TqxFrameSenderError AValue) { FOnError = std::move(AValue); }

 private:
  void Execute();

  std::mutex FLock;
  std::condition_variable FSignalCond;
  bool FSignal = false;
  bool FTerminated = false;
  std::shared_ptr<IqxConflatedChannel> FChannel;
  std::shared_ptr<IqxRemoteClock> FClock;
  TBytes FData;
  TqxEnvelopeFlags FFlags;
  bool FHasPending = false;
  std::atomic<int64_t> FSendMs{0};
  std::atomic<int64_t> FWindowSendMs{0};
  std::atomic<int64_t> FWindowSends{0};
  TqxFrameSenderError FOnError;
  std::thread FThread;
};

// What one controller tick did.
struct TqxQualityStep {
  enum TKind : uint8_t { qsNone, qsLowered, qsRaised };
  TKind Kind = qsNone;
  int64_t AverageMs = 0;
  int32_t OldQuality = 0;
  int32_t NewQuality = 0;
};

// Lowers the JPEG quality when sending gets slow and raises it again once the link is calm;
// a relapse soon after a raise makes the next raise wait longer.
class TqxAdaptiveQuality {
 public:
  static constexpr int32_t kStep = 15;
  static constexpr int32_t kCalmStart = 5;
  static constexpr int32_t kCalmMax = 60;
  static constexpr uint64_t kRelapseMs = 30000;

  // Each value is taken only when valid.
  void Configure(bool AEnabled, int32_t AMinQuality, int32_t ASlowSendMs);
  void SetMaxQuality(int32_t AValue) { FMaxQuality = AValue; }
  // Back to the configured quality with fresh counters.
  void Reset();
  // One tick (a second): the sender's window and the busy skips since the last tick.
  TqxQualityStep Tick(int64_t ASendMs, int64_t ASends, int64_t ABusySkips, uint64_t ANowTick);

  bool Enabled() const { return FEnabled; }
  int32_t MaxQuality() const { return FMaxQuality; }
  int32_t MinQuality() const { return FMinQuality; }
  int32_t Floor() const { return FMinQuality < FMaxQuality ? FMinQuality : FMaxQuality; }
  int32_t SlowSendMs() const { return FSlowSendMs; }
  int32_t CurrentQuality() const { return FCurrentQuality; }
  int32_t CalmNeeded() const { return FCalmNeeded; }

 private:
  bool FEnabled = true;
  int32_t FMaxQuality = 85;
  int32_t FMinQuality = 30;
  int32_t FSlowSendMs = 300;
  int32_t FCurrentQuality = 85;
  int32_t FSlowSeconds = 0;
  int32_t FCalmSeconds = 0;
  int32_t FCalmNeeded = kCalmStart;
  uint64_t FLastRaiseTick = 0;
};

}  // namespace qx
