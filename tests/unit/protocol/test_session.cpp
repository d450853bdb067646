/*
 * Tests of TqxRemoteSession with host and technician peers. Each peer gets its own test transport,
 * recording log and crypto, and all of them meet at one TTestRelay that plays the gateway on a
 * shared fake clock. Nothing moves until a test calls Relay->Pump, a session's Tick or a
 * transport's Deliver. So each test decides when messages arrive, when time-outs fire, and which
 * envelopes DropFilter or FailSend swallow. The cases cover registration, joining and key epochs,
 * acknowledgement and replay, leases, handovers, gap reports, throwing receivers, threads and
 * concurrent joins.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "protocol/session.h"
#include "test_crypto.h"
#include "test_relay.h"
#include "test_support.h"

using namespace qx;
using namespace qx::test;

namespace {

// Everything a test inspects about one peer. The callbacks append state names and membership
// strings such as "anna+controller", and they remember the last close reason.
struct TPeerUnderTest {
  std::shared_ptr<TTestTransport> Transport;
  std::shared_ptr<TRecordingLog> Log;
  std::unique_ptr<TqxRemoteSession> Session;
  std::vector<std::string> States;
  std::vector<std::string> Memberships;
  TqxCloseReason LastReason = crNone;
};

class SessionTest : public ::testing::Test {
 protected:
  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
  PqxRemoteCrypto GatewayCrypto = std::make_shared<TTestCrypto>();
  std::unique_ptr<TTestRelay> Relay;

  // The relay is built here rather than in a member initializer, so that a derived fixture's
  // override of the virtual Options is the one called; during construction the base version would
  // run.
  void SetUp() override { Relay = std::make_unique<TTestRelay>(Clock, GatewayCrypto, Options()); }
  virtual TqxGatewayOptions Options() { return {}; }

  // Each peer has its own crypto and identity but pins the relay's gateway key. The callbacks
  // capture the raw pointer: the TPeerUnderTest lives on the heap, so moving the unique_ptr out of
  // this method leaves the pointer valid for as long as the test keeps the peer.
  std::unique_ptr<TPeerUnderTest> NewPeer(const std::string& AName) {
    auto p = std::make_unique<TPeerUnderTest>();
    p->Transport = Relay->NewTransport();
    p->Log = std::make_shared<TRecordingLog>();
    auto crypto = std::make_shared<TTestCrypto>();
    auto identity = crypto->CreateIdentity(AName, TBytes(), false);
    p->Session = std::make_unique<TqxRemoteSession>(p->Transport, "rc", identity, Clock, p->Log, crypto);
    p->Session->SetDisplayName(AName);
    p->Session->SetPinnedGatewayKey(Relay->GatewayKey());
    TPeerUnderTest* raw = p.get();
    p->Session->SetOnStateChanged([raw](TqxSessionState s, TqxCloseReason r, const std::string&) {
      raw->States.push_back(SessionStateText(s));
      raw->LastReason = r;
    });
    p->Session->SetOnMembership([raw](const TqxPeerID& peer, TqxRemoteRole role, bool joined) {
      raw->Memberships.push_back(peer + (joined ? "+" : "-") + RoleName(role));
    });
    return p;
  }

  // Activate must come before Register. One Pump carries the registration and its answer, and
  // after it the host is expected to be registered.
  std::unique_ptr<TPeerUnderTest> RegisteredHost() {
    auto host = NewPeer("host");
    host->Session->Activate();
    host->Session->Register("mem://gateway");
    Relay->Pump();
    EXPECT_EQ(host->Session->GetState(), ssRegistered);
    return host;
  }

  // Joins the host's session by its ID without calling Activate, then pumps once, so membership
  // and key distribution are complete when it returns.
  std::unique_ptr<TPeerUnderTest> Joined(TPeerUnderTest& AHost, const std::string& AName, TqxRemoteRole ARole) {
    auto tech = NewPeer(AName);
    tech->Session->Join("mem://gateway", AHost.Session->GetSessionID(), ARole);
    Relay->Pump();
    return tech;
  }
};

}  // namespace

// Register is refused before Activate and again without a pinned gateway key. In both cases the
// refusal comes before anything reaches the transport, so SentCount stays 0. Join with the host
// role is refused as well.
TEST_F(SessionTest, RegisterNeedsReleaseAndPinnedKey) {
  auto host = NewPeer("host");
  try {
    host->Session->Register("mem://gateway");
    FAIL();
  } catch (const EqxRemoteSecurity& e) {
    EXPECT_STREQ(e.what(), "Es wurde noch keine Verbindung freigegeben.");
  }
  EXPECT_EQ(host->Transport->SentCount(), 0);
  host->Session->Activate();
  host->Session->SetPinnedGatewayKey(TBytes());
  EXPECT_THROW(host->Session->Register("mem://gateway"), EqxRemoteSecurity);
  EXPECT_EQ(host->Session->GetLastError(),
            "Es ist kein öffentlicher Schlüssel des Gateways gepinnt (PinnedGatewayKey).");
  EXPECT_EQ(host->Transport->SentCount(), 0);
  EXPECT_THROW(host->Session->Join("x", "1", rrHost), EqxRemote);
}

// The session ID has nine characters, and the host's state texts come in the order activated, then
// registered. anna learns ben's role from the directory update that his later join triggers, and
// an empty peer ID maps to rrUnknown. anna's join gives epoch 1 for one member and ben's gives
// epoch 2 for two, so anna's crypto ends at epoch 2.
TEST_F(SessionTest, HostRegistersAndTechniciansJoin) {
  auto host = RegisteredHost();
  EXPECT_EQ(host->Session->GetSessionID().size(), 9u);
  EXPECT_EQ(host->Session->GetRole(), rrHost);
  EXPECT_TRUE(host->Log->Contains("Sitzung " + host->Session->GetSessionID() + " wurde registriert."));
  EXPECT_EQ(host->States, (std::vector<std::string>{"freigegeben", "angemeldet"}));

  auto ctl = Joined(*host, "anna", rrController);
  auto view = Joined(*host, "ben", rrViewer);
  EXPECT_EQ(ctl->Session->GetState(), ssRunning);
  EXPECT_EQ(host->Session->GetState(), ssRunning);
  EXPECT_EQ(host->Memberships, (std::vector<std::string>{"anna+controller", "ben+viewer"}));
  EXPECT_EQ(host->Session->GetMembers()->Length(), 2u);
  EXPECT_EQ(host->Session->PeerRole("ben"), rrViewer);
  EXPECT_EQ(host->Session->PeerName("anna"), "anna");
  EXPECT_EQ(view->Session->PeerRole("host"), rrHost);
  EXPECT_EQ(ctl->Session->PeerRole("ben"), rrViewer) << "directory update from the later join";
  EXPECT_EQ(host->Session->PeerRole(""), rrUnknown);

  // Keys: each offer starts a new epoch for everybody.
  EXPECT_TRUE(host->Log->Contains("Gruppenschlüssel für Epoche 1 an 1 Mitglieder verteilt."));
  EXPECT_TRUE(host->Log->Contains("Gruppenschlüssel für Epoche 2 an 2 Mitglieder verteilt."));
  EXPECT_TRUE(host->Session->GetIsSecure());
  EXPECT_TRUE(ctl->Session->GetIsSecure());
  EXPECT_TRUE(view->Session->GetIsSecure());
  EXPECT_EQ(ctl->Session->Crypto()->CurrentEpoch(), 2u);
}

// A keyframe that the host publishes on the conflated desktop channel reaches both technicians,
// and SetOnPayloadFrom also names the sender. A viewer publishing on desktop is refused with a
// security error that names its role and the topic.
TEST_F(SessionTest, EncryptedDataReachesOthersAndPublishRightsHold) {
  auto host = RegisteredHost();
  auto ctl = Joined(*host, "anna", rrController);
  auto view = Joined(*host, "ben", rrViewer);
  std::vector<std::string> atView, atCtl;
  view->Session->ConflatedChannel("desktop")->SetOnPayloadFrom(
      [&](const TqxPeerID& s, const TBytes& p) { atView.push_back(s + ":" + TextOf(p)); });
  ctl->Session->ConflatedChannel("desktop")->SetOnPayload([&](const TBytes& p) { atCtl.push_back(TextOf(p)); });
  host->Session->ConflatedChannel("desktop")->Publish(BytesOf("frame-1"), TqxEnvelopeFlags({efKeyframe}));
  Relay->Pump();
  EXPECT_EQ(atView, (std::vector<std::string>{"host:frame-1"}));
  EXPECT_EQ(atCtl, (std::vector<std::string>{"frame-1"}));
  try {
    view->Session->Publish("desktop", ckConflated, BytesOf("x"), {});
    FAIL();
  } catch (const EqxRemoteSecurity& e) {
    EXPECT_STREQ(e.what(), "Die Rolle viewer darf auf \"desktop\" nicht publizieren.");
  }
}

// This DropFilter only counts: it returns false, so every envelope passes, and each
// acknowledgement control message increments acksBefore. Acknowledgements go out on the host's
// Tick rather than per message, so three deliveries yield one acknowledgement, and its high-water
// mark of 3 frees all three pending sends.
TEST_F(SessionTest, ReliableMessagesAreAcknowledgedCumulatively) {
  auto host = RegisteredHost();
  auto ctl = Joined(*host, "anna", rrController);
  std::vector<std::string> got;
  host->Session->ReliableChannel("hostctl")->SetOnPayload([&](const TBytes& p) { got.push_back(TextOf(p)); });
  auto out = ctl->Session->ReliableChannel("hostctl");
  for (int i = 0; i < 3; ++i) out->Send(BytesOf("cmd" + std::to_string(i)));
  EXPECT_EQ(out->GetPendingCount(), 3);
  int acksBefore = 0;
  Relay->DropFilter = [&](const TBytes& d, const TqxPeerID&) {
    TqxRemoteEnvelope e;
    if (TqxRemoteEnvelope::TryFromBytes(d, e) && e.Channel == ckControl) {
      auto m = TqxControlMessage::FromEnvelope(e);
      if (m.Kind == mkAck) ++acksBefore;
    }
    return false;
  };
  Relay->Pump();
  EXPECT_EQ(got, (std::vector<std::string>{"cmd0", "cmd1", "cmd2"}));
  host->Session->Tick();
  Relay->Pump();
  EXPECT_EQ(acksBefore, 1) << "one acknowledgement for three messages";
  EXPECT_EQ(out->GetPendingCount(), 0);
  EXPECT_EQ(out->GetHighWaterMark(), 3u);
}

// With the link down the session enters ssLeasePending, and a Send then throws but keeps its
// message pending. The acknowledgement that the host's Tick sends meanwhile cannot reach anna.
// After 10 s of the 90 s lease, 80 seconds remain. Bringing the link up returns anna to running
// and replays a and b; the host drops the repeated a, and the next acknowledgement clears both.
TEST_F(SessionTest, ReplayAfterACutLosesNothingAndDuplicatesNothing) {
  auto host = RegisteredHost();
  auto ctl = Joined(*host, "anna", rrController);
  std::vector<std::string> got;
  host->Session->ReliableChannel("clip")->SetOnPayload([&](const TBytes& p) { got.push_back(TextOf(p)); });
  auto out = ctl->Session->ReliableChannel("clip");
  out->Send(BytesOf("a"));
  Relay->Pump();
  // The first delivery's acknowledgement is lost with the link.
  ctl->Transport->SetLinkUp(false);
  EXPECT_EQ(ctl->Session->GetState(), ssLeasePending);
  EXPECT_TRUE(ctl->Log->Contains("Reconnect-Lease gestartet, 90 Sekunden."));
  EXPECT_THROW(out->Send(BytesOf("b")), EqxRemoteTransport);  // kept for replay
  host->Session->Tick();
  Relay->Pump();
  Clock->Advance(10000);
  EXPECT_EQ(ctl->Session->GetLeaseRemainingSeconds(), 80);
  ctl->Transport->SetLinkUp(true);
  EXPECT_EQ(ctl->Session->GetState(), ssRunning);
  EXPECT_EQ(ctl->States.back(), "verbunden");
  Relay->Pump();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
  host->Session->Tick();
  Relay->Pump();
  EXPECT_EQ(out->GetPendingCount(), 0);
}

// Relay->Restart discards the acknowledgement of 3 that waits at the gateway. The link bounce
// replays a, b and c, which the host treats as duplicates, so nothing is delivered twice and all
// three stay pending. The next acknowledgement is held by anna's reassembly behind the lost one,
// so only the reassembly time-out and anna's Tick release it and clear the three.
TEST_F(SessionTest, ReplayAfterALostAcknowledgementIsAcknowledgedAgain) {
  auto host = RegisteredHost();
  auto ctl = Joined(*host, "anna", rrController);
  std::vector<std::string> got;
  host->Session->ReliableChannel("clip")->SetOnPayload([&](const TBytes& p) { got.push_back(TextOf(p)); });
  auto out = ctl->Session->ReliableChannel("clip");
  for (const char* text : {"a", "b", "c"}) out->Send(BytesOf(text));
  Relay->Pump();
  host->Session->Tick();  // the acknowledgement waits at the gateway ...
  Relay->Restart();       // ... and is lost with it
  ctl->Transport->SetLinkUp(false);
  ctl->Transport->SetLinkUp(true);  // replays a, b, c
  Relay->Pump();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "c"})) << "delivered once";
  EXPECT_EQ(out->GetPendingCount(), 3);
  host->Session->Tick();
  Relay->Pump();
  // The new acknowledgement follows a lost one in the host's numbered control stream.
  Clock->Advance(TqxRemoteSession::kReassemblyTimeoutMs);
  ctl->Session->Tick();
  EXPECT_EQ(out->GetPendingCount(), 0);
}

// The first DropFilter sets anna's key grant aside and drops it, so the host's chat envelope
// reaches her sealed with a key she lacks. It is held, not rejected, and delivering the saved
// grant releases it. The second filter drops every later grant. After ben's join moves everyone to
// epoch 2, anna cannot open "verloren", and after kAwaitKeyMs her Tick gives it up with the
// decryption line.
TEST_F(SessionTest, DataThatOvertakesItsKeyWaitsForIt) {
  auto host = RegisteredHost();
  std::vector<TBytes> grants;
  Relay->DropFilter = [&](const TBytes& d, const TqxPeerID& to) {
    TqxRemoteEnvelope e;
    bool grant =
        to == "anna" && TqxRemoteEnvelope::TryFromBytes(d, e) && TqxControlMessage::FromEnvelope(e).Kind == mkKeyGrant;
    if (grant) grants.push_back(d);
    return grant;
  };
  auto ctl = Joined(*host, "anna", rrController);
  ASSERT_EQ(grants.size(), 1u);
  std::vector<std::string> got;
  ctl->Session->ReliableChannel("chat")->SetOnPayload([&](const TBytes& p) { got.push_back(TextOf(p)); });
  host->Session->ReliableChannel("chat")->Send(BytesOf("vor dem Schlüssel"));
  Relay->Pump();
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(ctl->Log->Contains("Envelope abgewiesen"));
  ctl->Transport->Deliver(grants[0]);
  EXPECT_EQ(got, (std::vector<std::string>{"vor dem Schlüssel"}));
  // Without its key, such an envelope is given up after a while, with the usual line.
  Relay->DropFilter = [&](const TBytes& d, const TqxPeerID& to) {
    TqxRemoteEnvelope e;
    return to == "anna" && TqxRemoteEnvelope::TryFromBytes(d, e) &&
           TqxControlMessage::FromEnvelope(e).Kind == mkKeyGrant;
  };
  auto view = Joined(*host, "ben", rrViewer);  // epoch 2 for everyone; anna's grant is held back
  host->Session->ReliableChannel("chat")->Send(BytesOf("verloren"));
  Relay->Pump();
  Clock->Advance(TqxRemoteSession::kAwaitKeyMs);
  ctl->Session->Tick();
  EXPECT_TRUE(ctl->Log->Contains("Payload der Epoche 2 konnte nicht entschluesselt werden."));
  EXPECT_EQ(got.size(), 1u);
}

// The lease lasts 90000 ms and is checked only on Tick. At 89999 ms the session still waits; the
// Tick at 90000 ms closes it with crLeaseExpired and withdraws the activation.
TEST_F(SessionTest, LeaseExpiresAtTheFirstTickAfterTheDeadline) {
  auto host = RegisteredHost();
  host->Transport->SetLinkUp(false);
  EXPECT_EQ(host->Session->GetState(), ssLeasePending);
  Clock->Advance(89999);
  host->Session->Tick();
  EXPECT_EQ(host->Session->GetState(), ssLeasePending);
  Clock->Advance(1);
  host->Session->Tick();
  EXPECT_EQ(host->Session->GetState(), ssClosed);
  EXPECT_EQ(host->LastReason, crLeaseExpired);
  EXPECT_FALSE(host->Session->GetIsActivated());
  EXPECT_TRUE(host->Log->Contains("Die Reconnect-Lease ist abgelaufen, die Freigabe ist erloschen."));
}

// The DropFilter drops everything, so the registration never gets an answer. At 19999 ms the
// session is still only activated. The Tick at 20000 ms closes it as a failed handshake and also
// closes the transport.
TEST_F(SessionTest, HandshakeTimesOutAfterTwentySeconds) {
  auto host = NewPeer("host");
  host->Session->Activate();
  Relay->DropFilter = [](const TBytes&, const TqxPeerID&) { return true; };  // the gateway never answers
  host->Session->Register("mem://gateway");
  Relay->Pump();
  Clock->Advance(19999);
  host->Session->Tick();
  EXPECT_EQ(host->Session->GetState(), ssActivated);
  Clock->Advance(1);
  host->Session->Tick();
  EXPECT_EQ(host->Session->GetState(), ssClosed);
  EXPECT_EQ(host->LastReason, crHandshakeFailed);
  EXPECT_EQ(host->Session->GetLastError(), "Das Gateway hat die Anmeldung nicht beantwortet.");
  EXPECT_EQ(host->Transport->GetState(), tsClosed);
}

// A pinned key that differs from the relay's makes the handshake fail. The error text then adds
// the likely cause, naming the PinnedGatewayKey setting and the gatewayKey field of the gateway's
// health report.
TEST_F(SessionTest, WrongPinnedKeyNamesTheLikelyCause) {
  auto host = NewPeer("host");
  host->Session->SetPinnedGatewayKey(BytesOf("some other gateway's key 32bytes"));
  host->Session->Activate();
  host->Session->Register("mem://gateway");
  Relay->Pump();
  EXPECT_EQ(host->Session->GetState(), ssClosed);
  EXPECT_EQ(host->LastReason, crHandshakeFailed);
  EXPECT_NE(host->Session->GetLastError().find(
                " Mögliche Ursache: PinnedGatewayKey in der INI stimmt nicht mit dem aktuellen Schlüssel des Gateways "
                "überein (/health, Feld gatewayKey)."),
            std::string::npos)
      << host->Session->GetLastError();
}

// Departures re-key the remaining members, so after ben leaves the new key goes to two. When the
// last technician leaves, the host falls back to ssRegistered and stops counting as secure, while
// the key of the current epoch stays installed. The next join then creates epoch before + 1.
TEST_F(SessionTest, MembershipCountsAndTheLastMemberLeaving) {
  auto host = RegisteredHost();
  auto a = Joined(*host, "anna", rrController);
  auto b = Joined(*host, "ben", rrViewer);
  auto c = Joined(*host, "carl", rrViewer);
  b->Session->CloseSession(crUserRequested);
  Relay->Pump();
  EXPECT_EQ(host->Session->GetState(), ssRunning) << "two technicians remain";
  EXPECT_EQ(host->Session->GetMembers()->Length(), 2u);
  EXPECT_TRUE(host->Log->Contains("an 2 Mitglieder verteilt")) << "re-keyed after a departure";
  a->Session->CloseSession(crUserRequested);
  c->Session->CloseSession(crUserRequested);
  Relay->Pump();
  EXPECT_EQ(host->Session->GetState(), ssRegistered);
  EXPECT_FALSE(host->Session->GetIsSecure());
  EXPECT_TRUE(host->Session->Crypto()->HasGroupKey(host->Session->Crypto()->CurrentEpoch()))
      << "the key stays installed, only the session stops counting as secure";
  EXPECT_TRUE(host->Log->Contains(
      "Letztes Mitglied ausgetreten, der Gruppenschlüssel wird beim nächsten Beitritt neu erzeugt."));
  const uint32_t before = host->Session->Crypto()->CurrentEpoch();
  auto d = Joined(*host, "dora", rrController);
  EXPECT_EQ(host->Session->Crypto()->CurrentEpoch(), before + 1);
  EXPECT_TRUE(d->Session->GetIsSecure());
}

// Closing the host's session ends the technician's session with the host's reason,
// crUserRequested, and withdraws the technician's activation.
TEST_F(SessionTest, GatewayCloseEndsTheSessionWithItsCode) {
  auto host = RegisteredHost();
  auto tech = Joined(*host, "anna", rrController);
  host->Session->CloseSession(crUserRequested);
  Relay->Pump();
  EXPECT_EQ(host->Session->GetState(), ssClosed);
  EXPECT_EQ(tech->Session->GetState(), ssClosed);
  EXPECT_EQ(tech->LastReason, crUserRequested);
  EXPECT_FALSE(tech->Session->GetIsActivated());
}

// The forged request is sealed with anna's own identity and handed straight to the host's
// transport, past the relay. The host ignores it and acts only on the quit request that the relay
// core sends for the session.
TEST_F(SessionTest, QuitHostOnlyFromTheGateway) {
  auto host = RegisteredHost();
  auto tech = Joined(*host, "anna", rrController);
  std::vector<std::string> quits;
  host->Session->SetOnQuitRequested([&](const std::string& s) { quits.push_back(s); });
  // A technician forging the request: delivered as its own envelope, ignored.
  TqxRemoteEnvelope forged =
      TqxControlMessage::Create(mkQuitHost).ToEnvelope("rc", host->Session->GetSessionID(), "anna");
  TqxEnvelopeSealer(tech->Session->Crypto(), tech->Session->Identity()).Seal(forged);
  host->Transport->Deliver(forged.ToBytes());
  EXPECT_TRUE(quits.empty());
  ASSERT_TRUE(Relay->Core().QuitHost(host->Session->GetSessionID()));
  Relay->Pump();
  EXPECT_EQ(quits, (std::vector<std::string>{host->Session->GetSessionID()}));
  EXPECT_TRUE(host->Log->Contains("Das Gateway fordert das Beenden des Fernwartungsprogramms an."));
}

// The stranger seals with an identity and a group key that the host never learned. Then the
// unsealed e is reused under anna's name with arbitrary bytes as its signature, and the host
// rejects it with an error other than the unknown-sender text. Undecodable bytes are logged as
// unreadable. None of the three reaches the chat receiver.
TEST_F(SessionTest, UnknownSendersAndBadSignaturesAreDropped) {
  auto host = RegisteredHost();
  auto tech = Joined(*host, "anna", rrController);
  int delivered = 0;
  host->Session->ReliableChannel("chat")->SetOnPayload([&](const TBytes&) { ++delivered; });
  auto strangerCrypto = std::make_shared<TTestCrypto>();
  strangerCrypto->SetGroupKey(1, RandomBytes(32));
  TqxEnvelopeSealer strangerSealer(strangerCrypto, strangerCrypto->CreateIdentity("stranger", TBytes(), false));
  TqxRemoteEnvelope e =
      TqxRemoteEnvelope::Create("rc", host->Session->GetSessionID(), "chat", ckReliable, "stranger", BytesOf("hallo"));
  e.Sequence = 1;
  TqxRemoteEnvelope plain = e;
  strangerSealer.Seal(plain);
  host->Transport->Deliver(plain.ToBytes());
  EXPECT_EQ(host->Session->GetLastError(), "Für den Absender \"stranger\" ist kein öffentlicher Schlüssel bekannt.");
  EXPECT_TRUE(host->Log->Contains("Envelope abgewiesen ("));
  // Anna's name on an envelope signed with another key.
  e.SenderID = "anna";
  TqxRemoteEnvelope spoofed = e;
  spoofed.Signature = BytesOf("not a signature");
  host->Transport->Deliver(spoofed.ToBytes());
  EXPECT_FALSE(host->Session->GetLastError().empty());
  EXPECT_NE(host->Session->GetLastError(), "Für den Absender \"stranger\" ist kein öffentlicher Schlüssel bekannt.");
  host->Transport->Deliver(BytesOf("garbage"));
  EXPECT_TRUE(host->Log->Contains("Ein unlesbarer Envelope wurde verworfen."));
  EXPECT_EQ(delivered, 0);
}

// The grant hands the host a ticket, and technicians move to ssHostHandover with a countdown and
// stop counting as secure. The successor has a fresh crypto and identity under the same name
// "host". It resumes with the session ID and ticket, and it runs at once because anna waits. Its
// streams start again at 1, and anna accepts them. Resume with an empty session ID throws.
TEST_F(SessionTest, HandoverGrantedThenResumedByANewProcess) {
  auto host = RegisteredHost();
  auto tech = Joined(*host, "anna", rrController);
  const std::string sessionID = host->Session->GetSessionID();
  bool granted = false;
  std::string ticket;
  host->Session->SetOnHandover(
      [&](bool g, const std::string& kind, const std::string& t, int secs, const std::string&) {
        granted = g;
        ticket = t;
        EXPECT_EQ(kind, "reboot");
        EXPECT_GT(secs, 0);
      });
  host->Session->RequestHandover("reboot");
  Relay->Pump();
  ASSERT_TRUE(granted);
  EXPECT_EQ(tech->Session->GetState(), ssHostHandover);
  EXPECT_GT(tech->Session->GetHandoverRemainingSeconds(), 0);
  EXPECT_FALSE(tech->Session->GetIsSecure());
  host.reset();  // the old process ends

  auto successor = NewPeer("host");
  successor->Session->Activate();
  successor->Session->Resume("mem://gateway", sessionID, ticket);
  Relay->Pump();
  EXPECT_EQ(successor->Session->GetSessionID(), sessionID);
  EXPECT_EQ(successor->Session->GetState(), ssRunning) << "a member is waiting";
  EXPECT_EQ(successor->Memberships, (std::vector<std::string>{"anna+controller"}));
  EXPECT_EQ(tech->Session->GetState(), ssRunning);
  EXPECT_TRUE(tech->Session->GetIsSecure()) << "the member offered again and got a key";
  // The new process numbers its streams from 1 again; the member must take them.
  std::vector<std::string> got;
  tech->Session->ReliableChannel("chat")->SetOnPayload([&](const TBytes& p) { got.push_back(TextOf(p)); });
  successor->Session->ReliableChannel("chat")->Send(BytesOf("wieder da"));
  Relay->Pump();
  EXPECT_EQ(got, (std::vector<std::string>{"wieder da"}));
  EXPECT_THROW(successor->Session->Resume("mem://gateway", "", "t"), EqxRemote);
}

// RequestHandover throws before registration and also for any technician. A Resume with a made-up
// ticket fails the intruder's handshake and leaves the host running.
TEST_F(SessionTest, HandoverRefusedAndGuarded) {
  auto host = NewPeer("host");
  EXPECT_THROW(host->Session->RequestHandover("reboot"), EqxRemote);
  host = RegisteredHost();
  auto tech = Joined(*host, "anna", rrController);
  EXPECT_THROW(tech->Session->RequestHandover("reboot"), EqxRemote);
  // A resume with a wrong ticket is answered with "error": the registration fails.
  auto intruder = NewPeer("intruder");
  intruder->Session->Activate();
  intruder->Session->Resume("mem://gateway", host->Session->GetSessionID(), "guessed");
  Relay->Pump();
  EXPECT_EQ(intruder->Session->GetState(), ssClosed);
  EXPECT_EQ(intruder->LastReason, crHandshakeFailed);
  EXPECT_EQ(host->Session->GetState(), ssRunning);
}

// Heartbeats are limited by time, not by the number of Ticks. Ticks at 0 and 400 ms send one
// heartbeat, and the tick at 1000 ms sends the second.
TEST_F(SessionTest, HeartbeatAtMostOncePerSecond) {
  auto host = RegisteredHost();
  int64_t before = host->Transport->SentCount();
  host->Session->Tick();
  Clock->Advance(400);
  host->Session->Tick();
  EXPECT_EQ(host->Transport->SentCount() - before, 1);
  Clock->Advance(600);
  host->Session->Tick();
  EXPECT_EQ(host->Transport->SentCount() - before, 2);
}

// Gaps are 2 at 0 ms, which is reported, and 3 at 4000 ms, which falls within ten seconds and is
// not. The gap of 1 at 11000 ms is reported together with the 3 held over: 4 in all, 1 most
// recent. That makes two report lines, and the channel counts 2 + 3 + 1 = 6 dropped.
TEST_F(SessionTest, GapReportsOncePerTopicPerTenSeconds) {
  auto host = RegisteredHost();
  auto tech = Joined(*host, "anna", rrViewer);
  auto ch = tech->Session->ConflatedChannel("desktop");
  int sequence = 0;
  // Builds ASkip + 1 envelopes so that each takes a sequence number, but sends only the last one,
  // which leaves a gap of ASkip in the conflated stream.
  auto sendSkipping = [&](int ASkip) {
    for (int i = 0; i <= ASkip; ++i) {
      ++sequence;
      TqxRemoteEnvelope e = host->Session->BuildEnvelope("desktop", ckConflated, BytesOf("f"), {});
      if (i == ASkip) host->Session->SendEnvelope(e);  // the earlier ones are "lost"
    }
    Relay->Pump();
  };
  sendSkipping(0);
  sendSkipping(2);
  Clock->Advance(4000);
  sendSkipping(3);
  Clock->Advance(7000);
  sendSkipping(1);
  int lines = 0;
  for (const auto& l : tech->Log->Lines())
    if (l.rfind("Topic desktop:", 0) == 0) ++lines;
  EXPECT_EQ(lines, 2);
  EXPECT_TRUE(tech->Log->Contains("Topic desktop: 4 Nachricht(en) vom Gateway verdrängt (zuletzt 1 vor Sequenz"));
  EXPECT_EQ(ch->GetDroppedCount(), 6);
}

// The receiver throws, yet the host logs the exception type and message with a payload preview
// whose line break has become a space. The message is still acknowledged.
TEST_F(SessionTest, RaisingReceiverIsLoggedWithPreviewAndStillAcknowledged) {
  auto host = RegisteredHost();
  auto ctl = Joined(*host, "anna", rrController);
  host->Session->ReliableChannel("hostctl")->SetOnPayload([](const TBytes&) { throw std::runtime_error("kaputt"); });
  auto out = ctl->Session->ReliableChannel("hostctl");
  out->Send(BytesOf("{\"cmd\":\n\"scale\"}"));
  Relay->Pump();
  EXPECT_TRUE(host->Log->Contains(": runtime_error: kaputt Inhalt: {\"cmd\": \"scale\"}"));
  host->Session->Tick();
  Relay->Pump();
  EXPECT_EQ(out->GetPendingCount(), 0);
}

namespace {

// One attempt of a sender's transport to send a data envelope: its number and when.
struct TSendAttempt {
  uint64_t Sequence;
  int64_t AtMs;
  // Defaulted equality lets a whole vector of attempts compare in one EXPECT_EQ.
  bool operator==(const TSendAttempt&) const = default;
};

// Lets googletest print an attempt as #sequence@ms in failure messages.
void PrintTo(const TSendAttempt& AAttempt, std::ostream* AOut) {
  *AOut << "#" << AAttempt.Sequence << "@" << AAttempt.AtMs;
}

// True only for a parsable reliable envelope on ATopic; AEnvelope receives the parsed result for
// the caller's further checks.
bool IsDataOf(const TBytes& AData, const std::string& ATopic, TqxRemoteEnvelope& AEnvelope) {
  return TqxRemoteEnvelope::TryFromBytes(AData, AEnvelope) && AEnvelope.Topic == ATopic &&
         AEnvelope.Channel == ckReliable;
}

}  // namespace

// A failed publish POST while the poll goes on changes no transport state, so no replay
// comes: the channel itself must send the envelope again, before the receiver stops waiting
// for it and acknowledges past it.
TEST_F(SessionTest, AFailedPublishArrivesInOrderExactlyOnce) {
  auto host = RegisteredHost();
  auto ctl = Joined(*host, "anna", rrController);
  std::vector<std::string> got;
  host->Session->ReliableChannel("input")->SetOnPayload([&](const TBytes& p) { got.push_back(TextOf(p)); });
  int failures = 1;
  // Fails only the first sending of sequence 2: failures counts down, so every later attempt
  // passes.
  ctl->Transport->FailSend = [&](const TBytes& d) {
    TqxRemoteEnvelope e;
    return IsDataOf(d, "input", e) && e.Sequence == 2 && failures-- > 0;
  };
  auto out = ctl->Session->ReliableChannel("input");
  out->Send(BytesOf("k1"));
  EXPECT_THROW(out->Send(BytesOf("k2")), EqxRemoteTransport);
  out->Send(BytesOf("k3"));
  // Each round pumps, lets both sides tick and then advances by the reassembly time-out. So over
  // three rounds the channel's resend of k2 and the host's hold on k3 both get their turn.
  for (int round = 0; round < 3; ++round) {
    Relay->Pump();
    host->Session->Tick();
    ctl->Session->Tick();
    Relay->Pump();
    Clock->Advance(TqxRemoteSession::kReassemblyTimeoutMs);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"k1", "k2", "k3"}));
  EXPECT_EQ(out->GetPendingCount(), 0);
  EXPECT_EQ(out->GetHighWaterMark(), 3u);
}

TEST_F(SessionTest, AFailedPublishIsRetriedWithBackOffAndNothingOvertakesIt) {
  auto host = RegisteredHost();
  auto ctl = Joined(*host, "anna", rrController);
  std::vector<std::string> got;
  host->Session->ReliableChannel("input")->SetOnPayload([&](const TBytes& p) { got.push_back(TextOf(p)); });
  const int64_t start = Clock->ElapsedMs();
  std::vector<TSendAttempt> attempts;
  int failures = 3;
  // Records every attempt at sending an input envelope and fails the first three attempts of k2.
  ctl->Transport->FailSend = [&](const TBytes& d) {
    TqxRemoteEnvelope e;
    if (!IsDataOf(d, "input", e)) return false;
    attempts.push_back({e.Sequence, Clock->ElapsedMs() - start});
    return e.Sequence == 2 && failures-- > 0;
  };
  auto out = ctl->Session->ReliableChannel("input");
  out->Send(BytesOf("k1"));
  EXPECT_THROW(out->Send(BytesOf("k2")), EqxRemoteTransport);
  out->Send(BytesOf("k3"));  // waits behind k2
  for (int second = 0; second < 5; ++second) {
    ctl->Session->Tick();
    Relay->Pump();
    host->Session->Tick();
    Relay->Pump();
    Clock->Advance(1000);
  }
  // The first retry at the next tick, then after 1 s and 2 s.
  EXPECT_EQ(attempts, (std::vector<TSendAttempt>{{1, 0}, {2, 0}, {2, 0}, {2, 1000}, {2, 3000}, {3, 3000}}));
  EXPECT_EQ(got, (std::vector<std::string>{"k1", "k2", "k3"}));
  EXPECT_EQ(out->GetPendingCount(), 0);
  EXPECT_TRUE(ctl->Log->Contains("Eine zuverlässige Nachricht konnte nicht erneut gesendet werden: Das Gateway hat"));
}

// A member that comes back numbers its streams from 1 again; an acknowledgement still
// waiting for the old stream would free the new stream's envelopes unread.
TEST_F(SessionTest, AMemberThatRejoinsIsAcknowledgedOnlyWhatItsNewStreamDelivered) {
  auto host = RegisteredHost();
  std::vector<std::string> got;
  host->Session->ReliableChannel("chat")->SetOnPayload([&](const TBytes& p) { got.push_back(TextOf(p)); });
  auto before = Joined(*host, "anna", rrController);
  for (const char* text : {"alt1", "alt2", "alt3"}) before->Session->ReliableChannel("chat")->Send(BytesOf(text));
  // The old anna's three messages reach the host, but their acknowledgement has not been sent when
  // she closes.
  Relay->Pump();  // the acknowledgement of 3 waits for the host's tick
  before->Session->CloseSession(crUserRequested);
  Relay->Pump();
  auto after = Joined(*host, "anna", rrController);
  // Lets only neu1 reach the host; an acknowledgement of 3 from the old stream would report neu2
  // and neu3 as delivered.
  Relay->DropFilter = [&](const TBytes& d, const TqxPeerID& to) {
    TqxRemoteEnvelope e;
    return to == "host" && IsDataOf(d, "chat", e) && e.Sequence > 1;
  };
  auto out = after->Session->ReliableChannel("chat");
  for (const char* text : {"neu1", "neu2", "neu3"}) out->Send(BytesOf(text));
  Relay->Pump();
  host->Session->Tick();
  Relay->Pump();
  EXPECT_EQ(got, (std::vector<std::string>{"alt1", "alt2", "alt3", "neu1"}));
  EXPECT_EQ(out->GetPendingCount(), 2) << "only what reached the host is acknowledged";
}

// The main thread's tick releases what waited too long while the delivery thread brings
// what follows: one callback of the session at a time, in order.
TEST_F(SessionTest, TickAndDeliveryThreadDispatchOneAtATimeInOrder) {
  auto host = RegisteredHost();
  auto ctl = Joined(*host, "anna", rrController);
  // Every input envelope for the host is kept and dropped, so the test decides when each arrives
  // and on which thread.
  std::map<uint64_t, TBytes> wire;
  Relay->DropFilter = [&](const TBytes& d, const TqxPeerID& to) {
    TqxRemoteEnvelope e;
    if (to != "host" || !IsDataOf(d, "input", e)) return false;
    wire[e.Sequence] = d;
    return true;
  };
  auto out = ctl->Session->ReliableChannel("input");
  for (int i = 1; i <= 5; ++i) out->Send(BytesOf("k" + std::to_string(i)));
  Relay->Pump();
  ASSERT_EQ(wire.size(), 5u);
  std::mutex lock;
  std::vector<std::string> got;
  // running counts callbacks in progress; most records the largest overlap seen.
  int running = 0, most = 0;
  std::future<void> delivery;
  bool deliveryReturned = false;
  host->Session->ReliableChannel("input")->SetOnPayload([&](const TBytes& p) {
    const std::string text = TextOf(p);
    {
      std::lock_guard<std::mutex> g(lock);
      most = std::max(most, ++running);
      got.push_back(text);
    }
    if (text == "k3") {
      // k5 reaches the delivery thread while the main thread is still in k3's callback.
      delivery = std::async(std::launch::async, [&] { host->Transport->Deliver(wire[5]); });
      deliveryReturned = delivery.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
    std::lock_guard<std::mutex> g(lock);
    --running;
  });
  // k1 is dispatched at once. k3 and k4 are held behind the missing k2 until the time-out passes
  // and the host's Tick releases them on this thread.
  host->Transport->Deliver(wire[1]);
  host->Transport->Deliver(wire[3]);  // k2 is lost
  host->Transport->Deliver(wire[4]);
  Clock->Advance(TqxRemoteSession::kReassemblyTimeoutMs);
  host->Session->Tick();
  // most equal to 1 shows that no two callbacks overlapped, and k5 still comes after k4.
  EXPECT_TRUE(deliveryReturned) << "the delivery thread never waits for the main thread";
  std::lock_guard<std::mutex> g(lock);
  EXPECT_EQ(got, (std::vector<std::string>{"k1", "k3", "k4", "k5"}));
  EXPECT_EQ(most, 1);
}

namespace {

struct TRaisingStep {
  const char* Name;
  std::vector<uint64_t> Arrive;  // the order in which anna's envelopes reach the host
  bool Tick;                     // released by the hold-back time-out
  // Payload text whose receiver call throws.
  std::string Raises;
  // Payloads the receiver must have seen, in order; the number of the last one is the expected
  // high-water mark.
  std::vector<std::string> Expected;
};

void PrintTo(const TRaisingStep& AStep, std::ostream* AOut) { *AOut << AStep.Name; }

// Runs the session fixture once for each TRaisingStep value.
class RaisingStepTest : public SessionTest, public ::testing::WithParamInterface<TRaisingStep> {};

}  // namespace

// A receiver that raises for one envelope does not cost the others released with it.
TEST_P(RaisingStepTest, TheOtherEnvelopesOfTheStepAreStillDispatched) {
  const TRaisingStep c = GetParam();
  auto host = RegisteredHost();
  auto ctl = Joined(*host, "anna", rrController);
  std::map<uint64_t, TBytes> wire;
  // All five envelopes are captured and dropped. The filter is cleared afterwards, so the host's
  // acknowledgements can pass.
  Relay->DropFilter = [&](const TBytes& d, const TqxPeerID& to) {
    TqxRemoteEnvelope e;
    if (to != "host" || !IsDataOf(d, "chat", e)) return false;
    wire[e.Sequence] = d;
    return true;
  };
  auto out = ctl->Session->ReliableChannel("chat");
  for (int i = 1; i <= 5; ++i) out->Send(BytesOf("k" + std::to_string(i)));
  Relay->Pump();
  Relay->DropFilter = nullptr;
  std::vector<std::string> got;
  host->Session->ReliableChannel("chat")->SetOnPayload([&](const TBytes& p) {
    got.push_back(TextOf(p));
    if (TextOf(p) == c.Raises) throw std::runtime_error("kaputt");
  });
  for (uint64_t s : c.Arrive) {
    try {
      host->Transport->Deliver(wire[s]);
    } catch (const std::exception&) {
      // The transport counts it and carries on.
    }
  }
  if (c.Tick) {
    Clock->Advance(TqxRemoteSession::kReassemblyTimeoutMs);
    host->Session->Tick();
  }
  EXPECT_EQ(got, c.Expected);
  // Whichever envelope raised is logged with its payload.
  EXPECT_TRUE(host->Log->Contains("): runtime_error: kaputt Inhalt: " + c.Raises));
  host->Session->Tick();
  Relay->Pump();
  // The acknowledgement after the step covers the last envelope dispatched: "k4" gives 4 and "k5"
  // gives 5.
  EXPECT_EQ(out->GetHighWaterMark(), std::stoull(c.Expected.back().substr(1)));
}

// In DeliveryFirstRaises, k2 fills the gap and releases k2 to k4, and k2 throws first. In
// DeliveryMiddleRaises, k2 releases k2 to k5, and k3 throws in the middle. In TickFirstRaises, k2
// never comes: the time-out releases k3 and k4, and k3 throws.
INSTANTIATE_TEST_SUITE_P(
    Steps, RaisingStepTest,
    ::testing::Values(TRaisingStep{"DeliveryFirstRaises", {1, 3, 4, 2}, false, "k2", {"k1", "k2", "k3", "k4"}},
                      TRaisingStep{
                          "DeliveryMiddleRaises", {1, 3, 4, 5, 2}, false, "k3", {"k1", "k2", "k3", "k4", "k5"}},
                      TRaisingStep{"TickFirstRaises", {1, 3, 4}, true, "k3", {"k1", "k3", "k4"}}),
    [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// A poll cycle aged 45000 ms or more counts as a stall, and 44999 ms stays silent. At 45000 ms,
// two ticks a second apart produce a single report line. A cycle age of 100 ms then logs that the
// receive path runs again.
TEST_F(SessionTest, ReceivePathStallIsReportedOnceAndCleared) {
  auto host = RegisteredHost();
  host->Transport->PollCycleAgeMs = 44999;
  host->Session->Tick();
  EXPECT_FALSE(host->Log->Contains("Der Empfangsweg steht"));
  host->Transport->PollCycleAgeMs = 45000;
  Clock->Advance(1000);
  host->Session->Tick();
  Clock->Advance(1000);
  host->Session->Tick();
  int lines = 0;
  for (const auto& l : host->Log->Lines())
    if (l.rfind("Der Empfangsweg steht seit 45 s (Phase: Anfrage).", 0) == 0) ++lines;
  EXPECT_EQ(lines, 1);
  host->Transport->PollCycleAgeMs = 100;
  host->Session->Tick();
  EXPECT_TRUE(host->Log->Contains("Der Empfangsweg läuft wieder."));
}

// Neither the host's log nor the technician's may hold the operator secret in any line after the
// join.
TEST_F(SessionTest, NothingSecretInTheLog) {
  auto host = RegisteredHost();
  auto tech = NewPeer("anna");
  tech->Session->SetOperatorUser("anna");
  tech->Session->SetOperatorSecret("streng-geheim");
  tech->Session->Join("mem://gateway", host->Session->GetSessionID(), rrController);
  Relay->Pump();
  for (auto* p : {host.get(), tech.get()})
    for (const auto& line : p->Log->Lines()) EXPECT_EQ(line.find("streng-geheim"), std::string::npos) << line;
}

// anna sends a key offer for epoch UINT32_MAX, sealed with her own identity and delivered straight
// to the host. The host's epoch must not fall below its earlier value, and the log reports the
// epochs exhausted. The key of the earlier epoch stays installed.
TEST_F(SessionTest, AnOfferOfTheLastEpochCannotWrapTheKeyEpoch) {
  auto host = RegisteredHost();
  auto tech = Joined(*host, "anna", rrController);
  const uint32_t before = host->Session->Crypto()->CurrentEpoch();
  TqxKeyOfferMessage offer;
  offer.Dh = RandomBytes(32);
  offer.Epoch = UINT32_MAX;
  TqxRemoteEnvelope e = offer.ToMessage().ToEnvelope("rc", host->Session->GetSessionID(), "anna");
  TqxEnvelopeSealer(tech->Session->Crypto(), tech->Session->Identity()).Seal(e);
  host->Transport->Deliver(e.ToBytes());
  EXPECT_GE(host->Session->Crypto()->CurrentEpoch(), before);
  EXPECT_TRUE(host->Log->Contains("Die Schlüsselepochen sind erschöpft"));
  EXPECT_TRUE(host->Session->Crypto()->HasGroupKey(before)) << "the last good key stays in use";
}

namespace {

// Technicians that join together, before anything reaches anybody. The first technician's
// link may hold back the grants that follow its first key, so that it seals with an epoch
// the host has already moved past. A slow gateway makes the own offers count as unanswered,
// so the technicians answer each other's offers with the same offer again.
struct TConcurrentJoin {
  const char* Name;
  int Present;  // technicians already in the session
  // Technicians that join at the same moment.
  int Together;
  // Reverses the join order; whoever joins first becomes controller, the rest viewers.
  bool ReverseJoin;
  // Holds back grants to the first technician once it already has a key.
  bool SlowFirst;
  // Advances the clock by kKeyOfferRetryMs at each offer delivered to a technician.
  bool SlowGateway;
};

// Runs the session fixture once for each TConcurrentJoin value.
class ConcurrentJoinTest : public SessionTest, public ::testing::WithParamInterface<TConcurrentJoin> {};

}  // namespace

TEST_P(ConcurrentJoinTest, EpochsSettleAndNothingReliableIsLost) {
  const TConcurrentJoin c = GetParam();
  auto host = RegisteredHost();
  std::vector<std::unique_ptr<TPeerUnderTest>> techs;
  for (int i = 0; i < c.Present; ++i) techs.push_back(Joined(*host, "present" + std::to_string(i), rrViewer));
  for (int i = 0; i < c.Together; ++i) techs.push_back(NewPeer("tech" + std::to_string(i)));
  // slow is the first entry in techs: a present technician when Present is 1, otherwise the first
  // of those joining.
  TPeerUnderTest* slow = techs.front().get();
  std::vector<TBytes> held;
  // Evaluated at each delivery, so the first grant to slow passes and makes it secure, and only
  // the grants after it are held.
  Relay->DropFilter = [&](const TBytes& d, const TqxPeerID& to) {
    TqxRemoteEnvelope e;
    if (!TqxRemoteEnvelope::TryFromBytes(d, e) || e.Channel != ckControl) return false;
    const auto kind = TqxControlMessage::FromEnvelope(e).Kind;
    if (c.SlowGateway && kind == mkKeyOffer && to != "host") Clock->Advance(TqxRemoteSession::kKeyOfferRetryMs);
    const bool hold =
        c.SlowFirst && kind == mkKeyGrant && to == slow->Session->GetPeerID() && slow->Session->GetIsSecure();
    if (hold) held.push_back(d);
    return hold;
  };
  std::vector<TPeerUnderTest*> joining;
  for (int i = 0; i < c.Together; ++i) joining.push_back(techs[c.Present + i].get());
  if (c.ReverseJoin) std::reverse(joining.begin(), joining.end());
  // All joins are issued before a single Pump, so offers and grants cross at the relay.
  for (auto* t : joining)
    t->Session->Join("mem://gateway", host->Session->GetSessionID(), t == joining.front() ? rrController : rrViewer);
  Relay->Pump();

  std::multiset<std::string> atHost;
  host->Session->ReliableChannel("chat")->SetOnPayloadFrom(
      [&](const TqxPeerID& s, const TBytes& p) { atHost.insert(s + ":" + TextOf(p)); });
  std::vector<std::multiset<std::string>> fromHost(techs.size());
  for (size_t i = 0; i < techs.size(); ++i)
    techs[i]->Session->ReliableChannel("chat")->SetOnPayloadFrom([&, i](const TqxPeerID& s, const TBytes& p) {
      if (s == "host") fromHost[i].insert(TextOf(p));
    });
  std::multiset<std::string> expected;
  for (auto& t : techs) {
    t->Session->ReliableChannel("chat")->Send(BytesOf("hallo"));
    expected.insert(t->Session->GetPeerID() + ":hallo");
  }
  host->Session->ReliableChannel("chat")->Send(BytesOf("an alle"));
  Relay->Pump();
  Relay->DropFilter = nullptr;
  // The held grants arrive only after slow has sealed its chat message with the key it had.
  for (const auto& d : held) slow->Transport->Deliver(d);
  Relay->Pump();
  // Two rounds of ticks, each followed by the reassembly time-out, let resends, offer retries and
  // held envelopes settle.
  for (int round = 0; round < 2; ++round) {
    host->Session->Tick();
    for (auto& t : techs) t->Session->Tick();
    Relay->Pump();
    Clock->Advance(TqxRemoteSession::kReassemblyTimeoutMs);
  }

  EXPECT_EQ(atHost, expected);
  const uint32_t epoch = host->Session->Crypto()->CurrentEpoch();
  // Each joining member adds one epoch: one present technician plus two joining gives epoch 3.
  EXPECT_EQ(epoch, static_cast<uint32_t>(c.Present + c.Together)) << "one new epoch per member that joined";
  for (size_t i = 0; i < techs.size(); ++i) {
    SCOPED_TRACE(techs[i]->Session->GetPeerID());
    EXPECT_EQ(fromHost[i], std::multiset<std::string>{"an alle"});
    EXPECT_EQ(techs[i]->Session->Crypto()->CurrentEpoch(), epoch);
    EXPECT_EQ(techs[i]->Session->ReliableChannel("chat")->GetPendingCount(), 0);
    const auto lines = techs[i]->Log->Lines();
    // With a slow gateway, offers are repeated because they count as unanswered, so the
    // single-offer check runs only without it.
    if (!c.SlowGateway) {
      EXPECT_EQ(std::count(lines.begin(), lines.end(), "Schlüsselangebot gesendet."), 1)
          << "an offer on its way is not repeated for the offers of others";
    }
  }
  EXPECT_EQ(host->Session->ReliableChannel("chat")->GetPendingCount(), 0);
}

// The rows vary the join order, a lagging first technician, a slow gateway and one technician
// already present.
INSTANTIATE_TEST_SUITE_P(Orders, ConcurrentJoinTest,
                         ::testing::Values(TConcurrentJoin{"TwoTogether", 0, 2, false, false, false},
                                           TConcurrentJoin{"TwoTogetherReversed", 0, 2, true, false, false},
                                           TConcurrentJoin{"TwoTogetherFirstSlow", 0, 2, false, true, false},
                                           TConcurrentJoin{"ThreeTogetherFirstSlow", 0, 3, false, true, false},
                                           TConcurrentJoin{"TwoTogetherSlowGateway", 0, 2, false, false, true},
                                           TConcurrentJoin{"TwoJoinWhileOneLags", 1, 2, false, true, false},
                                           TConcurrentJoin{"TwoJoinWhileOneLagsSlowGateway", 1, 2, false, true, true}),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });
