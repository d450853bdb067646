// libFuzzer target: a relay request as the gateway handles it once its headers passed —
// body limit, the peer proof (with the introduced keys of a publish), publishing, and a
// poll's take — for any path, headers and body. Signatures always verify here, so the
// fuzzer reaches the bookkeeping of proofs and queues; what a poll takes must decode.
//
// Input: the path on the first line, "Name: value" header lines, an empty line, the body.
#include <cstdlib>
#include <string>

#include "core/clock.h"
#include "gateway_core.h"
#include "utils/base64.h"
#include "utils/date_utils.h"
#include "utils/request_signing.h"

namespace {
using namespace qx;

TBytes Control(const TqxControlMessage& AMessage, const TqxPeerID& ASender, const TqxSessionID& ASession = "") {
  return AMessage.ToEnvelope("rc", ASession, ASender).ToBytes();
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string HeaderOf(std::string_view AHead, std::string_view AName) {
  size_t at = 0;
  while (at < AHead.size()) {
    size_t end = AHead.find('\n', at);
    std::string_view line = AHead.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.size() > AName.size() + 1 && line.substr(0, AName.size()) == AName && line[AName.size()] == ':')
      return std::string(Trimmed(line.substr(AName.size() + 1)));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::string();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  const std::string_view input(reinterpret_cast<const char*>(AData), ASize);
  const size_t split = input.find("\n\n");
  const std::string_view head = input.substr(0, split);
  const std::string_view bodyText = split == std::string_view::npos ? std::string_view() : input.substr(split + 2);
  const std::string path(head.substr(0, head.find('\n')));

  auto crypto = std::make_shared<TqxNullRemoteCrypto>();
  TqxGatewayOptions options;
  options.MaxLoosePeers = 8;
  options.QueueByteLimit = 1 << 16;
  TqxGatewayCore core(crypto, crypto->CreateIdentity("gateway", {}, false), nullptr, std::make_shared<TqxNullLog>(),
                      options);
  TqxRegisterMessage r;
  r.Service = "rc";
  r.PublicKey = TBytes(32, 1);
  core.Publish("host", Control(r.ToMessage(), "host"));
  TqxJoinMessage j;
  j.Service = "rc";
  j.SessionID = core.SessionOfPeer("host");
  j.Role = rrController;
  j.PublicKey = TBytes(32, 2);
  core.Publish("tech", Control(j.ToMessage(), "tech"));

  const TqxPeerID peer = HeaderOf(head, "X-qx-Peer");
  const std::string stamp = HeaderOf(head, "X-qx-Proof-Time");
  const TBytes signature = Base64Decode(HeaderOf(head, "X-qx-Proof"));
  const TBytes body(bodyText.begin(), bodyText.end());
  if (peer.empty() || body.size() > RelayBodyLimit(path, core.HasKey(peer))) return 0;
  const int64_t stampMs = ParseISODateTime(stamp, true).ToUnixMs();
  const TBytes proofBytes = PeerProofBytes("POST", path, peer, stamp, body);
  // The same request twice: the second is a replay and must never pass.
  for (int round = 0; round < 2; ++round) {
    TBytes key;
    if (path == "/publish") {
      bool ok = false;
      PJSON json = ParseJSONText(bodyText, ok);
      std::vector<TBytes> items;
      if (ok && json && json->IsObject())
        if (PJSON list = json->GetN("envelopes"))
          for (size_t i = 0; i < list->Length(); ++i) {
            PJSON item = list->Item(i);
            items.push_back(item && item->IsObject() ? item->GetBytes("e") : TBytes());
          }
      const auto result = core.CheckPeerProof(peer, proofBytes, signature, stampMs, IntroducedKeys(items, peer), &key);
      if (round == 1 && result == TqxPeerProofResult::ppOk) std::abort();
      if (result == TqxPeerProofResult::ppOk)
        for (const auto& item : items)
          if (!item.empty()) core.Publish(peer, item, "kunde", "127.0.0.1");
    } else if (path == "/poll") {
      const auto result = core.CheckPeerProof(peer, proofBytes, signature, stampMs, {}, &key);
      if (round == 1 && result == TqxPeerProofResult::ppOk) std::abort();
      (void)core.AwaitsSuccessor(peer);
      if (result == TqxPeerProofResult::ppOk)
        for (const auto& e : core.TakeProven(peer, key, 1 << 20)) {
          TqxRemoteEnvelope decoded;
          if (!TqxRemoteEnvelope::TryFromBytes(*e, decoded)) std::abort();
        }
    }
  }
  core.Tick();
  (void)core.SaveState();
  return 0;
}
