/*
 * Drives the gateway core through a TTestRelay with a fake clock and test crypto, so that
 * restarts, leases, queue limits, key grants and proofs can be stepped by hand. Peers made by the
 * fixture talk through test transports, and nothing moves between them until Relay->Pump() runs;
 * Clock->Advance() and Core().Tick() move the time-driven state such as leases. TBareCore skips
 * the relay and the sessions: it seals envelopes itself, hands them to Publish and inspects what
 * Take has queued per peer. The remaining tests check operator-secret hashes, request signatures,
 * HTTP dates and the failure limiter without a core.
 */
#include <gtest/gtest.h>

#include <random>

#include "gateway_auth.h"
#include "protocol/sealer.h"
#include "protocol/session.h"
#include "test_crypto.h"
#include "test_relay.h"
#include "test_support.h"
#include "utils/base64.h"
#include "utils/format.h"
#include "utils/hash.h"
#include "utils/unicode.h"

using namespace qx;
using namespace qx::test;

namespace {

// One simulated participant. LastReason and Memberships are written only by the callbacks
// installed in NewPeer, so they stay at crNone and empty until the session reports something.
struct TPeer {
  std::shared_ptr<TTestTransport> Transport;
  PqxRemoteCrypto Crypto;
  std::unique_ptr<TqxRemoteSession> Session;
  TqxCloseReason LastReason = crNone;
  std::vector<std::string> Memberships;
};

class GatewayCoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
  std::unique_ptr<TTestRelay> Relay;
  TqxGatewayOptions Options;

  // The relay is rebuilt from the current Options, so Reset has to run before any peer is made;
  // peers made earlier would still hold transports of the replaced relay.
  void SetUp() override { Relay = std::make_unique<TTestRelay>(Clock, std::make_shared<TTestCrypto>(), Options); }
  void Reset(TqxGatewayOptions AOptions) {
    Options = AOptions;
    SetUp();
  }

  std::unique_ptr<TPeer> NewPeer(const std::string& AName) {
    auto p = std::make_unique<TPeer>();
    p->Transport = Relay->NewTransport();
    p->Crypto = std::make_shared<TTestCrypto>();
    p->Session = std::make_unique<TqxRemoteSession>(p->Transport, "rc", p->Crypto->CreateIdentity(AName, {}, false),
                                                    Clock, nullptr, p->Crypto);
    p->Session->SetDisplayName(AName);
    p->Session->SetPinnedGatewayKey(Relay->GatewayKey());
    // The callbacks capture a raw pointer rather than the unique_ptr that is about to be moved
    // out. The session that stores them is a member of this same TPeer and goes away with it. A
    // membership change is recorded as peer name, '+' for a join or '-' for a leave, then the role
    // name.
    TPeer* raw = p.get();
    p->Session->SetOnStateChanged(
        [raw](TqxSessionState, TqxCloseReason r, const std::string&) { raw->LastReason = r; });
    p->Session->SetOnMembership([raw](const TqxPeerID& peer, TqxRemoteRole role, bool joined) {
      raw->Memberships.push_back(peer + (joined ? "+" : "-") + RoleName(role));
    });
    return p;
  }
  // Activate comes before Register, and one Pump completes the registration, so callers can read
  // GetSessionID straight away.
  std::unique_ptr<TPeer> Host() {
    auto host = NewPeer("host");
    host->Session->Activate();
    host->Session->Register("mem://gateway");
    Relay->Pump();
    return host;
  }
  std::unique_ptr<TPeer> Join(TPeer& AHost, const std::string& AName, TqxRemoteRole ARole) {
    auto tech = NewPeer(AName);
    // Uses the host's session id; a single Pump is enough for the handshake, which the tests
    // confirm through GetIsSecure or GetState.
    tech->Session->Join("mem://gateway", AHost.Session->GetSessionID(), ARole);
    Relay->Pump();
    return tech;
  }
};

}  // namespace

