#pragma once
#include <string>

#include "crypto/crypto.h"
#include "protocol/envelope.h"

namespace qx {

// Applies signing and data-channel encryption to envelopes, and checks and decrypts
// incoming ones. Holds no state besides its two references.
class TqxEnvelopeSealer {
 public:
  // An empty ACrypto means the registry's shared instance.
  TqxEnvelopeSealer(PqxRemoteCrypto ACrypto, PqxDeviceIdentity AIdentity);

  // Sets sender and epoch, encrypts a non-empty data-channel payload, then signs, so
  // the signature covers the ciphertext and the efEncrypted flag. Errors of the suite
  // propagate; the envelope must then not be sent.
  void Seal(TqxRemoteEnvelope& AEnvelope) const;
  // Verifies against ASenderPublicKey and decrypts in place. On false AError holds the
  // reason and the envelope is unchanged. Never raises for bad input.
  bool TryOpen(TqxRemoteEnvelope& AEnvelope, const TBytes& ASenderPublicKey, std::string& AError) const;

  const PqxRemoteCrypto& Crypto() const { return FCrypto; }
  const PqxDeviceIdentity& Identity() const { return FIdentity; }

 private:
  PqxRemoteCrypto FCrypto;
  PqxDeviceIdentity FIdentity;
};

}  // namespace qx
