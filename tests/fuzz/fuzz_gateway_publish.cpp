// libFuzzer target: the gateway's routing core takes any envelope from any peer, and any
// saved state, without a crash; what it queues are envelopes that decode.
#include <cstdlib>

#include "core/clock.h"
#include "gateway_core.h"

namespace {
using namespace qx;

TBytes Control(const TqxControlMessage& AMessage, const TqxPeerID& ASender, const TqxSessionID& ASession = "") {
  return AMessage.ToEnvelope("rc", ASession, ASender).ToBytes();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  auto crypto = std::make_shared<TqxNullRemoteCrypto>();  // every signature verifies: the fuzzer reaches routing
  TqxGatewayOptions options;
  options.LossyQueueLimit = 4;
  options.QueueByteLimit = 4096;
  TqxGatewayCore core(crypto, crypto->CreateIdentity("gateway", {}, false), nullptr, std::make_shared<TqxNullLog>(),
                      options);
  if (ASize > 0 && AData[0] == 'S') {
    core.LoadState(ParseJSONText(std::string_view(reinterpret_cast<const char*>(AData + 1), ASize - 1)));
    core.Tick();
    (void)core.SaveState();
    return 0;
  }
  TqxRegisterMessage r;
  r.Service = "rc";
  r.PublicKey = TBytes(32, 1);
  core.Publish("host", Control(r.ToMessage(), "host"));
  TqxSessionID session = core.SessionOfPeer("host");
  TqxJoinMessage j;
  j.Service = "rc";
  j.SessionID = session;
  j.Role = rrController;
  j.PublicKey = TBytes(32, 2);
  core.Publish("tech", Control(j.ToMessage(), "tech"));
  // The input is a series of envelopes, each prefixed by its sender (0: host, 1: tech,
  // else a stranger) and a 16-bit length.
  static const char* const kPeers[] = {"host", "tech", "stranger"};
  size_t pos = 0;
  while (pos + 3 <= ASize) {
    const char* peer = kPeers[std::min<int>(AData[pos], 2)];
    size_t length = AData[pos + 1] | (AData[pos + 2] << 8);
    pos += 3;
    length = std::min(length, ASize - pos);
    core.Publish(peer, TBytes(AData + pos, AData + pos + length));
    pos += length;
  }
  core.Tick();
  for (const char* peer : kPeers)
    for (const auto& e : core.Take(peer)) {
      TqxRemoteEnvelope decoded;
      if (!TqxRemoteEnvelope::TryFromBytes(*e, decoded)) std::abort();
    }
  (void)core.SaveState();
  return 0;
}
