// libFuzzer target: a host session receives reliable, conflated and control envelopes with
// any sequence numbers, repeats, gaps, acknowledgements, members leaving and rejoining, raising
// receivers and failing sends, while its clock moves and it ticks. It must not crash, must
// hand every reliable stream to its channel strictly in order and at most once, one callback
// at a time, and must never acknowledge a number above the highest it handed over, nor one
// it held back and then did not hand over.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "protocol/control.h"
#include "protocol/session.h"

namespace {

using namespace qx;

void Check(bool ACondition) {
  if (!ACondition) __builtin_trap();
}

class TClock : public IqxRemoteClock {
 public:
  TDateTime NowUtc() override { return TDateTime::FromUnixMs(1714564800000 + FElapsed); }
  int64_t ElapsedMs() override { return FElapsed; }
  void Sleep(int64_t AMilliseconds) override { FElapsed += AMilliseconds > 0 ? AMilliseconds : 0; }
  int64_t FElapsed = 0;
};

class TLog : public IqxRemoteLog {
 public:
  using IqxRemoteLog::Write;
  void Write(const std::string&) override {}
};

// Sends are kept (or refused while Fail is set); deliveries come from the fuzzer.
class TTransport : public IqxRemoteTransport {
 public:
  void Open(const std::string&, const TqxPeerID& APeerID) override {
    FPeer = APeerID;
    FOpen = true;
  }
  void Close() override { FOpen = false; }
  TqxTransportState GetState() override { return FOpen ? tsOpen : tsClosed; }
  bool IsOpen() override { return FOpen; }
  void Send(const TBytes& AData) override {
    if (!FOpen) throw EqxRemoteTransport("Der Transport ist nicht offen.");
    if (Fail) throw EqxRemoteTransport("Das Gateway hat die Nachricht abgelehnt.");
    Sent.push_back(AData);
  }
  void SetOnMessage(TqxTransportMessageEvent AEvent) override { FOnMessage = std::move(AEvent); }
  void SetOnStateChanged(TqxTransportStateEvent) override {}
  std::string GetEndpoint() override { return "mem://gateway"; }
  TqxPeerID GetPeerID() override { return FPeer; }
  PJSON GetStatistics() override { return nullptr; }

  void Deliver(const TBytes& AData) {
    if (!FOnMessage) return;
    try {
      FOnMessage(AData);
    } catch (const std::exception&) {
      // A raising receiver: the relay transport counts it and carries on.
    }
  }

  bool Fail = false;
  std::vector<TBytes> Sent;

 private:
  bool FOpen = false;
  TqxPeerID FPeer;
  TqxTransportMessageEvent FOnMessage;
};

class TInput {
 public:
  TInput(const uint8_t* AData, size_t ASize) : FData(AData), FSize(ASize) {}
  bool More() const { return FAt < FSize; }
  uint8_t Byte() { return FAt < FSize ? FData[FAt++] : 0; }
  uint64_t Raw64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | Byte();
    return v;
  }

 private:
  const uint8_t* FData;
  size_t FSize;
  size_t FAt = 0;
};

const char* const kSenders[] = {"a", "b"};
const char* const kTopics[] = {"chat", "file", "nochannel"};  // the last has no channel at the host

// What the host did with one sender's reliable stream of one topic, since the sender
// last (re)joined.
struct TStreamModel {
  uint64_t HighestDispatched = 0;
  std::set<uint64_t> Dispatched;
  // Numbers that arrived while the host could still hand them over (above everything
  // handed over so far), first copies only.
  std::set<uint64_t> Held;
};

struct THarness {
  std::shared_ptr<TClock> Clock = std::make_shared<TClock>();
  std::shared_ptr<TTransport> Transport = std::make_shared<TTransport>();
  std::shared_ptr<TqxNullRemoteCrypto> Crypto = std::make_shared<TqxNullRemoteCrypto>();
  std::unique_ptr<TqxRemoteSession> Session;
  std::map<std::string, TStreamModel> Streams;  // sender "|" topic
  std::map<std::string, uint64_t> Cursor;       // next number the fuzzer builds on, per stream
  std::map<std::string, bool> Member;
  std::map<std::string, uint64_t> ControlCursor;
  size_t SentSeen = 0;
  bool InCallback = false;

