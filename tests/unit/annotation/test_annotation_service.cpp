/*
 * Runs the host's annotation service against real sessions on the in-memory relay, with a fake
 * clock and a main-thread closure queue that the tests drain themselves. The fixture routes the
 * host channel handlers for annotation and laser payloads into the service. It wires the service
 * to the host's reliable annotation channel and conflated laser channel. Technicians join as
 * separate sessions that record every annotation message they receive. The tests cover the colour
 * table, the allow switch, which roles may clear everyone's drawings, colour requests, messages
 * held until the group key exists, and the host user's own drawings on a shared screen.
 */
#include "annotation/annotation_service.h"

#include <gtest/gtest.h>

#include "host/host_channels.h"
#include "protocol/session.h"
#include "test_crypto.h"
#include "test_relay.h"
#include "test_support.h"

using namespace qx;
using namespace qx::test;

namespace {

// The host's drawing service on a real session with technicians on the in-memory relay;
// the main thread's queue is drained by hand.
class AnnotationServiceTest : public ::testing::Test {
 protected:
  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
  TTestRelay Relay{Clock, std::make_shared<TTestCrypto>()};
  // The queue's wake callback does nothing; closures run only when a test calls Drain, either
  // directly or through Settle.
  std::shared_ptr<TqxClosureQueue> Queue = std::make_shared<TqxClosureQueue>([] {});
  std::shared_ptr<TRecordingLog> Log = std::make_shared<TRecordingLog>();
  std::shared_ptr<TqxRemoteSession> Host = NewSession("host");
  // The service shares the test's log, queue and clock, so its log lines, main-thread work and
  // timing are all visible to the test.
  std::shared_ptr<TqxAnnotationService> Service = std::make_shared<TqxAnnotationService>(Log, Queue, Clock);
  std::unique_ptr<TqxHostChannels> Channels;
  // Returned by the exclude-from-capture callback and reported as the Exclude flag of state
  // messages; it starts true.
  bool Excluded = true;

  struct TTech {
    std::shared_ptr<TqxRemoteSession> Session;
    // Held by shared pointer so that the payload callback set in Join keeps appending to the same
    // vector after the TTech is returned by value.
    std::shared_ptr<std::vector<TqxAnnotationMessage>> Received = std::make_shared<std::vector<TqxAnnotationMessage>>();
    void Send(const TqxAnnotationMessage& AMessage) {
      Session->ReliableChannel(std::string(TopicAnnot))->Send(AMessage.ToBytes());
    }
    // Raw text lets a test send an operation in its JSON form, or text that is not JSON at all.
    void Send(const std::string& AJson) { Session->ReliableChannel(std::string(TopicAnnot))->Send(BytesOf(AJson)); }
    std::vector<TqxAnnotationMessage> Of(TqxAnnotOp AOp) const {
      std::vector<TqxAnnotationMessage> r;
      for (const auto& m : *Received)
        if (m.Op == AOp) r.push_back(m);
      return r;
    }
  };

  // A display name of "-" means the session name is used; an empty string leaves the session with
  // an empty display name, which the log then reports with a generic term.
  std::shared_ptr<TqxRemoteSession> NewSession(const std::string& AName, const std::string& ADisplayName = "-") {
    auto crypto = std::make_shared<TTestCrypto>();
    auto session =
        std::make_shared<TqxRemoteSession>(Relay.NewTransport(), "rc", crypto->CreateIdentity(AName, TBytes(), false),
                                           Clock, std::make_shared<TRecordingLog>(), crypto);
    session->SetDisplayName(ADisplayName == "-" ? AName : ADisplayName);
    session->SetPinnedGatewayKey(Relay.GatewayKey());
    return session;
  }

  void SetUp() override {
    Host->Activate();
    Host->Register("mem://gateway");
    Relay.Pump();
    TqxHostChannelHandlers h;
    // Both handlers forward the sender and the raw payload; the service decides what to keep.
    h.Annotation = [this](const TqxPeerID& ASender, const TBytes& APayload) {
      Service->HandleAnnotationPayload(ASender, APayload);
    };
    h.Laser = [this](const TqxPeerID& ASender, const TBytes& APayload) {
      Service->HandleLaserPayload(ASender, APayload);
    };
    Channels = std::make_unique<TqxHostChannels>(Host, h, Log, Queue);
    Service->SetExcludedFromCapture([this] { return Excluded; });
    Service->Wire(Host, Channels->Reliable(std::string(TopicAnnot)), Channels->Conflated(std::string(TopicLaser)));
  }

