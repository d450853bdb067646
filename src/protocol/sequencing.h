#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/intf.h"
#include "protocol/envelope.h"

namespace qx {

// Per topic and channel numbering of the own envelopes; every stream starts at 1.
class TqxSequenceGenerator {
 public:
  uint64_t Next(const TqxTopicID& ATopic, TqxChannelKind AChannel);
  uint64_t Peek(const TqxTopicID& ATopic, TqxChannelKind AChannel);
  void Reset();

 private:
  static std::string Key(const TqxTopicID& ATopic, TqxChannelKind AChannel);
  std::mutex FLock;
  std::unordered_map<std::string, uint64_t> FCounters;
};

using TqxEnvelopeList = std::vector<TqxRemoteEnvelope>;

// Restores the order of one sender's stream of one topic and channel. Lossy streams
// never wait; the others hold back at most FWindow envelopes for at most FTimeoutMs.
class TqxReassemblyStream {
 public:
  TqxReassemblyStream(std::shared_ptr<IqxRemoteClock> AClock, int AWindow, int ATimeoutMs, bool ALossy);

  void Accept(TqxRemoteEnvelope AEnvelope, TqxEnvelopeList& AList, int64_t& ASkipped);
  void Poll(TqxEnvelopeList& AList);
  void Reset();

  uint64_t Expected() const { return FExpected; }
  bool Lossy() const { return FLossy; }
  int PendingCount() const { return static_cast<int>(FPending.size()); }
  int64_t DroppedGaps() const { return FDroppedGaps; }
  int64_t Duplicates() const { return FDuplicates; }
  int64_t Reordered() const { return FReordered; }

 private:
  void Drain(TqxEnvelopeList& AList);
  void SkipGap(TqxEnvelopeList& AList);

  std::shared_ptr<IqxRemoteClock> FClock;
  uint64_t FExpected = 1;  // 0 once the last number was released (it wrapped)
  bool FStarted = false;
  bool FLossy;
  std::map<uint64_t, TqxRemoteEnvelope> FPending;
  int64_t FOldestPendingMs = -1;
  int FWindow;
  int FTimeoutMs;
  int64_t FDroppedGaps = 0;
  int64_t FDuplicates = 0;
  int64_t FReordered = 0;
};

class TqxReassembler {
 public:
  TqxReassembler(std::shared_ptr<IqxRemoteClock> AClock, int AWindow, int ATimeoutMs);

  TqxEnvelopeList Accept(TqxRemoteEnvelope AEnvelope);
  TqxEnvelopeList Accept(TqxRemoteEnvelope AEnvelope, int64_t& ASkipped);
  TqxEnvelopeList Poll();
  // The highest sequence the stream of this envelope's sender, topic and channel has
  // released so far; 0 before its first.
  uint64_t LastReleased(const TqxRemoteEnvelope& AEnvelope);
  void ForgetSender(const TqxPeerID& ASenderID);
  void Reset();
  PJSON GetStatistics();

 private:
  static std::string Key(const TqxRemoteEnvelope& AEnvelope);

  std::mutex FLock;
  std::shared_ptr<IqxRemoteClock> FClock;
  std::map<std::string, std::unique_ptr<TqxReassemblyStream>> FStreams;
  int FWindow;
  int FTimeoutMs;
  int64_t FDelivered = 0;
};

}  // namespace qx
