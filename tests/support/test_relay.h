#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/intf.h"
#include "gateway_core.h"
#include "test_support.h"

namespace qx::test {

class TTestRelay;

// An in-memory transport to the test relay. Sends reach the gateway logic at once;
// deliveries happen only when the relay is pumped, one at a time, as a real poll
// thread would deliver them.
class TTestTransport : public IqxRemoteTransport {
 public:
  explicit TTestTransport(TTestRelay* ARelay) : FRelay(ARelay) {}
  void Open(const std::string& AEndpoint, const TqxPeerID& APeerID) override;
  void Close() override;
  TqxTransportState GetState() override;
  bool IsOpen() override;
  void Send(const TBytes& AData) override;
  void SetOnMessage(TqxTransportMessageEvent AEvent) override;
  void SetOnStateChanged(TqxTransportStateEvent AEvent) override;
  std::string GetEndpoint() override { return FEndpoint; }
  TqxPeerID GetPeerID() override { return FPeerID; }
  PJSON GetStatistics() override;

  // Link control for tests: a cut link refuses sends and reports tsReconnecting.
  void SetLinkUp(bool AUp);
  void Deliver(const TBytes& AData);
  int64_t SentCount() const { return FSent; }
  int64_t PollCycleAgeMs = 0;
  // Refuses the sends it returns true for, as a failed publish POST does while the poll
  // goes on (the state does not change). Set before the session sends.
  std::function<bool(const TBytes&)> FailSend;

 private:
  void ChangeState(TqxTransportState AState, const std::string& AReason);

  TTestRelay* FRelay;
  std::recursive_mutex FLock;
  std::string FEndpoint;
  TqxPeerID FPeerID;
  TqxTransportState FState = tsClosed;
  bool FLinkUp = true;
  TqxTransportMessageEvent FOnMessage;
  TqxTransportStateEvent FOnStateChanged;
  int64_t FSent = 0;
};

// The gateway's logic wired to in-memory transports, with a fake clock.
class TTestRelay {
 public:
  TTestRelay(std::shared_ptr<TFakeClock> AClock, PqxRemoteCrypto ACrypto, TqxGatewayOptions AOptions = {});
  std::shared_ptr<TTestTransport> NewTransport();
  TBytes GatewayKey() { return FCore->PublicKey(); }
  TqxGatewayCore& Core() { return *FCore; }
  PqxDeviceIdentity GatewayIdentity() { return FIdentity; }
  // A new core with the same key that carries on from the old one's saved state; what
  // was queued is lost, as with a restarted gateway process.
  void Restart();
  // Delivers queued envelopes until nothing moves; returns how many were delivered.
  int Pump(int AMaxRounds = 200);
  // Drops deliveries for which the filter returns true (envelope bytes, receiving peer).
  std::function<bool(const TBytes&, const TqxPeerID&)> DropFilter;
  std::vector<std::string> PublishErrors;

 private:
  friend class TTestTransport;
  std::shared_ptr<TFakeClock> FClock;
  PqxRemoteCrypto FCrypto;
  PqxDeviceIdentity FIdentity;
  TqxGatewayOptions FOptions;
  std::unique_ptr<TqxGatewayCore> FCore;
  std::vector<std::weak_ptr<TTestTransport>> FTransports;
};

}  // namespace qx::test