  // A technician joins; the host gives out colours and tells its state, as the window does.
  TTech Join(const std::string& AName, TqxRemoteRole ARole = rrController, const std::string& ADisplayName = "-") {
    TTech t;
    t.Session = NewSession(AName, ADisplayName);
    auto received = t.Received;
    t.Session->ReliableChannel(std::string(TopicAnnot))->SetOnPayload([received](const TBytes& APayload) {
      TqxAnnotationMessage m;
      if (TqxAnnotationMessage::TryFromBytes(APayload, m)) received->push_back(m);
    });
    // The role given here is what the host later reports through PeerRole.
    t.Session->Join("mem://gateway", Host->GetSessionID(), ARole);
    Relay.Pump();
    EXPECT_TRUE(Host->GetIsSecure());
    // Both the technician and the host are registered as members before Announce, so the colour
    // table holds an entry for each of them.
    Service->MemberJoined(t.Session->GetPeerID());
    Service->MemberJoined(Host->GetPeerID());
    Service->Announce();
    Settle();
    return t;
  }

  void Settle() {
    // Three rounds are needed because one step's output is the next step's input: the relay
    // delivers, the queue runs main-thread work, and the ticks send what was waiting. The final
    // pump delivers what the last tick sent.
    for (int i = 0; i < 3; ++i) {
      Relay.Pump();
      Queue->Drain();
      Host->Tick();
      Service->Tick();
    }
    Relay.Pump();
  }

  // Builds a two-point shape on screen "*", so a test only picks its ID and tool.
  static TqxAnnotationMessage Shape(const std::string& AID, TqxAnnotTool ATool = atRect) {
    TqxAnnotationMessage m = TqxAnnotationMessage::Create(aoShape);
    m.ID = AID;
    m.Tool = ATool;
    m.Screen = "*";
    m.Points = {{100, 100}, {200, 200}};
    return m;
  }
  // Counts exact matches, so a line logged twice is caught.
  int LogCount(const std::string& ALine) {
    int n = 0;
    for (const auto& l : Log->Lines()) n += l == ALine;
    return n;
  }
};

}  // namespace

TEST_F(AnnotationServiceTest, TechniciansDrawInTheColourTheHostGaveThem) {
  TTech anna = Join("anna");
  const TqxPeerID annaId = anna.Session->GetPeerID();

  auto colors = anna.Of(aoColors);
  ASSERT_FALSE(colors.empty());
  // The host assigns the joining technician 0x0000FF and itself 0xFF0000 under a fixed name. The
  // table arrives ordered by peer ID, so the expectation is sorted the same way.
  std::vector<TqxAnnotColorEntry> expected = {{annaId, 0x0000FF, "anna"}, {Host->GetPeerID(), 0xFF0000, "Kunde"}};
  std::sort(expected.begin(), expected.end(), [](auto& A, auto& B) { return A.Peer < B.Peer; });
  EXPECT_EQ(colors.back().Colors, expected);
  auto states = anna.Of(aoState);
  ASSERT_FALSE(states.empty());
  EXPECT_TRUE(states.back().Enabled);
  // Exclude mirrors the fixture's Excluded flag, which is still true here.
  EXPECT_TRUE(states.back().Exclude);

  TqxAnnotationMessage begin = TqxAnnotationMessage::Create(aoBegin);
  begin.ID = "k1";
  begin.Points = {{1, 1}};
  anna.Send(begin);
  TqxAnnotationMessage pts = TqxAnnotationMessage::Create(aoPoints);
  pts.ID = "k1";
  pts.Points = {{2, 2}};
  anna.Send(pts);
  anna.Send(Shape("k2"));
  Relay.Pump();
  // A begin and a points message with the same ID grow one stroke to two points, and the shape
  // becomes a second stroke. Both strokes carry the colour the host assigned.
  const auto strokes = Service->Board()->Strokes();
  ASSERT_EQ(strokes.size(), 2u);
  EXPECT_EQ(strokes[0].Points.size(), 2u);
  EXPECT_EQ(strokes[0].Color, 0x0000FFu);
  EXPECT_EQ(strokes[0].Author, annaId);
  EXPECT_EQ(LogCount("anna zeichnet auf dem Bildschirm."), 0) << "logging waits for the main thread";
  Queue->Drain();
  EXPECT_EQ(LogCount("anna zeichnet auf dem Bildschirm."), 1) << "once per technician";

  // A laser position travels over the conflated channel, not the reliable one.
  anna.Session->ConflatedChannel(std::string(TopicLaser))->Publish(TqxLaserMessage{"*", 10, 20, true}.ToBytes(), {});
  Relay.Pump();
  ASSERT_EQ(Service->Board()->Lasers().size(), 1u);
  EXPECT_EQ(Service->Board()->Lasers()[0].Color, 0x0000FFu);
  EXPECT_EQ(Service->LabelFor(annaId), "anna");
  EXPECT_EQ(Service->LabelFor(Host->GetPeerID()), "Kunde");

  // Leaving takes his drawings and his colour along.
  Service->MemberLeft(annaId);
  EXPECT_EQ(Service->Board()->StrokeCount(), 0u);
  EXPECT_TRUE(Service->Board()->Lasers().empty());
  // Once the technician's colour is freed, ColorOf falls back to the default passed in.
  EXPECT_EQ(Service->Colors().ColorOf(annaId, 1), 1u);
}

