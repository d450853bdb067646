/*
 * Numbers outgoing envelopes per topic and channel, and on receipt restores each sender's sequence
 * order. TqxReassembler keeps one TqxReassemblyStream per sender, topic and channel, calls it
 * under its own mutex and adds up the released count. Each stream buffers early envelopes until
 * the gap closes, the buffer exceeds its window, or Poll finds the timeout passed; in the last two
 * cases it skips the gap. Conflated channels never buffer and jump straight forward.
 */
#include "protocol/sequencing.h"

#include "core/clock.h"

namespace qx {

std::string TqxSequenceGenerator::Key(const TqxTopicID& ATopic, TqxChannelKind AChannel) {
  return ATopic + "#" + std::to_string(static_cast<int>(AChannel));
}

uint64_t TqxSequenceGenerator::Next(const TqxTopicID& ATopic, TqxChannelKind AChannel) {
  std::lock_guard<std::mutex> lock(FLock);
  // A new key starts at 0, so the first number issued is 1.
  return ++FCounters[Key(ATopic, AChannel)];
}

// Does not create an entry and returns 0 for an unknown key.
uint64_t TqxSequenceGenerator::Peek(const TqxTopicID& ATopic, TqxChannelKind AChannel) {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FCounters.find(Key(ATopic, AChannel));
  return it == FCounters.end() ? 0 : it->second;
}

void TqxSequenceGenerator::Reset() {
  std::lock_guard<std::mutex> lock(FLock);
  FCounters.clear();
}

TqxReassemblyStream::TqxReassemblyStream(std::shared_ptr<IqxRemoteClock> AClock, int AWindow, int ATimeoutMs,
                                         bool ALossy)
    : FClock(AClock ? std::move(AClock) : DefaultClock()), FLossy(ALossy), FWindow(AWindow), FTimeoutMs(ATimeoutMs) {}

void TqxReassemblyStream::Accept(TqxRemoteEnvelope AEnvelope, TqxEnvelopeList& AList, int64_t& ASkipped) {
  ASkipped = 0;
  const uint64_t s = AEnvelope.Sequence;
  // Sequence 0 bypasses ordering and leaves the stream state untouched.
  if (s == 0) {
    AList.push_back(std::move(AEnvelope));
    return;
  }
  // The first numbered envelope anchors the stream whatever its number, so a late receiver does
  // not wait for earlier ones.
  if (!FStarted) {
    FStarted = true;
    FExpected = s;
  } else if (FExpected == 0) {
    // The stream released the last number there is: every other one lies behind it.
    ++FDuplicates;
    return;
  }
  if (s == FExpected) {
    AList.push_back(std::move(AEnvelope));
    ++FExpected;
    Drain(AList);
    return;
  }
  if (s > FExpected) {
    // With FExpected 5 and s 8, ASkipped is 3 and FExpected becomes 9.
    if (FLossy) {
      ASkipped = static_cast<int64_t>(s - FExpected);
      FDroppedGaps += ASkipped;
      AList.push_back(std::move(AEnvelope));
      FExpected = s + 1;
      return;
    }
    if (FPending.find(s) == FPending.end()) {
      ++FReordered;
      FPending.emplace(s, std::move(AEnvelope));
      if (FOldestPendingMs < 0) FOldestPendingMs = FClock->ElapsedMs();
      // Buffering more than FWindow envelopes forces a skip; ASkipped stays 0 on this path even
      // though numbers are dropped.
      if (static_cast<int64_t>(FPending.size()) > FWindow) SkipGap(AList);
      return;
    }
  }
  // Reached for numbers already released and for numbers already buffered.
  ++FDuplicates;
}

void TqxReassemblyStream::Drain(TqxEnvelopeList& AList) {
  for (auto it = FPending.find(FExpected); it != FPending.end(); it = FPending.find(FExpected)) {
    AList.push_back(std::move(it->second));
    FPending.erase(it);
    ++FExpected;
  }
  // The timer restarts at each drain that leaves entries, so the timeout counts from the last
  // drain, not from the oldest arrival.
  FOldestPendingMs = FPending.empty() ? -1 : FClock->ElapsedMs();
}

// With FExpected 5 and lowest pending 9, four numbers are counted as dropped and release resumes
// at 9.
void TqxReassemblyStream::SkipGap(TqxEnvelopeList& AList) {
  uint64_t m = FPending.begin()->first;
  FDroppedGaps += static_cast<int64_t>(m - FExpected);
  FExpected = m;
  Drain(AList);
}

void TqxReassemblyStream::Poll(TqxEnvelopeList& AList) {
  // A timeout of 0 or less turns timed skipping off.
  if (FPending.empty() || FTimeoutMs <= 0 || FOldestPendingMs < 0) return;
  if (FClock->ElapsedMs() - FOldestPendingMs >= FTimeoutMs) SkipGap(AList);
}

// The counters survive a reset; the next numbered envelope anchors the stream anew.
void TqxReassemblyStream::Reset() {
  FPending.clear();
  FExpected = 1;
  FStarted = false;
  FOldestPendingMs = -1;
}

TqxReassembler::TqxReassembler(std::shared_ptr<IqxRemoteClock> AClock, int AWindow, int ATimeoutMs)
    : FClock(AClock ? std::move(AClock) : DefaultClock()), FWindow(AWindow), FTimeoutMs(ATimeoutMs) {}

TqxEnvelopeList TqxReassembler::Accept(TqxRemoteEnvelope AEnvelope) {
  int64_t skipped;
  return Accept(std::move(AEnvelope), skipped);
}

std::string TqxReassembler::Key(const TqxRemoteEnvelope& AEnvelope) {
  std::string key = AEnvelope.SenderID;
  key += '|';
  key += AEnvelope.Topic;
  key += '|';
  key += std::to_string(static_cast<int>(AEnvelope.Channel));
  return key;
}

uint64_t TqxReassembler::LastReleased(const TqxRemoteEnvelope& AEnvelope) {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FStreams.find(Key(AEnvelope));
  // Returns 0 for a sender, topic and channel not seen yet.
  return it == FStreams.end() ? 0 : it->second->Expected() - 1;
}

TqxEnvelopeList TqxReassembler::Accept(TqxRemoteEnvelope AEnvelope, int64_t& ASkipped) {
  std::string key = Key(AEnvelope);
  TqxEnvelopeList result;
  std::lock_guard<std::mutex> lock(FLock);
  // Streams are created on first use and are lossy only for ckConflated.
  auto& stream = FStreams[key];
  if (!stream)
    stream = std::make_unique<TqxReassemblyStream>(FClock, FWindow, FTimeoutMs, AEnvelope.Channel == ckConflated);
  stream->Accept(std::move(AEnvelope), result, ASkipped);
  FDelivered += static_cast<int64_t>(result.size());
  return result;
}

TqxEnvelopeList TqxReassembler::Poll() {
  TqxEnvelopeList result;
  std::lock_guard<std::mutex> lock(FLock);
  for (auto& [key, stream] : FStreams) stream->Poll(result);
  FDelivered += static_cast<int64_t>(result.size());
  return result;
}

void TqxReassembler::ForgetSender(const TqxPeerID& ASenderID) {
  // The trailing | keeps a sender whose ID is a prefix of another's from matching that other
  // sender.
  std::string prefix = ASenderID + "|";
  std::lock_guard<std::mutex> lock(FLock);
  // Keys sort by sender first, so the sender's streams are one contiguous range.
  auto it = FStreams.lower_bound(prefix);
  while (it != FStreams.end() && it->first.compare(0, prefix.size(), prefix) == 0) it = FStreams.erase(it);
}

void TqxReassembler::Reset() {
  std::lock_guard<std::mutex> lock(FLock);
  FStreams.clear();
  FDelivered = 0;
}

PJSON TqxReassembler::GetStatistics() {
  std::lock_guard<std::mutex> lock(FLock);
  int64_t gaps = 0, duplicates = 0, reordered = 0;
  // Sums only the current streams, so the counts of forgotten or reset streams drop out.
  for (const auto& [key, stream] : FStreams) {
    gaps += stream->DroppedGaps();
    duplicates += stream->Duplicates();
    reordered += stream->Reordered();
  }
  PJSON r = NewJSONObject();
  r->PutI("streams", static_cast<int64_t>(FStreams.size()))
      .PutI("delivered", FDelivered)
      .PutI("droppedGaps", gaps)
      .PutI("duplicates", duplicates)
      .PutI("reordered", reordered);
  return r;
}

}  // namespace qx
