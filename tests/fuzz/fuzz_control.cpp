// libFuzzer target: control payloads of any content are parsed or refused without a
// crash, every reader copes with every body, and a parsed message survives the wire.
#include <cstdlib>

#include "protocol/control.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  // A first byte with the high bit set opens the object with a known "type", and every
  // later byte from 0xDC up stands for one quoted member name of the catalogue, so the
  // fuzzer reaches the members of every kind without guessing their names.
  static const char* const kNames[] = {
      "type",    "service", "pk",   "info",   "resume", "claim",  "session",  "leaseSeconds", "members",
      "role",    "name",    "user", "secret", "peer",   "joined", "handover", "kind",         "expiresSeconds",
      "resumed", "epoch",   "code", "reason", "topic",  "to",     "seq",      "dh",           "key",
      "ticket",  "message", "nbf",  "exp",    "sig",    "host",   "version",  "address",      "elevated"};
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == 0x100 - 0xDC);
  std::string payload;
  if (ASize > 0 && (AData[0] & 0x80)) {
    payload = "{\"type\":\"" + qx::ControlKindName(static_cast<qx::TqxControlKind>(AData[0] % 19)) + "\",";
    for (size_t i = 1; i < ASize; ++i) {
      if (AData[i] >= 0xDC)
        payload.append("\"").append(kNames[AData[i] - 0xDC]).append("\"");
      else
        payload.push_back(static_cast<char>(AData[i]));
    }
  } else {
    payload.assign(reinterpret_cast<const char*>(AData), ASize);
  }
  qx::TqxControlMessage m =
      qx::TqxControlMessage::FromPayload(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  if (!m.IsValid()) {
    if (m.Kind != qx::mkNone) std::abort();
    return 0;
  }
  qx::TqxRegisterMessage::From(m);
  qx::TqxRegisteredMessage r = qx::TqxRegisteredMessage::From(m);
  r.Claim.SigningBytes();
  qx::TqxJoinMessage::From(m);
  qx::TqxMembershipMessage::From(m);
  if (qx::TqxCloseMessage::From(m).Code > qx::kCloseReasonLast) std::abort();
  qx::TqxResyncMessage::From(m);
  qx::TqxAckMessage::From(m);
  qx::TqxKeyOfferMessage::From(m);
  qx::TqxKeyGrantMessage::From(m);
  qx::TqxHandoverMessage::From(m);
  qx::TqxHandoverGrantedMessage::From(m);
  qx::TqxErrorMessage::From(m);
  qx::TqxRoleClaim::FromJSON(m.Body->GetN("claim")).ToJSON();

  qx::TqxRemoteEnvelope e = m.ToEnvelope("rc", "S", "P");
  qx::TqxControlMessage back = qx::TqxControlMessage::FromEnvelope(e);
  if (back.Kind != m.Kind) std::abort();
  return 0;
}