TEST_F(AnnotationServiceTest, ForbiddenDrawingEmptiesTheBoardAndIgnoresWhatComes) {
  // An empty display name makes the log use a generic name for the technician.
  TTech anna = Join("anna", rrController, "");
  anna.Send(Shape("a"));
  Relay.Pump();
  Queue->Drain();
  EXPECT_EQ(LogCount("Servicemitarbeiter zeichnet auf dem Bildschirm."), 1);
  ASSERT_EQ(Service->Board()->StrokeCount(), 1u);
  anna.Received->clear();

  // Forbidding clears the board at once and logs it, without waiting for a tick.
  Service->SetAllowed(false);
  EXPECT_EQ(Service->Board()->StrokeCount(), 0u);
  EXPECT_TRUE(Log->Contains("Zeichnen durch den Service abgeschaltet."));
  anna.Send(Shape("b"));
  anna.Session->ConflatedChannel(std::string(TopicLaser))->Publish(TqxLaserMessage{"*", 1, 1, true}.ToBytes(), {});
  Settle();
  EXPECT_EQ(Service->Board()->StrokeCount(), 0u);
  EXPECT_TRUE(Service->Board()->Lasers().empty());
  // The state broadcast after forbidding is the only state message since the list was cleared.
  ASSERT_EQ(anna.Of(aoState).size(), 1u);
  EXPECT_FALSE(anna.Of(aoState).back().Enabled);
  // The user's own drawing on a shared picture is off too.
  EXPECT_FALSE(Service->SendOwnAnnotation(Shape("eigen")));

  // Allowing again sends a new enabled state once settled, and shapes are accepted again.
  Service->SetAllowed(true);
  Settle();
  EXPECT_TRUE(Log->Contains("Zeichnen durch den Service erlaubt."));
  EXPECT_TRUE(anna.Of(aoState).back().Enabled);
  anna.Send(Shape("c"));
  Relay.Pump();
  EXPECT_EQ(Service->Board()->StrokeCount(), 1u);
}

TEST_F(AnnotationServiceTest, OnlyAControllerWipesEveryonesDrawings) {
  TTech anna = Join("anna", rrController);
  TTech bernd = Join("bernd", rrViewer);
  ASSERT_EQ(Host->PeerRole(bernd.Session->GetPeerID()), rrViewer);
  anna.Send(Shape("a"));
  bernd.Send(Shape("b"));
  Relay.Pump();
  ASSERT_EQ(Service->Board()->StrokeCount(), 2u);

  // A viewer's clear-all removes only his own stroke; the controller's stroke survives.
  bernd.Send(R"({"op":"clear","all":true})");
  Relay.Pump();
  ASSERT_EQ(Service->Board()->StrokeCount(), 1u);
  EXPECT_EQ(Service->Board()->Strokes()[0].Author, anna.Session->GetPeerID());
  bernd.Send(Shape("b2"));
  // The controller's clear-all removes every stroke, including the viewer's later one.
  anna.Send(R"({"op":"clear","all":true})");
  Relay.Pump();
  EXPECT_EQ(Service->Board()->StrokeCount(), 0u);
}

TEST_F(AnnotationServiceTest, ColourWishesAreHandledOnTheMainThreadAndPeerTablesIgnored) {
  TTech anna = Join("anna");
  TTech bernd = Join("bernd");
  anna.Received->clear();
  // 0x0099FF is 39423, the value sent as JSON below.
  const uint32_t orange = 0x0099FF;  // free: red, blue and green are taken
  anna.Send(R"({"op":"color","c":39423})");
  // A colour table sent by a peer, a state message and non-JSON text are all ignored.
  bernd.Send(R"({"op":"colors","colors":[{"peer":"x","c":255}]})");
  bernd.Send(R"({"op":"state","enabled":false})");
  bernd.Send("kein JSON");
  Relay.Pump();
  // Right after delivery the colour request has not been applied yet; it waits in the main-thread
  // queue.
  EXPECT_NE(Service->Colors().ColorOf(anna.Session->GetPeerID(), 0), orange);
  Settle();
  EXPECT_EQ(Service->Colors().ColorOf(anna.Session->GetPeerID(), 0), orange);
  EXPECT_EQ(Service->Colors().Count(), 3u) << "a technician's table changes nothing";
  EXPECT_TRUE(Service->Allowed());
  ASSERT_FALSE(anna.Of(aoColors).empty());
  const TqxAnnotationMessage table = anna.Of(aoColors).back();
  bool found = false;
  for (const auto& e : table.Colors) found |= e.Peer == anna.Session->GetPeerID() && e.Color == orange;
  // The rebroadcast table must contain the new colour for the technician who asked for it.
  EXPECT_TRUE(found) << TextOf(table.ToBytes());
}

