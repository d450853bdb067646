// Masking throughput on a 20 MB log (the default package limit): the four built-in
// patterns and the date rule, with and without one catalog pattern.
#include <benchmark/benchmark.h>

#include <string>

#include "diagnostics/diag_masker.h"

namespace {

// Log lines of a practice application: mostly plain text, now and then an address,
// an insurance number, an IBAN or an old date.
std::string MakeLog(size_t ABytes) {
  std::string text;
  text.reserve(ABytes + 256);
  for (int i = 0; text.size() < ABytes; ++i) {
    text += "2024-05-01 12:" + std::to_string(10 + i % 50) + ":07.123 [INFO ] Praxisverwaltung: Vorgang " +
            std::to_string(100000 + i) + " für Größe " + std::to_string(i % 97) + " abgeschlossen\r\n";
    if (i % 17 == 0)
      text += "2024-05-01 12:00:00.000 [WARN ] Versand an patient" + std::to_string(i) + "@example.de\r\n";
    if (i % 23 == 0) text += "2024-05-01 12:00:00.000 [INFO ] Versicherung 1234 567890 geprüft\r\n";
    if (i % 41 == 0) text += "2024-05-01 12:00:00.000 [INFO ] Konto DE89 3704 0044 0532 0130 00\r\n";
    if (i % 29 == 0) text += "2024-05-01 12:00:00.000 [INFO ] Geburtsdatum 03.04.1975, Termin 01.02.2024\r\n";
  }
  return text;
}

void BM_MaskBuiltIn(benchmark::State& AState) {
  const std::string log = MakeLog(20u << 20);
  qx::TqxDiagMasker masker({}, "***", 2025);
  for (auto _ : AState) {
    std::string masked = masker.Mask(log);
    benchmark::DoNotOptimize(masked);
  }
  AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations()) * static_cast<int64_t>(log.size()));
  AState.counters["masked"] = masker.MaskedCount() / static_cast<double>(AState.iterations());
}

void BM_MaskWithCatalogPattern(benchmark::State& AState) {
  const std::string log = MakeLog(20u << 20);
  qx::TqxDiagMasker masker({R"(Vorgang \d{6})"}, "***", 2025);
  for (auto _ : AState) {
    std::string masked = masker.Mask(log);
    benchmark::DoNotOptimize(masked);
  }
  AState.SetBytesProcessed(static_cast<int64_t>(AState.iterations()) * static_cast<int64_t>(log.size()));
}

}  // namespace

BENCHMARK(BM_MaskBuiltIn)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_MaskWithCatalogPattern)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK_MAIN();
