/*
 * Tracks the envelopes of one reliable channel that were sent but not yet acknowledged, in
 * reservation order and up to a fixed capacity. Acknowledgements are cumulative. A separate set
 * holds the sequences whose send failed: an entry joins it through MarkUnsent or by being reserved
 * behind such an entry, and leaves it through MarkSent or an acknowledgement. All state sits under
 * one mutex, and the counters only grow until Reset.
 */
#include "protocol/reliable.h"

#include <algorithm>

namespace qx {

// A capacity below 1 falls back to 64.
TqxCreditWindow::TqxCreditWindow(int ACapacity) : FCapacity(ACapacity < 1 ? kDefaultCapacity : ACapacity) {}

bool TqxCreditWindow::TryReserve(const TqxRemoteEnvelope& AEnvelope) {
  bool holdBack;
  return TryReserve(AEnvelope, holdBack);
}

bool TqxCreditWindow::TryReserve(const TqxRemoteEnvelope& AEnvelope, bool& AHoldBack) {
  std::lock_guard<std::mutex> lock(FLock);
  AHoldBack = false;
  // A full window counts a refusal and stores nothing.
  if (static_cast<int>(FUnacknowledged.size()) >= FCapacity) {
    ++FRejected;
    return false;
  }
  FUnacknowledged.push_back(AEnvelope);
  ++FSent;
  // While any failed send is pending, the new envelope is marked unsent as well, which keeps sends
  // in order.
  if (!FUnsent.empty()) {
    AHoldBack = true;
    FUnsent.insert(AEnvelope.Sequence);
  }
  return true;
}

void TqxCreditWindow::Acknowledge(uint64_t ASequence) {
  std::lock_guard<std::mutex> lock(FLock);
  // With 5, 6 and 8 pending, Acknowledge(7) leaves only 8.
  FUnacknowledged.erase(std::remove_if(FUnacknowledged.begin(), FUnacknowledged.end(),
                                       [&](const TqxRemoteEnvelope& E) { return E.Sequence <= ASequence; }),
                        FUnacknowledged.end());
  FUnsent.erase(FUnsent.begin(), FUnsent.upper_bound(ASequence));
  // Only raised here; SetHighWaterMark can also lower it.
  if (ASequence > FHighWaterMark) FHighWaterMark = ASequence;
}

void TqxCreditWindow::MarkUnsent(uint64_t ASequence) {
  std::lock_guard<std::mutex> lock(FLock);
  // An acknowledgement may have overtaken the failure report (the POST reached the gateway).
  for (const auto& e : FUnacknowledged)
    if (e.Sequence == ASequence) {
      FUnsent.insert(ASequence);
      return;
    }
}

void TqxCreditWindow::MarkSent(uint64_t ASequence) {
  std::lock_guard<std::mutex> lock(FLock);
  FUnsent.erase(ASequence);
}

// Walks the window rather than the set, so the copies come out in reservation order.
std::vector<TqxRemoteEnvelope> TqxCreditWindow::Unsent() {
  std::lock_guard<std::mutex> lock(FLock);
  std::vector<TqxRemoteEnvelope> r;
  for (const auto& e : FUnacknowledged)
    if (FUnsent.count(e.Sequence) > 0) r.push_back(e);
  return r;
}

bool TqxCreditWindow::HasUnsentBefore(uint64_t ASequence) {
  std::lock_guard<std::mutex> lock(FLock);
  // Only the smallest unsent sequence needs to be checked.
  return !FUnsent.empty() && *FUnsent.begin() < ASequence;
}

int TqxCreditWindow::UnsentCount() {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int>(FUnsent.size());
}

std::vector<TqxRemoteEnvelope> TqxCreditWindow::PendingForReplay() {
  std::lock_guard<std::mutex> lock(FLock);
  // Each call counts every pending envelope as replayed again and leaves the window unchanged.
  FReplayed += static_cast<int64_t>(FUnacknowledged.size());
  return std::vector<TqxRemoteEnvelope>(FUnacknowledged.begin(), FUnacknowledged.end());
}

void TqxCreditWindow::Reset() {
  std::lock_guard<std::mutex> lock(FLock);
  FUnacknowledged.clear();
  FUnsent.clear();
  FHighWaterMark = 0;
  FSent = FRejected = FReplayed = 0;
}

// Only checks the window and reserves nothing.
bool TqxCreditWindow::RefuseIfFull() {
  std::lock_guard<std::mutex> lock(FLock);
  if (static_cast<int>(FUnacknowledged.size()) < FCapacity) return false;
  ++FRejected;
  return true;
}

int TqxCreditWindow::Available() {
  std::lock_guard<std::mutex> lock(FLock);
  return std::max(0, FCapacity - static_cast<int>(FUnacknowledged.size()));
}

int TqxCreditWindow::PendingCount() {
  std::lock_guard<std::mutex> lock(FLock);
  return static_cast<int>(FUnacknowledged.size());
}

uint64_t TqxCreditWindow::HighWaterMark() {
  std::lock_guard<std::mutex> lock(FLock);
  return FHighWaterMark;
}

void TqxCreditWindow::SetHighWaterMark(uint64_t AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FHighWaterMark = AValue;
}

int64_t TqxCreditWindow::Sent() {
  std::lock_guard<std::mutex> lock(FLock);
  return FSent;
}

int64_t TqxCreditWindow::Rejected() {
  std::lock_guard<std::mutex> lock(FLock);
  return FRejected;
}

int64_t TqxCreditWindow::Replayed() {
  std::lock_guard<std::mutex> lock(FLock);
  return FReplayed;
}

}  // namespace qx
