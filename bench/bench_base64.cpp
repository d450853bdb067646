// Base64 and the relay's JSON bodies. The block codec runs next to the one-character-at-a-
// time codec it replaced (kept here as the yardstick), so both ratios come from one run:
//   BM_Base64Encode/<0 block, 1 per character>, BM_Base64Decode/<same>: 100 KB, 76-char lines
//   BM_RelayBodyWrite / BM_RelayBodyRead: one 256 KiB envelope as the relay sends it
//     ({"m":[{"e":<Base64>}]}), written and read back to bytes; BM_Copy is memcpy of the
//     same Base64 text, the floor. The allocator is tuned as in qxgateway and qxviewer.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <random>

#include "base64_percharacter.h"
#include "core/posix/allocator_tuning.h"
#include "utils/base64.h"
#include "utils/json.h"

namespace {

using namespace qx;
namespace percharacter = qx::test::percharacter;

const bool kAllocatorTuned = (qxKeepFreedMemoryForReuse(), true);

TBytes RandomData(size_t ASize) {
  std::mt19937 random(1);
  TBytes data(ASize);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  return data;
}

void BM_Base64Encode(benchmark::State& AState) {
  const TBytes data = RandomData(100 * 1024);
  const bool old = AState.range(0) != 0;
  for (auto _ : AState) {
    std::string text = old ? percharacter::Encode(data, 76) : Base64Encode(data, 76);
    benchmark::DoNotOptimize(text.data());
  }
  AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations() * data.size()));
  AState.SetLabel(old ? "per character" : "block");
}
BENCHMARK(BM_Base64Encode)->Arg(0)->Arg(1);

void BM_Base64Decode(benchmark::State& AState) {
  const TBytes data = RandomData(100 * 1024);
  const std::string text = Base64Encode(data, 76);
  const bool old = AState.range(0) != 0;
  for (auto _ : AState) {
    TBytes back = old ? percharacter::Decode(text) : Base64Decode(text);
    benchmark::DoNotOptimize(back.data());
  }
  AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations() * data.size()));
  AState.SetLabel(old ? "per character" : "block");
}
BENCHMARK(BM_Base64Decode)->Arg(0)->Arg(1);

constexpr size_t kEnvelope = 256 * 1024;

std::string RelayBody(const TBytes& AEnvelope) {
  PJSON body = NewJSONObject(), list = NewJSONArray(), e = NewJSONObject();
  e->PutBytes("e", AEnvelope);
  list->Add(e);
  body->PutO("m", list);
  return body->AsJSON();
}

void BM_RelayBodyWrite(benchmark::State& AState) {
  const TBytes envelope = RandomData(kEnvelope);
  for (auto _ : AState) {
    std::string text = RelayBody(envelope);
    benchmark::DoNotOptimize(text.data());
  }
  AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations() * kEnvelope));
}
BENCHMARK(BM_RelayBodyWrite);

void BM_RelayBodyRead(benchmark::State& AState) {
  const TBytes envelope = RandomData(kEnvelope);
  const std::string text = RelayBody(envelope);
  for (auto _ : AState) {
    bool ok = false;
    PJSON body = ParseJSONText(text, ok);
    TBytes back = ok ? body->GetN("m")->Item(0)->GetBytes("e") : TBytes();
    if (back.size() != kEnvelope) return AState.SkipWithError("envelope lost");
    benchmark::DoNotOptimize(back.data());
  }
  AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations() * kEnvelope));
}
BENCHMARK(BM_RelayBodyRead);

void BM_Copy(benchmark::State& AState) {
  const std::string text = RelayBody(RandomData(kEnvelope));
  for (auto _ : AState) {
    std::string copy(text.size(), '\0');
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
  }
  AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations() * kEnvelope));
}
BENCHMARK(BM_Copy);

}  // namespace

BENCHMARK_MAIN();
