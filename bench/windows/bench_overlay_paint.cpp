// Time of one repaint of the drawing overlay on a 1920x1080 monitor under wine: GDI+ paints
// the board into the window's premultiplied DIB and its coverage goes to the capture cover,
// for a few strokes, fifty long strokes, and a moving laser. Prints its figures.
//   bench_overlay_paint [--repaints N]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "annotation/annotation_board.h"
#include "annotation/win/annotation_painter.h"
#include "host/win/gdiplus_picture.h"
#include "screen/capture_cover.h"

using namespace qx;

namespace {

// The DIB, the GDI+ surface and the alpha mask below all take their size from these two values.
constexpr int32_t kW = 1920, kH = 1080;

// Owns a 32-bit DIB section that Repaint clears, paints into through GDI+ and reads back as the
// overlay's pixel buffer.
struct TDib {
  HDC DC = nullptr;
  HBITMAP Bitmap = nullptr;
  uint8_t* Bits = nullptr;
  TDib() {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = kW;
    bi.bmiHeader.biHeight = -kH;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    // The negative height makes the DIB top-down, so Bits starts at the top row and Bits[i * 4 +
    // 3] is the alpha byte of pixel i in reading order.
    Bitmap = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    Bits = static_cast<uint8_t*>(bits);
  }
  ~TDib() {
    if (Bitmap) DeleteObject(Bitmap);
  }
};

// One repaint as the overlay does it; milliseconds.
double Repaint(TDib& ADib, TqxAnnotationBoard& ABoard, TqxCaptureCover& ACover) {
  const auto start = std::chrono::steady_clock::now();
  // Zeroing every byte makes the whole frame transparent before painting, so strokes from the
  // previous board do not carry over.
  std::memset(ADib.Bits, 0, size_t(kW) * kH * 4);
  {
    // Wraps the DIB memory with a stride of kW * 4 in premultiplied ARGB, so GDI+ draws straight
    // into Bits; the block ends before the alpha is read so that surface and graphics are
    // destroyed first.
    Gdiplus::Bitmap surface(kW, kH, kW * 4, PixelFormat32bppPARGB, ADib.Bits);
    Gdiplus::Graphics g(&surface);
    PaintAnnotations(g, ABoard.Strokes(), ABoard.Lasers(), {0, 0, double(kW), double(kH)}, ABoard.NowMs(),
                     [](const TqxPeerID&) { return std::string("Anna Berger"); });
  }
  // Lets pending GDI drawing finish before the CPU reads Bits.
  GdiFlush();
  std::vector<uint8_t> mask(size_t(kW) * kH);
  // The alpha byte of each pixel becomes its coverage for the capture cover.
  for (size_t i = 0; i < mask.size(); ++i) mask[i] = ADib.Bits[i * 4 + 3];
  ACover.SetLayer(1, TRect{0, 0, kW, kH}, std::move(mask));
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void Report(const char* AName, std::vector<double> ATimes) {
  // Sorting makes the p50 and p95 values plain index lookups; with 60 repaints they are entries 30
  // and 57.
  std::sort(ATimes.begin(), ATimes.end());
  double sum = 0;
  for (double t : ATimes) sum += t;
  std::printf("%-28s %4zu repaints  mean %6.2f ms  p50 %6.2f ms  p95 %6.2f ms\n", AName, ATimes.size(),
              sum / ATimes.size(), ATimes[ATimes.size() / 2], ATimes[ATimes.size() * 95 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  int repaints = 60;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--repaints") == 0) repaints = std::max(5, std::atoi(argv[i + 1]));
  if (!EnsureGdiPlus()) {
    std::printf("GDI+ steht nicht zur Verfügung\n");
    return 1;
  }
  TDib dib;
  TqxCaptureCover cover;
  // With the cover active, SetLayer in each repaint takes part in the timing.
  cover.SetActive(true);

  // Five shapes, one per tool, each moved 9000 units further right.
  TqxAnnotationBoard few;
  const TqxAnnotTool tools[] = {atRect, atArrow, atPen, atMarker, atText};
  for (int i = 0; i < 5; ++i) {
    TqxAnnotationMessage m = TqxAnnotationMessage::Create(aoShape);
    m.ID = std::to_string(i);
    m.Tool = tools[i];
    m.Text = "Hier klicken";
    m.Points = {{uint16_t(5000 + i * 9000), 10000}, {uint16_t(20000 + i * 9000), 40000}, {30000, 50000}};
    few.Apply("anna", m, 0x0000FF, false);
  }
  TqxAnnotationBoard many;
  for (int i = 0; i < 50; ++i) {
    TqxAnnotationMessage m = TqxAnnotationMessage::Create(aoShape);
    m.ID = std::to_string(i);
    // 200 points per stroke, 300 units apart in X (up to 59700), with a small vertical zigzag.
    for (int p = 0; p < 200; ++p) m.Points.push_back({uint16_t(p * 300), uint16_t(i * 1200 + (p % 7) * 100)});
    many.Apply("anna", m, 0x0000FF, false);
  }
  TqxAnnotationBoard laser, empty;

  std::vector<double> a, b, c, d;
  // The empty board times only the clear, the GDI+ setup and the mask copy, as a baseline for the
  // other runs.
  for (int i = 0; i < repaints; ++i) d.push_back(Repaint(dib, empty, cover));
  for (int i = 0; i < repaints; ++i) a.push_back(Repaint(dib, few, cover));
  for (int i = 0; i < repaints; ++i) b.push_back(Repaint(dib, many, cover));
  for (int i = 0; i < repaints; ++i) {
    // Each repaint moves the laser 500 units right; nothing here calls Expire, so its trail keeps
    // every point.
    laser.MoveLaser("anna", TqxLaserMessage{"*", uint16_t(1000 + i * 500), 30000, true}, 0x0000FF);
    c.push_back(Repaint(dib, laser, cover));
  }
  std::printf("Zeichenebene 1920 x 1080, GDI+ und Abdeckung für die Aufnahme:\n");
  Report("nichts (Löschen, Abdeckung)", d);
  Report("5 Formen", a);
  Report("50 Striche je 200 Punkte", b);
  Report("Laserpunkt mit Spur", c);
  return 0;
}
