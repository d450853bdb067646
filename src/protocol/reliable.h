#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

#include "protocol/envelope.h"

namespace qx {

// Bounds the unacknowledged envelopes of one reliable channel and keeps them for replay.
class TqxCreditWindow {
 public:
  static constexpr int kDefaultCapacity = 64;
  explicit TqxCreditWindow(int ACapacity);

  bool TryReserve(const TqxRemoteEnvelope& AEnvelope);
  // As above; AHoldBack tells that an older envelope still waits to be sent again after a
  // failed send: the new one then waits behind it (held as unsent) instead of overtaking it,
  // so the receiver never sees a gap it would skip.
  bool TryReserve(const TqxRemoteEnvelope& AEnvelope, bool& AHoldBack);
  void Acknowledge(uint64_t ASequence);
  std::vector<TqxRemoteEnvelope> PendingForReplay();
  void Reset();

  // Envelopes of the window whose last send failed; they leave only by acknowledgement.
  void MarkUnsent(uint64_t ASequence);
  void MarkSent(uint64_t ASequence);
  // Copies of the unsent envelopes, oldest first.
  std::vector<TqxRemoteEnvelope> Unsent();
  int UnsentCount();
  // An older envelope than ASequence waits to be sent again.
  bool HasUnsentBefore(uint64_t ASequence);

  int Capacity() const { return FCapacity; }
  int Available();
  // True, and counted as refused, when no place is left.
  bool RefuseIfFull();
  int PendingCount();
  uint64_t HighWaterMark();
  void SetHighWaterMark(uint64_t AValue);
  int64_t Sent();
  int64_t Rejected();
  int64_t Replayed();

 private:
  std::mutex FLock;
  int FCapacity;
  std::deque<TqxRemoteEnvelope> FUnacknowledged;
  std::set<uint64_t> FUnsent;
  uint64_t FHighWaterMark = 0;
  int64_t FSent = 0;
  int64_t FRejected = 0;
  int64_t FReplayed = 0;
};

}  // namespace qx
