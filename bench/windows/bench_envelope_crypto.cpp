// The host's cost per envelope under wine: sign + seal of a small (300 bytes) and a 100 KB
// payload, and a signature check, with the suite the host registers (CNG for every step the
// probe allows) next to CNG for everything and the portable libgcrypt suite.
// Then the primitives behind a 100 KB seal: AES-GCM of CNG and of libgcrypt.
// Prints its figures instead of using Google Benchmark.
//   bench_envelope_crypto [--rounds N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/gcrypt_crypto.h"
#include "crypto/win/cng_crypto.h"
#include "protocol/sealer.h"

using namespace qx;

namespace {

using TSteady = std::chrono::steady_clock;

// Microseconds per call of AStep over ARounds rounds (after one warm-up call).
template <class F>
double MicrosPerCall(int ARounds, F AStep) {
  AStep();
  const auto start = TSteady::now();
  for (int i = 0; i < ARounds; ++i) AStep();
  return std::chrono::duration<double, std::micro>(TSteady::now() - start).count() / ARounds;
}

void Measure(const char* AName, const PqxRemoteCrypto& ACrypto, int ARounds) {
  ACrypto->SetGroupKey(1, ACrypto->NewGroupKey());
  PqxDeviceIdentity id = ACrypto->CreateIdentity("host", {}, false);
  TqxEnvelopeSealer sealer(ACrypto, id);
  for (size_t size : {size_t(300), size_t(100 * 1024)}) {
    const TqxRemoteEnvelope original =
        TqxRemoteEnvelope::Create("rc", "123-456-789", "desktop", ckConflated, "", TBytes(size, 0x5a));
    TqxRemoteEnvelope sealed = original;
    sealer.Seal(sealed);
    const TBytes signing = sealed.SigningBytes();
    const double seal = MicrosPerCall(ARounds, [&] {
      TqxRemoteEnvelope e = original;
      sealer.Seal(e);
    });
    const double verify = MicrosPerCall(ARounds, [&] {
      if (!ACrypto->Verify(id->GetPublicKey(), signing, sealed.Signature)) std::printf("Prüfung fehlgeschlagen\n");
    });
    // The parts of a seal: the copy of the envelope, its signing bytes, the signature alone.
    const double copy = MicrosPerCall(ARounds, [&] {
      TqxRemoteEnvelope e = original;
      if (e.Payload.empty()) std::printf("leer\n");
    });
    const double signingBytes = MicrosPerCall(ARounds, [&] { sealed.SigningBytes(); });
    const double sign = MicrosPerCall(ARounds, [&] { id->Sign(signing); });
    std::printf("%-28s %7zu B: sign+seal %8.1f us, verify %8.1f us (copy %.1f, signing bytes %.1f, sign %.1f)\n", AName,
                size, seal, verify, copy, signingBytes, sign);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 200;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  std::string error;
  TqxCngSteps probed;
  if (!CngKeyAgreementWorks(error)) probed.Agreement = TqxCryptoEngine::cePortable;
  Measure("cng (host, probed steps)", std::make_shared<TqxCngRemoteCrypto>(probed), rounds);
  Measure("gcrypt (portable)", std::make_shared<TqxGcryptRemoteCrypto>(), rounds);
  // Once more: the first run also pays for growing wine's heap.
  Measure("cng (host, again)", std::make_shared<TqxCngRemoteCrypto>(probed), rounds);
  const TBytes key = cng::RandomBytes(kGroupKeySize), plain(100 * 1024, 0x5a);
  std::printf("AES-GCM 100 KB: CNG %8.1f us, libgcrypt %8.1f us\n",
              MicrosPerCall(rounds, [&] { cng::GcmSeal(key, plain); }),
              MicrosPerCall(rounds, [&] { gcry::GcmSeal(key, plain); }));
  return 0;
}