TEST_F(GatewayCoreTest, RestartKeepsSessionsAndReplayRefillsWhatWasQueued) {
  auto host = Host();
  auto ctl = Join(*host, "anna", rrController);
  ASSERT_TRUE(ctl->Session->GetIsSecure());
  const uint32_t epoch = ctl->Crypto->CurrentEpoch();
  std::vector<std::string> atHost, atCtl;
  host->Session->ReliableChannel("chat")->SetOnPayload([&](const TBytes& p) { atHost.push_back(TextOf(p)); });
  ctl->Session->ReliableChannel("chat")->SetOnPayload([&](const TBytes& p) { atCtl.push_back(TextOf(p)); });
  ctl->Session->ReliableChannel("chat")->Send(BytesOf("a"));  // queued for the host, then lost
  // The restart drops what the gateway had queued, as HasPending shows. The chat message still
  // reaches the host because the controller's reliable channel still holds it and sends it again
  // once both links have gone down and come back up.
  Relay->Restart();
  EXPECT_FALSE(Relay->Core().HasPending("host"));
  for (auto* p : {host.get(), ctl.get()}) p->Transport->SetLinkUp(false);
  for (auto* p : {host.get(), ctl.get()}) p->Transport->SetLinkUp(true);
  Relay->Pump();
  EXPECT_EQ(atHost, (std::vector<std::string>{"a"}));
  host->Session->ReliableChannel("chat")->Send(BytesOf("b"));
  Relay->Pump();
  EXPECT_EQ(atCtl, (std::vector<std::string>{"b"})) << "keys and membership survived the restart";
  // Ticks on both sides plus one Pump let the acknowledgement reach the controller, after which
  // nothing is left pending on its channel.
  host->Session->Tick();
  ctl->Session->Tick();
  Relay->Pump();
  EXPECT_EQ(ctl->Session->ReliableChannel("chat")->GetPendingCount(), 0);
  // The epoch count carries on: a later member gets a higher epoch than before.
  auto view = Join(*host, "ben", rrViewer);
  EXPECT_GT(view->Crypto->CurrentEpoch(), epoch);
  // Still one session: the restarted core kept the existing session and did not open a second one.
  EXPECT_EQ(Relay->Core().SessionCount(), 1u);
}

TEST_F(GatewayCoreTest, SavedStateHoldsNoTicketAndResumeWorksAfterRestart) {
  auto host = Host();
  auto ctl = Join(*host, "anna", rrController);
  const std::string session = host->Session->GetSessionID();
  std::string ticket;
  // Only the ticket, the third argument, is kept; RequestHandover plus one Pump makes the gateway
  // hand it out.
  host->Session->SetOnHandover(
      [&](bool, const std::string&, const std::string& t, int, const std::string&) { ticket = t; });
  host->Session->RequestHandover("reboot");
  Relay->Pump();
  ASSERT_FALSE(ticket.empty());
  const std::string saved = Relay->Core().SaveState()->AsJSON();
  // The saved JSON holds the ticket only as hex SHA-256. Reading the file does not give the ticket
  // away, yet the core can still compare a presented ticket after loading it.
  EXPECT_EQ(saved.find(ticket), std::string::npos);
  EXPECT_NE(saved.find(HexText(Sha256(ticket))), std::string::npos);
  // The old host is destroyed before the restart, so only the successor and the controller
  // reconnect.
  host.reset();
  Relay->Restart();
  auto successor = NewPeer("host-2");
  successor->Session->Activate();
  successor->Session->Resume("mem://gateway", session, ticket);
  Relay->Pump();
  EXPECT_EQ(successor->Session->GetState(), ssRunning);
  EXPECT_EQ(ctl->Session->GetState(), ssRunning);
  // The ticket is used up.
  auto again = NewPeer("host-3");
  again->Session->Activate();
  again->Session->Resume("mem://gateway", session, ticket);
  Relay->Pump();
  EXPECT_EQ(again->LastReason, crHandshakeFailed);
}

TEST_F(GatewayCoreTest, SessionEndsWhenTheHostStopsPolling) {
  auto host = Host();
  auto ctl = Join(*host, "anna", rrController);
  host->Transport->SetLinkUp(false);
  // 60 s and then 30 s pass, with a Tick after each. The controller's polls during Pump keep only
  // its own side alive, so it is the host's silence that counts: at 90 s the session remains, and
  // at 91 s it is gone.
  for (int64_t step : {60000, 30000}) {
    Clock->Advance(step);
    Relay->Pump();  // the technician keeps polling
    Relay->Core().Tick();
  }
  EXPECT_EQ(Relay->Core().SessionCount(), 1u) << "90 s without a poll are still within the lease";
  Clock->Advance(1000);
  Relay->Core().Tick();
  // Tick ends the session inside the core; the Pump afterwards is what carries the close, with
  // crLeaseExpired, to the controller.
  Relay->Pump();
  EXPECT_EQ(Relay->Core().SessionCount(), 0u);
  EXPECT_EQ(ctl->Session->GetState(), ssClosed);
  EXPECT_EQ(ctl->LastReason, crLeaseExpired);
}

