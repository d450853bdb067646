// libFuzzer target: what peers send to the portable suite (public key blobs, signatures,
// ECDH offers, wrapped keys, sealed payloads) and stored identity texts must be accepted or
// refused without crashing; nothing fuzzed may verify or decrypt.
#include <cstdlib>
#include <memory>

#include "crypto/enrollment.h"
#include "crypto/gcrypt_crypto.h"

using namespace qx;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  static auto crypto = std::make_shared<TqxGcryptRemoteCrypto>();
  static PqxDeviceIdentity identity = crypto->CreateIdentity("fuzz", {}, false);
  static TBytes dhPublic;
  static TqxKeyPairHandle pair = crypto->CreateEphemeralKeyPair(dhPublic);
  static const TBytes secret(32, 7);
  static const bool keyed = (crypto->SetGroupKey(1, TBytes(32, 9)), true);
  (void)keyed;

  const TBytes input(AData, AData + ASize);
  const TBytes data = {'d'};
  // Split the input so that key and signature vary independently.
  const size_t half = ASize / 2;
  const TBytes first(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(half)),
      second(input.begin() + static_cast<std::ptrdiff_t>(half), input.end());
  if (crypto->Verify(first, data, second)) std::abort();
  if (crypto->Verify(identity->GetPublicKey(), data, input)) std::abort();
  TBytes out;
  if (crypto->TryUnwrapGroupKey(secret, input, out) || crypto->TryDecrypt(1, input, out)) std::abort();
  try {
    crypto->DeriveSharedSecret(pair, input);
  } catch (const EqxRemoteSecurity&) {
  }
  try {
    crypto->CreateIdentity("fuzz", input, false);
  } catch (const EqxRemoteSecurity&) {
  }
  TqxPeerID peer;
  TBytes pub, prv;
  TqxStoredEnrollmentProvider::TryParseStoreText(input, peer, pub, prv);
  return 0;
}
