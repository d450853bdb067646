// The portable P-256 / AES-256-GCM suite through its session interface: envelope signing and
// verification, one key agreement, payload sealing and opening, HKDF.
#include <benchmark/benchmark.h>

#include "crypto/gcrypt_crypto.h"

namespace {

using namespace qx;

const TBytes kSigningBytes(300, 0x5a);  // a typical envelope's signing bytes

void BM_Sign(benchmark::State& AState) {
  TqxGcryptRemoteCrypto crypto;
  PqxDeviceIdentity id = crypto.CreateIdentity("bench", {}, false);
  for (auto _ : AState) benchmark::DoNotOptimize(crypto.Sign(id, kSigningBytes));
}
BENCHMARK(BM_Sign);

void BM_Verify(benchmark::State& AState) {
  TqxGcryptRemoteCrypto crypto;
  PqxDeviceIdentity id = crypto.CreateIdentity("bench", {}, false);
  const TBytes pub = id->GetPublicKey(), sig = crypto.Sign(id, kSigningBytes);
  for (auto _ : AState)
    if (!crypto.Verify(pub, kSigningBytes, sig)) AState.SkipWithError("signature did not verify");
}
BENCHMARK(BM_Verify);

// One side of a key offer: a fresh pair plus the derived secret.
void BM_EcdhAgreeAndDerive(benchmark::State& AState) {
  TqxGcryptRemoteCrypto crypto;
  TBytes peerPub, pub;
  TqxKeyPairHandle peer = crypto.CreateEphemeralKeyPair(peerPub);
  for (auto _ : AState) {
    TqxKeyPairHandle own = crypto.CreateEphemeralKeyPair(pub);
    benchmark::DoNotOptimize(crypto.DeriveSharedSecret(own, peerPub));
  }
}
BENCHMARK(BM_EcdhAgreeAndDerive);

void BM_Seal100K(benchmark::State& AState) {
  TqxGcryptRemoteCrypto crypto;
  crypto.SetGroupKey(1, crypto.NewGroupKey());
  const TBytes plain(100 * 1024, 0x42);
  for (auto _ : AState) benchmark::DoNotOptimize(crypto.Encrypt(plain));
  AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations() * plain.size()));
}
BENCHMARK(BM_Seal100K);

void BM_Open100K(benchmark::State& AState) {
  TqxGcryptRemoteCrypto crypto;
  crypto.SetGroupKey(1, crypto.NewGroupKey());
  const TBytes sealed = crypto.Encrypt(TBytes(100 * 1024, 0x42));
  TBytes plain;
  for (auto _ : AState)
    if (!crypto.TryDecrypt(1, sealed, plain)) AState.SkipWithError("payload did not open");
  AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations() * plain.size()));
}
BENCHMARK(BM_Open100K);

void BM_Hkdf32(benchmark::State& AState) {
  const TBytes ikm(32, 1);
  for (auto _ : AState) benchmark::DoNotOptimize(gcry::HkdfSha256(ikm, {}, BytesOf(kKeyWrapLabel), 32));
}
BENCHMARK(BM_Hkdf32);

}  // namespace

BENCHMARK_MAIN();
