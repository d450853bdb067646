// What keeping the host's own drawings out of the picture costs the capture, per frame of
// 1920x1080: nothing drawn (the clean copy is kept), a rectangle and a laser dot drawn, and
// the overlay's side (a window's coverage handed over at every repaint).
#include <benchmark/benchmark.h>

#include "annotation/annotation_paint.h"
#include "screen/capture_cover.h"
#include "screen/tile_sink.h"

namespace {

constexpr int32_t kW = 1920, kH = 1080;

// The coverage of a 6-pixel rectangle outline and a laser dot.
std::vector<uint8_t> RectangleMask() {
  std::vector<uint8_t> mask(size_t(kW) * kH, 0);
  auto fill = [&](int32_t l, int32_t t, int32_t r, int32_t b) {
    for (int32_t y = t; y < b; ++y)
      for (int32_t x = l; x < r; ++x) mask[size_t(y) * kW + x] = 255;
  };
  fill(500, 297, 1100, 303);
  fill(500, 697, 1100, 703);
  fill(497, 300, 503, 700);
  fill(1097, 300, 1103, 700);
  fill(290, 840, 335, 885);
  return mask;
}

void BM_RepairNothingDrawn(benchmark::State& AState) {
  qx::TqxCaptureCover cover;
  cover.SetActive(true);
  qx::TqxPicture pic;
  pic.Resize(kW, kH);
  for (auto _ : AState) cover.Repair(pic.Surface(), 0, 0);
  AState.SetBytesProcessed(int64_t(AState.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_RepairNothingDrawn)->Unit(benchmark::kMillisecond);

void BM_RepairRectangleAndLaser(benchmark::State& AState) {
  qx::TqxCaptureCover cover;
  cover.SetActive(true);
  cover.SetLayer(1, qx::TRect{0, 0, kW, kH}, RectangleMask());
  qx::TqxPicture pic;
  pic.Resize(kW, kH);
  for (auto _ : AState) cover.Repair(pic.Surface(), 0, 0);
  AState.SetBytesProcessed(int64_t(AState.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_RepairRectangleAndLaser)->Unit(benchmark::kMillisecond);

void BM_RepairSystemExcludes(benchmark::State& AState) {
  qx::TqxCaptureCover cover;
  qx::TqxPicture pic;
  pic.Resize(kW, kH);
  for (auto _ : AState) cover.Repair(pic.Surface(), 0, 0);
}
BENCHMARK(BM_RepairSystemExcludes)->Unit(benchmark::kMicrosecond);

void BM_OverlayHandsOverItsCoverage(benchmark::State& AState) {
  qx::TqxCaptureCover cover;
  cover.SetActive(true);
  const std::vector<uint8_t> mask = RectangleMask();
  for (auto _ : AState) cover.SetLayer(1, qx::TRect{0, 0, kW, kH}, mask);
}
BENCHMARK(BM_OverlayHandsOverItsCoverage)->Unit(benchmark::kMillisecond);

void BM_PlanFiftyStrokes(benchmark::State& AState) {
  std::vector<qx::TqxAnnotStroke> strokes(50);
  for (size_t i = 0; i < strokes.size(); ++i) {
    strokes[i].Tool = qx::atPen;
    for (int p = 0; p < 200; ++p) strokes[i].Points.push_back({uint16_t(p * 300), uint16_t(i * 1000 + p)});
  }
  for (auto _ : AState)
    benchmark::DoNotOptimize(qx::PlanAnnotationPaint(strokes, {}, {0, 0, double(kW), double(kH)}, 0, nullptr));
}
BENCHMARK(BM_PlanFiftyStrokes)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
