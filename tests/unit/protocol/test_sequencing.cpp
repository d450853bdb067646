/*
 * Tests for the sequencing layer. TqxSequenceGenerator numbers outgoing envelopes per topic and
 * channel. TqxReassemblyStream restores order in one incoming stream: it releases, holds or drops
 * each envelope and counts gaps, duplicates and reorders. TqxReassembler keeps one such stream per
 * sender, topic and channel. Time-outs run on a shared fake clock that the tests advance by hand,
 * so every release through Poll happens at an exact millisecond.
 */
#include <gtest/gtest.h>

#include <limits>

#include "protocol/sequencing.h"
#include "test_support.h"

using namespace qx;

namespace {

// Builds a reliable envelope on topic "file" from sender "P" with a one-byte payload, then
// overwrites its sequence so a test can feed any number, including 0 and values at the uint64
// limit.
TqxRemoteEnvelope Env(uint64_t ASequence, const std::string& ASender = "P", const std::string& ATopic = "file",
                      TqxChannelKind AChannel = ckReliable) {
  TqxRemoteEnvelope e = TqxRemoteEnvelope::Create("rc", "S", ATopic, AChannel, ASender, BytesOf("x"));
  e.Sequence = ASequence;
  return e;
}

// Reduces a release list to its sequence numbers, so a whole result compares in one EXPECT_EQ.
std::vector<uint64_t> Seqs(const TqxEnvelopeList& AList) {
  std::vector<uint64_t> r;
  for (const auto& e : AList) r.push_back(e.Sequence);
  return r;
}

using V = std::vector<uint64_t>;
// The highest possible sequence number; the table and the hostile test check that nothing wraps
// around past it.
constexpr uint64_t kLast = std::numeric_limits<uint64_t>::max();

}  // namespace

// Counters are independent per (topic, channel). The first Next returns 1, Peek reads the last
// number handed out without advancing it, and a pair never used peeks 0. Reset returns every pair
// to that state, so desktop/conflated starts at 1 again.
TEST(SequenceGenerator, NumbersPerTopicAndChannel) {
  TqxSequenceGenerator g;
  EXPECT_EQ(g.Next("desktop", ckConflated), 1u);
  EXPECT_EQ(g.Next("desktop", ckConflated), 2u);
  EXPECT_EQ(g.Next("desktop", ckReliable), 1u);
  EXPECT_EQ(g.Peek("desktop", ckConflated), 2u);
  EXPECT_EQ(g.Peek("input", ckReliable), 0u);
  g.Reset();
  EXPECT_EQ(g.Next("desktop", ckConflated), 1u);
}

// One row per stream scenario: sequences in, what each Accept releases, counters after.
TEST(ReassemblyStream, OrderingTable) {
  // The first accepted number starts a stream, 5 in most rows rather than 1. Lossy streams jump
  // over gaps and report the jump through skipped; ordered streams hold early envelopes until the
  // gap fills or the window overflows, and always report skipped as 0. In the overflow row, window
  // 2 holds 3 and 4, then 5 forces the skip over 2 and releases 3, 4 and 5, with one dropped gap
  // and three reorders.
  struct Case {
    const char* name;
    bool lossy;
    int window;
    V input;
    std::vector<V> released;
    V skipped;
    int64_t gaps, duplicates, reordered;
    // Number still held after the last input; rows that leave it out expect 0.
    int pending = 0;
  } cases[] = {
      {"reorder", false, 512, {5, 7, 6}, {{5}, {}, {6, 7}}, {0, 0, 0}, 0, 0, 1},
      {"duplicate", false, 512, {5, 5}, {{5}, {}}, {0, 0}, 0, 1, 0},
      {"late before start", false, 512, {5, 4}, {{5}, {}}, {0, 0}, 0, 1, 0},
      {"held twice", false, 512, {1, 3, 3}, {{1}, {}, {}}, {0, 0, 0}, 0, 1, 1, 1},
      {"window overflow skips the gap", false, 2, {1, 3, 4, 5}, {{1}, {}, {}, {3, 4, 5}}, {0, 0, 0, 0}, 1, 0, 3},
      {"lossy jumps and drops", true, 512, {10, 13, 12}, {{10}, {13}, {}}, {0, 2, 0}, 2, 1, 0},
      {"unsequenced bypasses holds", false, 512, {1, 3, 0, 2}, {{1}, {}, {0}, {2, 3}}, {0, 0, 0, 0}, 0, 0, 1},
      // After the last number every other one has been passed: nothing older comes again.
      {"nothing after the last number",
       false,
       512,
       {kLast - 1, kLast, 1, kLast},
       {{kLast - 1}, {kLast}, {}, {}},
       {0, 0, 0, 0},
       0,
       2,
       0},
      {"lossy: nothing after the last number", true, 512, {kLast, 1, 2}, {{kLast}, {}, {}}, {0, 0, 0}, 0, 2, 0},
  };
  // One clock serves every row and no row advances it, so only the ordering rules release
  // envelopes here.
  auto clock = std::make_shared<test::TFakeClock>();
  for (const auto& c : cases) {
    TqxReassemblyStream stream(clock, c.window, 4000, c.lossy);
    for (size_t i = 0; i < c.input.size(); ++i) {
      TqxEnvelopeList out;
      // Starts at -1, so the check also proves that Accept writes skipped on every call, with 0
      // when nothing was jumped.
      int64_t skipped = -1;
      stream.Accept(Env(c.input[i]), out, skipped);
      EXPECT_EQ(Seqs(out), c.released[i]) << c.name << " step " << i;
      EXPECT_EQ(skipped, static_cast<int64_t>(c.skipped[i])) << c.name << " step " << i;
    }
    EXPECT_EQ(stream.DroppedGaps(), c.gaps) << c.name;
    EXPECT_EQ(stream.Duplicates(), c.duplicates) << c.name;
    EXPECT_EQ(stream.Reordered(), c.reordered) << c.name;
    EXPECT_EQ(stream.PendingCount(), c.pending) << c.name;
  }
}

// With 3 held behind the missing 2, Poll releases nothing at 3999 ms and releases 3 at exactly
// 4000 ms. It counts one dropped gap and moves Expected past the released envelope to 4.
TEST(ReassemblyStream, TimeoutReleasesHeldEnvelopes) {
  auto clock = std::make_shared<test::TFakeClock>();
  TqxReassemblyStream stream(clock, 512, 4000, false);
  TqxEnvelopeList out;
  int64_t skipped;
  stream.Accept(Env(1), out, skipped);
  stream.Accept(Env(3), out, skipped);
  out.clear();
  clock->Advance(3999);
  stream.Poll(out);
  EXPECT_TRUE(out.empty());
  clock->Advance(1);
  stream.Poll(out);
  EXPECT_EQ(Seqs(out), V({3}));
  EXPECT_EQ(stream.DroppedGaps(), 1);
  EXPECT_EQ(stream.Expected(), 4u);
}

// The hold-back time-out runs from the last progress, not from the moment an envelope was first
// held. 3 and 5 are held at 0 ms, then 2 arrives at 3000 ms and releases 2 and 3. So 5 waits until
// 7000 ms (3000 + 4000), and Poll at 6000 ms releases nothing.
TEST(ReassemblyStream, ProgressRestartsTheTimeout) {
  auto clock = std::make_shared<test::TFakeClock>();
  TqxReassemblyStream stream(clock, 512, 4000, false);
  TqxEnvelopeList out;
  int64_t skipped;
  for (uint64_t s : {1, 3, 5}) stream.Accept(Env(s), out, skipped);
  clock->Advance(3000);
  stream.Accept(Env(2), out, skipped);  // delivers 2 and 3; 5 still waits for 4
  out.clear();
  clock->Advance(3000);
  stream.Poll(out);
  EXPECT_TRUE(out.empty()) << "the time-out runs from the last progress";
  clock->Advance(1000);
  stream.Poll(out);
  EXPECT_EQ(Seqs(out), V({5}));
}

TEST(ReassemblyStream, HostileSequencesStayBounded) {
  auto clock = std::make_shared<test::TFakeClock>();
  TqxReassemblyStream stream(clock, 8, 4000, false);
  TqxEnvelopeList out;
  int64_t skipped;
  stream.Accept(Env(1), out, skipped);
  // Numbers far in the future are held only up to the window, then the gap is skipped
  // in one step: no work proportional to the distance.
  const uint64_t far = std::numeric_limits<uint64_t>::max() - 100;
  for (uint64_t i = 0; i < 100; ++i) {
    stream.Accept(Env(far + i), out, skipped);
    EXPECT_LE(stream.PendingCount(), 8);
  }
  // out is never cleared in this loop, so its last element is the newest release: the highest of
  // the far numbers has been delivered.
  EXPECT_EQ(out.back().Sequence, far + 99);
  stream.Accept(Env(std::numeric_limits<uint64_t>::max()), out, skipped);
  EXPECT_LE(stream.PendingCount(), 8);

  // A lossy stream holds nothing. Going straight from 1 to max − 1 skips the numbers 2 through max
  // − 2, that is max − 3 of them, and the test compares skipped after the same conversion to
  // int64_t.
  TqxReassemblyStream lossy(clock, 8, 4000, true);
  lossy.Accept(Env(1), out, skipped);
  lossy.Accept(Env(std::numeric_limits<uint64_t>::max() - 1), out, skipped);
  EXPECT_EQ(skipped, static_cast<int64_t>(std::numeric_limits<uint64_t>::max() - 3));
  EXPECT_EQ(lossy.PendingCount(), 0);
}

