// Envelope throughput: encode, decode, and seal + open with the null crypto, for
// payloads of 1 KB, 100 KB and 4 MB. Reported as payload bytes per second.
#include <benchmark/benchmark.h>

#include "protocol/sealer.h"

namespace {

// Payload byte i is i * 31 cut to eight bits, so the data varies but is the same on every run;
// byte 9, for example, is 279 mod 256 = 23. The sequence and a 64-byte signature of 0xAB are
// filled in before the envelope is returned.
qx::TqxRemoteEnvelope MakeEnvelope(size_t APayload) {
  qx::TBytes payload(APayload);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31);
  qx::TqxRemoteEnvelope e =
      qx::TqxRemoteEnvelope::Create("rc", "123-456-789", "desktop", qx::ckConflated, "host-peer", std::move(payload));
  e.Sequence = 4711;
  e.Signature.assign(64, 0xAB);
  return e;
}

// Counts payload bytes, not wire bytes, because range(0) is the payload size; 1000 iterations at
// 100 << 10 report 102,400,000 bytes.
void Throughput(benchmark::State& AState) {
  AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations()) * AState.range(0));
}

void BM_Encode(benchmark::State& AState) {
  // The envelope is built once, before the timed loop, so only ToBytes is measured.
  qx::TqxRemoteEnvelope e = MakeEnvelope(static_cast<size_t>(AState.range(0)));
  for (auto _ : AState) {
    qx::TBytes wire = e.ToBytes();
    benchmark::DoNotOptimize(wire.data());
  }
  Throughput(AState);
}

void BM_Decode(benchmark::State& AState) {
  // The wire bytes are made once; each iteration decodes them into a fresh envelope. The result
  // flag and the payload pointer go to DoNotOptimize so the decode is not dropped.
  qx::TBytes wire = MakeEnvelope(static_cast<size_t>(AState.range(0))).ToBytes();
  for (auto _ : AState) {
    qx::TqxRemoteEnvelope e;
    bool ok = qx::TqxRemoteEnvelope::TryFromBytes(wire, e);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(e.Payload.data());
  }
  Throughput(AState);
}

// What one envelope costs on the way out and in: seal, encode, decode, open.
void BM_SealOpenNull(benchmark::State& AState) {
  auto crypto = std::make_shared<qx::TqxNullRemoteCrypto>();
  qx::PqxDeviceIdentity identity = crypto->CreateIdentity("host-peer", {}, false);
  qx::TqxEnvelopeSealer sealer(crypto, identity);
  qx::TqxRemoteEnvelope original = MakeEnvelope(static_cast<size_t>(AState.range(0)));
  std::string error;
  for (auto _ : AState) {
    // Each iteration starts from a copy of the unsealed original, so Seal never runs on an
    // envelope that an earlier iteration already sealed.
    qx::TqxRemoteEnvelope out = original;
    sealer.Seal(out);
    qx::TBytes wire = out.ToBytes();
    qx::TqxRemoteEnvelope in;
    // Either a failed decode or a failed open ends the benchmark; the loop must be left with break
    // after SkipWithError.
    if (!qx::TqxRemoteEnvelope::TryFromBytes(wire, in) || !sealer.TryOpen(in, identity->GetPublicKey(), error)) {
      AState.SkipWithError("envelope did not survive the round trip");
      break;
    }
    benchmark::DoNotOptimize(in.Payload.data());
  }
  Throughput(AState);
}

}  // namespace

// Sizes are 1 << 10 = 1,024, 100 << 10 = 102,400 and 4 << 20 = 4,194,304 payload bytes.
BENCHMARK(BM_Encode)->Arg(1 << 10)->Arg(100 << 10)->Arg(4 << 20);
BENCHMARK(BM_Decode)->Arg(1 << 10)->Arg(100 << 10)->Arg(4 << 20);
BENCHMARK(BM_SealOpenNull)->Arg(1 << 10)->Arg(100 << 10)->Arg(4 << 20);
BENCHMARK_MAIN();
