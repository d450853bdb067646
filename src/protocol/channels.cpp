#include "protocol/channels.h"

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
  TqxRemoteEnvelope envelope = FOwner->BuildEnvelope(FTopic, ckReliable, APayload, TqxEnvelopeFlags());
  if (!FWindow.TryReserve(envelope)) return false;
  FOwner->SendEnvelope(envelope);
  return true;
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
  for (const auto& envelope : FWindow.PendingForReplay()) FOwner->SendEnvelope(envelope);
}

}  // namespace qx