// Reset empties the hold and restarts the stream, but Duplicates still reads 1 from the second 3.
// Expected reads 1 again, yet the next envelope, 40, is taken as the new start and not held.
TEST(ReassemblyStream, ResetForgetsHeldButKeepsCounters) {
  auto clock = std::make_shared<test::TFakeClock>();
  TqxReassemblyStream stream(clock, 512, 4000, false);
  TqxEnvelopeList out;
  int64_t skipped;
  for (uint64_t s : {1, 3, 3}) stream.Accept(Env(s), out, skipped);
  stream.Reset();
  EXPECT_EQ(stream.PendingCount(), 0);
  EXPECT_EQ(stream.Expected(), 1u);
  EXPECT_EQ(stream.Duplicates(), 1);
  out.clear();
  stream.Accept(Env(40), out, skipped);  // a restarted stream starts where the sender is
  EXPECT_EQ(Seqs(out), V({40}));
}

// Streams are keyed by sender, topic and channel, so A/file holds 3 while B/file, A/clip and the
// conflated A/desktop each start fresh. Conflated channels get a lossy stream: 5 then 9 skips 6, 7
// and 8. The totals are four streams, six delivered (1, 7, 1, 5, 9, 3), four dropped numbers
// (three skipped plus the missing 2) and one reorder.
TEST(Reassembler, StreamsPerSenderTopicAndChannel) {
  auto clock = std::make_shared<test::TFakeClock>();
  TqxReassembler r(clock, 512, 4000);
  EXPECT_EQ(Seqs(r.Accept(Env(1, "A"))), V({1}));
  EXPECT_EQ(Seqs(r.Accept(Env(3, "A"))), V({}));
  EXPECT_EQ(Seqs(r.Accept(Env(7, "B"))), V({7})) << "another sender starts its own stream";
  EXPECT_EQ(Seqs(r.Accept(Env(1, "A", "clip"))), V({1}));
  int64_t skipped = 0;
  EXPECT_EQ(Seqs(r.Accept(Env(5, "A", "desktop", ckConflated), skipped)), V({5}));
  EXPECT_EQ(Seqs(r.Accept(Env(9, "A", "desktop", ckConflated), skipped)), V({9}));
  EXPECT_EQ(skipped, 3) << "conflated streams are lossy";
  clock->Advance(4000);
  EXPECT_EQ(Seqs(r.Poll()), V({3}));
  PJSON stats = r.GetStatistics();
  EXPECT_EQ(stats->AsJSON(), R"({"streams":4,"delivered":6,"droppedGaps":4,"duplicates":0,"reordered":1})");
}

// ForgetSender removes both streams of "peer1" but not the one of "peer10", whose name only begins
// with it. Unlike a stream's Reset, the reassembler's Reset drops every stream and sets every
// counter back to zero.
TEST(Reassembler, ForgetSenderMatchesWholeIdentifiers) {
  auto clock = std::make_shared<test::TFakeClock>();
  TqxReassembler r(clock, 512, 4000);
  r.Accept(Env(1, "peer1"));
  r.Accept(Env(1, "peer1", "clip"));
  r.Accept(Env(1, "peer10"));
  r.ForgetSender("peer1");
  EXPECT_EQ(r.GetStatistics()->GetIDefault("streams", -1), 1);
  // peer10's stream survived: its next number continues, a repeat is a duplicate.
  EXPECT_TRUE(r.Accept(Env(1, "peer10")).empty());
  // peer1 starts over.
  EXPECT_EQ(Seqs(r.Accept(Env(5, "peer1"))), V({5}));
  r.Reset();
  EXPECT_EQ(r.GetStatistics()->AsJSON(), R"({"streams":0,"delivered":0,"droppedGaps":0,"duplicates":0,"reordered":0})");
}

// Accepting an rvalue must hand the same buffer through: the released payload's data pointer
// equals that of the original 1 MiB buffer.
TEST(Reassembler, PayloadsAreMovedNotCopied) {
  TqxReassembler r(std::make_shared<test::TFakeClock>(), 512, 4000);
  TqxRemoteEnvelope e = Env(1);
  e.Payload.assign(1 << 20, 7);
  const uint8_t* data = e.Payload.data();
  TqxEnvelopeList out = r.Accept(std::move(e));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Payload.data(), data);
}