TEST_F(GatewayCoreTest, SessionEventsAreOneJSONObjectEach) {
  std::vector<std::string> events;
  // The handler is set before Host() so that the registration is recorded too. Each event carries
  // its name and the session, plus resumed, role or a numeric code depending on the kind.
  Relay->Core().SetOnSessionEvent([&](const std::string& AEvent) { events.push_back(AEvent); });
  auto host = Host();
  const std::string id = host->Session->GetSessionID();
  auto ctl = Join(*host, "anna", rrController);
  ctl->Session->CloseSession(crUserRequested);
  Relay->Pump();
  // The host stays silent for 91 s, past the lease, so Tick alone produces the final 'ended' event
  // with crLeaseExpired as its code.
  host->Transport->SetLinkUp(false);
  Clock->Advance(91000);
  Relay->Core().Tick();
  const std::vector<std::string> expected = {
      "{\"event\":\"registered\",\"session\":\"" + id + "\",\"resumed\":false}",
      "{\"event\":\"joined\",\"session\":\"" + id + "\",\"role\":\"controller\"}",
      "{\"event\":\"left\",\"session\":\"" + id + "\"}",
      Format("{\"event\":\"ended\",\"session\":\"%s\",\"code\":%d}", id, static_cast<int>(crLeaseExpired)),
  };
  // Exactly four events: the controller's own close yields only 'left', with no extra 'ended'.
  EXPECT_EQ(events, expected);
}

TEST_F(GatewayCoreTest, UnreadableOrForeignStateIsRefused) {
  TqxGatewayCore core(std::make_shared<TTestCrypto>(), Relay->GatewayIdentity(), Clock, nullptr, {});
  // Each of these is refused as a whole: empty text, a non-object, format 2, and format 1 without
  // the sessions and peers lists.
  for (const char* text : {"", "[]", "{\"format\":2,\"sessions\":[],\"peers\":[]}", "{\"format\":1}"})
    EXPECT_FALSE(core.LoadState(ParseJSONText(text))) << text;
  // Entries that cannot be checked (no key holder, unknown role) are left out.
  EXPECT_TRUE(core.LoadState(ParseJSONText(
      R"({"format":1,"sessions":[{"session":"1","host":"h","members":["x"]},{"session":"2","host":"g"}],)"
      R"("peers":[{"peer":"h","session":"1","role":"host"},{"peer":"x","session":"1","role":"boss"}]})")));
  // Session 2 is dropped because no peer record names its host, and peer x is dropped because
  // 'boss' is no role. What remains is session 1 with its host h: one session and one peer.
  EXPECT_EQ(core.SessionCount(), 1u);
  EXPECT_EQ(core.PeerCount(), 1u);
}

TEST_F(GatewayCoreTest, DamagedStatesLoadPartlyOrNotAtAll) {
  auto host = Host();
  auto ctl = Join(*host, "anna", rrController);
  const std::string saved = Relay->Core().SaveState()->AsJSON();
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    TqxGatewayCore core(std::make_shared<TTestCrypto>(), Relay->GatewayIdentity(), Clock, nullptr, {});
    // Three inputs in four are mutations of a real saved state, and every fourth is 200 random
    // bytes. The seed is fixed, so the same 2000 inputs run each time.
    TBytes input = i % 4 ? Mutate(rng, BytesOf(saved)) : RandomTestBytes(rng, 200);
    if (core.LoadState(ParseJSONText(TextOf(input)))) {
      // The saved state held one session and two peers (host and controller), so no damaged copy
      // may yield more. Whatever loads must still survive Tick and save back to a JSON object.
      EXPECT_LE(core.SessionCount(), 1u);
      EXPECT_LE(core.PeerCount(), 2u);
      core.Tick();
      EXPECT_TRUE(core.SaveState()->IsObject());
    }
  }
}

TEST_F(GatewayCoreTest, SlowReceiverLosesFramesFirstAndIsClosedBeforeReliableDataIsLost) {
  TqxGatewayOptions options;
  // Each receiver may hold 2 lossy frames and 16 KiB in all; Reset applies these limits before any
  // peer exists.
  options.LossyQueueLimit = 2;
  options.QueueByteLimit = 16 * 1024;
  Reset(options);
  auto host = Host();
  auto ctl = Join(*host, "anna", rrController);
  auto view = Join(*host, "ben", rrViewer);
  view->Transport->SetLinkUp(false);  // stops polling
  auto desktop = host->Session->ConflatedChannel("desktop");
  for (int i = 0; i < 10; ++i) {
    desktop->Publish(BytesOf("frame" + std::to_string(i)), {});
    Relay->Pump();
  }
  // Only the viewer stops polling, so of the ten frames 2 stay queued for it and 8 are dropped,
  // while the polling controller takes each frame.
  EXPECT_EQ(Relay->Core().DroppedLossy(), 8);
  EXPECT_EQ(host->Session->GetMembers()->Length(), 2u) << "lost frames do not cost the membership";
  // Two 10 KiB reliable messages make 20 KiB for the viewer, above the 16 KiB limit. Reliable data
  // is not dropped; the viewer is removed instead, so the host's last membership event is its
  // leave.
  for (int i = 0; i < 2; ++i) {
    host->Session->ReliableChannel("chat")->Send(TBytes(10 * 1024, 'x'));
    Relay->Pump();
  }
  EXPECT_EQ(host->Memberships.back(), "ben-viewer");
  // Once its link is back, the viewer learns that it was closed and why, while the controller
  // keeps running.
  view->Transport->SetLinkUp(true);
  Relay->Pump();
  EXPECT_EQ(view->Session->GetState(), ssClosed);
  EXPECT_EQ(view->LastReason, crBackPressure);
  EXPECT_EQ(ctl->Session->GetState(), ssRunning);
}

