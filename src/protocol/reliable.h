#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "protocol/envelope.h"

namespace qx {

// Bounds the unacknowledged envelopes of one reliable channel and keeps them for replay.
class TqxCreditWindow {
 public:
  static constexpr int kDefaultCapacity = 64;
  explicit TqxCreditWindow(int ACapacity);

  bool TryReserve(const TqxRemoteEnvelope& AEnvelope);
  void Acknowledge(uint64_t ASequence);
  std::vector<TqxRemoteEnvelope> PendingForReplay();
  void Reset();

  int Capacity() const { return FCapacity; }
  int Available();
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
  uint64_t FHighWaterMark = 0;
  int64_t FSent = 0;
  int64_t FRejected = 0;
  int64_t FReplayed = 0;
};

}  // namespace qx
