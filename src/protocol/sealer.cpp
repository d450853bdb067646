#include "protocol/sealer.h"

#include <utility>

#include "utils/format.h"

namespace qx {

TqxEnvelopeSealer::TqxEnvelopeSealer(PqxRemoteCrypto ACrypto, PqxDeviceIdentity AIdentity)
    : FCrypto(ACrypto ? std::move(ACrypto) : TqxRemoteCryptoRegistry::Crypto()), FIdentity(std::move(AIdentity)) {}

void TqxEnvelopeSealer::Seal(TqxRemoteEnvelope& AEnvelope) const {
  if (FIdentity) AEnvelope.SenderID = FIdentity->GetPeerID();
  AEnvelope.Epoch = FCrypto->CurrentEpoch();
  // The flag states what this sealer did; one passed in by the caller would make the
  // receivers try to decrypt plain bytes.
  AEnvelope.Flags = AEnvelope.Flags.Without(efEncrypted);
  if (AEnvelope.Channel != ckControl && !AEnvelope.Payload.empty()) {
    TBytes cipher = FCrypto->Encrypt(AEnvelope.Payload);
    if (!SecureBytesEqual(cipher, AEnvelope.Payload)) AEnvelope.Flags = AEnvelope.Flags.With(efEncrypted);
    AEnvelope.Payload = std::move(cipher);
  }
  AEnvelope.Signature.clear();
  AEnvelope.Signature = FCrypto->Sign(FIdentity, AEnvelope.SigningBytes());
}

bool TqxEnvelopeSealer::TryOpen(TqxRemoteEnvelope& AEnvelope, const TBytes& ASenderPublicKey,
                                std::string& AError) const {
  AError.clear();
  TBytes signingBytes;
  try {
    // The signing bytes leave the signature out, so no copy of the envelope is needed.
    signingBytes = AEnvelope.SigningBytes();
  } catch (const EqxRemoteProtocol&) {
    // Fields too long for the wire cannot carry a valid signature.
    AError = "Signatur des Absenders ist ungültig.";
    return false;
  }
  bool valid;
  try {
    valid = FCrypto->Verify(ASenderPublicKey, signingBytes, AEnvelope.Signature);
  } catch (const EqxRemote&) {
    valid = false;
  }
  if (!valid) {
    AError = "Signatur des Absenders ist ungültig.";
    return false;
  }
  if (AEnvelope.Flags.Has(efEncrypted)) {
    TBytes plain;
    bool opened;
    try {
      opened = FCrypto->TryDecrypt(AEnvelope.Epoch, AEnvelope.Payload, plain);
    } catch (const EqxRemote&) {
      opened = false;
    }
    if (!opened) {
      AError = Format("Payload der Epoche %d konnte nicht entschluesselt werden.", AEnvelope.Epoch);
      return false;
    }
    AEnvelope.Payload = std::move(plain);
    AEnvelope.Flags = AEnvelope.Flags.Without(efEncrypted);
  }
  return true;
}

}  // namespace qx