TEST_F(GatewayCoreTest, EveryMemberSeesTheWholeNumberedControlStream) {
  // "zora" sorts after "ben": the host grants ben's key first, so zora's grant carries the
  // later number of the host's control stream.
  auto host = Host();
  auto first = Join(*host, "zora", rrController);
  auto second = Join(*host, "ben", rrViewer);
  // Epoch 2 means the first joiner took the key handed out at the second join, without waiting on
  // the earlier grant in the stream that was meant for the other member. The chat message sent
  // afterwards reaches it.
  EXPECT_EQ(first->Crypto->CurrentEpoch(), 2u) << "no hold-back for a grant meant for someone else";
  std::vector<std::string> got;
  first->Session->ReliableChannel("chat")->SetOnPayload([&](const TBytes& p) { got.push_back(TextOf(p)); });
  host->Session->ReliableChannel("chat")->Send(BytesOf("neu"));
  Relay->Pump();
  EXPECT_EQ(got, (std::vector<std::string>{"neu"}));
}

TEST_F(GatewayCoreTest, AKnownPeerCannotBeTakenOverWithAnotherKey) {
  auto host = Host();
  auto ctl = Join(*host, "anna", rrController);
  for (TqxControlKind kind : {mkRegister, mkJoin}) {
    auto crypto = std::make_shared<TTestCrypto>();
    auto impostor = crypto->CreateIdentity("host", {}, false);  // the host's name, its own key
    TqxControlMessage m;
    if (kind == mkRegister) {
      TqxRegisterMessage r;
      r.PublicKey = impostor->GetPublicKey();
      m = r.ToMessage();
    } else {
      TqxJoinMessage j;
      j.SessionID = host->Session->GetSessionID();
      j.Role = rrController;
      j.PublicKey = impostor->GetPublicKey();
      m = j.ToMessage();
    }
    // The impostor's seal is valid for its own key. The refusal comes from the name 'host' already
    // being bound to another key, both for Register and for a Join to the host's session; Publish
    // returns that refusal text directly.
    TqxRemoteEnvelope e = m.ToEnvelope("rc", "", "host");
    TqxEnvelopeSealer(crypto, impostor).Seal(e);
    EXPECT_EQ(Relay->Core().Publish("host", e.ToBytes()),
              "Peer \"host\" ist bereits mit einem anderen Schlüssel angemeldet.");
  }
  // After both attempts the original session and the controller are untouched.
  Relay->Pump();
  EXPECT_EQ(Relay->Core().SessionCount(), 1u);
  EXPECT_EQ(ctl->Session->GetState(), ssRunning);
}

TEST_F(GatewayCoreTest, OnlyTheHostHandsOutGroupKeys) {
  auto host = Host();
  auto ctl = Join(*host, "anna", rrController);
  auto view = Join(*host, "ben", rrViewer);
  int grantsFromAnna = 0;
  // The filter only counts key grants passed from the controller to the viewer, and it always
  // returns false.
  Relay->DropFilter = [&](const TBytes& d, const TqxPeerID& to) {
    TqxRemoteEnvelope e;
    if (to == "ben" && TqxRemoteEnvelope::TryFromBytes(d, e) && e.SenderID == "anna" &&
        TqxControlMessage::FromEnvelope(e).Kind == mkKeyGrant)
      ++grantsFromAnna;
    return false;
  };
  TqxKeyGrantMessage grant;
  grant.To = "ben";
  grant.Epoch = 99;
  grant.Key = TBytes(32, 1);
  // The controller forges a grant of epoch 99 for the viewer and seals it with its own real
  // identity. The envelope itself is genuine, so only the sender's role is left to reject it.
  TqxRemoteEnvelope e = grant.ToMessage().ToEnvelope("rc", host->Session->GetSessionID(), "anna");
  e.Sequence = 100;
  TqxEnvelopeSealer(ctl->Crypto, ctl->Session->Identity()).Seal(e);
  ctl->Transport->Send(e.ToBytes());
  Relay->Pump();
  EXPECT_EQ(grantsFromAnna, 0);
  EXPECT_LT(view->Crypto->CurrentEpoch(), 99u);
}

