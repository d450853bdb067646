#include "protocol/channels.h"

#include <algorithm>

#include "utils/format.h"

namespace qx {

TqxSessionConflatedChannel::TqxSessionConflatedChannel(IqxChannelOwner* AOwner, TqxTopicID ATopic)
    : FOwner(AOwner), FTopic(std::move(ATopic)) {}

void TqxSessionConflatedChannel::Publish(const TBytes& APayload, TqxEnvelopeFlags AFlags) {
  ++FPublished;
  FOwner->Publish(FTopic, ckConflated, APayload, AFlags);
}

void TqxSessionConflatedChannel::RequestResync() { FOwner->RequestResync(FTopic); }

void TqxSessionConflatedChannel::SetOnPayload(TqxTransportMessageEvent AEvent) { FOnPayload.Set(std::move(AEvent)); }

void TqxSessionConflatedChannel::SetOnPayloadFrom(TqxPayloadFromEvent AEvent) { FOnPayloadFrom.Set(std::move(AEvent)); }

void TqxSessionConflatedChannel::SetOnResyncRequested(TqxLogEvent AEvent) { FOnResyncRequested.Set(std::move(AEvent)); }

void TqxSessionConflatedChannel::SetOnGap(TqxGapEvent AEvent) { FOnGap.Set(std::move(AEvent)); }

namespace {
void Deliver(const TqxGuardedEvent<TqxTransportMessageEvent>& AOnPayload,
             const TqxGuardedEvent<TqxPayloadFromEvent>& AOnPayloadFrom, const TqxPeerID& ASenderID,
             const TBytes& APayload) {
  if (auto onPayload = AOnPayload.Get()) onPayload(APayload);
  if (auto onPayloadFrom = AOnPayloadFrom.Get()) onPayloadFrom(ASenderID, APayload);
}
}  // namespace

void TqxSessionConflatedChannel::DeliverPayload(const TqxPeerID& ASenderID, const TBytes& APayload) {
  Deliver(FOnPayload, FOnPayloadFrom, ASenderID, APayload);
}

void TqxSessionConflatedChannel::DeliverResync() {
  if (auto onResync = FOnResyncRequested.Get()) onResync(FTopic);
}

void TqxSessionConflatedChannel::DeliverGap(int64_t ASkipped) {
  FDropped += ASkipped;
  if (auto onGap = FOnGap.Get()) onGap(ASkipped);
}

TqxSessionReliableChannel::TqxSessionReliableChannel(IqxChannelOwner* AOwner, TqxTopicID ATopic, int ACapacity)
    : FOwner(AOwner), FTopic(std::move(ATopic)), FWindow(ACapacity) {}

bool TqxSessionReliableChannel::TrySend(const TBytes& APayload) {
  // A full window refuses before the envelope takes a sequence number: a number given out
  // and never sent would hold the receivers back until they skip it. (Two senders racing for
  // the last place can still lose one; the receivers' hold-back covers that.)
  if (FWindow.RefuseIfFull()) return false;
  TqxRemoteEnvelope envelope = FOwner->BuildEnvelope(FTopic, ckReliable, APayload, TqxEnvelopeFlags());
  bool holdBack = false;
  if (!FWindow.TryReserve(envelope, holdBack)) return false;
  if (!holdBack) SendQueuedOrMarkUnsent(envelope);
  return true;
}

void TqxSessionReliableChannel::SendQueuedOrMarkUnsent(const TqxRemoteEnvelope& AEnvelope) {
  std::weak_ptr<TqxSessionReliableChannel> self = weak_from_this();
  if (self.expired()) return SendOrMarkUnsent(AEnvelope);
  const uint64_t sequence = AEnvelope.Sequence;
  TqxQueuedSend how;
  // Asked when it is about to go out: a failure of an older one reported meanwhile keeps it
  // back, so the receiver never sees the gap it would skip.
  how.InOrder = [self, sequence] {
    auto channel = self.lock();
    return channel && !channel->FWindow.HasUnsentBefore(sequence);
  };
  how.OnFailed = [self, sequence](const std::string&) {
    if (auto channel = self.lock()) channel->FWindow.MarkUnsent(sequence);
  };
  try {
    FOwner->SendEnvelopeQueued(AEnvelope, std::move(how));
  } catch (...) {
    FWindow.MarkUnsent(sequence);
    throw;
  }
}

void TqxSessionReliableChannel::SendOrMarkUnsent(const TqxRemoteEnvelope& AEnvelope) {
  try {
    FOwner->SendEnvelope(AEnvelope);
  } catch (...) {
    FWindow.MarkUnsent(AEnvelope.Sequence);
    throw;
  }
  FWindow.MarkSent(AEnvelope.Sequence);
}

int TqxSessionReliableChannel::ResendUnsent() {
  int sent = 0;
  // Again until none is left: a send on another thread may have queued one behind them.
  for (auto unsent = FWindow.Unsent(); !unsent.empty(); unsent = FWindow.Unsent())
    for (const auto& envelope : unsent) {
      SendOrMarkUnsent(envelope);
      ++sent;
    }
  return sent;
}

bool TqxSessionReliableChannel::RetryDue(int64_t ANowMs) {
  std::lock_guard<std::mutex> lock(FRetryLock);
  return ANowMs >= FRetryDueMs;
}

void TqxSessionReliableChannel::NoteRetry(bool ASucceeded, int64_t ANowMs) {
  std::lock_guard<std::mutex> lock(FRetryLock);
  if (ASucceeded) {
    FRetryDueMs = 0;
    FRetryDelayMs = kRetryFirstMs;
    return;
  }
  FRetryDueMs = ANowMs + FRetryDelayMs;
  FRetryDelayMs = std::min(2 * FRetryDelayMs, kRetryMaxMs);
}

void TqxSessionReliableChannel::Send(const TBytes& APayload) {
  if (!TrySend(APayload))
    throw EqxRemoteBackPressure(
        Format("Das Sendefenster für \"%s\" ist erschöpft (%d offene Nachrichten).", FTopic, FWindow.PendingCount()));
}

void TqxSessionReliableChannel::SetOnPayload(TqxTransportMessageEvent AEvent) { FOnPayload.Set(std::move(AEvent)); }

void TqxSessionReliableChannel::SetOnPayloadFrom(TqxPayloadFromEvent AEvent) { FOnPayloadFrom.Set(std::move(AEvent)); }

void TqxSessionReliableChannel::DeliverPayload(const TqxPeerID& ASenderID, const TBytes& APayload, uint64_t ASequence) {
  FWindow.SetHighWaterMark(ASequence);
  Deliver(FOnPayload, FOnPayloadFrom, ASenderID, APayload);
}

void TqxSessionReliableChannel::Replay() {
  const auto pending = FWindow.PendingForReplay();
  for (size_t i = 0; i < pending.size(); ++i) {
    try {
      SendOrMarkUnsent(pending[i]);
    } catch (...) {
      // What was not replayed waits for the session's retries, in order.
      for (size_t j = i + 1; j < pending.size(); ++j) FWindow.MarkUnsent(pending[j].Sequence);
      throw;
    }
  }
}

}  // namespace qx
