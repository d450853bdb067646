/*
 * Runs a fixed-interval pump thread and a one-frame sender thread for a capture pipeline, plus a
 * controller that turns per-second send timings into JPEG quality steps. Each thread class starts
 * its thread once in Start, ends it with a flag set under its mutex and a condition-variable wake
 * in Stop, and joins in WaitFor. TakeWindow yields the sending time and send count that Tick takes
 * once a second, together with a count of busy skips.
 */
#include "screen/frame_pump.h"

#include <algorithm>
#include <exception>

#include "core/clock.h"
#include "core/platform.h"

namespace qx {

int64_t PumpWaitMs(int32_t AIntervalMs, int64_t AElapsedMs) {
  // Counts the interval from start to start: with 40 ms and a 15 ms run the wait is 25 ms, while a
  // 50 ms run gives -10 and the 1 ms floor applies.
  return std::max<int64_t>(1, static_cast<int64_t>(AIntervalMs) - AElapsedMs);
}

TqxFramePump::TqxFramePump(std::function<void()> AOnPump, int32_t AIntervalMs, std::shared_ptr<IqxRemoteClock> AClock)
    : FOnPump(std::move(AOnPump)), FIntervalMs(AIntervalMs), FClock(std::move(AClock)) {}

TqxFramePump::~TqxFramePump() {
  // Stop must come first, or the join would wait on a loop never told to end; the thread's lambda
  // uses this, so it has to finish before the members go.
  Stop();
  WaitFor();
}

void TqxFramePump::Start() {
  if (!FThread.joinable()) FThread = std::thread([this] { Execute(); });
}

void TqxFramePump::Stop() {
  std::lock_guard<std::mutex> lock(FLock);
  FStopped = true;
  FStop.notify_all();
}

void TqxFramePump::WaitFor() {
  // Joining from the thread itself would raise std::system_error, so a call made from inside the
  // callback returns at once.
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TqxFramePump::Execute() {
  SetCurrentThreadName("qxFramePump");
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (FStopped) return;
    }
    const int64_t start = FClock->ElapsedMs();
    if (FOnPump) FOnPump();
    const int64_t wait = PumpWaitMs(FIntervalMs, FClock->ElapsedMs() - start);
    std::unique_lock<std::mutex> lock(FLock);
    // The predicate also catches a Stop that came while the callback ran, since its notify_all
    // reached no waiter then.
    if (FStop.wait_for(lock, std::chrono::milliseconds(wait), [this] { return FStopped; })) return;
  }
}

TqxFrameSender::TqxFrameSender(std::shared_ptr<IqxConflatedChannel> AChannel, std::shared_ptr<IqxRemoteClock> AClock)
    : FChannel(std::move(AChannel)), FClock(std::move(AClock)) {}

TqxFrameSender::~TqxFrameSender() {
  Stop();
  WaitFor();
}

void TqxFrameSender::Start() {
  if (!FThread.joinable()) FThread = std::thread([this] { Execute(); });
}

void TqxFrameSender::Stop() {
  std::lock_guard<std::mutex> lock(FLock);
  FTerminated = true;
  FSignalCond.notify_all();
}

void TqxFrameSender::WaitFor() {
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

bool TqxFrameSender::TryOffer(TBytes& AData, TqxEnvelopeFlags AFlags) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    // A refused offer leaves AData as it was; a taken one moves it out and clears it.
    if (FHasPending) return false;
    FData = std::move(AData);
    AData.clear();
    FFlags = AFlags;
    FHasPending = true;
    FSignal = true;
  }
  FSignalCond.notify_one();
  return true;
}

bool TqxFrameSender::IsBusy() {
  std::lock_guard<std::mutex> lock(FLock);
  return FHasPending;
}

void TqxFrameSender::TakeWindow(int64_t& ASendMs, int64_t& ASends) {
  ASendMs = FWindowSendMs.exchange(0);
  ASends = FWindowSends.exchange(0);
}