TEST_F(GatewayCoreTest, OperatorsAreCheckedAgainstHashedSecrets) {
  TqxGatewayOptions options;
  options.RequireOperator = true;
  // The configured value is a salted hash made with 1000 iterations, not the secret itself.
  options.Operators["anna"] = HashOperatorSecret("richtig", 1000);
  Reset(options);
  auto host = Host();
  struct TCase {
    std::string User, Secret;
    bool Joins;
  };
  // A wrong secret, an empty user and an unknown user all fail with the same message, so the reply
  // does not tell which part was wrong.
  for (const auto& c : std::vector<TCase>{
           {"anna", "richtig", true}, {"anna", "falsch", false}, {"", "", false}, {"bernd", "richtig", false}}) {
    auto tech = NewPeer("t-" + c.User + "-" + c.Secret);
    tech->Session->SetOperatorUser(c.User);
    tech->Session->SetOperatorSecret(c.Secret);
    tech->Session->Join("mem://gateway", host->Session->GetSessionID(), rrController);
    Relay->Pump();
    EXPECT_EQ(tech->Session->GetState() == ssRunning, c.Joins) << c.User << "/" << c.Secret;
    if (!c.Joins) {
      EXPECT_EQ(tech->Session->GetLastError(), "Benutzer oder Kennwort des Servicemitarbeiters sind falsch.");
    }
  }
}

TEST(GatewayAuth, OperatorSecretHashes) {
  std::string stored = HashOperatorSecret("geheim", 1000);
  EXPECT_TRUE(IsOperatorSecretHash(stored));
  EXPECT_EQ(stored.find("geheim"), std::string::npos);
  // Two hashes of the same secret differ, so stored strings cannot be compared for equality;
  // VerifyOperatorSecret does the check.
  EXPECT_NE(HashOperatorSecret("geheim", 1000), stored) << "salted";
  EXPECT_TRUE(VerifyOperatorSecret(stored, "geheim"));
  EXPECT_FALSE(VerifyOperatorSecret(stored, "Geheim"));
  // The refused texts are a plain secret, an empty string, a missing hash part, zero and
  // non-numeric iteration counts, and an unknown scheme.
  for (const char* bad : {"geheim", "", "pbkdf2-sha256$1000$00$", "pbkdf2-sha256$0$0011$" /* no iterations */,
                          "sha1$1000$0011$0011", "pbkdf2-sha256$abc$0011$0011"}) {
    EXPECT_FALSE(IsOperatorSecretHash(bad)) << bad;
    EXPECT_FALSE(VerifyOperatorSecret(bad, "geheim")) << bad;
  }
}

TEST(GatewayAuth, RequestSignatures) {
  const std::map<std::string, std::string> keys{{"kunde", "s3cret"}};
  const TDateTime now = ParseISODateTime("2024-05-01T12:00:00.000Z", true);
  auto hash = [](const std::string& path, const std::string& secret, const std::string& ts) {
    return HexText(Sha256(path + secret + ts));
  };
  struct TCase {
    std::string Path, Key, Timestamp, Hash;
    TqxAuthResult Expected;
  };
  const std::string ts = "2024-05-01T14:03:07.250+02:00";  // 3 min after now
  // With now at 12:00Z and a window of 300000 ms, 11:55:00.000Z is exactly five minutes early and
  // passes, while one millisecond earlier is stale. 14:10+02:00 is 12:10Z, ten minutes ahead, so
  // it is stale too. Unparsable text counts as stale, not missing, and the hex hash is compared
  // without regard to case.
  const std::vector<TCase> cases = {
      {"/poll", "kunde", ts, hash("/poll", "s3cret", ts), TqxAuthResult::arOk},
      {"/poll", "kunde", ts, AsciiUpper(hash("/poll", "s3cret", ts)), TqxAuthResult::arOk},
      {"/poll", "kunde", "2024-05-01T11:55:00.000Z", hash("/poll", "s3cret", "2024-05-01T11:55:00.000Z"),
       TqxAuthResult::arOk},
      {"/poll", "kunde", "2024-05-01T11:54:59.999Z", hash("/poll", "s3cret", "2024-05-01T11:54:59.999Z"),
       TqxAuthResult::arStale},
      {"/poll", "kunde", "2024-05-01T14:10:00.000+02:00", hash("/poll", "s3cret", "2024-05-01T14:10:00.000+02:00"),
       TqxAuthResult::arStale},
      {"/poll", "kunde", "gestern", hash("/poll", "s3cret", "gestern"), TqxAuthResult::arStale},
      {"/publish", "kunde", ts, hash("/poll", "s3cret", ts), TqxAuthResult::arBadHash},
      {"/poll", "kunde", ts, hash("/poll", "S3cret", ts), TqxAuthResult::arBadHash},
      {"/poll", "other", ts, hash("/poll", "s3cret", ts), TqxAuthResult::arUnknownKey},
      {"/poll", "", ts, hash("/poll", "s3cret", ts), TqxAuthResult::arMissing},
      {"/poll", "kunde", ts, "", TqxAuthResult::arMissing},
  };
  for (const auto& c : cases) {
    std::string secret;
    // The hash is SHA-256 over path, secret and timestamp joined, so a changed path or secret
    // gives arBadHash. An empty key or hash gives arMissing rather than arUnknownKey, and the
    // secret is handed back only on arOk.
    EXPECT_EQ(CheckRequestSignature(keys, c.Path, {c.Key, c.Timestamp, c.Hash}, now, 300000, &secret), c.Expected)
        << c.Path << " " << c.Key << " " << c.Timestamp;
    EXPECT_EQ(secret, c.Expected == TqxAuthResult::arOk ? "s3cret" : "");
  }
}

