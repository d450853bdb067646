/*
 * Tests the session channels: TqxCreditWindow's bookkeeping; TqxSessionReliableChannel's
 * numbering, back pressure, ordering after failures, retry back-off and replay; and
 * TqxSessionConflatedChannel's forwarding of publishes, gaps and resyncs. TRecordingOwner plays
 * the session: it builds envelopes numbered by a TqxSequenceGenerator per topic and channel,
 * records what is sent, published or resynced, and can be told to throw on send. Acknowledgements
 * are fed by hand, so the window's state at each step is known.
 */
#include <gtest/gtest.h>

#include "protocol/channels.h"
#include "protocol/sequencing.h"
#include "test_support.h"

using namespace qx;

namespace {

// Records what the channels ask of their session.
class TRecordingOwner : public IqxChannelOwner {
 public:
  TqxSequenceGenerator Sequences;
  std::vector<TqxRemoteEnvelope> Sent;
  std::vector<std::string> Published;
  std::vector<std::string> Resyncs;
  // When set, SendEnvelope throws a transport error instead of recording.
  bool FailSend = false;

  TqxRemoteEnvelope BuildEnvelope(const TqxTopicID& ATopic, TqxChannelKind AChannel, const TBytes& APayload,
                                  TqxEnvelopeFlags AFlags) override {
    TqxRemoteEnvelope e = TqxRemoteEnvelope::Create("rc", "S", ATopic, AChannel, "host", APayload);
    e.Flags = AFlags;
    e.Sequence = Sequences.Next(ATopic, AChannel);
    return e;
  }
  void SendEnvelope(const TqxRemoteEnvelope& AEnvelope) override {
    if (FailSend) throw EqxRemoteTransport("Der Transport ist nicht offen.");
    Sent.push_back(AEnvelope);
  }
  void Publish(const TqxTopicID& ATopic, TqxChannelKind AChannel, const TBytes& APayload,
               TqxEnvelopeFlags AFlags) override {
    Published.push_back(ATopic + "/" + ChannelKindName(AChannel) + "/" + TextOf(APayload) + "/" +
                        std::to_string(AFlags.ToByte()));
  }
  void RequestResync(const TqxTopicID& ATopic) override { Resyncs.push_back(ATopic); }
};

std::vector<uint64_t> SentSeqs(const TRecordingOwner& AOwner) {
  std::vector<uint64_t> r;
  for (const auto& e : AOwner.Sent) r.push_back(e.Sequence);
  return r;
}

}  // namespace

TEST(CreditWindow, CapacityAcknowledgeAndReplay) {
  // A capacity of 0 falls back to 64.
  TqxCreditWindow zero(0);
  EXPECT_EQ(zero.Capacity(), 64);
  TqxCreditWindow w(64);
  for (uint64_t s = 8; s <= 12; ++s) {
    TqxRemoteEnvelope e;
    e.Sequence = s;
    ASSERT_TRUE(w.TryReserve(e));
  }
  w.Acknowledge(3);
  EXPECT_EQ(w.PendingCount(), 5) << "an acknowledgement below all held removes nothing";
  // Acknowledging 10 removes 8, 9 and 10 and leaves 11 and 12, so Available is 64 - 2 = 62.
  w.Acknowledge(10);
  EXPECT_EQ(w.PendingCount(), 2);
  EXPECT_EQ(w.Available(), 62);
  EXPECT_EQ(w.HighWaterMark(), 10u);
  w.Acknowledge(9);
  EXPECT_EQ(w.HighWaterMark(), 10u) << "never lowered";
  // Replay returns what is still held, in sequence order, and adds its count to Replayed().
  auto replay = w.PendingForReplay();
  ASSERT_EQ(replay.size(), 2u);
  EXPECT_EQ(replay[0].Sequence, 11u);
  EXPECT_EQ(replay[1].Sequence, 12u);
  EXPECT_EQ(w.Replayed(), 2);
  w.Reset();
  EXPECT_EQ(w.PendingCount(), 0);
  EXPECT_EQ(w.HighWaterMark(), 0u);
  EXPECT_EQ(w.Sent(), 0);
}