  THarness() {
    auto identity = Crypto->CreateIdentity("host", TBytes(), false);
    Session = std::make_unique<TqxRemoteSession>(Transport, "rc", identity, Clock, std::make_shared<TLog>(), Crypto);
    Session->SetPinnedGatewayKey(BytesOf("gateway key"));
    Session->Activate();
    Session->Register("mem://gateway");
    TqxRegisteredMessage r;
    r.SessionID = "123456789";
    r.Claim.SessionID = r.SessionID;
    r.Claim.PeerID = "host";
    r.Claim.Role = rrHost;
    for (const char* s : kSenders) {
      TqxMemberInfo m;
      m.PeerID = s;
      m.PublicKey = BytesOf(std::string("key of ") + s);
      m.Role = rrController;
      r.Members.push_back(m);
      Member[s] = true;
    }
    FromGateway(r.ToMessage());
    Check(Session->GetState() == ssRegistered);
    for (const char* topic : {"chat", "file"}) {
      Session->ReliableChannel(topic)->SetOnPayloadFrom(
          [this, topic](const TqxPeerID& ASender, const TBytes& APayload) { OnPayload(ASender, topic, APayload); });
    }
    auto annot = Session->ConflatedChannel("annot");
    annot->SetOnPayload([this](const TBytes&) { Check(!InCallback); });
    annot->SetOnGap([this](int64_t ASkipped) {
      Check(!InCallback);
      Check(ASkipped > 0);
    });
  }

  void FromGateway(const TqxControlMessage& AMessage) {
    TqxRemoteEnvelope e = AMessage.ToEnvelope("rc", "123456789", std::string(GatewayPeerID));
    Transport->Deliver(e.ToBytes());
  }

  void OnPayload(const TqxPeerID& ASender, const std::string& ATopic, const TBytes& APayload) {
    Check(!InCallback);
    Check(APayload.size() == 9);
    uint64_t s = 0;
    for (int i = 0; i < 8; ++i) s = (s << 8) | APayload[i];
    if (s > 0) {
      TStreamModel& m = Streams[ASender + "|" + ATopic];
      Check(s > m.HighestDispatched);  // in order, never twice
      m.HighestDispatched = s;
      m.Dispatched.insert(s);
    }
    if (APayload[8] & 1) throw std::runtime_error("Empfänger kaputt");
  }

