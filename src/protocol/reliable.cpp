#include "protocol/reliable.h"

#include <algorithm>

namespace qx {

TqxCreditWindow::TqxCreditWindow(int ACapacity) : FCapacity(ACapacity < 1 ? kDefaultCapacity : ACapacity) {}

bool TqxCreditWindow::TryReserve(const TqxRemoteEnvelope& AEnvelope) {
  std::lock_guard<std::mutex> lock(FLock);
  if (static_cast<int>(FUnacknowledged.size()) >= FCapacity) {
    ++FRejected;
    return false;
  }
  FUnacknowledged.push_back(AEnvelope);
  ++FSent;
  return true;
}

void TqxCreditWindow::Acknowledge(uint64_t ASequence) {
  std::lock_guard<std::mutex> lock(FLock);
  FUnacknowledged.erase(std::remove_if(FUnacknowledged.begin(), FUnacknowledged.end(),
                                       [&](const TqxRemoteEnvelope& E) { return E.Sequence <= ASequence; }),
                        FUnacknowledged.end());
  if (ASequence > FHighWaterMark) FHighWaterMark = ASequence;
}

std::vector<TqxRemoteEnvelope> TqxCreditWindow::PendingForReplay() {
  std::lock_guard<std::mutex> lock(FLock);
  FReplayed += static_cast<int64_t>(FUnacknowledged.size());
  return std::vector<TqxRemoteEnvelope>(FUnacknowledged.begin(), FUnacknowledged.end());
}

void TqxCreditWindow::Reset() {
  std::lock_guard<std::mutex> lock(FLock);
  FUnacknowledged.clear();
  FHighWaterMark = 0;
  FSent = FRejected = FReplayed = 0;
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