TEST_F(AnnotationServiceTest, WhatWaitsForTheGroupKeyLeavesWithTheNextTick) {
  // Nobody has joined: the session has no group key, nothing can be sent yet.
  Service->Announce();
  TTech anna;
  anna.Session = NewSession("anna");
  auto received = anna.Received;
  anna.Session->ReliableChannel(std::string(TopicAnnot))->SetOnPayload([received](const TBytes& APayload) {
    TqxAnnotationMessage m;
    if (TqxAnnotationMessage::TryFromBytes(APayload, m)) received->push_back(m);
  });
  // The technician is never passed to MemberJoined here, yet the held messages still reach him.
  anna.Session->Join("mem://gateway", Host->GetSessionID(), rrController);
  Relay.Pump();
  ASSERT_TRUE(Host->GetIsSecure());
  Relay.Pump();
  // Joining alone delivers nothing; only the service's Tick sends what was held.
  EXPECT_TRUE(anna.Received->empty());
  Service->Tick();
  Relay.Pump();
  EXPECT_EQ(anna.Of(aoColors).size(), 1u);
  EXPECT_EQ(anna.Of(aoState).size(), 1u);
  // A second tick sends nothing more.
  Service->Tick();
  Relay.Pump();
  EXPECT_EQ(anna.Received->size(), 2u) << "sent once";
}

TEST_F(AnnotationServiceTest, TheUsersOwnDrawingsTravelAndClearOnTheSharedScreen) {
  TTech anna = Join("anna");
  anna.Received->clear();
  // Turning exclusion off shows up in the later state broadcast.
  Excluded = false;
  TqxAnnotationMessage own = Shape("k1", atPen);
  own.Screen = "share";
  // The host's own annotation on the shared screen is accepted and relayed, and its laser goes out
  // as well.
  EXPECT_TRUE(Service->SendOwnAnnotation(own));
  Service->SendOwnLaser(TqxLaserMessage{"share", 5, 5, true});
  TqxAnnotationMessage techOnShare = Shape("t1");
  techOnShare.Screen = "share";
  anna.Send(techOnShare);
  anna.Send(Shape("desk"));
  Settle();
  // Both the host's shape and the technician's shape land on the "share" screen, the host's first
  // and in the host's colour.
  ASSERT_EQ(Service->Board()->Strokes("share").size(), 2u);
  EXPECT_EQ(Service->Board()->Strokes("share")[0].Author, Host->GetPeerID());
  EXPECT_EQ(Service->Board()->Strokes("share")[0].Color, 0xFF0000u) << "the host's own colour";
  // Only the host's own shape reaches the technician; his own shapes are not sent back to him.
  ASSERT_EQ(anna.Of(aoShape).size(), 1u);
  EXPECT_EQ(anna.Of(aoShape)[0].ID, "k1");

  // Clearing the share screen removes its strokes and lasers, keeps desktop drawings, and sends a
  // clear with ClearAll off.
  Service->ClearShareDrawings();
  Settle();
  EXPECT_TRUE(Service->Board()->Strokes("share").empty());
  EXPECT_TRUE(Service->Board()->Lasers("share").empty());
  EXPECT_EQ(Service->Board()->StrokeCount(), 1u) << "the desktop drawing stays";
  ASSERT_EQ(anna.Of(aoClear).size(), 1u);
  EXPECT_FALSE(anna.Of(aoClear)[0].ClearAll);

  // Clearing everything empties the board, sends a clear with ClearAll set and logs it.
  Service->ClearDrawings();
  Settle();
  EXPECT_EQ(Service->Board()->StrokeCount(), 0u);
  ASSERT_EQ(anna.Of(aoClear).size(), 2u);
  EXPECT_TRUE(anna.Of(aoClear)[1].ClearAll);
  EXPECT_TRUE(Log->Contains("Zeichnungen gelöscht."));
  // The next state broadcast carries Exclude false.
  Service->BroadcastState();
  Settle();
  EXPECT_FALSE(anna.Of(aoState).back().Exclude);
}
