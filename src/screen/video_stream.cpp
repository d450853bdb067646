/*
 * Drives the outgoing screen video. A pump calls PumpFrame at the configured interval; it captures
 * a frame from the source and hands it either to a background sender or directly to the channel.
 * Counters of frames, bytes and skipped ticks feed AdaptJpegQuality and LogVideoStatistics, which
 * also drain the sender's timing windows. Source and channel are swapped under FLock and are
 * always read through copies. The sender is bound to whatever channel is set when StartPump runs.
 */
#include "screen/video_stream.h"

#include <algorithm>
#include <exception>

namespace qx {

TqxVideoStream::TqxVideoStream(std::shared_ptr<IqxRemoteLog> ALog, IqxMainThreadQueue* AQueue,
                               std::shared_ptr<IqxRemoteClock> AClock)
    : FLog(std::move(ALog)), FQueue(AQueue), FClock(std::move(AClock)) {
  FAdaptive.SetMaxQuality(FJpegQuality);
  FAdaptive.Reset();
  FStatWatchStart = FClock->ElapsedMs();
}

TqxVideoStream::~TqxVideoStream() { StopPump(); }

void TqxVideoStream::ConfigureVideo(int32_t AFrameIntervalMs, int32_t ATileSize, int32_t AJpegQuality) {
  // Out-of-range values keep the previous setting; for example a quality of 0 or 101 is ignored.
  if (AFrameIntervalMs > 0) FFrameIntervalMs = AFrameIntervalMs;
  if (ATileSize > 0) FTileSize = ATileSize;
  if (AJpegQuality >= 1 && AJpegQuality <= 100) FJpegQuality = AJpegQuality;
  FAdaptive.SetMaxQuality(FJpegQuality);
  // Dropping the source means PumpFrame does nothing until a new source, built with these
  // settings, is set.
  SetSource(nullptr);
}

void TqxVideoStream::ConfigureAdaptiveQuality(bool AEnabled, int32_t AMinQuality, int32_t ASlowSendMs) {
  FAdaptive.Configure(AEnabled, AMinQuality, ASlowSendMs);
}

void TqxVideoStream::SetSource(std::shared_ptr<IqxEncodedFrameSource> ASource) {
  std::lock_guard<std::mutex> lock(FLock);
  FSource = std::move(ASource);
}

std::shared_ptr<IqxEncodedFrameSource> TqxVideoStream::Source() {
  std::lock_guard<std::mutex> lock(FLock);
  return FSource;
}

void TqxVideoStream::SetChannel(std::shared_ptr<IqxConflatedChannel> AChannel) {
  std::lock_guard<std::mutex> lock(FLock);
  FDesktop = std::move(AChannel);
}

std::shared_ptr<IqxConflatedChannel> TqxVideoStream::Channel() {
  std::lock_guard<std::mutex> lock(FLock);
  return FDesktop;
}

void TqxVideoStream::LogSourceCreated() {
  FLog->Write("Bildquelle: Kacheln %d px, JPEG-Qualität %d, Takt %d ms.", FTileSize, FJpegQuality, FFrameIntervalMs);
  if (FAdaptive.Enabled())
    FLog->Write("Qualitätsanpassung: an, Qualität %d bis %d, langsam ab %d ms Versand je Frame.", FAdaptive.Floor(),
                FJpegQuality, FAdaptive.SlowSendMs());
}

void TqxVideoStream::LogOnMain(std::string AText) {
  auto log = FLog;
  // With a queue the line is written on the main thread; without one it is written on the calling
  // thread.
  if (FQueue)
    FQueue->Queue([log, text = std::move(AText)] { log->Write(text); });
  else
    log->Write(AText);
}

void TqxVideoStream::ResetAdaptiveQuality() {
  FAdaptive.SetMaxQuality(FJpegQuality);
  FAdaptive.Reset();
  FAdaptBusySkips.store(0);
  // Only a source that implements IqxQualityAdjustable receives the reset quality.
  if (auto q = std::dynamic_pointer_cast<IqxQualityAdjustable>(Source())) q->SetQuality(FAdaptive.CurrentQuality());
}

void TqxVideoStream::StartPump() {
  // Stopping first means a restart never leaves an old pump or sender running; the statistics
  // period starts over.
  StopPump();
  FStatWatchStart = FClock->ElapsedMs();
  FStatFrames.store(0);
  FStatBytes.store(0);
  FStatBusySkips.store(0);
  ResetAdaptiveQuality();
  FSender = std::make_unique<TqxFrameSender>(Channel(), FClock);
  // A send error asks for a keyframe and is logged on the main thread.
  FSender->SetOnError([this](const std::string& AText) {
    RequestKeyframe();
    LogOnMain(Format("Die Bildübertragung ist gestört: %s", AText));
  });
  FSender->Start();
  FPump = std::make_unique<TqxFramePump>([this] { PumpFrame(); }, FFrameIntervalMs, FClock);
  FPump->Start();
}

void TqxVideoStream::StopPump() {
  // The pump is stopped before the sender, so no PumpFrame offers a frame to a sender that is
  // being torn down.
  if (FPump) {
    FPump->Stop();
    FPump->WaitFor();
    FPump.reset();
  }
  if (FSender) {
    FSender->Stop();
    FSender->WaitFor();
    FSender.reset();
  }
}

void TqxVideoStream::PumpFrame() {
  // Nothing happens unless a source exists and FIsReady is set and returns true.
  if (!Source() || !FIsReady || !FIsReady()) return;
  try {
    PublishFrame();
    if (FOnAfterFrame) FOnAfterFrame();
  } catch (const EqxRemoteTransport&) {
    // The session reports transport failures itself.
  } catch (const std::exception& e) {
    // Transport errors are left to the session; any other failure is logged and the pump keeps
    // ticking.
    LogOnMain(Format("Die Bildübertragung ist gestört: %s", e.what()));
  }
}

void TqxVideoStream::PublishFrame() {
  auto source = Source();
  if (!source) return;
  TqxFrameSender* sender = FSender.get();
  // While the sender is busy the tick is skipped without capturing; it is counted both for the
  // statistics and for quality adaptation.
  if (sender && sender->IsBusy()) {
    FStatBusySkips += 1;
    FAdaptBusySkips += 1;
    return;
  }
  // exchange(0) consumes the request, so the source is asked only once per request.
  if (FKeyframeRequested.exchange(0) == 1) source->RequestKeyframe();
  const int64_t start = FClock->ElapsedMs();
  TqxEncodedFrame frame;
  if (!source->TryCaptureNext(frame) || frame.IsEmpty()) return;
  FStatCaptureMs += FClock->ElapsedMs() - start;
  TqxEnvelopeFlags flags;
  if (frame.IsKeyframe) {
    flags = TqxEnvelopeFlags{efKeyframe};
    LogOnMain(Format("Keyframe gesendet (%d Bytes).", frame.Size()));
  }
  const int64_t size = frame.Size();
  // With a sender, sending happens on its thread; without one the channel publishes here, and a
  // failure asks for a keyframe before rethrowing.
  if (sender) {
    sender->TryOffer(frame.Data, flags);
  } else if (auto channel = Channel()) {
    try {
      channel->Publish(frame.Data, flags);
    } catch (...) {
      RequestKeyframe();
      throw;
    }
  }
  FFramesSent += 1;
  FStatFrames += 1;
  FBytesSent += size;
  FStatBytes += size;
}

void TqxVideoStream::AdaptJpegQuality(uint64_t ANowTick) {
  // The send window and the busy skips are drained on every tick, even with adaptation off, so old
  // timings never reach a later decision.
  if (!FPump || !FSender) return;
  int64_t sendMs = 0;
  int64_t sends = 0;
  FSender->TakeWindow(sendMs, sends);
  const int64_t busy = FAdaptBusySkips.exchange(0);
  auto quality = std::dynamic_pointer_cast<IqxQualityAdjustable>(Source());
  if (!FAdaptive.Enabled() || !quality) return;
  const TqxQualityStep step = FAdaptive.Tick(sendMs, sends, busy, ANowTick);
  // Lowering only changes the quality; raising also asks for a keyframe.
  if (step.Kind == TqxQualityStep::qsLowered) {
    quality->SetQuality(step.NewQuality);
    FLog->Write("Leitung kommt nicht nach (%d ms Versand je Frame): JPEG-Qualität %d -> %d.", step.AverageMs,
                step.OldQuality, step.NewQuality);
  } else if (step.Kind == TqxQualityStep::qsRaised) {
    quality->SetQuality(step.NewQuality);
    RequestKeyframe();
    FLog->Write("Leitung wieder frei (%d ms Versand je Frame): JPEG-Qualität %d -> %d.", step.AverageMs,
                step.OldQuality, step.NewQuality);
  }
}

void TqxVideoStream::LogVideoStatistics(bool AWatched) {
  auto source = Source();
  if (source) {
    const PJSON stats = source->GetStatistics();
    if (stats) {
      const int64_t failures = stats->GetIDefault("captureFailures", 0);
      const int64_t restarts = stats->GetIDefault("restarts", 0);
      if (failures != FLastCaptureFailures || restarts != FLastRestarts) {
        FLog->Write("Bildquelle: %d fehlgeschlagene Aufnahmen, %d Neustarts.", failures, restarts);
        FLastCaptureFailures = failures;
        FLastRestarts = restarts;
      }
    }
  }
  if (!FPump) return;
  const int64_t now = FClock->ElapsedMs();
  const int64_t periodMs = now - FStatWatchStart;
  // Under 10 s into the period nothing is logged and the counters keep accumulating.
  if (periodMs < 10000) return;
  const double t = static_cast<double>(periodMs) / 1000.0;
  // When the log is not watched, counters, the sender's send time and the capture profile are
  // drained without logging, so the next watched period starts fresh.
  if (!AWatched) {
    FStatWatchStart = now;
    FStatFrames = FStatBytes = FStatCaptureMs = FStatSendMs = FStatBusySkips = 0;
    if (FSender) FSender->TakeSendMs();
    if (auto profiled = std::dynamic_pointer_cast<IqxCaptureProfiled>(source)) profiled->TakeCaptureProfile();
    return;
  }
  const int64_t frames = FStatFrames.exchange(0);
  const int64_t bytes = FStatBytes.exchange(0);
  const int64_t captureMs = FStatCaptureMs.exchange(0);
  const int64_t sendMs = FStatSendMs.exchange(0) + (FSender ? FSender->TakeSendMs() : 0);
  const int64_t skips = FStatBusySkips.exchange(0);
  FStatWatchStart = now;
  TqxCaptureProfile profile;
  bool hasProfile = false;
  if (auto profiled = std::dynamic_pointer_cast<IqxCaptureProfiled>(source)) {
    profile = profiled->TakeCaptureProfile();
    hasProfile = true;
    if (!profile.Notes.empty()) FLog->Write("Bildquelle: %s.", profile.Notes);
  }
  if (frames > 0) {
    // Example: 50 frames and 500000 bytes in 10 s give 5.0 frames/s, about 49 KB/s and about 10 KB
    // per frame.
    FLog->Write(
        "Bild: %.1f Frames/s, %.0f KB/s, %.0f KB je Frame; je Frame %d ms Aufnahme+Kodierung, %d ms Versand; "
        "JPEG-Qualität %d, %d Takte ausgelassen.",
        static_cast<double>(frames) / t, static_cast<double>(bytes) / t / 1024.0,
        static_cast<double>(bytes) / static_cast<double>(frames) / 1024.0, captureMs / frames, sendMs / frames,
        FAdaptive.CurrentQuality(), skips);
    if (hasProfile && profile.Ticks > 0 && profile.Frames > 0) {
      const auto ticks = static_cast<double>(profile.Ticks);
      const auto pframes = static_cast<double>(profile.Frames);
      // Using max(1, ...) avoids dividing by zero when no comparisons or tiles were counted.
      FLog->Write(
          "Aufnahme (%s): %d Takte, davon %d ohne neues Bild; je Takt %.1f ms Aufnahme; %d Vergleiche, je Vergleich "
          "%.1f ms; je Frame %.1f ms Kodierung (%.1f Kacheln, %.2f ms je Kachel).",
          profile.Method, profile.Ticks, profile.IdleTicks, static_cast<double>(profile.CaptureUs) / ticks / 1000.0,
          profile.DiffTicks,
          static_cast<double>(profile.DiffUs) / static_cast<double>(std::max<int64_t>(1, profile.DiffTicks)) / 1000.0,
          static_cast<double>(profile.EncodeUs) / pframes / 1000.0, static_cast<double>(profile.Tiles) / pframes,
          static_cast<double>(profile.EncodeUs) / static_cast<double>(std::max<int64_t>(1, profile.Tiles)) / 1000.0);
    }
  } else {
    FLog->Write("Bild: keine Änderung in den letzten %.0f s.", t);
  }
}

}  // namespace qx