// 64 sends fill the window. The next TrySend is refused and counted, and Send throws with the
// topic and the capacity in its message.
TEST(ReliableChannel, BackPressureAtCapacity) {
  TRecordingOwner owner;
  TqxSessionReliableChannel ch(&owner, "file", 64);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(ch.TrySend(BytesOf("m")));
  EXPECT_FALSE(ch.TrySend(BytesOf("m")));
  EXPECT_EQ(ch.Window().Rejected(), 1);
  EXPECT_EQ(ch.GetAvailableCredit(), 0);
  try {
    ch.Send(BytesOf("m"));
    FAIL() << "Send must raise";
  } catch (const EqxRemoteBackPressure& e) {
    EXPECT_STREQ(e.what(), "Das Sendefenster für \"file\" ist erschöpft (64 offene Nachrichten).");
  }
  // Refused sends use up no number (the receivers would wait for it): after credit returns,
  // the next is 65.
  ch.Acknowledge(64);
  ASSERT_TRUE(ch.TrySend(BytesOf("n")));
  EXPECT_EQ(owner.Sent.back().Sequence, 65u);
}

// The replay resends 3, 4 and 5 with their old numbers; "m2" was the third send, so it is sequence
// 3.
TEST(ReliableChannel, ReplayResendsUnacknowledgedWithTheirNumbers) {
  TRecordingOwner owner;
  TqxSessionReliableChannel ch(&owner, "clip", 64);
  for (int i = 0; i < 5; ++i) ch.Send(BytesOf("m" + std::to_string(i)));
  ch.Acknowledge(2);
  owner.Sent.clear();
  ch.Replay();
  EXPECT_EQ(SentSeqs(owner), (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(TextOf(owner.Sent[0].Payload), "m2");
  // A failed send keeps the envelope for the next replay.
  owner.FailSend = true;
  EXPECT_THROW(ch.Send(BytesOf("lost")), EqxRemoteTransport);
  owner.FailSend = false;
  owner.Sent.clear();
  ch.Replay();
  EXPECT_EQ(SentSeqs(owner), (std::vector<uint64_t>{3, 4, 5, 6}));
}

// Once a send has failed, later sends queue behind it instead of going out, so "next" is held and
// two wait unsent. ResendUnsent throws while the transport still fails, then sends both in order
// and returns 2. Sent envelopes stay pending until acknowledged.
TEST(ReliableChannel, AFailedSendGoesAgainBeforeAnythingNewer) {
  TRecordingOwner owner;
  TqxSessionReliableChannel ch(&owner, "input", 64);
  ch.Send(BytesOf("down"));
  owner.FailSend = true;
  EXPECT_THROW(ch.Send(BytesOf("up")), EqxRemoteTransport);
  owner.FailSend = false;
  ch.Send(BytesOf("next"));  // must not overtake "up"
  EXPECT_EQ(SentSeqs(owner), (std::vector<uint64_t>{1}));
  EXPECT_EQ(ch.Window().UnsentCount(), 2);
  owner.FailSend = true;
  EXPECT_THROW(ch.ResendUnsent(), EqxRemoteTransport);
  owner.FailSend = false;
  EXPECT_EQ(ch.ResendUnsent(), 2);
  EXPECT_EQ(SentSeqs(owner), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(ch.GetPendingCount(), 3) << "sent is not acknowledged";
  ch.Send(BytesOf("later"));
  EXPECT_EQ(SentSeqs(owner), (std::vector<uint64_t>{1, 2, 3, 4}));

  // A replay that fails leaves the rest waiting for the retries, in order; an
  // acknowledgement settles what it covers.
  owner.Sent.clear();
  owner.FailSend = true;
  // The failed replay marks all four pending envelopes unsent. Acknowledging 2 settles two of
  // them, and a late failure report for 1 does not bring it back.
  EXPECT_THROW(ch.Replay(), EqxRemoteTransport);
  EXPECT_EQ(ch.Window().UnsentCount(), 4);
  ch.Acknowledge(2);
  ch.Window().MarkUnsent(1);  // a failure reported after its acknowledgement changes nothing
  EXPECT_EQ(ch.Window().UnsentCount(), 2);
  owner.FailSend = false;
  EXPECT_EQ(ch.ResendUnsent(), 2);
  EXPECT_EQ(SentSeqs(owner), (std::vector<uint64_t>{3, 4}));
}

// Here the owner only queues envelopes, and the transport reports failure later through
// TqxQueuedSend. The channel must keep numbers in order even though failures arrive after the
// calls returned.
TEST(ReliableChannel, QueuedSendsNeverOvertakeAnOlderFailure) {
  // Keeps what a channel hands over without waiting, as a queueing transport would.
  struct TQueueingOwner : TRecordingOwner {
    std::vector<std::pair<TqxRemoteEnvelope, TqxQueuedSend>> Queued;
    void SendEnvelopeQueued(const TqxRemoteEnvelope& AEnvelope, TqxQueuedSend AHow) override {
      Queued.emplace_back(AEnvelope, std::move(AHow));
    }
    // The transport's turn: each goes out unless it is out of order; AFail fails the first.
    void Post(bool AFail) {
      bool first = true;
      for (auto& [envelope, how] : Queued) {
        // An envelope that is no longer in order is failed, not sent; this is how 5 and 6 are held
        // back behind the failed 4.
        if ((AFail && first) || !how.InOrder())
          how.OnFailed("HTTP 503");
        else
          Sent.push_back(envelope);
        first = false;
      }
      Queued.clear();
    }
  };
  TQueueingOwner owner;
  auto ch = std::make_shared<TqxSessionReliableChannel>(&owner, "file", 64);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(ch->TrySend(BytesOf("c" + std::to_string(i))));
  EXPECT_TRUE(owner.Sent.empty()) << "handed over, not sent in the caller's thread";
  owner.Post(false);
  EXPECT_EQ(SentSeqs(owner), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(ch->Window().UnsentCount(), 0);

  // 4 fails; 5 and 6, already handed over, must not go before it.
  for (int i = 4; i <= 6; ++i) ASSERT_TRUE(ch->TrySend(BytesOf("c" + std::to_string(i))));
  owner.Post(true);
  EXPECT_EQ(SentSeqs(owner), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(ch->Window().UnsentCount(), 3);
  ASSERT_TRUE(ch->TrySend(BytesOf("c7")));
  // While older envelopes wait unsent, a new one is not handed to the transport, so ResendUnsent
  // then sends 4 to 7 in one run and returns 4.
  EXPECT_TRUE(owner.Queued.empty()) << "a new one waits behind the failed ones";
  EXPECT_EQ(ch->ResendUnsent(), 4);
  EXPECT_EQ(SentSeqs(owner), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(TextOf(owner.Sent.back().Payload), "c7");
  EXPECT_EQ(ch->GetPendingCount(), 7) << "sent is not acknowledged";

  // A failure reported for one already acknowledged changes nothing.
  ASSERT_TRUE(ch->TrySend(BytesOf("c8")));
  // Acknowledged before the transport reports its failure, so the report leaves nothing unsent.
  ch->Acknowledge(8);
  owner.Post(true);
  EXPECT_EQ(ch->Window().UnsentCount(), 0);
}

// Before any failure a retry is due at once. Each failed retry doubles the wait from 1 s up to a
// cap of 8 s, a success makes the next retry due at once, and a new failure starts again at 1 s.
TEST(ReliableChannel, RetriesBackOffFromOneToEightSeconds) {
  TRecordingOwner owner;
  TqxSessionReliableChannel ch(&owner, "input", 64);
  EXPECT_TRUE(ch.RetryDue(0));
  int64_t now = 0;
  std::vector<int64_t> waits;
  for (int i = 0; i < 5; ++i) {
    ch.NoteRetry(false, now);
    int64_t due = now;
    while (!ch.RetryDue(due)) ++due;
    waits.push_back(due - now);
    now = due;
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{1000, 2000, 4000, 8000, 8000}));
  ch.NoteRetry(true, now);
  EXPECT_TRUE(ch.RetryDue(now));
  ch.NoteRetry(false, now);
  EXPECT_FALSE(ch.RetryDue(now + 999));
  EXPECT_TRUE(ch.RetryDue(now + 1000));
}

// Replaying before any acknowledgement resends all three. The receiver delivers each number once
// and counts the three copies as duplicates.
TEST(ReliableChannel, ReplayedDuplicatesAreDroppedByTheReceiver) {
  TRecordingOwner owner;
  TqxSessionReliableChannel ch(&owner, "file", 64);
  TqxReassembler receiver(std::make_shared<test::TFakeClock>(), 512, 4000);
  std::vector<uint64_t> delivered;
  for (int i = 0; i < 3; ++i) ch.Send(BytesOf("x"));
  for (const auto& e : owner.Sent)
    for (const auto& d : receiver.Accept(e)) delivered.push_back(d.Sequence);
  owner.Sent.clear();
  ch.Replay();  // nothing acknowledged yet: all three go again
  for (const auto& e : owner.Sent)
    for (const auto& d : receiver.Accept(e)) delivered.push_back(d.Sequence);
  EXPECT_EQ(delivered, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(receiver.GetStatistics()->GetIDefault("duplicates", 0), 3);
}

TEST(ReliableChannel, DeliveryMovesHighWaterMarkAndCallsBoth) {
  TRecordingOwner owner;
  TqxSessionReliableChannel ch(&owner, "hostctl", 64);
  std::vector<std::string> seen;
  ch.SetOnPayload([&](const TBytes& p) { seen.push_back("p:" + TextOf(p)); });
  ch.SetOnPayloadFrom([&](const TqxPeerID& s, const TBytes& p) { seen.push_back(s + ":" + TextOf(p)); });
  // Delivery raises the high-water mark to the given sequence and calls the payload-only handler
  // first, then the handler that also gets the sender.
  ch.DeliverPayload("tech", BytesOf("cmd"), 17);
  EXPECT_EQ(ch.GetHighWaterMark(), 17u);
  EXPECT_EQ(seen, (std::vector<std::string>{"p:cmd", "tech:cmd"}));
}

// A conflated channel publishes through the owner rather than building numbered envelopes. Gap
// counts add up into the dropped count (3 + 3 = 6), and a resync request or delivery reports the
// channel's topic.
TEST(ConflatedChannel, PublishResyncAndGaps) {
  TRecordingOwner owner;
  TqxSessionConflatedChannel ch(&owner, "desktop");
  ch.Publish(BytesOf("frame"), TqxEnvelopeFlags({efKeyframe}));
  EXPECT_EQ(owner.Published, (std::vector<std::string>{"desktop/conflated/frame/1"}));
  EXPECT_EQ(ch.GetPublishedCount(), 1);
  ch.RequestResync();
  EXPECT_EQ(owner.Resyncs, (std::vector<std::string>{"desktop"}));
  std::vector<int64_t> gaps;
  std::string resyncTopic;
  ch.SetOnGap([&](int64_t n) { gaps.push_back(n); });
  ch.SetOnResyncRequested([&](const std::string& t) { resyncTopic = t; });
  ch.DeliverGap(3);
  ch.DeliverGap(3);
  EXPECT_EQ(ch.GetDroppedCount(), 6);
  EXPECT_EQ(gaps, (std::vector<int64_t>{3, 3}));
  ch.DeliverResync();
  EXPECT_EQ(resyncTopic, "desktop");
  std::string from;
  ch.SetOnPayloadFrom([&](const TqxPeerID& s, const TBytes& p) { from = s + ":" + TextOf(p); });
  ch.DeliverPayload("host", BytesOf("f2"));
  EXPECT_EQ(from, "host:f2");
}
