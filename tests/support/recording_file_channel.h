#pragma once
// A file channel for tests of the file services: records every message it is asked to send;
// it can refuse sends and pretend to have little credit.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/intf.h"
#include "utils/bytes.h"
#include "utils/json.h"

namespace qx::test {

class TRecordingFileChannel : public IqxReliableChannel {
 public:
  bool TrySend(const TBytes& APayload) override {
    std::lock_guard<std::mutex> lock(FLock);
    if (Refuse) return false;
    FSent.push_back(ParseJSONText(TextOf(APayload)));
    return true;
  }
  void Send(const TBytes& APayload) override {
    if (!TrySend(APayload)) throw EqxRemoteBackPressure("voll");
  }
  void Acknowledge(uint64_t) override {}
  TqxTopicID GetTopic() override { return std::string(TopicFile); }
  int GetAvailableCredit() override { return Credit; }
  int GetPendingCount() override { return 0; }
  uint64_t GetHighWaterMark() override { return 0; }
  void SetHighWaterMark(uint64_t) override {}
  void SetOnPayload(TqxTransportMessageEvent) override {}
  void SetOnPayloadFrom(TqxPayloadFromEvent) override {}

  std::vector<PJSON> Sent() {
    std::lock_guard<std::mutex> lock(FLock);
    return FSent;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(FLock);
    FSent.clear();
  }
  // What was sent since the last call.
  std::vector<PJSON> Take() {
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<PJSON> r;
    r.swap(FSent);
    return r;
  }
  // A message of kind AKind ("t") for transfer AID was sent.
  bool SentFor(const std::string& AKind, const std::string& AID) {
    for (const auto& m : Sent())
      if (m && m->GetSDefault("t", "") == AKind && m->GetSDefault("id", "") == AID) return true;
    return false;
  }

  std::atomic<bool> Refuse{false};
  std::atomic<int> Credit{64};

 private:
  std::mutex FLock;
  std::vector<PJSON> FSent;
};

}  // namespace qx::test
