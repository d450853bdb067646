// A file on its whole way through the relay on loopback: the technician downloads it from
// the host's shared folder (offer, hash, chunks under the credit window, done, hash check),
// next to a raw HTTP copy of the same bytes (posted to a server and fetched back) in the
// same run.
//   BM_FileDownload/<MiB>/<acknowledgement tick ms of both peers>
// Counters: MiB/s of each, their ratio, and how much the process grew at its peak.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>

#include "files/file_transfer.h"
#include "relay_system.h"
#include "utils/file_io.h"

namespace {
using namespace qx;
using namespace qx::bench;
namespace fs = std::filesystem;

const bool kAllocatorTuned = (qxKeepFreedMemoryForReuse(), true);  // as qxgateway and qxviewer run

double PeakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Written in blocks, so making the file does not itself raise the peak.
bool WriteRandomFile(const std::string& APath, int64_t ASize) {
  std::mt19937_64 rng(3);
  TqxFilePtr f(std::fopen(APath.c_str(), "wb"));
  TBytes block(1 << 20);
  for (int64_t left = ASize; f && left > 0;) {
    for (size_t i = 0; i + 8 <= block.size(); i += 8) {
      const uint64_t v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
    if (std::fwrite(block.data(), 1, n, f.get()) != n) return false;
    left -= static_cast<int64_t>(n);
  }
  return f && std::fflush(f.get()) == 0;
}

void BM_FileDownload(benchmark::State& AState) {
  const int64_t size = AState.range(0) * 1024 * 1024;
  const int tickMs = static_cast<int>(AState.range(1));
  const fs::path dir = fs::temp_directory_path() / ("qx-bench-files-" + std::to_string(::getpid()));
  fs::create_directories(dir / "Freigabe");
  fs::create_directories(dir / "Eingang");
  const std::string file = (dir / "Freigabe" / "gross.bin").string();
  if (!WriteRandomFile(file, size)) return AState.SkipWithError("cannot write the test file");
  const double idleMiB = PeakRssMiB();
  {
    TSystem system(tickMs, 1);  // OpenSSL, as qxviewer and qxgateway run
    if (!system.Error.empty()) return AState.SkipWithError(system.Error.c_str());
    auto hostFiles =
        std::make_shared<TqxFileTransferService>(system.Host->Session->ReliableChannel(std::string(TopicFile)), true);
    ConnectFileTransferService(hostFiles, system.Host->Session);
    hostFiles->SetRoots({(dir / "Freigabe").string()});
    auto techFiles = std::make_shared<TqxFileTransferService>(
        system.Technician->Session->ReliableChannel(std::string(TopicFile)), false);
    ConnectFileTransferService(techFiles, system.Technician->Session);
    techFiles->SetDownloadFolder((dir / "Eingang").string());
    std::atomic<bool> done{false}, failed{false};
    techFiles->SetOnCompleted([&](const std::string&, const std::string&, const PJSON&) { done = true; });
    techFiles->SetOnFailed([&](const std::string&, const std::string&) { failed = true; });
    for (auto _ : AState) {
      const auto start = TSteady::now();
      techFiles->RequestDownload(file, nullptr);
      if (!WaitUntil([&] { return done || failed; }, 900000) || failed) return AState.SkipWithError("download failed");
      const double seconds = MsSince(start) / 1000.0;
      AState.counters["MiB_per_s"] = static_cast<double>(size) / (1024.0 * 1024.0) / seconds;
    }
    AState.counters["peak_growth_MiB"] = PeakRssMiB() - idleMiB;
    hostFiles.reset();
    techFiles.reset();
  }
  fs::remove_all(dir);
  // The same bytes in the relay's 256 KiB pieces, posted to a plain server and fetched back.
  const double raw = RawHttpCopyMiBps(kTransferChunkSize, static_cast<int>(size / kTransferChunkSize));
  if (raw <= 0) return AState.SkipWithError("raw copy failed");
  AState.counters["raw_MiB_per_s"] = raw;
  AState.counters["ratio"] = AState.counters["MiB_per_s"] / raw;
}
// 1000 ms: the host's and the viewer's tick as shipped; shorter ticks show the window's ceiling.
BENCHMARK(BM_FileDownload)
    ->Args({100, 1000})
    ->Args({100, 100})
    ->Args({100, 10})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
