#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/intf.h"

namespace qx::test {

// Whether this Windows program runs under wine; always false elsewhere.
bool RunningUnderWine();

// A clock that only moves when told to; Sleep advances it instead of waiting.
class TFakeClock : public IqxRemoteClock {
 public:
  explicit TFakeClock(TDateTime AStart = TDateTime::FromUnixMs(1714564800000))  // 2024-05-01 12:00 UTC
      : FStartUtc(AStart) {}
  TDateTime NowUtc() override { return FStartUtc.AddMs(FElapsed.load()); }
  int64_t ElapsedMs() override { return FElapsed.load(); }
  void Sleep(int64_t AMilliseconds) override {
    if (AMilliseconds > 0) FElapsed += AMilliseconds;
  }
  void Advance(int64_t AMilliseconds) { FElapsed += AMilliseconds; }
  void SetUtc(TDateTime AUtc) { FStartUtc = AUtc.AddMs(-FElapsed.load()); }

 private:
  TDateTime FStartUtc;
  std::atomic<int64_t> FElapsed{0};
};

// Collects log lines for assertions.
// A conflated channel that does nothing; fakes override what a test looks at.
class TNullConflatedChannel : public IqxConflatedChannel {
 public:
  void Publish(const TBytes&, TqxEnvelopeFlags) override {}
  void RequestResync() override {}
  TqxTopicID GetTopic() override { return {}; }
  int64_t GetDroppedCount() override { return 0; }
  int64_t GetPublishedCount() override { return 0; }
  void SetOnPayload(TqxTransportMessageEvent) override {}
  void SetOnPayloadFrom(TqxPayloadFromEvent) override {}
  void SetOnResyncRequested(TqxLogEvent) override {}
  void SetOnGap(TqxGapEvent) override {}
};

class TRecordingLog : public IqxRemoteLog {
 public:
  using IqxRemoteLog::Write;
  void Write(const std::string& AText) override {
    std::lock_guard<std::mutex> lock(FLock);
    FLines.push_back(AText);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(FLock);
    return FLines;
  }
  bool Contains(const std::string& APart) {
    for (const auto& l : Lines())
      if (l.find(APart) != std::string::npos) return true;
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(FLock);
    FLines.clear();
  }

 private:
  std::mutex FLock;
  std::vector<std::string> FLines;
};

// A folder of its own for one test, removed afterwards.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& AName) const;

 private:
  std::string FPath;
};

// Deterministic pseudo-random bytes for robustness tests.
TBytes RandomTestBytes(std::mt19937& ARng, size_t AMaxSize);
// Flips, inserts, deletes or overwrites a few bytes.
TBytes Mutate(std::mt19937& ARng, TBytes AInput);

}  // namespace qx::test
