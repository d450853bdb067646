// Screen stream costs on a desktop-like 1920x1080 picture, tile 128, quality 85:
// a keyframe (hash + encode + container) next to one JPEG of the whole picture, a delta
// with one changed tile, and the diff of an unchanged screen.
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <random>

#include <turbojpeg.h>

#include "desktop_picture.h"
#include "screen/codec_tile.h"
#include "screen/jpeg_codec.h"
#include "screen/tile_encode_pool.h"
#include "screen/tile_sink.h"

namespace {

using qx::bench::DesktopPicture;
using qx::bench::kH;
using qx::bench::kW;
constexpr int32_t kTile = 128, kQuality = 85;

void BM_Keyframe(benchmark::State& AState) {
  qx::TqxPicture pic = DesktopPicture();
  qx::TqxJpegTileEncoder enc(kQuality);
  qx::TqxTileGrid grid(kTile);
  size_t bytes = 0;
  for (auto _ : AState) {
    bool key = false;
    auto tiles = grid.Diff(pic.Surface(), true, key);
    int64_t area;
    qx::TBytes data = qx::EncodeTileFrame(grid, enc, pic.Surface(), tiles, key, kW, kH, area);
    bytes = data.size();
    benchmark::DoNotOptimize(data);
  }
  AState.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_Keyframe)->Unit(benchmark::kMillisecond);

void BM_WholePictureJpeg(benchmark::State& AState) {
  qx::TqxPicture pic = DesktopPicture();
  qx::TqxJpegTileEncoder enc(kQuality);
  size_t bytes = 0;
  for (auto _ : AState) {
    qx::TBytes data = enc.EncodeTile(pic.Surface(), qx::TRect{0, 0, kW, kH});
    bytes = data.size();
    benchmark::DoNotOptimize(data);
  }
  AState.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_WholePictureJpeg)->Unit(benchmark::kMillisecond);

// One changed tile, found either by hashing the whole picture (GDI capture) or by
// hashing only the tiles under the reported dirty rectangle (desktop duplication).
double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Keyframe and whole-picture JPEG alternating in one loop, so both see the same machine
// load; "ratio" is keyframe CPU time over whole-picture CPU time, "bytesRatio" likewise.
void BM_KeyframeToWholePictureRatio(benchmark::State& AState) {
  qx::TqxPicture pic = DesktopPicture();
  qx::TqxJpegTileEncoder enc(kQuality);
  qx::TqxTileGrid grid(kTile);
  double keyframeSeconds = 0, wholeSeconds = 0;
  size_t keyframeBytes = 0, wholeBytes = 0;
  for (auto _ : AState) {
    double t0 = ThreadCpuSeconds();
    bool key = false;
    auto tiles = grid.Diff(pic.Surface(), true, key);
    int64_t area;
    qx::TBytes container = qx::EncodeTileFrame(grid, enc, pic.Surface(), tiles, key, kW, kH, area);
    double t1 = ThreadCpuSeconds();
    qx::TBytes whole = enc.EncodeTile(pic.Surface(), qx::TRect{0, 0, kW, kH});
    double t2 = ThreadCpuSeconds();
    keyframeSeconds += t1 - t0;
    wholeSeconds += t2 - t1;
    keyframeBytes = container.size();
    wholeBytes = whole.size();
  }
  AState.counters["ratio"] = keyframeSeconds / wholeSeconds;
  AState.counters["bytesRatio"] = double(keyframeBytes) / double(wholeBytes);
}
BENCHMARK(BM_KeyframeToWholePictureRatio)->Unit(benchmark::kMillisecond);

double ProcessCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double WallSeconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A keyframe as the capture source makes it (hash every tile, encode on the calling thread
// and range(0) helpers) against one tjCompress2 4:4:4 encode of the whole picture, in
// turns: "cpuRatio" counts the CPU of all threads of the process, "wallRatio" the elapsed time.
void BM_PooledKeyframeToTurboJpeg(benchmark::State& AState) {
  qx::TqxPicture pic = DesktopPicture();
  qx::TqxJpegTileEncoder own(kQuality);
  qx::TqxTileEncodePool pool(static_cast<int32_t>(AState.range(0)),
                             [] { return std::make_unique<qx::TqxJpegTileEncoder>(kQuality); });
  qx::TqxTileGrid grid(kTile);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long jpegSize = 0;
  double keyCpu = 0, keyWall = 0, tjCpu = 0, tjWall = 0;
  for (auto _ : AState) {
    const double c0 = ProcessCpuSeconds(), w0 = WallSeconds();
    bool key = false;
    auto tiles = grid.Diff(pic.Surface(), true, key);
    int64_t area;
    qx::TBytes container = pool.EncodeFrame(grid, own, pic.Surface(), tiles, key, kW, kH, area);
    const double c1 = ProcessCpuSeconds(), w1 = WallSeconds();
    if (tjCompress2(tj, pic.Pixels.data(), kW, kW * 4, kH, TJPF_BGRX, &jpeg, &jpegSize, TJSAMP_444, kQuality, 0) != 0)
      AState.SkipWithError("tjCompress2 failed");
    const double c2 = ProcessCpuSeconds(), w2 = WallSeconds();
    keyCpu += c1 - c0;
    keyWall += w1 - w0;
    tjCpu += c2 - c1;
    tjWall += w2 - w1;
    benchmark::DoNotOptimize(container);
  }
  tjFree(jpeg);
  tjDestroy(tj);
  AState.counters["cpuRatio"] = keyCpu / tjCpu;
  AState.counters["wallRatio"] = keyWall / tjWall;
  AState.counters["tjMs"] = 1000.0 * tjWall / double(AState.iterations());
}
BENCHMARK(BM_PooledKeyframeToTurboJpeg)->ArgName("helpers")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_DeltaOneTile(benchmark::State& AState) {
  const bool fullDiff = AState.range(0) != 0;
  qx::TqxPicture pic = DesktopPicture();
  qx::TqxJpegTileEncoder enc(kQuality);
  qx::TqxTileGrid grid(kTile);
  bool key = false;
  grid.Diff(pic.Surface(), false, key);
  size_t bytes = 0;
  uint8_t* pixel = pic.Pixels.data() + (size_t(300) * kW + 500) * 4;
  const std::vector<qx::TRect> dirty = {{500, 300, 501, 301}};
  for (auto _ : AState) {
    pixel[1] ^= 0x40;  // a caret blinking in one tile
    auto tiles = fullDiff ? grid.Diff(pic.Surface(), false, key)
                          : grid.DiffCandidates(pic.Surface(), grid.TilesInRects(dirty, 0), false, key);
    int64_t area;
    qx::TBytes data = qx::EncodeTileFrame(grid, enc, pic.Surface(), tiles, key, kW, kH, area);
    if (tiles.size() != 1) AState.SkipWithError("expected one changed tile");
    bytes = data.size();
    benchmark::DoNotOptimize(data);
  }
  AState.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_DeltaOneTile)->ArgName("fullDiff")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_DiffUnchanged(benchmark::State& AState) {
  qx::TqxPicture pic = DesktopPicture();
  qx::TqxTileGrid grid(static_cast<int32_t>(AState.range(0)));
  bool key = false;
  grid.Diff(pic.Surface(), false, key);
  for (auto _ : AState) {
    auto tiles = grid.Diff(pic.Surface(), false, key);
    if (!tiles.empty()) AState.SkipWithError("unchanged picture reported changes");
    benchmark::DoNotOptimize(tiles);
  }
  AState.SetBytesProcessed(int64_t(AState.iterations()) * int64_t(pic.Pixels.size()));
}
BENCHMARK(BM_DiffUnchanged)->Arg(64)->Arg(128)->Unit(benchmark::kMillisecond);

void BM_DecodeKeyframe(benchmark::State& AState) {
  qx::TqxPicture pic = DesktopPicture();
  qx::TqxJpegTileEncoder enc(kQuality);
  qx::TqxTileGrid grid(kTile);
  bool key = false;
  auto tiles = grid.Diff(pic.Surface(), true, key);
  int64_t area;
  const qx::TBytes data = qx::EncodeTileFrame(grid, enc, pic.Surface(), tiles, key, kW, kH, area);
  qx::TqxTileSurfaceSink sink;
  for (auto _ : AState) benchmark::DoNotOptimize(sink.DecodeRaw(data));
}
BENCHMARK(BM_DecodeKeyframe)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
