/*
 * Tests the frame pump, the frame sender, the adaptive JPEG quality and the video stream that
 * joins them, using a fake clock, channel, source and main-thread queue. A publish advances the
 * fake clock by a set send time. The sender reads that time, the quality controller turns it into
 * steps, and the stream logs them. The fake channel can hold publishes back so the sender stays
 * busy. It can also make one publish fail after recording it. The manual queue runs main-thread
 * work only when a test drains it, so log lines can be checked before and after.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "screen/frame_pump.h"
#include "screen/video_stream.h"
#include "test_support.h"

using namespace qx;
using namespace qx::test;

namespace {

// A generous limit for cross-thread waits; on time-out a wait returns false and the assertion
// fails.
constexpr auto kWait = std::chrono::seconds(10);

// Screen channel whose publishing can be held back and advances the fake clock.
class TFakeChannel : public TNullConflatedChannel {
 public:
  explicit TFakeChannel(std::shared_ptr<TFakeClock> AClock) : FClock(std::move(AClock)) {}
  // Counts the call before it can block, so tests can wait until a publish has begun while it is
  // held.
  void Publish(const TBytes& APayload, TqxEnvelopeFlags AFlags) override {
    std::unique_lock<std::mutex> lock(FLock);
    FEntered++;
    FCond.notify_all();
    FCond.wait(lock, [this] { return !FHold; });
    // Advancing the clock inside the publish is what the sender sees as this publish's send time.
    FClock->Advance(FSendMs);
    // The payload is recorded before any throw, so a failed publish still shows in Published.
    FPublished.push_back({APayload, AFlags});
    FCond.notify_all();
    // FFailText fails every publish; FFailNext fails one and is then cleared.
    if (!FFailText.empty()) throw EqxRemote(FFailText);
    if (!FFailNext.empty()) {
      const std::string text = std::exchange(FFailNext, std::string());
      if (FFailNextTransport) throw EqxRemoteTransport(text);
      throw EqxRemote(text);
    }
  }

  // The next publish fails (after it was counted) with this text.
  void FailNext(std::string AText, bool ATransport) {
    std::lock_guard<std::mutex> lock(FLock);
    FFailNext = std::move(AText);
    FFailNextTransport = ATransport;
  }

  void Hold(bool AValue) {
    std::lock_guard<std::mutex> lock(FLock);
    FHold = AValue;
    FCond.notify_all();
  }
  bool WaitEntered(int ACount) {
    std::unique_lock<std::mutex> lock(FLock);
    return FCond.wait_for(lock, kWait, [&] { return FEntered >= ACount; });
  }
  bool WaitPublished(size_t ACount) {
    std::unique_lock<std::mutex> lock(FLock);
    return FCond.wait_for(lock, kWait, [&] { return FPublished.size() >= ACount; });
  }
  std::vector<std::pair<TBytes, TqxEnvelopeFlags>> Published() {
    std::lock_guard<std::mutex> lock(FLock);
    return FPublished;
  }

  std::shared_ptr<TFakeClock> FClock;
  int64_t FSendMs = 0;
  std::string FFailText;

 private:
  std::mutex FLock;
  std::condition_variable FCond;
  bool FHold = false;
  std::string FFailNext;
  bool FFailNextTransport = false;
  int FEntered = 0;
  std::vector<std::pair<TBytes, TqxEnvelopeFlags>> FPublished;
};

class TFakeSource : public IqxEncodedFrameSource, public IqxQualityAdjustable, public IqxCaptureProfiled {
 public:
  void Start() override {}
  void Stop() override {}
  bool IsRunning() override { return true; }
  std::string GetCodec() override { return CodecTileJpeg; }
  TqxFrameGeometry GetGeometry() override { return TqxFrameGeometry::Create(800, 600); }
  // Captures counts every attempt, even one that throws, so tests can see whether a capture
  // happened.
  bool TryCaptureNext(TqxEncodedFrame& AFrame) override {
    Captures++;
    if (!ThrowText.empty()) throw EqxRemote(ThrowText);
    if (ThrowTransport) throw EqxRemoteTransport("down");
    // A still screen yields nothing but a requested keyframe.
    const bool keyframe = KeyframeRequests > 0 && !KeyframeTaken;
    if (!HasFrame && !keyframe) return false;
    // Each frame is FrameSize bytes, 100 by default, which is where the 200-byte totals below come
    // from.
    AFrame.Data = TBytes(FrameSize, 7);
    AFrame.IsKeyframe = keyframe;
    if (AFrame.IsKeyframe) KeyframeTaken = true;
    return true;
  }
  void RequestKeyframe() override {
    KeyframeRequests++;
    KeyframeTaken = false;
  }
  void Restart() override {}
  void SetOnFrame(TqxFrameEvent) override {}
  PJSON GetStatistics() override {
    auto o = NewJSONObject();
    o->PutI("captureFailures", Failures).PutI("restarts", 0);
    return o;
  }
  int32_t GetQuality() override { return Quality; }
  void SetQuality(int32_t AValue) override { Quality = AValue; }
  TqxCaptureProfile TakeCaptureProfile() override { return Profile; }

  std::atomic<int> Captures{0};
  int KeyframeRequests = 0;
  bool KeyframeTaken = false;
  bool HasFrame = true;
  size_t FrameSize = 100;
  std::string ThrowText;
  bool ThrowTransport = false;
  int32_t Quality = 0;
  int64_t Failures = 0;
  TqxCaptureProfile Profile;
};

// Runs queued work when the test drains it, as the main thread would.
class TManualQueue : public IqxMainThreadQueue {
 public:
  void Queue(std::function<void()> AProc) override {
    std::lock_guard<std::mutex> lock(FLock);
    FItems.push_back(std::move(AProc));
  }
  // Swaps the items out under the lock and runs them outside it, so a queued procedure can queue
  // more without deadlock; those run on the next Drain.
  void Drain() {
    std::deque<std::function<void()>> items;
    {
      std::lock_guard<std::mutex> lock(FLock);
      items.swap(FItems);
    }
    for (auto& p : items) p();
  }

 private:
  std::mutex FLock;
  std::deque<std::function<void()>> FItems;
};

}  // namespace

TEST(FramePump, WaitKeepsTheIntervalFromStartToStart) {
  // The wait is the interval minus the time the last run took, but at least 1: 200 - 150 = 50, and
  // 200 or more elapsed gives 1.
  EXPECT_EQ(PumpWaitMs(200, 0), 200);
  EXPECT_EQ(PumpWaitMs(200, 150), 50);
  EXPECT_EQ(PumpWaitMs(200, 200), 1);
  EXPECT_EQ(PumpWaitMs(200, 250), 1);
}

TEST(FramePump, RunsRepeatedlyAndStopsPromptly) {
  std::mutex m;
  std::condition_variable cv;
  int runs = 0;
  // A long interval: the third run only comes because the wait ends on time-out, and Stop
  // must end the wait at once.
  TqxFramePump pump(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        runs++;
        cv.notify_all();
      },
      5, std::make_shared<TFakeClock>());
  pump.Start();
  {
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return runs >= 3; }));
  }
  // Stop must end the pump's wait and WaitFor must then return, or the test would hang.
  pump.Stop();
  pump.WaitFor();
  std::lock_guard<std::mutex> lock(m);
  const int after = runs;
  EXPECT_GE(after, 3);
}

TEST(FrameSender, HoldsOneFrameAndCountsTheSendTime) {
  auto clock = std::make_shared<TFakeClock>();
  auto channel = std::make_shared<TFakeChannel>(clock);
  channel->FSendMs = 400;
  channel->Hold(true);
  TqxFrameSender sender(channel, clock);
  sender.Start();
  TBytes first{1, 2, 3};
  // An accepted payload is moved into the sender, so the caller's buffer is left empty.
  ASSERT_TRUE(sender.TryOffer(first, TqxEnvelopeFlags{efKeyframe}));
  EXPECT_TRUE(first.empty());
  ASSERT_TRUE(channel->WaitEntered(1));
  EXPECT_TRUE(sender.IsBusy());
  TBytes second{4};
  // Only one frame is held at a time: while the first publish is blocked, a second offer is
  // refused.
  EXPECT_FALSE(sender.TryOffer(second, {}));
  EXPECT_EQ(second, TBytes{4});  // refused frames stay with the caller
  channel->Hold(false);
  ASSERT_TRUE(channel->WaitPublished(1));
  // IsBusy clears right after the publish returns.
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (sender.IsBusy() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(sender.IsBusy());
  ASSERT_TRUE(sender.TryOffer(second, {}));
  ASSERT_TRUE(channel->WaitPublished(2));
  deadline = std::chrono::steady_clock::now() + kWait;
  while (sender.IsBusy() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  auto published = channel->Published();
  EXPECT_EQ(published[0].first, (TBytes{1, 2, 3}));
  EXPECT_TRUE(published[0].second.Has(efKeyframe));
  EXPECT_EQ(published[1].first, TBytes{4});
  int64_t ms = 0, sends = 0;
  sender.TakeWindow(ms, sends);
  // Each publish advanced the fake clock by 400 ms, so two sends give 800 ms.
  EXPECT_EQ(ms, 800);
  EXPECT_EQ(sends, 2);
  // TakeWindow and TakeSendMs each reset what they return, so a second call gives 0.
  sender.TakeWindow(ms, sends);
  EXPECT_EQ(sends, 0);
  EXPECT_EQ(sender.TakeSendMs(), 800);
  EXPECT_EQ(sender.TakeSendMs(), 0);
}

TEST(FrameSender, ReportsPublishErrorsAndCarriesOn) {
  auto clock = std::make_shared<TFakeClock>();
  auto channel = std::make_shared<TFakeChannel>(clock);
  channel->FFailText = "Kanal voll";
  TqxFrameSender sender(channel, clock);
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> errors;
  // The handler runs on the sender's thread, hence the lock and condition variable.
  sender.SetOnError([&](const std::string& AText) {
    std::lock_guard<std::mutex> lock(m);
    errors.push_back(AText);
    cv.notify_all();
  });
  sender.Start();
  TBytes data{1};
  ASSERT_TRUE(sender.TryOffer(data, {}));
  std::unique_lock<std::mutex> lock(m);
  ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return !errors.empty(); }));
  EXPECT_EQ(errors[0], "Kanal voll");
}

namespace {

struct TTickCase {
  int64_t SendMs;
  int64_t Sends;
  int64_t Busy;
  TqxQualityStep::TKind Kind;
  int32_t Quality;
  int32_t CalmNeeded;
};

// Each case is one second on the fake clock; after each tick the step kind, the current quality
// and the calm seconds needed are checked.
void RunTicks(TqxAdaptiveQuality& AController, const std::vector<TTickCase>& ACases, uint64_t& ANow) {
  int i = 0;
  for (const auto& c : ACases) {
    ANow += 1000;
    const auto step = AController.Tick(c.SendMs, c.Sends, c.Busy, ANow);
    EXPECT_EQ(step.Kind, c.Kind) << "tick " << i;
    EXPECT_EQ(AController.CurrentQuality(), c.Quality) << "tick " << i;
    EXPECT_EQ(AController.CalmNeeded(), c.CalmNeeded) << "tick " << i;
    i++;
  }
}

}  // namespace

TEST(AdaptiveQuality, FallsInStepsAfterTwoSlowSecondsDownToTheFloor) {
  TqxAdaptiveQuality c;
  c.Reset();
  uint64_t now = 0;
  using K = TqxQualityStep;
  // The average is send time over sends, 800 / 2 = 400, above the 300 ms limit. Two slow seconds
  // in a row lower the quality by 15 from 85. The run then starts over, so every second slow tick
  // lowers again, until the floor of 30: 40 falls to 30, not 25.
  RunTicks(c,
           {{800, 2, 0, K::qsNone, 85, 5},
            {400, 1, 0, K::qsLowered, 70, 5},
            {400, 1, 0, K::qsNone, 70, 5},
            {400, 1, 0, K::qsLowered, 55, 5},
            {400, 1, 0, K::qsNone, 55, 5},
            {400, 1, 0, K::qsLowered, 40, 5},
            {400, 1, 0, K::qsNone, 40, 5},
            {400, 1, 0, K::qsLowered, 30, 5},
            {400, 1, 0, K::qsNone, 30, 5},
            {400, 1, 0, K::qsNone, 30, 5}},
           now);
}

TEST(AdaptiveQuality, BoundariesAndABlockedSendCountAsTheTableSays) {
  TqxAdaptiveQuality c;
  c.Reset();
  uint64_t now = 0;
  // 151 ms and exactly 300 ms are neutral: they break a run of slow seconds.
  EXPECT_EQ(c.Tick(301, 1, 0, now += 1000).Kind, TqxQualityStep::qsNone);
  EXPECT_EQ(c.Tick(300, 1, 0, now += 1000).Kind, TqxQualityStep::qsNone);
  EXPECT_EQ(c.Tick(301, 1, 0, now += 1000).Kind, TqxQualityStep::qsNone);
  EXPECT_EQ(c.Tick(151, 1, 0, now += 1000).Kind, TqxQualityStep::qsNone);
  EXPECT_EQ(c.Tick(301, 1, 0, now += 1000).Kind, TqxQualityStep::qsNone);
  EXPECT_EQ(c.CurrentQuality(), 85);
  // No finished send but busy skips: a 1000 ms slow second each.
  EXPECT_EQ(c.Tick(0, 0, 5, now += 1000).Kind, TqxQualityStep::qsLowered);
  auto step = c.Tick(0, 0, 5, now += 1000);
  EXPECT_EQ(step.AverageMs, 1000);
  step = c.Tick(0, 0, 5, now += 1000);
  EXPECT_EQ(step.Kind, TqxQualityStep::qsLowered);
  EXPECT_EQ(step.AverageMs, 1000);
  EXPECT_EQ(step.OldQuality, 70);
  EXPECT_EQ(step.NewQuality, 55);
  // Nothing sent and nothing skipped changes nothing.
  for (int i = 0; i < 10; i++) EXPECT_EQ(c.Tick(0, 0, 0, now += 1000).Kind, TqxQualityStep::qsNone);
  EXPECT_EQ(c.CurrentQuality(), 55);
}

TEST(AdaptiveQuality, RaisesAfterCalmSecondsAndDoublesTheCalmTimeOnRelapse) {
  TqxAdaptiveQuality c;
  c.Reset();
  uint64_t now = 0;
  using K = TqxQualityStep;
  // Each pair of slow seconds lowers by 15: 85 to 70, 55, then 40.
  for (int32_t q : {70, 55, 40}) RunTicks(c, {{400, 1, 0, K::qsNone, q + 15, 5}, {400, 1, 0, K::qsLowered, q, 5}}, now);
  // Five calm seconds raise by 15.
  RunTicks(c,
           {{100, 1, 0, K::qsNone, 40, 5},
            {100, 1, 0, K::qsNone, 40, 5},
            {100, 1, 0, K::qsNone, 40, 5},
            {100, 1, 0, K::qsNone, 40, 5},
            {100, 1, 0, K::qsRaised, 55, 5}},
           now);
  // Slow again within 30 s: 10 calm seconds are needed now, then 20, 40, 60, 60.
  int32_t previous = 5;
  // Each slow run within 30 s of the last raise doubles the calm seconds needed, up to 60. The
  // loop's first tick checks that the old need still holds before the new one applies.
  for (int32_t calm : {10, 20, 40, 60, 60}) {
    RunTicks(c, {{400, 1, 0, K::qsNone, 55, previous}, {400, 1, 0, K::qsLowered, 40, calm}}, now);
    for (int i = 1; i < calm; i++) RunTicks(c, {{10, 1, 0, K::qsNone, 40, calm}}, now);
    RunTicks(c, {{10, 1, 0, K::qsRaised, 55, calm}}, now);
    previous = calm;
  }
  // A raise more than 30 s ago is forgotten: the calm time is back to 5.
  now += 31000;
  RunTicks(c, {{400, 1, 0, K::qsNone, 55, 5}, {400, 1, 0, K::qsLowered, 40, 5}}, now);
}

TEST(AdaptiveQuality, ConfigurationTakesOnlyValidValuesAndNeverExceedsTheConfiguredQuality) {
  TqxAdaptiveQuality c;
  // Zero or out-of-range values keep the defaults, a floor of 30 and a slow limit of 300 ms; 101
  // and -5 are both rejected.
  c.Configure(true, 0, 0);
  EXPECT_EQ(c.MinQuality(), 30);
  EXPECT_EQ(c.SlowSendMs(), 300);
  c.Configure(true, 101, -5);
  EXPECT_EQ(c.MinQuality(), 30);
  c.Configure(true, 50, 100);
  // The floor of 50 lies above the maximum of 40, so the floor becomes 40 after Reset.
  c.SetMaxQuality(40);  // a floor above the configured quality is the configured quality
  c.Reset();
  EXPECT_EQ(c.Floor(), 40);
  uint64_t now = 0;
  // Quality starts at 40, already the floor and the maximum, so neither the slow 200 ms seconds
  // nor the calm ones make a step.
  for (int i = 0; i < 4; i++) EXPECT_EQ(c.Tick(200, 1, 0, now += 1000).Kind, TqxQualityStep::qsNone);
  for (int i = 0; i < 10; i++) EXPECT_EQ(c.Tick(10, 1, 0, now += 1000).Kind, TqxQualityStep::qsNone);
  EXPECT_EQ(c.CurrentQuality(), 40);
  // With the controller turned off, even 5000 ms seconds make no step.
  c.Configure(false, 0, 0);
  EXPECT_EQ(c.Tick(5000, 1, 0, now += 1000).Kind, TqxQualityStep::qsNone);
  EXPECT_EQ(c.Tick(5000, 1, 0, now += 1000).Kind, TqxQualityStep::qsNone);
}

class VideoStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock = std::make_shared<TFakeClock>();
    log = std::make_shared<TRecordingLog>();
    channel = std::make_shared<TFakeChannel>(clock);
    source = std::make_shared<TFakeSource>();
    // The stream gets the manual queue, so its log lines appear only after queue.Drain().
    video = std::make_unique<TqxVideoStream>(log, &queue, clock);
    video->SetSource(source);
    video->SetChannel(channel);
    video->SetIsReady([this] { return ready.load(); });
  }
  void TearDown() override { video.reset(); }

  std::shared_ptr<TFakeClock> clock;
  std::shared_ptr<TRecordingLog> log;
  std::shared_ptr<TFakeChannel> channel;
  std::shared_ptr<TFakeSource> source;
  TManualQueue queue;
  std::atomic<bool> ready{true};
  std::unique_ptr<TqxVideoStream> video;
};

TEST_F(VideoStreamTest, PublishesDirectlyWithoutSenderAndPassesKeyframeRequestsOnce) {
  // Without a started pump the stream has no sender, so PumpFrame captures and publishes on this
  // thread.
  video->RequestKeyframe();
  video->PumpFrame();
  video->PumpFrame();
  auto published = channel->Published();
  ASSERT_EQ(published.size(), 2u);
  EXPECT_TRUE(published[0].second.Has(efKeyframe));
  EXPECT_FALSE(published[1].second.Has(efKeyframe));
  // The stream's keyframe request reaches the source once, so only the first of the two frames is
  // a keyframe.
  EXPECT_EQ(source->KeyframeRequests, 1);
  EXPECT_EQ(video->FramesSent(), 2);
  // Two frames of 100 bytes each.
  EXPECT_EQ(video->BytesSent(), 200);
  EXPECT_FALSE(log->Contains("Keyframe gesendet"));  // queued for the main thread
  queue.Drain();
  EXPECT_EQ(log->Lines(), std::vector<std::string>{"Keyframe gesendet (100 Bytes)."});
}

TEST_F(VideoStreamTest, CapturesNothingUntilTheSessionIsReadyAndSkipsWhileTheSenderIsBusy) {
  ready = false;
  // With the session not ready the source is not even asked for a frame.
  video->PumpFrame();
  EXPECT_EQ(source->Captures.load(), 0);
  // Real threads with an idle pump; frames are driven by hand.
  video->ConfigureVideo(60000, 0, 0);  // drops the source, so put it back
  EXPECT_EQ(video->Source(), nullptr);
  video->SetSource(source);
  channel->Hold(true);
  // StartPump creates the sender and resets the adaptive controller to the configured quality of
  // 85.
  video->StartPump();              // the pump itself stays idle: the session is not ready
  EXPECT_EQ(source->Quality, 85);  // the adaptive reset sets the configured quality
  video->PublishFrame();
  ASSERT_TRUE(channel->WaitEntered(1));
  const int captures = source->Captures.load();
  // While the held publish keeps the sender busy, each PublishFrame is skipped before capturing
  // and counted as a busy skip.
  video->PublishFrame();
  video->PublishFrame();
  EXPECT_EQ(source->Captures.load(), captures);
  EXPECT_EQ(video->BusySkips(), 2);
  // A second without a finished send but with skips counts as slow; two lower the quality.
  video->AdaptJpegQuality(1000);
  video->PublishFrame();
  video->AdaptJpegQuality(2000);
  EXPECT_EQ(source->Quality, 70);
  EXPECT_TRUE(log->Contains("Leitung kommt nicht nach (1000 ms Versand je Frame): JPEG-Qualität 85 -> 70."));
  channel->Hold(false);
  video->StopPump();
}

TEST_F(VideoStreamTest, ReportsFailuresButNotTransportErrors) {
  source->ThrowTransport = true;
  video->PumpFrame();
  queue.Drain();
  EXPECT_TRUE(log->Lines().empty());
  source->ThrowTransport = false;
  source->ThrowText = "Kodierer kaputt";
  video->PumpFrame();
  queue.Drain();
  EXPECT_EQ(log->Lines(), std::vector<std::string>{"Die Bildübertragung ist gestört: Kodierer kaputt"});
}

TEST_F(VideoStreamTest, RaisingTheQualityRequestsAKeyframe) {
  video->ConfigureVideo(60000, 0, 0);
  video->SetSource(source);
  ready = false;  // an idle pump; frames are driven by hand
  video->StartPump();
  uint64_t now = 0;
  size_t sent = 0;
  // One second: publish a frame with the given send time, wait for the sender to go idle, then
  // feed the next second to the controller.
  auto second = [&](int64_t ASendMs) {
    channel->FSendMs = ASendMs;
    video->PublishFrame();
    ASSERT_TRUE(channel->WaitPublished(++sent));
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (video->Sender()->IsBusy() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    video->AdaptJpegQuality(now += 1000);
  };
  second(400);
  second(400);
  EXPECT_EQ(source->Quality, 70);
  // Four calm seconds are not enough, and no keyframe is asked for yet.
  for (int i = 0; i < 4; i++) second(100);
  EXPECT_EQ(source->Quality, 70);
  EXPECT_EQ(source->KeyframeRequests, 0);
  // The fifth calm second raises 70 to 85.
  second(100);
  EXPECT_EQ(source->Quality, 85);
  EXPECT_TRUE(log->Contains("Leitung wieder frei (100 ms Versand je Frame): JPEG-Qualität 70 -> 85."));
  // The keyframe after a raise is asked for on the next published frame, not at the raise itself.
  video->PublishFrame();
  EXPECT_EQ(source->KeyframeRequests, 1);
  video->StopPump();
}

TEST_F(VideoStreamTest, StatisticsAfterTenSecondsAndSourceCounterChanges) {
  video->ConfigureVideo(60000, 0, 0);
  video->SetSource(source);
  source->Profile.Method = "GDI";
  source->Profile.Ticks = 50;
  source->Profile.IdleTicks = 10;
  source->Profile.Frames = 40;
  source->Profile.Tiles = 80;
  source->Profile.CaptureUs = 100000;
  source->Profile.DiffTicks = 40;
  source->Profile.DiffUs = 80000;
  source->Profile.EncodeUs = 160000;
  ready = false;  // an idle pump; frames are driven by hand
  video->StartPump();
  for (int i = 0; i < 2; i++) {
    video->PublishFrame();
    ASSERT_TRUE(channel->WaitPublished(static_cast<size_t>(i + 1)));
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (video->Sender()->IsBusy() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  }
  // Statistics are logged only once 10 s have passed: 9999 ms logs nothing, 10000 ms does.
  clock->Advance(9999);
  video->LogVideoStatistics();
  EXPECT_TRUE(log->Lines().empty());
  clock->Advance(1);
  video->LogVideoStatistics();
  auto lines = log->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Two frames in 10 s give 0.2 frames/s. The send time stays 0 because FSendMs is 0.
  EXPECT_EQ(lines[0],
            "Bild: 0.2 Frames/s, 0 KB/s, 0 KB je Frame; je Frame 0 ms Aufnahme+Kodierung, 0 ms Versand; "
            "JPEG-Qualität 85, 0 Takte ausgelassen.");
  // From the profile: 100000 us over 50 ticks is 2.0 ms per tick, and 80000 us over 40 comparisons
  // is 2.0 ms. 160000 us over 40 frames is 4.0 ms, 80 tiles over 40 frames is 2.0 tiles, and 4.0
  // ms over 2.0 tiles is 2.00 ms per tile.
  EXPECT_EQ(lines[1],
            "Aufnahme (GDI): 50 Takte, davon 10 ohne neues Bild; je Takt 2.0 ms Aufnahme; 40 Vergleiche, je "
            "Vergleich 2.0 ms; je Frame 4.0 ms Kodierung (2.0 Kacheln, 2.00 ms je Kachel).");
  clock->Advance(10000);
  // A change in the source's failure counter is logged; with no frame in the period the stream
  // says nothing changed.
  source->Failures = 3;
  video->LogVideoStatistics();
  lines = log->Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "Bildquelle: 3 fehlgeschlagene Aufnahmen, 0 Neustarts.");
  EXPECT_EQ(lines[3], "Bild: keine Änderung in den letzten 10 s.");
  // Nobody watching: no figures, and the next watched period starts afresh.
  clock->Advance(10000);
  // false logs nothing and starts a new period, so 4000 ms later it is not yet 10 s and still
  // nothing is logged.
  video->LogVideoStatistics(false);
  EXPECT_EQ(log->Lines().size(), 4u);
  clock->Advance(4000);
  video->LogVideoStatistics();
  EXPECT_EQ(log->Lines().size(), 4u);
  video->StopPump();
}

namespace {

struct TLostFrameCase {
  const char* Name;
  bool WithSender;
  bool TransportError;
};

}  // namespace

// The grid already holds the hashes of a frame that never left: on a still screen nothing
// would change again, so the lost frame must be followed by a keyframe.
TEST_F(VideoStreamTest, AFrameWhosePublishFailedIsRepairedByAKeyframe) {
  // Each case runs with and without a sender, and with a transport error or another error, since
  // all four paths must lead to the keyframe.
  for (const auto& c : {TLostFrameCase{"SenderTransport", true, true}, TLostFrameCase{"SenderOther", true, false},
                        TLostFrameCase{"DirectTransport", false, true}, TLostFrameCase{"DirectOther", false, false}}) {
    SCOPED_TRACE(c.Name);
    auto lostChannel = std::make_shared<TFakeChannel>(clock);
    auto stillSource = std::make_shared<TFakeSource>();
    TqxVideoStream stream(log, &queue, clock);
    stream.SetSource(stillSource);
    stream.SetChannel(lostChannel);
    stream.SetIsReady([this] { return ready.load(); });
    // With a sender, a frame is done only once the sender is idle again, after its publish and
    // error report.
    auto frame = [&] {
      if (!c.WithSender) return stream.PumpFrame();
      stream.PublishFrame();
      // The sender is idle again once its publish (and the error report) is over.
      auto deadline = std::chrono::steady_clock::now() + kWait;
      while (stream.Sender()->IsBusy() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      ASSERT_FALSE(stream.Sender()->IsBusy());
    };
    if (c.WithSender) {
      stream.ConfigureVideo(60000, 0, 0);
      stream.SetSource(stillSource);
      // Ready false keeps the pump thread from publishing on its own, so only the frames driven by
      // hand reach the channel.
      ready = false;  // an idle pump; frames are driven by hand
      stream.StartPump();
    }
    lostChannel->FailNext("Gateway weg", c.TransportError);
    frame();
    // The failed publish is still recorded by the fake channel, so exactly one entry is expected.
    ASSERT_EQ(lostChannel->Published().size(), 1u);
    EXPECT_FALSE(lostChannel->Published()[0].second.Has(efKeyframe));
    stillSource->HasFrame = false;  // nothing changes on the screen any more
    // The screen no longer changes, so only a keyframe request can make this frame publish
    // anything.
    frame();
    EXPECT_EQ(stillSource->KeyframeRequests, 1);
    if (stillSource->KeyframeRequests == 1) {
      ASSERT_TRUE(lostChannel->WaitPublished(2));
      EXPECT_TRUE(lostChannel->Published()[1].second.Has(efKeyframe));
      // Once the keyframe is sent and nothing changes, a further frame publishes nothing.
      frame();
      EXPECT_EQ(lostChannel->Published().size(), 2u) << "one keyframe, then quiet again";
    }
    stream.StopPump();
    ready = true;
  }
}
