/*
 * Two per-topic channels sit between callers and an IqxChannelOwner, which builds and sends the
 * envelopes. The conflated channel forwards publishes and resync requests to the owner. The owner
 * feeds payloads, resync requests and gap counts back into it through the Deliver methods. The
 * reliable channel asks the owner for an envelope, reserves a slot for it in its window before
 * sending, and can replay what the window still holds. Each channel keeps its callbacks under
 * FCallbackLock and copies them out before invoking them.
 */
#include "remote/channels.h"

#include "utils/format.h"

namespace qx {

TqxSessionConflatedChannel::TqxSessionConflatedChannel(IqxChannelOwner* AOwner, TqxTopicID ATopic)
    : FOwner(AOwner), FTopic(std::move(ATopic)) {}

void TqxSessionConflatedChannel::Publish(const TBytes& APayload, TqxEnvelopeFlags AFlags) {
  // The count rises for every call, before the owner sees the payload.
  ++FPublished;
  FOwner->Publish(FTopic, ckConflated, APayload, AFlags);
}

void TqxSessionConflatedChannel::RequestResync() { FOwner->RequestResync(FTopic); }

void TqxSessionConflatedChannel::SetOnPayload(TqxTransportMessageEvent AEvent) {
  std::lock_guard<std::mutex> lock(FCallbackLock);
  FOnPayload = std::move(AEvent);
}

void TqxSessionConflatedChannel::SetOnPayloadFrom(TqxPayloadFromEvent AEvent) {
  std::lock_guard<std::mutex> lock(FCallbackLock);
  FOnPayloadFrom = std::move(AEvent);
}

void TqxSessionConflatedChannel::SetOnResyncRequested(TqxLogEvent AEvent) {
  std::lock_guard<std::mutex> lock(FCallbackLock);
  FOnResyncRequested = std::move(AEvent);
}

void TqxSessionConflatedChannel::SetOnGap(TqxGapEvent AEvent) {
  std::lock_guard<std::mutex> lock(FCallbackLock);
  FOnGap = std::move(AEvent);
}

// Callbacks are copied out of the lock before they run: a callback may replace them.
void TqxSessionConflatedChannel::DeliverPayload(const TqxPeerID& ASenderID, const TBytes& APayload) {
  TqxTransportMessageEvent onPayload;
  TqxPayloadFromEvent onPayloadFrom;
  {
    std::lock_guard<std::mutex> lock(FCallbackLock);
    onPayload = FOnPayload;
    onPayloadFrom = FOnPayloadFrom;
  }
  // When both callbacks are set, both run: the plain one first, then the one that also gets the
  // sender.
  if (onPayload) onPayload(APayload);
  if (onPayloadFrom) onPayloadFrom(ASenderID, APayload);
}

void TqxSessionConflatedChannel::DeliverResync() {
  TqxLogEvent onResync;
  {
    std::lock_guard<std::mutex> lock(FCallbackLock);
    onResync = FOnResyncRequested;
  }
  if (onResync) onResync(FTopic);
}

void TqxSessionConflatedChannel::DeliverGap(int64_t ASkipped) {
  // The skipped count is added even when no gap callback is set, so FDropped totals every reported
  // gap.
  FDropped += ASkipped;
  TqxGapEvent onGap;
  {
    std::lock_guard<std::mutex> lock(FCallbackLock);
    onGap = FOnGap;
  }
  if (onGap) onGap(ASkipped);
}

TqxSessionReliableChannel::TqxSessionReliableChannel(IqxChannelOwner* AOwner, TqxTopicID ATopic, int ACapacity)
    : FOwner(AOwner), FTopic(std::move(ATopic)), FWindow(ACapacity) {}

bool TqxSessionReliableChannel::TrySend(const TBytes& APayload) {
  // The envelope is built before the window is checked. If TryReserve refuses it, nothing is sent,
  // it is discarded and false tells the caller the window is full.
  TqxRemoteEnvelope envelope = FOwner->BuildEnvelope(FTopic, ckReliable, APayload, TqxEnvelopeFlags());
  if (!FWindow.TryReserve(envelope)) return false;
  FOwner->SendEnvelope(envelope);
  return true;
}

void TqxSessionReliableChannel::Send(const TBytes& APayload) {
  // The throwing variant of TrySend, for callers that treat a full window as an error; the message
  // carries the topic and the open-message count.
  if (!TrySend(APayload))
    throw EqxRemoteBackPressure(Format("Das Sendefenster für \"%s\" ist erschöpft (%d offene Nachrichten).", FTopic,
                                       FWindow.PendingCount()));
}

void TqxSessionReliableChannel::SetOnPayload(TqxTransportMessageEvent AEvent) {
  std::lock_guard<std::mutex> lock(FCallbackLock);
  FOnPayload = std::move(AEvent);
}

void TqxSessionReliableChannel::SetOnPayloadFrom(TqxPayloadFromEvent AEvent) {
  std::lock_guard<std::mutex> lock(FCallbackLock);
  FOnPayloadFrom = std::move(AEvent);
}

void TqxSessionReliableChannel::DeliverPayload(const TqxPeerID& ASenderID, const TBytes& APayload,
                                               uint64_t ASequence) {
  // The delivered sequence is recorded in the window before any callback runs.
  FWindow.SetHighWaterMark(ASequence);
  TqxTransportMessageEvent onPayload;
  TqxPayloadFromEvent onPayloadFrom;
  {
    std::lock_guard<std::mutex> lock(FCallbackLock);
    onPayload = FOnPayload;
    onPayloadFrom = FOnPayloadFrom;
  }
  if (onPayload) onPayload(APayload);
  if (onPayloadFrom) onPayloadFrom(ASenderID, APayload);
}

void TqxSessionReliableChannel::Replay() {
  // Pending envelopes are resent as the window returns them, straight through SendEnvelope,
  // without reserving them again.
  for (const auto& envelope : FWindow.PendingForReplay()) FOwner->SendEnvelope(envelope);
}

}  // namespace qx
