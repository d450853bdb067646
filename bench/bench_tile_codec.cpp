// Screen stream costs on a desktop-like 1920x1080 picture, tile 128, quality 85:
// a keyframe (hash + encode + container) next to one JPEG of the whole picture, a delta
// with one changed tile, and the diff of an unchanged screen.
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <random>

#include <turbojpeg.h>

#include "screen/codec_tile.h"
#include "screen/jpeg_codec.h"
#include "screen/tile_encode_pool.h"
#include "screen/tile_sink.h"

namespace {

constexpr int32_t kW = 1920, kH = 1080, kTile = 128, kQuality = 85;

void FillRect(qx::TqxPicture& APic, int32_t AL, int32_t AT, int32_t AR, int32_t AB, uint32_t AColour) {
  for (int32_t y = std::max(0, AT); y < std::min(AB, APic.Height); ++y)
    for (int32_t x = std::max(0, AL); x < std::min(AR, APic.Width); ++x) {
      uint8_t* p = APic.Pixels.data() + (size_t(y) * APic.Width + x) * 4;
      p[0] = uint8_t(AColour);
      p[1] = uint8_t(AColour >> 8);
      p[2] = uint8_t(AColour >> 16);
    }
}

// Desktop wallpaper gradient, windows with title bars, lines of "text", a toolbar of
// icons and a photo; what a support session typically shows.
qx::TqxPicture DesktopPicture() {
  qx::TqxPicture pic;
  pic.Resize(kW, kH);
  for (int32_t y = 0; y < kH; ++y)
    for (int32_t x = 0; x < kW; ++x) {
      uint8_t* p = pic.Pixels.data() + (size_t(y) * kW + x) * 4;
      p[0] = uint8_t(120 + 100 * y / kH);
      p[1] = uint8_t(60 + 60 * x / kW);
      p[2] = uint8_t(30 + 40 * (x + y) / (kW + kH));
    }
  std::mt19937 rng(42);
  struct TWin {
    int32_t L, T, R, B;
  } wins[] = {{80, 60, 1100, 820}, {700, 200, 1800, 980}, {200, 500, 900, 1000}};
  for (const auto& w : wins) {
    FillRect(pic, w.L - 1, w.T - 1, w.R + 1, w.B + 1, 0x404040);
    FillRect(pic, w.L, w.T, w.R, w.B, 0xFFFFFF);
    FillRect(pic, w.L, w.T, w.R, w.T + 30, 0x2B579A);
    for (int32_t y = w.T + 50; y + 12 < w.B - 10; y += 20)  // lines of glyphs
      for (int32_t x = w.L + 20; x < w.R - 40;) {
        const int32_t word = 20 + int32_t(rng() % 60);
        for (int32_t gx = x; gx < std::min(x + word, w.R - 40); gx += 7)
          for (int32_t k = 0; k < 6; ++k) {
            const int32_t px = gx + int32_t(rng() % 6), py = y + int32_t(rng() % 12);
            FillRect(pic, px, py, px + 1, py + 1 + int32_t(rng() % 3), 0x202020);
          }
        x += word + 8;
      }
  }
  for (int32_t i = 0; i < 24; ++i) FillRect(pic, 10 + i * 44, kH - 40, 42 + i * 44, kH - 8, rng() & 0xFFFFFF);
  for (int32_t y = 560; y < 940; ++y)  // a photo: smooth shapes with grain
    for (int32_t x = 1240; x < 1760; ++x) {
      uint8_t* p = pic.Pixels.data() + (size_t(y) * kW + x) * 4;
      const double v = 128 + 60 * std::sin(x / 23.0) * std::cos(y / 31.0);
      p[0] = uint8_t(std::clamp(v + int(rng() % 16), 0.0, 255.0));
      p[1] = uint8_t(std::clamp(v * 0.8 + int(rng() % 16), 0.0, 255.0));
      p[2] = uint8_t(std::clamp(255 - v + int(rng() % 16), 0.0, 255.0));
    }
  return pic;
}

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
