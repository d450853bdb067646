// Throughput of one file chunk (256 KiB) on its way: Base64 into the JSON message and the
// bytes out of it again, the work the sender and the receiver do per chunk.
#include <benchmark/benchmark.h>

#include <random>

#include "files/file_types.h"
#include "utils/json.h"

namespace {

qx::TBytes ChunkBytes() {
  std::mt19937 rng(1);
  qx::TBytes r(qx::kTransferChunkSize);
  for (auto& b : r) b = static_cast<uint8_t>(rng());
  return r;
}

qx::TBytes EncodeChunk(const qx::TBytes& AData) {
  qx::PJSON m = qx::NewJSONObject();
  m->PutS("t", "chunk").PutS("id", "6F2C0B41-5F0E-4B4E-9D3A-9C2F6B6A1D01").PutS("to", "anna").PutI("idx", 17);
  m->PutBytes("d", AData);
  return m->AsJSONBytes();
}

void BM_ChunkEncode(benchmark::State& AState) {
  const qx::TBytes data = ChunkBytes();
  for (auto _ : AState) {
    qx::TBytes wire = EncodeChunk(data);
    benchmark::DoNotOptimize(wire);
  }
  AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations()) * qx::kTransferChunkSize);
}

void BM_ChunkDecode(benchmark::State& AState) {
  const qx::TBytes wire = EncodeChunk(ChunkBytes());
  const std::string_view text(reinterpret_cast<const char*>(wire.data()), wire.size());
  for (auto _ : AState) {
    bool ok = false;
    qx::PJSON m = qx::ParseJSONText(text, ok);
    qx::TBytes data = m->GetBytes("d");
    benchmark::DoNotOptimize(data);
  }
  AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations()) * qx::kTransferChunkSize);
}

}  // namespace

BENCHMARK(BM_ChunkEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChunkDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
