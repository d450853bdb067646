/*
 * Builds the same 1920x1080 picture on every call, four bytes per pixel: a gradient background,
 * three overlapping framed windows with title bars and speckled "text", a row of coloured squares
 * and a grainy wave pattern. FillRect clips each rectangle to the picture, and one generator
 * seeded with 42 draws every random value in a fixed order, so runs stay comparable.
 */
#pragma once
// A desktop-like 1920x1080 picture for the screen benchmarks: wallpaper gradient, windows
// with title bars, lines of "text", a toolbar of icons and a photo.
#include <algorithm>
#include <cmath>
#include <random>

#include "screen/tile_sink.h"

namespace qx::bench {

constexpr int32_t kW = 1920, kH = 1080;

// The rectangle is half-open, [AL,AR) by [AT,AB), and clipped to the picture.
inline void FillRect(qx::TqxPicture& APic, int32_t AL, int32_t AT, int32_t AR, int32_t AB, uint32_t AColour) {
  for (int32_t y = std::max(0, AT); y < std::min(AB, APic.Height); ++y)
    for (int32_t x = std::max(0, AL); x < std::min(AR, APic.Width); ++x) {
      uint8_t* p = APic.Pixels.data() + (size_t(y) * APic.Width + x) * 4;
      p[0] = uint8_t(AColour);
      p[1] = uint8_t(AColour >> 8);
      // The colour's low byte goes to byte 0 and its high byte to byte 2; byte 3 keeps what Resize
      // left.
      p[2] = uint8_t(AColour >> 16);
    }
}

// What a support session typically shows.
inline qx::TqxPicture DesktopPicture() {
  qx::TqxPicture pic;
  pic.Resize(kW, kH);
  for (int32_t y = 0; y < kH; ++y)
    for (int32_t x = 0; x < kW; ++x) {
      uint8_t* p = pic.Pixels.data() + (size_t(y) * kW + x) * 4;
      // Integer division: y=1079 gives 120 + 107900/1080 = 219.
      p[0] = uint8_t(120 + 100 * y / kH);
      p[1] = uint8_t(60 + 60 * x / kW);
      p[2] = uint8_t(30 + 40 * (x + y) / (kW + kH));
    }
  std::mt19937 rng(42);
  struct TWin {
    int32_t L, T, R, B;
  } wins[] = {{80, 60, 1100, 820}, {700, 200, 1800, 980}, {200, 500, 900, 1000}};
  for (const auto& w : wins) {
    // The border is filled first and the interior then covers it, leaving a one-pixel frame.
    FillRect(pic, w.L - 1, w.T - 1, w.R + 1, w.B + 1, 0x404040);
    FillRect(pic, w.L, w.T, w.R, w.B, 0xFFFFFF);
    FillRect(pic, w.L, w.T, w.R, w.T + 30, 0x2B579A);
    for (int32_t y = w.T + 50; y + 12 < w.B - 10; y += 20)  // lines of glyphs
      for (int32_t x = w.L + 20; x < w.R - 40;) {
        // Each word is 20 to 79 pixels wide, with a glyph column every 7 pixels of six dots 1 to 3
        // pixels tall.
        const int32_t word = 20 + int32_t(rng() % 60);
        for (int32_t gx = x; gx < std::min(x + word, w.R - 40); gx += 7)
          for (int32_t k = 0; k < 6; ++k) {
            const int32_t px = gx + int32_t(rng() % 6), py = y + int32_t(rng() % 12);
            FillRect(pic, px, py, px + 1, py + 1 + int32_t(rng() % 3), 0x202020);
          }
        x += word + 8;
      }
  }
  // 24 squares of 32 pixels at a 44-pixel pitch; the last starts at x = 10 + 23*44 = 1022.
  for (int32_t i = 0; i < 24; ++i) FillRect(pic, 10 + i * 44, kH - 40, 42 + i * 44, kH - 8, rng() & 0xFFFFFF);
  for (int32_t y = 560; y < 940; ++y)  // a photo: smooth shapes with grain
    for (int32_t x = 1240; x < 1760; ++x) {
      uint8_t* p = pic.Pixels.data() + (size_t(y) * kW + x) * 4;
      const double v = 128 + 60 * std::sin(x / 23.0) * std::cos(y / 31.0);
      // Clamping keeps the value plus grain within 0..255 before the cast.
      p[0] = uint8_t(std::clamp(v + int(rng() % 16), 0.0, 255.0));
      p[1] = uint8_t(std::clamp(v * 0.8 + int(rng() % 16), 0.0, 255.0));
      p[2] = uint8_t(std::clamp(255 - v + int(rng() % 16), 0.0, 255.0));
    }
  return pic;
}

}  // namespace qx::bench