TEST(GatewayAuth, HttpDates) {
  EXPECT_EQ(HttpDateText(ParseISODateTime("1994-11-06T08:49:37Z", true)), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The .999 ms are dropped, not rounded, so the last second of a leap day does not roll over into
  // the next day.
  EXPECT_EQ(HttpDateText(ParseISODateTime("2024-02-29T23:59:59.999Z", true)), "Thu, 29 Feb 2024 23:59:59 GMT");
  // Dates long before 1970 format as well.
  EXPECT_EQ(HttpDateText(ParseISODateTime("1900-01-01T00:00:00Z", true)), "Mon, 01 Jan 1900 00:00:00 GMT");
}

namespace {

// A bare core with peers that speak to it directly: the tests look at what is queued.
struct TBareCore {
  PqxRemoteCrypto Crypto = std::make_shared<TTestCrypto>();
  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
  std::shared_ptr<TRecordingLog> Log = std::make_shared<TRecordingLog>();
  std::unique_ptr<TqxGatewayCore> Core;
  std::map<TqxPeerID, PqxDeviceIdentity> Identities;

  explicit TBareCore(TqxGatewayOptions AOptions = {}) {
    // A group key for epoch 1 is set on the shared crypto before the core is built; the core and
    // every peer use this one TTestCrypto.
    Crypto->SetGroupKey(1, TBytes(32, 7));
    Core = std::make_unique<TqxGatewayCore>(Crypto, Crypto->CreateIdentity("gateway", {}, false), Clock, Log, AOptions);
  }
  // Each peer name gets one identity, made on first use and then kept, so later seals and proofs
  // under that name use the same key.
  PqxDeviceIdentity Identity(const TqxPeerID& APeer) {
    auto& i = Identities[APeer];
    if (!i) i = Crypto->CreateIdentity(APeer, {}, false);
    return i;
  }
  TBytes Sealed(TqxRemoteEnvelope AEnvelope) {
    TqxEnvelopeSealer(Crypto, Identity(AEnvelope.SenderID)).Seal(AEnvelope);
    return AEnvelope.ToBytes();
  }
  TqxSessionID Register(const TqxPeerID& AHost) {
    TqxRegisterMessage r;
    r.Service = "rc";
    r.PublicKey = Identity(AHost)->GetPublicKey();
    // An empty string from Publish means accepted; the tests compare against it or against the
    // refusal text.
    EXPECT_EQ(Core->Publish(AHost, Sealed(r.ToMessage().ToEnvelope("rc", "", AHost))), "");
    return Core->SessionOfPeer(AHost);
  }
  void Join(const TqxPeerID& APeer, const TqxSessionID& ASession) {
    TqxJoinMessage j;
    j.Service = "rc";
    j.SessionID = ASession;
    j.Role = rrViewer;
    j.PublicKey = Identity(APeer)->GetPublicKey();
    // Unlike Register, this Publish also passes an API key and a source address, which the join
    // limiter and its log line use.
    EXPECT_EQ(Core->Publish(APeer, Sealed(j.ToMessage().ToEnvelope("rc", "", APeer)), "kunde", "10.0.0.1"), "");
  }
  TqxPeerProofResult Prove(const TqxPeerID& APeer, const PqxDeviceIdentity& ABy, const std::string& AText,
                           int64_t AStampMs, TBytes* AKey = nullptr) {
    // The text is signed with ABy but claimed for APeer, so passing another identity for a known
    // peer gives ppWrongKey.
    return Core->CheckPeerProof(APeer, BytesOf(AText), Crypto->Sign(ABy, BytesOf(AText)), AStampMs, {}, AKey);
  }
};

}  // namespace

TEST(GatewayCoreMemory, OneBufferServesEveryReceiverOfAnEnvelope) {
  TBareCore g;
  const TqxSessionID session = g.Register("host");
  for (const char* tech : {"t1", "t2", "t3"}) g.Join(tech, session);
  // Taking once from every peer first empties their queues of registration and join traffic, so
  // each later Take holds only the published envelope.
  for (const char* p : {"host", "t1", "t2", "t3"}) g.Core->Take(p);
  TqxRemoteEnvelope e = TqxRemoteEnvelope::Create("rc", session, "desktop", ckReliable, "host", TBytes(100000, 1));
  e.Sequence = 1;
  ASSERT_EQ(g.Core->Publish("host", g.Sealed(e)), "");
  std::set<const TBytes*> buffers;
  for (const char* tech : {"t1", "t2", "t3"}) {
    auto taken = g.Core->Take(tech);
    ASSERT_EQ(taken.size(), 1u) << tech;
    // One pointer shared by all three receivers shows that the 100000 bytes were stored once.
    buffers.insert(taken[0].get());
  }
  EXPECT_EQ(buffers.size(), 1u) << "each receiver got its own copy";
}

TEST(GatewayCoreProof, APeersProofIsItsKeyOnceAndInOrder) {
  TqxGatewayOptions options;
  options.MaxLoosePeers = 3;
  TBareCore g(options);
  const TqxSessionID session = g.Register("host");
  g.Join("viewer", session);
  const auto mallory = g.Crypto->CreateIdentity("mallory", {}, false);
  const int64_t t = 1'800'000'000'000;
  struct TCase {
    const char* What;
    TqxPeerID Peer;
    PqxDeviceIdentity By;
    std::string Text;
    int64_t Stamp;
    TqxPeerProofResult Expected;
  };
  // Stamps are in ms. After t, the stamp t-20000 still passes, and t+60000 moves the newest on;
  // t+20000 is then 40 s behind the newest and is refused. The window therefore reaches back at
  // least 20 s but less than 40 s, and a repeat of the same proof is refused.
  const std::vector<TCase> cases = {
      {"own key", "viewer", g.Identity("viewer"), "a", t, TqxPeerProofResult::ppOk},
      {"same proof again", "viewer", g.Identity("viewer"), "a", t, TqxPeerProofResult::ppReplayed},
      {"a little older", "viewer", g.Identity("viewer"), "b", t - 20000, TqxPeerProofResult::ppOk},
      {"newer", "viewer", g.Identity("viewer"), "c", t + 60000, TqxPeerProofResult::ppOk},
      {"older than the peer's window", "viewer", g.Identity("viewer"), "d", t + 20000, TqxPeerProofResult::ppReplayed},
      {"another key", "viewer", mallory, "e", t + 60001, TqxPeerProofResult::ppWrongKey},
      {"the host's place", "host", mallory, "f", t, TqxPeerProofResult::ppWrongKey},
      {"a name nobody introduced", "nobody", mallory, "g", t, TqxPeerProofResult::ppUnbound},
  };
  for (const auto& c : cases) EXPECT_EQ(g.Prove(c.Peer, c.By, c.Text, c.Stamp), c.Expected) << c.What;

  // What is queued is taken only with the key the peer has at that moment.
  TqxRemoteEnvelope e = TqxRemoteEnvelope::Create("rc", session, "chat", ckReliable, "host", BytesOf("x"));
  e.Sequence = 1;
  g.Core->Take("viewer");
  ASSERT_EQ(g.Core->Publish("host", g.Sealed(e)), "");
  EXPECT_TRUE(g.Core->TakeProven("viewer", mallory->GetPublicKey(), SIZE_MAX).empty());
  EXPECT_EQ(g.Core->TakeProven("viewer", g.Identity("viewer")->GetPublicKey(), SIZE_MAX).size(), 1u);

  // Peers that introduce themselves get a record; records without a session are bounded.
  int crowded = 0;
  // MaxLoosePeers is 3. Six new names each bring a key; three get a record and three are crowded
  // out, which leaves 5 peers: host, viewer and three newcomers.
  for (int i = 0; i < 6; ++i) {
    const std::string name = "neu" + std::to_string(i);
    auto id = g.Identity(name);
    crowded += g.Core->CheckPeerProof(name, BytesOf("x"), g.Crypto->Sign(id, BytesOf("x")), t, {id->GetPublicKey()}) ==
               TqxPeerProofResult::ppCrowded;
  }
  EXPECT_EQ(crowded, 3);
  EXPECT_EQ(g.Core->PeerCount(), 5u);
}

// A restarted gateway cannot know which proofs below the newest it took: it refuses all of
// them, so a request captured before the restart is not taken again after it.
TEST(GatewayCoreProof, ARestartedGatewayTakesNoProofAgain) {
  TBareCore g;
  const TqxSessionID session = g.Register("host");
  g.Join("viewer", session);
  const int64_t t = 1'800'000'000'000;
  // No proof has been taken yet; each accepted proof raises the flag, and SaveState clears it.
  EXPECT_FALSE(g.Core->HasUnsavedProofs());
  ASSERT_EQ(g.Prove("viewer", g.Identity("viewer"), "a", t), TqxPeerProofResult::ppOk);
  ASSERT_EQ(g.Prove("viewer", g.Identity("viewer"), "b", t - 20000), TqxPeerProofResult::ppOk);
  EXPECT_TRUE(g.Core->HasUnsavedProofs());
  const PJSON saved = g.Core->SaveState();
  EXPECT_FALSE(g.Core->HasUnsavedProofs());

  // A new core over the same crypto and clock plays the restarted gateway; all it knows of the
  // viewer comes from the loaded state.
  g.Core = std::make_unique<TqxGatewayCore>(g.Crypto, g.Crypto->CreateIdentity("gateway", {}, false), g.Clock, g.Log,
                                            TqxGatewayOptions{});
  ASSERT_TRUE(g.Core->LoadState(saved));
  struct TCase {
    const char* What;
    std::string Text;
    int64_t Stamp;
    TqxPeerProofResult Expected;
  };
  // After loading, every stamp at or below the newest saved one, t, is refused, including t-10000,
  // which the old core never saw; only stamps after t pass.
  const std::vector<TCase> cases = {
      {"the last proof again", "a", t, TqxPeerProofResult::ppReplayed},
      {"an earlier one again", "b", t - 20000, TqxPeerProofResult::ppReplayed},
      {"one the old gateway never saw, as old", "c", t - 10000, TqxPeerProofResult::ppReplayed},
      {"a newer one", "d", t + 1, TqxPeerProofResult::ppOk},
  };
  for (const auto& c : cases) EXPECT_EQ(g.Prove("viewer", g.Identity("viewer"), c.Text, c.Stamp), c.Expected) << c.What;
  // The host never proved itself: nothing of it is refused.
  EXPECT_EQ(g.Prove("host", g.Identity("host"), "e", t - 60000), TqxPeerProofResult::ppOk);
}

TEST(GatewayCoreLimits, JoinGuessesAreSlowedPerAddressAndLogged) {
  TqxGatewayOptions options;
  options.JoinFailuresPerAddress = 3;
  options.JoinLeakMsPerAddress = 10000;
  TBareCore g(options);
  const TqxSessionID session = g.Register("host");
  // Each call drains the guesser's queue and publishes a sealed join from the given address. It
  // returns the text of the last reply: the error message, the control kind's name, or the
  // placeholder when nothing came back. Publish's own return value is ignored.
  auto join = [&](const TqxSessionID& ASession, const std::string& AAddress) {
    TqxJoinMessage j;
    j.Service = "rc";
    j.SessionID = ASession;
    j.Role = rrViewer;
    j.PublicKey = g.Identity("guess")->GetPublicKey();
    g.Core->Take("guess");
    g.Core->Publish("guess", g.Sealed(j.ToMessage().ToEnvelope("rc", "", "guess")), "kunde", AAddress);
    auto taken = g.Core->Take("guess");
    if (taken.empty()) return std::string("(nichts)");
    auto m = TqxControlMessage::FromEnvelope(TqxRemoteEnvelope::FromBytes(*taken.back()));
    return m.Kind == mkError ? TqxErrorMessage::From(m).Message : std::string(ControlKindName(m.Kind));
  };
  // Three misses from one address use up its JoinFailuresPerAddress allowance.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(join("100000000", "10.0.0.9"), "Die Sitzung 100000000 gibt es nicht.");
  // Now even the right number waits; another address is not affected.
  EXPECT_EQ(join(session, "10.0.0.9"), "Zu viele Fehlversuche. Bitte in 10 Sekunden erneut versuchen.");
  EXPECT_TRUE(g.Log->Contains("Beitritt von guess (Adresse 10.0.0.9, API-Schlüssel kunde) gebremst"));
  EXPECT_EQ(join("100000000", "10.0.0.10"), "Die Sitzung 100000000 gibt es nicht.");
  // One failure leaks away per 10000 ms, so after ten seconds the same address may try again, and
  // the right session number joins.
  g.Clock->Advance(10000);
  EXPECT_EQ(join(session, "10.0.0.9"), "joined");
}

TEST(GatewayFailureLimiter, BurstThenOnePerInterval) {
  // The arguments 2, 1000 and 16 match the burst, the interval and the table bound checked below.
  // Traced: two failures at 0 fill the burst, then the source is blocked for 1000 ms, with 500 ms
  // left at 500. At 1000 one failure is allowed and blocks a full 1000 ms again; by 5000 nothing
  // is blocked.
  TqxFailureLimiter limiter(2, 1000, 16);
  struct TStep {
    int64_t At;
    bool Fail;
    int64_t Blocked;  // expected before the step's failure
  };
  const std::vector<TStep> steps = {
      {0, true, 0},    {0, true, 0},        {0, false, 1000}, {500, false, 500},
      {1000, true, 0}, {1000, false, 1000}, {5000, false, 0},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(limiter.BlockedFor("a", steps[i].At), steps[i].Blocked) << "step " << i;
    if (steps[i].Fail) limiter.NoteFailure("a", steps[i].At);
  }
  // A flood of sources does not grow the table beyond its bound.
  for (int i = 0; i < 100; ++i) limiter.NoteFailure("src" + std::to_string(i), 6000);
  EXPECT_LE(limiter.Tracked(), 16u);
}
