// The P-256 / AES-256-GCM suites through their session interface: envelope signing and
// verification, one key agreement, payload sealing and opening, HKDF.
//   Argument 0: the portable libgcrypt suite (the host under wine), 1: the OpenSSL suite
//   (qxviewer, qxgateway).
//   BM_SealEncode100K/<suite>: what sending a 100 KB payload costs: seal (AES-GCM and the
//     signature over the signing bytes), envelope bytes, and the relay's JSON body with the
//     envelope in Base64. BM_RawPrimitives100K/<suite>: the sum of the bare primitives the
//     first one cannot avoid (AES-GCM of 100 KB, one signature over as many bytes, Base64
//     of the envelope). The ratio of the two is the overhead of the code around them.
#include <benchmark/benchmark.h>

#include "core/posix/allocator_tuning.h"
#include "crypto/gcrypt_crypto.h"
#include "crypto/posix/openssl_crypto.h"
#include "protocol/sealer.h"
#include "utils/base64.h"
#include "utils/json.h"

namespace {

using namespace qx;

const bool kAllocatorTuned = (qxKeepFreedMemoryForReuse(), true);  // as qxgateway and qxviewer run

const TBytes kSigningBytes(300, 0x5a);  // a typical envelope's signing bytes

PqxRemoteCrypto Suite(int64_t AArg) {
  if (AArg == 1) return std::make_shared<TqxOpenSslRemoteCrypto>();
  return std::make_shared<TqxGcryptRemoteCrypto>();
}
const char* SuiteLabel(int64_t AArg) { return AArg == 1 ? "openssl" : "gcrypt"; }

void BM_Sign(benchmark::State& AState) {
  PqxRemoteCrypto crypto = Suite(AState.range(0));
  PqxDeviceIdentity id = crypto->CreateIdentity("bench", {}, false);
  for (auto _ : AState) benchmark::DoNotOptimize(crypto->Sign(id, kSigningBytes));
  AState.SetLabel(SuiteLabel(AState.range(0)));
}
BENCHMARK(BM_Sign)->Arg(0)->Arg(1);

void BM_Verify(benchmark::State& AState) {
  PqxRemoteCrypto crypto = Suite(AState.range(0));
  PqxDeviceIdentity id = crypto->CreateIdentity("bench", {}, false);
  const TBytes pub = id->GetPublicKey(), sig = crypto->Sign(id, kSigningBytes);
  for (auto _ : AState)
    if (!crypto->Verify(pub, kSigningBytes, sig)) AState.SkipWithError("signature did not verify");
  AState.SetLabel(SuiteLabel(AState.range(0)));
}
BENCHMARK(BM_Verify)->Arg(0)->Arg(1);

TqxRemoteEnvelope Envelope100K() {
  TBytes payload(100 * 1024);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
  TqxRemoteEnvelope e = TqxRemoteEnvelope::Create("rc", "123-456-789", "files", ckReliable, "", std::move(payload));
  e.Sequence = 4711;
  return e;
}

void BM_SealEncode100K(benchmark::State& AState) {
  PqxRemoteCrypto crypto = Suite(AState.range(0));
  crypto->SetGroupKey(1, crypto->NewGroupKey());
  PqxDeviceIdentity id = crypto->CreateIdentity("host-peer", {}, false);
  TqxEnvelopeSealer sealer(crypto, id);
  const TqxRemoteEnvelope original = Envelope100K();
  for (auto _ : AState) {
    TqxRemoteEnvelope e = original;
    sealer.Seal(e);
    PJSON body = NewJSONObject(), list = NewJSONArray(), item = NewJSONObject();
    body->PutS("peer", "host-peer");
    item->PutBytes("e", e.ToBytes());
    list->Add(item);
    body->PutO("envelopes", list);
    std::string text = body->AsJSON();
    benchmark::DoNotOptimize(text.data());
  }
  AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations() * original.Payload.size()));
  AState.SetLabel(SuiteLabel(AState.range(0)));
}
BENCHMARK(BM_SealEncode100K)->Arg(0)->Arg(1);

void BM_RawPrimitives100K(benchmark::State& AState) {
  const bool openssl = AState.range(0) == 1;
  PqxRemoteCrypto crypto = Suite(AState.range(0));
  PqxDeviceIdentity id = crypto->CreateIdentity("host-peer", {}, false);
  const TBytes key = crypto->NewGroupKey();
  const TqxRemoteEnvelope original = Envelope100K();
  const size_t envelopeSize = original.ToBytes().size() + kSealedOverhead + kP256SignatureSize;
  const TBytes signingBytes(original.SigningBytes().size() + kSealedOverhead, 0x5a), wire(envelopeSize, 0xa5);
  for (auto _ : AState) {
    TBytes sealed = openssl ? ossl::GcmSeal(key, original.Payload) : gcry::GcmSeal(key, original.Payload);
    benchmark::DoNotOptimize(sealed.data());
    benchmark::DoNotOptimize(id->Sign(signingBytes).data());
    benchmark::DoNotOptimize(Base64Encode(wire, 76).data());
  }
  AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations() * original.Payload.size()));
  AState.SetLabel(SuiteLabel(AState.range(0)));
}
BENCHMARK(BM_RawPrimitives100K)->Arg(0)->Arg(1);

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
