#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/intf.h"
#include "core/main_queue.h"
#include "screen/capture.h"
#include "screen/frame_pump.h"
#include "screen/frames.h"

namespace qx {

// The screen stream of the main window: pump, sender, keyframe requests, adaptive quality
// and statistics. The window creates the source and the channel; worker-thread log lines
// go through the main-thread queue.
class TqxVideoStream {
 public:
  TqxVideoStream(std::shared_ptr<IqxRemoteLog> ALog, IqxMainThreadQueue* AQueue,
                 std::shared_ptr<IqxRemoteClock> AClock = DefaultClock());
  ~TqxVideoStream();

  // Each value is taken only when valid; the source is dropped so that the next one is
  // created with the new settings.
  void ConfigureVideo(int32_t AFrameIntervalMs, int32_t ATileSize, int32_t AJpegQuality);
  void ConfigureAdaptiveQuality(bool AEnabled, int32_t AMinQuality, int32_t ASlowSendMs);

  // The session is running and secure (asked on the pump thread).
  void SetIsReady(std::function<bool()> AValue) { FIsReady = std::move(AValue); }
  // Sends the pointer state after each frame (pump thread).
  void SetOnAfterFrame(std::function<void()> AValue) { FOnAfterFrame = std::move(AValue); }

  // Set only while the pump is stopped.
  void SetSource(std::shared_ptr<IqxEncodedFrameSource> ASource);
  std::shared_ptr<IqxEncodedFrameSource> Source();
  void SetChannel(std::shared_ptr<IqxConflatedChannel> AChannel);
  // Logs the settings of a newly created source.
  void LogSourceCreated();

  void StartPump();
  void StopPump();
  bool PumpRunning() const { return FPump != nullptr; }
  // Also after a frame that was not sent: the source's grid already counts its tiles as
  // seen, so on a still screen nothing else would ever send them again.
  void RequestKeyframe() { FKeyframeRequested.store(1); }

  // Pump thread.
  void PumpFrame();
  void PublishFrame();

  // Main thread, once per tick of one second.
  void AdaptJpegQuality(uint64_t ANowTick);
  // Unwatched (no technician looking), the period's figures are dropped without a line.
  void LogVideoStatistics(bool AWatched = true);

  int32_t FrameIntervalMs() const { return FFrameIntervalMs; }
  int32_t TileSize() const { return FTileSize; }
  int32_t JpegQuality() const { return FJpegQuality; }
  int32_t CurrentQuality() const { return FAdaptive.CurrentQuality(); }
  const TqxAdaptiveQuality& Adaptive() const { return FAdaptive; }
  int64_t FramesSent() const { return FFramesSent.load(); }
  int64_t BytesSent() const { return FBytesSent.load(); }
  int64_t BusySkips() const { return FStatBusySkips.load(); }
  TqxFrameSender* Sender() { return FSender.get(); }

 private:
  void ResetAdaptiveQuality();
  void LogOnMain(std::string AText);
  std::shared_ptr<IqxConflatedChannel> Channel();

  std::shared_ptr<IqxRemoteLog> FLog;
  IqxMainThreadQueue* FQueue;
  std::shared_ptr<IqxRemoteClock> FClock;
  std::function<bool()> FIsReady;
  std::function<void()> FOnAfterFrame;

  std::mutex FLock;  // source and channel
  std::shared_ptr<IqxEncodedFrameSource> FSource;
  std::shared_ptr<IqxConflatedChannel> FDesktop;
  std::unique_ptr<TqxFramePump> FPump;
  std::unique_ptr<TqxFrameSender> FSender;

  std::atomic<int32_t> FKeyframeRequested{0};
  int32_t FFrameIntervalMs = 200;
  int32_t FTileSize = 128;
  int32_t FJpegQuality = 85;
  std::atomic<int64_t> FFramesSent{0};
  std::atomic<int64_t> FBytesSent{0};
  std::atomic<int64_t> FStatFrames{0};
  std::atomic<int64_t> FStatBytes{0};
  std::atomic<int64_t> FStatCaptureMs{0};
  std::atomic<int64_t> FStatSendMs{0};
  int64_t FStatWatchStart = 0;
  std::atomic<int64_t> FStatBusySkips{0};
  std::atomic<int64_t> FAdaptBusySkips{0};
  TqxAdaptiveQuality FAdaptive;
  int64_t FLastCaptureFailures = 0;
  int64_t FLastRestarts = 0;
};

}  // namespace qx