  void DeliverData(TInput& AIn) {
    const uint8_t pick = AIn.Byte();
    const std::string sender = kSenders[pick & 1];
    const std::string topic = kTopics[(pick >> 1) % 3];
    const std::string key = sender + "|" + topic;
    const uint8_t step = AIn.Byte();
    uint64_t s;
    if (step == 0xFF)
      s = AIn.Raw64();
    else if (step == 0xFE)
      s = 0;
    else {
      // Mostly forward with small gaps, sometimes back: repeats and late arrivals.
      const int64_t delta = static_cast<int64_t>(step % 12) - 3;
      const uint64_t base = Cursor[key];
      s = delta < 0 && base < static_cast<uint64_t>(-delta) ? 1 : base + static_cast<uint64_t>(delta);
      if (s == 0) s = 1;
      if (s > base) Cursor[key] = s;
    }
    TBytes payload(9);
    for (int i = 0; i < 8; ++i) payload[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
    payload[8] = AIn.Byte() % 8 == 0 ? 1 : 0;  // now and then a raising receiver
    TqxRemoteEnvelope e = TqxRemoteEnvelope::Create("rc", "123456789", topic, ckReliable, sender, payload);
    e.Sequence = s;
    if (Member[sender] && topic != "nochannel" && s > 0) {
      TStreamModel& m = Streams[key];
      if (s > m.HighestDispatched) m.Held.insert(s);
    }
    Transport->Deliver(e.ToBytes());
  }

  void DeliverConflated(TInput& AIn) {
    const std::string sender = kSenders[AIn.Byte() & 1];
    TqxRemoteEnvelope e = TqxRemoteEnvelope::Create("rc", "123456789", "annot", ckConflated, sender, BytesOf("x"));
    e.Sequence = AIn.Byte() == 0xFF ? AIn.Raw64() : AIn.Byte();
    Transport->Deliver(e.ToBytes());
  }

  // An acknowledgement (or another numbered control message) from a member, in its
  // numbered control stream.
  void DeliverAck(TInput& AIn) {
    const uint8_t pick = AIn.Byte();
    const std::string sender = kSenders[pick & 1];
    TqxAckMessage a;
    a.To = pick & 2 ? "host" : "someone";
    a.Topic = kTopics[(pick >> 2) % 3];
    a.Sequence = AIn.Byte();
    TqxRemoteEnvelope e = a.ToMessage().ToEnvelope("rc", "123456789", sender);
    uint64_t& cursor = ControlCursor[sender];
    const int64_t delta = static_cast<int64_t>(AIn.Byte() % 6) - 2;
    e.Sequence = delta < 0 && cursor < static_cast<uint64_t>(-delta) ? 1 : cursor + static_cast<uint64_t>(delta);
    if (e.Sequence == 0) e.Sequence = 1;
    if (e.Sequence > cursor) cursor = e.Sequence;
    Transport->Deliver(e.ToBytes());
  }

  // A member leaves or (re)joins: its streams start afresh.
  void DeliverMembership(TInput& AIn) {
    const uint8_t pick = AIn.Byte();
    TqxMembershipMessage m;
    m.PeerID = kSenders[pick & 1];
    m.Role = rrController;
    m.Joined = (pick & 2) != 0;
    if (m.Joined) m.PublicKey = BytesOf("key of " + m.PeerID);
    m.Members = pick >> 4;
    FromGateway(m.ToMessage());
    Member[m.PeerID] = m.Joined;
    ControlCursor[m.PeerID] = 0;
    for (const char* topic : kTopics) {
      Streams.erase(m.PeerID + "|" + topic);
      Cursor.erase(m.PeerID + "|" + topic);
    }
  }

  void HostSends(TInput& AIn) {
    auto channel = Session->ReliableChannel(kTopics[AIn.Byte() & 1]);
    try {
      channel->TrySend(BytesOf("vom Host"));
    } catch (const EqxRemote&) {
      // A failed send stays in the window for the retries.
    }
  }

  // Every acknowledgement the host sent since the last look.
  void CheckSentAcks() {
    for (; SentSeen < Transport->Sent.size(); ++SentSeen) {
      TqxRemoteEnvelope e;
      Check(TqxRemoteEnvelope::TryFromBytes(Transport->Sent[SentSeen], e));
      if (e.Channel != ckControl) continue;
      TqxControlMessage m = TqxControlMessage::FromEnvelope(e);
      if (m.Kind != mkAck) continue;
      TqxAckMessage a = TqxAckMessage::From(m);
      // Numbers above 2^63 do not fit the message's "seq" and read back as 0: nothing.
      if (a.Sequence == 0) continue;
      const TStreamModel& s = Streams[a.To + "|" + a.Topic];
      Check(a.Sequence <= s.HighestDispatched);
      for (uint64_t held : s.Held) {
        if (held > a.Sequence) break;
        Check(s.Dispatched.count(held) > 0);
      }
    }
  }

  void CheckWindows() {
    for (const char* topic : {"chat", "file"}) {
      auto channel = std::dynamic_pointer_cast<TqxSessionReliableChannel>(Session->ReliableChannel(topic));
      Check(channel != nullptr);
      // Held oldest first; what waits to be sent again is still held.
      const auto pending = channel->Window().PendingForReplay();
      for (size_t i = 1; i < pending.size(); ++i) Check(pending[i - 1].Sequence < pending[i].Sequence);
      const auto unsent = channel->Window().Unsent();
      Check(static_cast<int>(unsent.size()) == channel->Window().UnsentCount());
      size_t at = 0;
      for (const auto& e : unsent) {
        while (at < pending.size() && pending[at].Sequence != e.Sequence) ++at;
        Check(at < pending.size());
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  THarness h;
  TInput in(AData, ASize);
  while (in.More()) {
    switch (in.Byte() % 12) {
      case 0:
      case 1:
      case 2:
      case 3: h.DeliverData(in); break;
      case 4: h.Clock->FElapsed += static_cast<int64_t>(in.Byte()) * 40; [[fallthrough]];
      case 5: h.Session->Tick(); break;
      case 6: h.DeliverAck(in); break;
      case 7: h.DeliverMembership(in); break;
      case 8: h.HostSends(in); break;
      case 9: h.Transport->Fail = !h.Transport->Fail; break;
      case 10: h.DeliverConflated(in); break;
      case 11: h.Clock->FElapsed += qx::TqxRemoteSession::kReassemblyTimeoutMs; break;
    }
    h.CheckSentAcks();
    h.CheckWindows();
  }
  h.Transport->Fail = false;
  h.Clock->FElapsed += qx::TqxRemoteSession::kReassemblyTimeoutMs;
  h.Session->Tick();
  h.CheckSentAcks();
  return 0;
}
