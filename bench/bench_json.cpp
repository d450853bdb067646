// Parse and write throughput of the JSON model on 1 MB and 10 MB documents.
#include <benchmark/benchmark.h>

#include "utils/json.h"

namespace {

// Adds objects until the serialised text reaches ABytes; the text is measured only every 1000
// objects, so the result can overshoot by up to that many objects.
std::string MakeDocument(size_t ABytes) {
  qx::PJSON root = qx::NewJSONArray();
  std::string text;
  for (int i = 0; text.size() < ABytes; ++i) {
    qx::PJSON o = qx::NewJSONObject();
    // The quote, tab, backslash and non-ASCII letter make the writer escape characters.
    o->PutS("name", "Datei \"" + std::to_string(i) + "\"\tmit/Pfad\\ä");
    o->PutI("size", int64_t(i) * 7919);
    o->PutD("ratio", i / 7.0);
    o->PutB("dir", i % 2 == 0);
    o->PutS("path", "C:\\Users\\anna\\Documents\\Bericht " + std::to_string(i) + ".docx");
    root->Add(o);
    if (i % 1000 == 999) text = root->AsJSON();
  }
  return root->AsJSON();
}

void BM_Parse(benchmark::State& AState) {
  // range(0) is 1 or 10, and shifting by 20 gives 1 MiB or 10 MiB (10 << 20 = 10485760).
  std::string doc = MakeDocument(static_cast<size_t>(AState.range(0)) << 20);
  for (auto _ : AState) {
    bool ok;
    auto v = qx::ParseJSONText(doc, ok);
    benchmark::DoNotOptimize(v);
  }
  AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations()) * static_cast<int64_t>(doc.size()));
}

void BM_Write(benchmark::State& AState) {
  std::string doc = MakeDocument(static_cast<size_t>(AState.range(0)) << 20);
  // Parsing once before the loop leaves only AsJSON timed.
  qx::PJSON v = qx::ParseJSONText(doc);
  for (auto _ : AState) {
    std::string text = v->AsJSON();
    benchmark::DoNotOptimize(text);
  }
  // Both benchmarks count the document's size as bytes processed.
  AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations()) * static_cast<int64_t>(doc.size()));
}

}  // namespace

BENCHMARK(BM_Parse)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
