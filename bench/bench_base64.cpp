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

#include "core/posix/allocator_tuning.h"
#include "utils/base64.h"
#include "utils/json.h"

namespace {

using namespace qx;

const bool kAllocatorTuned = (qxKeepFreedMemoryForReuse(), true);

namespace percharacter {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Encode(const TBytes& AData, size_t ALineLength) {
  std::string out;
  out.reserve((AData.size() + 2) / 3 * 4 * 79 / 76);
  size_t col = 0;
  auto put = [&](char c) {
    if (ALineLength && col == ALineLength) {
      out += "\r\n";
      col = 0;
    }
    out += c;
    ++col;
  };
  size_t i = 0;
  for (; i + 3 <= AData.size(); i += 3) {
    uint32_t n = (uint32_t(AData[i]) << 16) | (uint32_t(AData[i + 1]) << 8) | AData[i + 2];
    put(kAlphabet[(n >> 18) & 63]);
    put(kAlphabet[(n >> 12) & 63]);
    put(kAlphabet[(n >> 6) & 63]);
    put(kAlphabet[n & 63]);
  }
  if (i < AData.size()) {
    uint32_t n = uint32_t(AData[i]) << 16;
    if (i + 1 < AData.size()) n |= uint32_t(AData[i + 1]) << 8;
    put(kAlphabet[(n >> 18) & 63]);
    put(kAlphabet[(n >> 12) & 63]);
    put(i + 1 < AData.size() ? kAlphabet[(n >> 6) & 63] : '=');
    put('=');
  }
  return out;
}

TBytes Decode(std::string_view AText) {
  static const auto table = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  TBytes out;
  out.reserve(AText.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : AText) {
    if (c == '=') break;
    int8_t v = table[static_cast<uint8_t>(c)];
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}
}  // namespace percharacter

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
