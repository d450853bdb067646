/*
 * Builds an in-memory relay for protocol tests, made of a gateway core, a fake clock and
 * transports that reach the core directly. A send is published to the core at once, and refusals
 * are collected in PublishErrors rather than thrown. Nothing is received until the test calls
 * Pump. Pump lets each open transport poll the core, takes its queued envelopes and hands them to
 * the message callback. State changes and deliveries copy their callback under the lock and run it
 * after releasing it.
 */
#include "test_relay.h"

namespace qx::test {

void TTestTransport::Open(const std::string& AEndpoint, const TqxPeerID& APeerID) {
  {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    // Open only acts on a closed transport, so a second Open keeps the first endpoint and peer.
    if (FState != tsClosed) return;
    FEndpoint = AEndpoint;
    FPeerID = APeerID;
  }
  // With the link cut, the transport stays in tsConnecting until SetLinkUp(true) moves it to
  // tsOpen.
  ChangeState(tsConnecting, "");
  if (FLinkUp) ChangeState(tsOpen, "");
}

void TTestTransport::Close() {
  // The state change comes before the callbacks are cleared, so the state handler still hears
  // tsClosed.
  ChangeState(tsClosed, "");
  std::lock_guard<std::recursive_mutex> lock(FLock);
  FOnMessage = nullptr;
  FOnStateChanged = nullptr;
}

TqxTransportState TTestTransport::GetState() {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  return FState;
}

bool TTestTransport::IsOpen() {
  TqxTransportState s = GetState();
  return s == tsConnecting || s == tsOpen || s == tsReconnecting;
}

void TTestTransport::Send(const TBytes& AData) {
  if (!IsOpen()) throw EqxRemoteTransport("Der Transport ist nicht offen.");
  if (!FLinkUp) throw EqxRemoteTransport("Das Gateway ist nicht erreichbar.");
  if (FailSend && FailSend(AData))
    throw EqxRemoteTransport("Das Gateway hat die Nachricht abgelehnt (HTTP 502 bei mem://gateway/publish).");
  // FSent counts only sends that pass all three checks and reach the core.
  ++FSent;
  std::string error = FRelay->FCore->Publish(FPeerID, AData);
  // A non-empty result is the core's refusal; the send itself still counts as done.
  if (!error.empty()) FRelay->PublishErrors.push_back(error);
}

void TTestTransport::SetOnMessage(TqxTransportMessageEvent AEvent) {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  FOnMessage = std::move(AEvent);
}

void TTestTransport::SetOnStateChanged(TqxTransportStateEvent AEvent) {
  std::lock_guard<std::recursive_mutex> lock(FLock);
  FOnStateChanged = std::move(AEvent);
}

PJSON TTestTransport::GetStatistics() {
  PJSON r = NewJSONObject();
  r->PutS("kind", "test").PutI("pollCycleAgeMs", PollCycleAgeMs).PutI("pollSeconds", 25).PutS("pollPhase", "Anfrage");
  return r;
}

void TTestTransport::ChangeState(TqxTransportState AState, const std::string& AReason) {
  TqxTransportStateEvent callback;
  {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    // No event repeats a state. A closed transport can only go to tsConnecting, so a SetLinkUp or
    // Deliver after Close cannot reopen it.
    if (FState == AState) return;
    if (FState == tsClosed && AState != tsConnecting) return;
    FState = AState;
    callback = FOnStateChanged;
  }
  if (callback) callback(AState, AReason);
}

void TTestTransport::SetLinkUp(bool AUp) {
  // The flag is kept even while closed, so a later Open sees it.
  FLinkUp = AUp;
  if (!IsOpen()) return;
  if (AUp)
    ChangeState(tsOpen, "");
  else
    ChangeState(tsReconnecting, "Poll fehlgeschlagen (HTTP 0), neuer Versuch mit Backoff.");
}

void TTestTransport::Deliver(const TBytes& AData) {
  TqxTransportMessageEvent callback;
  {
    std::lock_guard<std::recursive_mutex> lock(FLock);
    if (FState == tsClosed) return;
    callback = FOnMessage;
  }
  if (callback) callback(AData);
}

TTestRelay::TTestRelay(std::shared_ptr<TFakeClock> AClock, PqxRemoteCrypto ACrypto, TqxGatewayOptions AOptions)
    : FClock(std::move(AClock)), FCrypto(std::move(ACrypto)), FOptions(std::move(AOptions)) {
  FIdentity = FCrypto->CreateIdentity(std::string(GatewayPeerID), TBytes(), false);
  FCore = std::make_unique<TqxGatewayCore>(FCrypto, FIdentity, FClock, nullptr, FOptions);
}

void TTestRelay::Restart() {
  // The state round-trips through JSON text, so only what SaveState writes carries over to the new
  // core.
  PJSON state = FCore->SaveState();
  FCore = std::make_unique<TqxGatewayCore>(FCrypto, FIdentity, FClock, nullptr, FOptions);
  FCore->LoadState(ParseJSONText(state->AsJSON()));
}

std::shared_ptr<TTestTransport> TTestRelay::NewTransport() {
  // Only a weak pointer is kept, so Pump skips transports the test has released.
  auto t = std::make_shared<TTestTransport>(this);
  FTransports.push_back(t);
  return t;
}

int TTestRelay::Pump(int AMaxRounds) {
  int delivered = 0;
  // A delivery can make a receiver send, which queues more. Rounds repeat until one moves nothing
  // or AMaxRounds is reached.
  for (int round = 0; round < AMaxRounds; ++round) {
    bool moved = false;
    for (auto& weak : FTransports) {
      auto t = weak.lock();
      // Only tsOpen transports poll; for the others the core keeps the queue.
      if (!t || t->GetState() != tsOpen) continue;
      FCore->NotePoll(t->GetPeerID());
      for (auto& shared : FCore->Take(t->GetPeerID())) {
        const TBytes& data = *shared;
        // A dropped envelope still counts as movement, so rounds go on, but it is not counted in
        // delivered.
        moved = true;
        if (DropFilter && DropFilter(data, t->GetPeerID())) continue;
        try {
          t->Deliver(data);
        } catch (const std::exception&) {
          // As the real transport: a raising receiver does not stop the batch.
        }
        ++delivered;
      }
    }
    if (!moved) break;
  }
  return delivered;
}

}  // namespace qx::test