void TqxFrameSender::Execute() {
  SetCurrentThreadName("qxFrameSender");
  for (;;) {
    TBytes data;
    TqxEnvelopeFlags flags;
    {
      std::unique_lock<std::mutex> lock(FLock);
      FSignalCond.wait(lock, [this] { return FSignal || FTerminated; });
      // Termination is checked before the pending frame, so a frame still waiting at Stop is never
      // published.
      if (FTerminated) return;
      FSignal = false;
      if (!FHasPending) continue;
      data = std::move(FData);
      FData.clear();
      flags = FFlags;
    }
    const int64_t start = FClock->ElapsedMs();
    try {
      FChannel->Publish(data, flags);
    } catch (const std::exception& e) {
      if (FOnError) FOnError(e.what());
    }
    const int64_t elapsed = FClock->ElapsedMs() - start;
    // A publish that threw is still timed and counted in the window.
    FSendMs += elapsed;
    FWindowSendMs += elapsed;
    FWindowSends += 1;
    std::lock_guard<std::mutex> lock(FLock);
    // Cleared only after Publish returns, so TryOffer refuses during the whole send and at most
    // one frame is ever held.
    FHasPending = false;
  }
}

void TqxAdaptiveQuality::Configure(bool AEnabled, int32_t AMinQuality, int32_t ASlowSendMs) {
  FEnabled = AEnabled;
  if (AMinQuality >= 1 && AMinQuality <= 100) FMinQuality = AMinQuality;
  if (ASlowSendMs > 0) FSlowSendMs = ASlowSendMs;
}

void TqxAdaptiveQuality::Reset() {
  FCurrentQuality = FMaxQuality;
  FSlowSeconds = 0;
  FCalmSeconds = 0;
  FCalmNeeded = kCalmStart;
  FLastRaiseTick = 0;
}

TqxQualityStep TqxAdaptiveQuality::Tick(int64_t ASendMs, int64_t ASends, int64_t ABusySkips, uint64_t ANowTick) {
  TqxQualityStep step;
  if (!FEnabled) return step;
  int64_t average = 0;
  if (ASends > 0) {
    average = ASendMs / ASends;
    // With FSlowSendMs 300, an average of 400 counts as slow, 200 (between 150 and 300) resets
    // both counters, and 100 counts as calm.
    if (average > FSlowSendMs) {
      FSlowSeconds++;
      FCalmSeconds = 0;
    } else if (average > FSlowSendMs / 2) {
      FSlowSeconds = 0;
      FCalmSeconds = 0;
    } else {
      FCalmSeconds++;
      FSlowSeconds = 0;
    }
  } else if (ABusySkips > 0) {
    // A send has been in flight for the whole second.
    average = 1000;
    FSlowSeconds++;
    FCalmSeconds = 0;
  }
  step.AverageMs = average;
  if (FLastRaiseTick != 0 && ANowTick - FLastRaiseTick >= kRelapseMs) {
    FLastRaiseTick = 0;
    FCalmNeeded = kCalmStart;
  }
  const int32_t floor = Floor();
  if (FSlowSeconds >= 2 && FCurrentQuality > floor) {
    step.Kind = TqxQualityStep::qsLowered;
    step.OldQuality = FCurrentQuality;
    FCurrentQuality = std::max(floor, FCurrentQuality - kStep);
    step.NewQuality = FCurrentQuality;
    FSlowSeconds = 0;
    // A drop within kRelapseMs of a raise doubles the calm seconds the next raise needs: 5, 10,
    // 20, 40, then capped at 60.
    if (FLastRaiseTick != 0) FCalmNeeded = std::min(kCalmMax, 2 * FCalmNeeded);
    FLastRaiseTick = 0;
  } else if (FCalmSeconds >= FCalmNeeded && FCurrentQuality < FMaxQuality) {
    step.Kind = TqxQualityStep::qsRaised;
    step.OldQuality = FCurrentQuality;
    FCurrentQuality = std::min(FMaxQuality, FCurrentQuality + kStep);
    step.NewQuality = FCurrentQuality;
    FCalmSeconds = 0;
    // 0 means "no raise pending", so a raise at tick 0 is recorded as 1.
    FLastRaiseTick = ANowTick == 0 ? 1 : ANowTick;
  }
  return step;
}

}  // namespace qx
