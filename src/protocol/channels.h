#pragma once
#include <atomic>
#include <memory>
#include <mutex>

#include "core/intf.h"
#include "protocol/envelope.h"
#include "protocol/reliable.h"

namespace qx {

// What a channel needs from its session: building, sending and publishing envelopes
// and asking a topic's owner for a full state.
// A callback set on one thread and run on another. It runs from a copy taken under the
// lock, so a callback may replace itself.
template <class F>
class TqxGuardedEvent {
 public:
  void Set(F AValue) {
    std::lock_guard<std::mutex> lock(FLock);
    FValue = std::move(AValue);
  }
  F Get() const {
    std::lock_guard<std::mutex> lock(FLock);
    return FValue;
  }

 private:
  mutable std::mutex FLock;
  F FValue;
};

class IqxChannelOwner {
 public:
  virtual ~IqxChannelOwner() = default;
  virtual TqxRemoteEnvelope BuildEnvelope(const TqxTopicID& ATopic, TqxChannelKind AChannel, const TBytes& APayload,
                                          TqxEnvelopeFlags AFlags) = 0;
  virtual void SendEnvelope(const TqxRemoteEnvelope& AEnvelope) = 0;
  // As SendEnvelope, but may return before it went out (see TqxQueuedSend); an owner
  // without a queue sends at once.
  virtual void SendEnvelopeQueued(const TqxRemoteEnvelope& AEnvelope, TqxQueuedSend) { SendEnvelope(AEnvelope); }
  virtual void Publish(const TqxTopicID& ATopic, TqxChannelKind AChannel, const TBytes& APayload,
                       TqxEnvelopeFlags AFlags) = 0;
  virtual void RequestResync(const TqxTopicID& ATopic) = 0;
};

class TqxSessionConflatedChannel : public IqxConflatedChannel, public IqxConflatedSink {
 public:
  TqxSessionConflatedChannel(IqxChannelOwner* AOwner, TqxTopicID ATopic);

  void Publish(const TBytes& APayload, TqxEnvelopeFlags AFlags) override;
  void RequestResync() override;
  TqxTopicID GetTopic() override { return FTopic; }
  int64_t GetDroppedCount() override { return FDropped.load(); }
  int64_t GetPublishedCount() override { return FPublished; }
  void SetOnPayload(TqxTransportMessageEvent AEvent) override;
  void SetOnPayloadFrom(TqxPayloadFromEvent AEvent) override;
  void SetOnResyncRequested(TqxLogEvent AEvent) override;
  void SetOnGap(TqxGapEvent AEvent) override;

  void DeliverPayload(const TqxPeerID& ASenderID, const TBytes& APayload) override;
  void DeliverResync() override;
  void DeliverGap(int64_t ASkipped) override;

 private:
  IqxChannelOwner* FOwner;
  TqxTopicID FTopic;
  // Set on the main thread, run on the delivery thread.
  TqxGuardedEvent<TqxTransportMessageEvent> FOnPayload;
  TqxGuardedEvent<TqxPayloadFromEvent> FOnPayloadFrom;
  TqxGuardedEvent<TqxLogEvent> FOnResyncRequested;
  TqxGuardedEvent<TqxGapEvent> FOnGap;
  int64_t FPublished = 0;
  std::atomic<int64_t> FDropped{0};
};

// Made with std::make_shared, a channel hands its envelopes over without waiting for their
// POST (the sender seals the next meanwhile); otherwise each send waits.
class TqxSessionReliableChannel : public IqxReliableChannel,
                                  public IqxReliableSink,
                                  public std::enable_shared_from_this<TqxSessionReliableChannel> {
 public:
  static constexpr int kRetryFirstMs = 1000;
  static constexpr int kRetryMaxMs = 8000;

  TqxSessionReliableChannel(IqxChannelOwner* AOwner, TqxTopicID ATopic, int ACapacity);

  bool TrySend(const TBytes& APayload) override;
  void Send(const TBytes& APayload) override;
  void Acknowledge(uint64_t ASequence) override { FWindow.Acknowledge(ASequence); }
  TqxTopicID GetTopic() override { return FTopic; }
  int GetAvailableCredit() override { return FWindow.Available(); }
  int GetPendingCount() override { return FWindow.PendingCount(); }
  uint64_t GetHighWaterMark() override { return FWindow.HighWaterMark(); }
  void SetHighWaterMark(uint64_t AValue) override { FWindow.SetHighWaterMark(AValue); }
  void SetOnPayload(TqxTransportMessageEvent AEvent) override;
  void SetOnPayloadFrom(TqxPayloadFromEvent AEvent) override;

  void DeliverPayload(const TqxPeerID& ASenderID, const TBytes& APayload, uint64_t ASequence) override;
  void Replay() override;

  // A failed send leaves no state change behind that would replay it: the session sends it
  // again, oldest first; the first failure is raised and leaves it and all later ones
  // waiting. Returns how many went out.
  int ResendUnsent();
  // Back-off of those retries on the session's clock: the first at the next chance, then
  // after 1 s, 2 s, 4 s, at most 8 s.
  bool RetryDue(int64_t ANowMs);
  void NoteRetry(bool ASucceeded, int64_t ANowMs);

  TqxCreditWindow& Window() { return FWindow; }

 private:
  void SendOrMarkUnsent(const TqxRemoteEnvelope& AEnvelope);
  void SendQueuedOrMarkUnsent(const TqxRemoteEnvelope& AEnvelope);

  IqxChannelOwner* FOwner;
  TqxTopicID FTopic;
  TqxCreditWindow FWindow;
  std::mutex FRetryLock;
  int64_t FRetryDueMs = 0;
  int FRetryDelayMs = kRetryFirstMs;
  TqxGuardedEvent<TqxTransportMessageEvent> FOnPayload;
  TqxGuardedEvent<TqxPayloadFromEvent> FOnPayloadFrom;
};

}  // namespace qx
