// Reassembly cost per envelope: in order, and with 10 % of neighbours swapped.
#include <benchmark/benchmark.h>

#include <random>

#include "protocol/sequencing.h"

namespace {

std::vector<qx::TqxRemoteEnvelope> MakeStream(size_t ACount, bool AReorder) {
  std::vector<qx::TqxRemoteEnvelope> list;
  list.reserve(ACount);
  for (size_t i = 0; i < ACount; ++i) {
    auto e = qx::TqxRemoteEnvelope::Create("rc", "123456789", "file", qx::ckReliable, "technician-1", qx::TBytes(256));
    e.Sequence = i + 1;
    list.push_back(std::move(e));
  }
  if (AReorder) {
    std::mt19937 rng(7);
    for (size_t i = 2; i + 1 < ACount; i += 2)              // the first envelope defines the start
      if (rng() % 5 == 0) std::swap(list[i], list[i + 1]);  // 10 % of envelopes arrive early
  }
  return list;
}

void BM_Accept(benchmark::State& AState) {
  const size_t count = 1000000;
  const auto stream = MakeStream(count, AState.range(0) != 0);
  for (auto _ : AState) {
    AState.PauseTiming();
    auto copy = stream;
    qx::TqxReassembler r(nullptr, 512, 4000);
    AState.ResumeTiming();
    size_t delivered = 0;
    for (auto& e : copy) delivered += r.Accept(std::move(e)).size();
    if (delivered != count) AState.SkipWithError("envelopes lost");
  }
  // items_per_second: one envelope per item (ns per envelope = 1e9 / rate).
  AState.SetItemsProcessed(static_cast<int64_t>(AState.iterations() * count));
}

}  // namespace

BENCHMARK(BM_Accept)->Arg(0)->Arg(1)->ArgNames({"reordered"})->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
