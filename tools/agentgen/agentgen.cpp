// Draws the built-in welcome pictures of the host: flat portraits of a friendly support
// agent with a headset, one PNG each, and the resource script that embeds them.
// Runs on the build machine: agentgen <output folder>.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 386;  // twice the size the welcome panel shows, for high-DPI screens
constexpr int kHeight = 456;
// 4 samples per axis make 16 tests per pixel, so edge coverage moves in steps of 1/16.
constexpr int kSamples = 4;  // per axis, for smooth edges
constexpr double kPi = 3.14159265358979323846;

// Opaque RGB only; opacity is passed separately to Fill, and the canvas keeps it as the fourth
// byte of each pixel.
struct TColor {
  uint8_t r, g, b;
};

// A region in units of the width, with the box that holds it.
struct TShape {
  // Takes coordinates in width units: x runs from 0 to 1 across the picture, and y runs from 0
  // down to kHeight / kWidth, about 1.18.
  std::function<bool(double, double)> Inside;
  // The default box, from (-1, -1) to (2, 3), is larger than the whole picture in width units, so
  // a shape that sets no box of its own is tested at every pixel after Fill clamps the box to the
  // canvas.
  double X0 = -1, Y0 = -1, X1 = 2, Y1 = 3;
};

// Holds RGBA pixels, 4 bytes each, row after row, starting as all zeros; any pixel that no Fill
// reaches stays fully transparent in the PNG.
class TCanvas {
 public:
  TCanvas() : FPixels(size_t(kWidth) * kHeight * 4, 0) {}

  // Paints AShape over the picture with opacity AAlpha.
  void Fill(const TShape& AShape, TColor AColor, double AAlpha = 1.0) {
    // Both axes scale by the width, so y = 1.0 is pixel row 386, not the bottom edge.
    const double scale = kWidth;
    // Floor and ceil widen the box to every pixel the shape may touch, and the clamps keep it on
    // the canvas. Example: the backdrop Circle(0.5, 0.62, 0.47) has X0 = 0.03, giving px0 =
    // floor(11.58) = 11, and Y1 = 1.09, giving py1 = ceil(420.74) = 421.
    int px0 = std::max(0, int(std::floor(AShape.X0 * scale)));
    int py0 = std::max(0, int(std::floor(AShape.Y0 * scale)));
    int px1 = std::min(kWidth, int(std::ceil(AShape.X1 * scale)));
    int py1 = std::min(kHeight, int(std::ceil(AShape.Y1 * scale)));
    for (int y = py0; y < py1; ++y)
      for (int x = px0; x < px1; ++x) {
        int inside = 0;
        for (int sy = 0; sy < kSamples; ++sy)
          for (int sx = 0; sx < kSamples; ++sx) {
            // Samples sit at the centres of a 4 by 4 grid inside the pixel, at offsets 0.125,
            // 0.375, 0.625 and 0.875.
            double ux = (x + (sx + 0.5) / kSamples) / scale;
            double uy = (y + (sy + 0.5) / kSamples) / scale;
            if (AShape.Inside(ux, uy)) ++inside;
          }
        // Coverage scales the opacity: 12 of 16 samples at alpha 0.35 blend with 0.2625. Pixels
        // with no sample inside are left untouched.
        if (inside) Blend(x, y, AColor, AAlpha * inside / double(kSamples * kSamples));
      }
  }

  // Each row gets a leading filter byte 0 (no filter), all rows are deflated by zlib at level 9
  // into one IDAT chunk, and the chunks follow the PNG signature. Returns false if compression,
  // opening, writing or closing fails.
  bool WritePng(const std::string& AFileName) const {
    std::vector<uint8_t> raw;
    // Each row is one filter byte plus 386 * 4 = 1544 pixel bytes.
    raw.reserve(size_t(kHeight) * (kWidth * 4 + 1));
    for (int y = 0; y < kHeight; ++y) {
      raw.push_back(0);
      raw.insert(raw.end(), FPixels.begin() + size_t(y) * kWidth * 4, FPixels.begin() + size_t(y + 1) * kWidth * 4);
    }
    // compressBound gives the worst-case size; compress2 then lowers packedSize to the real
    // length, which the resize keeps.
    uLongf packedSize = compressBound(uLong(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 9) != Z_OK) return false;
    packed.resize(packedSize);

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutU32(header, kWidth);
    PutU32(header, kHeight);
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
    Chunk(out, "IHDR", header);
    Chunk(out, "IDAT", packed);
    Chunk(out, "IEND", {});
    std::FILE* f = std::fopen(AFileName.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    // fclose is checked as well, since buffered bytes may only fail to reach the file when it is
    // flushed.
    return std::fclose(f) == 0 && ok;
  }

 private:
  // Composites the colour over the pixel with straight (not premultiplied) alpha. On an empty
  // pixel (da = 0) at alpha 0.5, oa is 0.5, the colour becomes exactly AColor, and the stored
  // alpha is lround(127.5) = 128. Over the opaque backdrop (da = 1), oa is 1 and the colour is a
  // plain mix.
  void Blend(int AX, int AY, TColor AColor, double AAlpha) {
    uint8_t* p = &FPixels[(size_t(AY) * kWidth + AX) * 4];
    double da = p[3] / 255.0;
    double oa = AAlpha + da * (1 - AAlpha);
    auto mix = [&](uint8_t src, uint8_t dst) {
      // oa is zero only when both opacities are zero; the divisor 1 then avoids dividing by zero
      // and gives 0.
      return uint8_t(std::lround((src * AAlpha + dst * da * (1 - AAlpha)) / (oa > 0 ? oa : 1)));
    };
    p[0] = mix(AColor.r, p[0]);
    p[1] = mix(AColor.g, p[1]);
    p[2] = mix(AColor.b, p[2]);
    p[3] = uint8_t(std::lround(oa * 255));
  }
  // Big-endian, as PNG lengths, sizes and CRCs require.
  static void PutU32(std::vector<uint8_t>& AOut, uint32_t AValue) {
    for (int s = 24; s >= 0; s -= 8) AOut.push_back(uint8_t(AValue >> s));
  }
  // Writes length, 4-character type, data, then a CRC-32 over the type and data only; start marks
  // where the type begins so the length is left out.
  static void Chunk(std::vector<uint8_t>& AOut, const char* AType, const std::vector<uint8_t>& AData) {
    PutU32(AOut, uint32_t(AData.size()));
    size_t start = AOut.size();
    AOut.insert(AOut.end(), AType, AType + 4);
    AOut.insert(AOut.end(), AData.begin(), AData.end());
    uLong crc = crc32(0, AOut.data() + start, uInt(AOut.size() - start));
    PutU32(AOut, uint32_t(crc));
  }

  std::vector<uint8_t> FPixels;
};

// Shapes.
TShape Ellipse(double cx, double cy, double rx, double ry) {
  // Inside when the radius-normalised distance is at most 1, boundary included; the box is the
  // ellipse's bounding rectangle.
  return {[=](double x, double y) {
            double dx = (x - cx) / rx, dy = (y - cy) / ry;
            return dx * dx + dy * dy <= 1;
          },
          cx - rx, cy - ry, cx + rx, cy + ry};
}
TShape Circle(double cx, double cy, double r) { return Ellipse(cx, cy, r, r); }
TShape RoundRect(double x0, double y0, double x1, double y1, double r) {
  // qx and qy measure how far the point reaches past the rectangle shrunk by r; both are 0 along
  // the straight stretches, so only corner points are tested against the radius. Example with x0 =
  // 0, r = 0.03 and x = 0.01 halfway down: qx = 0.02, qy = 0, so the point is inside.
  return {[=](double x, double y) {
            if (x < x0 || x > x1 || y < y0 || y > y1) return false;
            double qx = std::max({x0 + r - x, 0.0, x - (x1 - r)});
            double qy = std::max({y0 + r - y, 0.0, y - (y1 - r)});
            return qx * qx + qy * qy <= r * r;
          },
          x0, y0, x1, y1};
}
TShape Segment(double ax, double ay, double bx, double by, double width) {
  // The point is projected onto the line, and t is clamped to [0, 1] so the ends become round
  // caps; the result is a band of the given width compared in squared distance with (width/2)^2.
  return {[=](double x, double y) {
            double vx = bx - ax, vy = by - ay;
            double t = std::clamp(((x - ax) * vx + (y - ay) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
            double dx = x - (ax + t * vx), dy = y - (ay + t * vy);
            return dx * dx + dy * dy <= width * width / 4;
          },
          std::min(ax, bx) - width, std::min(ay, by) - width, std::max(ax, bx) + width, std::max(ay, by) + width};
}
// A stroke along an ellipse between two angles (degrees, 0 = right, 90 = down).
TShape Arc(double cx, double cy, double rx, double ry, double from, double to, double width) {
  TShape r;
  r.X0 = cx - rx - width;
  r.Y0 = cy - ry - width;
  r.X1 = cx + rx + width;
  r.Y1 = cy + ry + width;
  r.Inside = [=](double x, double y) {
    // The angle is taken after dividing by the radii, so it is the ellipse's own parameter, and
    // the same angle fed to cos and sin below gives the point on the ellipse. With y growing
    // downward, 90 is down and 270 is up.
    double a = std::atan2((y - cy) / ry, (x - cx) / rx) * 180 / kPi;
    if (a < 0) a += 360;
    // When from > to the range wraps through 0, e.g. 300 to 60 covers the right side; 0 to 360 is
    // a full ring, as the glasses use.
    bool within = from <= to ? (a >= from && a <= to) : (a >= from || a <= to);
    if (!within) return false;
    double rad = a * kPi / 180;
    double px = cx + rx * std::cos(rad), py = cy + ry * std::sin(rad);
    double dx = x - px, dy = y - py;
    // The distance is measured to the ellipse point at the same angle, within half the stroke
    // width.
    return dx * dx + dy * dy <= width * width / 4;
  };
  return r;
}
TShape Polygon(std::vector<std::pair<double, double>> points) {
  // The box starts inverted so that the first point replaces every bound.
  TShape r{nullptr, 2, 3, -1, -1};
  for (auto [x, y] : points) {
    r.X0 = std::min(r.X0, x);
    r.Y0 = std::min(r.Y0, y);
    r.X1 = std::max(r.X1, x);
    r.Y1 = std::max(r.Y1, y);
  }
  r.Inside = [=](double x, double y) {
    bool in = false;
    // Even-odd crossing test: j trails i, so the pair walks every edge, with last-to-first closing
    // the outline. An edge counts when its y-span straddles y and it crosses that row to the right
    // of x. The straddle test skips horizontal edges, so yj - yi is never zero in the division.
    for (size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
      auto [xi, yi] = points[i];
      auto [xj, yj] = points[j];
      if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
    }
    return in;
  };
  return r;
}
TShape Both(TShape a, TShape b) {
  // The intersection's box is the overlap of both boxes; if they do not overlap, the box is
  // inverted and Fill's loops run no rows.
  return {[=](double x, double y) { return a.Inside(x, y) && b.Inside(x, y); }, std::max(a.X0, b.X0),
          std::max(a.Y0, b.Y0), std::min(a.X1, b.X1), std::min(a.Y1, b.Y1)};
}
TShape Above(double limit) {
  // These are half-planes in y, used with Both to clip shapes; y grows downward, so Above keeps
  // the upper part, and each box ends at the limit so Fill skips rows beyond it.
  return {[=](double, double y) { return y <= limit; }, -1, -1, 2, limit};
}
TShape Below(double limit) {
  return {[=](double, double y) { return y >= limit; }, -1, limit, 2, 3};
}

enum THair { hShort, hLong, hBun, hCurly, hPonytail, hBald, hSidePart, hBob };

// Agents() fills this positionally, so the field order is part of its data: the trailing bools of
// each entry are, in order, glasses, beard, faceless and earrings. No entry sets headset, so every
// agent gets the dark default.
struct TAgent {
  const char* name;
  TColor skin, hair, shirt, backdrop;
  THair style;
  bool glasses = false, beard = false, faceless = false, earrings = false;
  TColor headset{0x2b, 0x2f, 0x36};
};

// Each channel is multiplied and truncated; factors between 0 and 1 keep the channels in range.
TColor Darker(TColor c, double f) { return {uint8_t(c.r * f), uint8_t(c.g * f), uint8_t(c.b * f)}; }

// Painted back to front, and each Fill covers what came before: backdrop, hair behind the body,
// body and collar, ears and head, hair on top, beard, face, earrings, then the headset over
// everything.
void Draw(const TAgent& A, TCanvas& C) {
  // 456 / 386 is about 1.181.
  const double h = double(kHeight) / kWidth;  // picture height in width units
  const double cx = 0.5, headY = 0.50, rx = 0.2, ry = 0.245;
  const TColor white{0xff, 0xff, 0xff}, dark{0x2a, 0x2a, 0x33}, mouth{0x9b, 0x3b, 0x3b};

  // The backdrop disk spans x 0.03 to 0.97 and y 0.15 to 1.09, inside the picture, so the corners
  // stay transparent.
  C.Fill(Circle(cx, 0.62, 0.47), A.backdrop, 1.0);
  // Long hair falls behind the shoulders.
  if (A.style == hLong) C.Fill(Both(Ellipse(cx, headY + 0.12, rx + 0.07, ry + 0.2), Above(0.92)), A.hair);
  if (A.style == hBob) C.Fill(Both(Ellipse(cx, headY + 0.02, rx + 0.055, ry + 0.05), Above(headY + 0.2)), A.hair);
  if (A.style == hPonytail) C.Fill(Ellipse(cx + rx + 0.03, headY + 0.05, 0.06, 0.16), A.hair);
  if (A.style == hBun) C.Fill(Circle(cx, headY - ry - 0.02, 0.085), A.hair);

  // Shoulders, collar and neck.
  TShape body = Both(Ellipse(cx, h + 0.1, 0.5, 0.42), Below(0.78));
  // The shoulders are clipped to the backdrop disk, so the body ends where the disk does.
  C.Fill(Both(body, Circle(cx, 0.62, 0.47)), A.shirt);
  C.Fill(RoundRect(cx - 0.075, headY + 0.14, cx + 0.075, 0.86, 0.03), Darker(A.skin, 0.9));
  // The two collar flaps mirror each other about cx and are also clipped to the disk.
  C.Fill(Both(Polygon({{cx - 0.09, 0.83}, {cx, 0.93}, {cx - 0.02, 0.97}, {cx - 0.14, 0.86}}), Circle(cx, 0.62, 0.47)),
         white);
  C.Fill(Both(Polygon({{cx + 0.09, 0.83}, {cx, 0.93}, {cx + 0.02, 0.97}, {cx + 0.14, 0.86}}), Circle(cx, 0.62, 0.47)),
         white);
  C.Fill(RoundRect(cx + 0.15, 0.96, cx + 0.26, 1.03, 0.01), white, 0.9);  // name badge
  C.Fill(RoundRect(cx + 0.165, 0.98, cx + 0.245, 0.99, 0.004), Darker(A.shirt, 0.7));

  // Head and ears.
  C.Fill(Ellipse(cx - rx, headY + 0.02, 0.04, 0.055), Darker(A.skin, 0.93));
  C.Fill(Ellipse(cx + rx, headY + 0.02, 0.04, 0.055), Darker(A.skin, 0.93));
  C.Fill(Ellipse(cx, headY, rx, ry), A.skin);

  // Hair on top of the head.
  TShape cap = Both(Ellipse(cx, headY - 0.03, rx + 0.015, ry), Above(headY - 0.09));
  switch (A.style) {
    case hShort: C.Fill(cap, A.hair); break;
    case hSidePart:
      C.Fill(cap, A.hair);
      C.Fill(Polygon({{cx - 0.2, headY - 0.1}, {cx - 0.05, headY - 0.2}, {cx - 0.21, headY - 0.01}}), A.hair);
      break;
    case hLong:
    case hBob:
    case hPonytail:
    case hBun:
      C.Fill(Both(Ellipse(cx, headY - 0.02, rx + 0.02, ry + 0.01), Above(headY - 0.08)), A.hair);
      C.Fill(Ellipse(cx - 0.1, headY - 0.1, 0.11, 0.07), A.hair);
      // The left side lock is drawn for every style in this group except the bun; the right one
      // only for long hair and the bob, leaving the ponytail side open.
      if (A.style != hBun) C.Fill(Ellipse(cx - rx + 0.01, headY + 0.02, 0.03, 0.12), A.hair);
      if (A.style == hLong || A.style == hBob) C.Fill(Ellipse(cx + rx - 0.01, headY + 0.02, 0.03, 0.12), A.hair);
      break;
    case hCurly:
      // Nine circles at angles from pi to 2 pi in steps of pi/8; with y growing downward, sin is
      // negative there, so they trace the upper half of the head.
      for (int i = 0; i <= 8; ++i) {
        double a = kPi + i * kPi / 8;
        C.Fill(Circle(cx + (rx + 0.005) * std::cos(a), headY - 0.04 + (ry - 0.02) * std::sin(a), 0.06), A.hair);
      }
      break;
    case hBald:
      C.Fill(Both(Ellipse(cx - rx + 0.01, headY - 0.01, 0.035, 0.09), Above(headY + 0.04)), A.hair);
      C.Fill(Both(Ellipse(cx + rx - 0.01, headY - 0.01, 0.035, 0.09), Above(headY + 0.04)), A.hair);
      break;
  }
  if (A.beard) {
    // The lower half of a head-sized ellipse in hair colour, then a small skin-coloured patch that
    // reopens the mouth area; the mouth itself is painted later on top.
    C.Fill(Both(Ellipse(cx, headY + 0.07, rx - 0.005, ry - 0.04), Below(headY + 0.07)), A.hair);
    C.Fill(Ellipse(cx, headY + 0.135, 0.055, 0.022), A.skin);
  }

  if (!A.faceless) {
    C.Fill(Ellipse(cx - 0.075, headY + 0.01, 0.018, 0.024), dark);
    C.Fill(Ellipse(cx + 0.075, headY + 0.01, 0.018, 0.024), dark);
    // The highlights are offset up and to the right of each pupil.
    C.Fill(Circle(cx - 0.069, headY + 0.0, 0.006), white);
    C.Fill(Circle(cx + 0.081, headY + 0.0, 0.006), white);
    C.Fill(Segment(cx - 0.1, headY - 0.045, cx - 0.05, headY - 0.052, 0.012), Darker(A.hair, 0.9));
    C.Fill(Segment(cx + 0.05, headY - 0.052, cx + 0.1, headY - 0.045, 0.012), Darker(A.hair, 0.9));
    C.Fill(Circle(cx - 0.12, headY + 0.08, 0.03), TColor{0xf0, 0x8a, 0x8a}, 0.35);
    C.Fill(Circle(cx + 0.12, headY + 0.08, 0.03), TColor{0xf0, 0x8a, 0x8a}, 0.35);
    C.Fill(Segment(cx - 0.004, headY + 0.035, cx + 0.01, headY + 0.07, 0.012), Darker(A.skin, 0.85));
    // Both mouth ellipses are cut to their lower halves, so the smile is a half-disk with a
    // narrower white band of teeth inside.
    C.Fill(Both(Ellipse(cx, headY + 0.105, 0.06, 0.04), Below(headY + 0.105)), mouth);
    C.Fill(Both(Ellipse(cx, headY + 0.105, 0.045, 0.015), Below(headY + 0.105)), white);
    if (A.glasses) {
      C.Fill(Arc(cx - 0.075, headY + 0.01, 0.045, 0.04, 0, 360, 0.01), dark);
      C.Fill(Arc(cx + 0.075, headY + 0.01, 0.045, 0.04, 0, 360, 0.01), dark);
      C.Fill(Segment(cx - 0.03, headY + 0.005, cx + 0.03, headY + 0.005, 0.008), dark);
    }
  } else {
    // A faceless agent gets only a faint, slightly darker disk where the face would be.
    C.Fill(Circle(cx, headY + 0.02, 0.09), Darker(A.skin, 0.96), 0.6);
  }
  if (A.earrings) {
    C.Fill(Circle(cx - rx - 0.005, headY + 0.085, 0.012), TColor{0xe8, 0xc2, 0x4a});
    C.Fill(Circle(cx + rx + 0.005, headY + 0.085, 0.012), TColor{0xe8, 0xc2, 0x4a});
  }

  // The headset: band over the head, ear cups and the microphone on its boom.
  C.Fill(Arc(cx, headY - 0.01, rx + 0.035, ry + 0.035, 185, 355, 0.025), A.headset);
  C.Fill(RoundRect(cx - rx - 0.06, headY - 0.04, cx - rx + 0.02, headY + 0.08, 0.03), A.headset);
  C.Fill(RoundRect(cx + rx - 0.02, headY - 0.04, cx + rx + 0.06, headY + 0.08, 0.03), A.headset);
  // Only the left cup gets the darker inner pad, and the microphone boom runs from that side along
  // the lower arc (20 to 150 degrees) to the mic near the mouth.
  C.Fill(RoundRect(cx - rx - 0.045, headY - 0.02, cx - rx + 0.005, headY + 0.06, 0.02), Darker(A.headset, 0.6));
  C.Fill(Arc(cx - 0.09, headY + 0.04, rx - 0.07, 0.09, 20, 150, 0.014), A.headset);
  C.Fill(Ellipse(cx - 0.045, headY + 0.125, 0.03, 0.02), A.headset);
}

// Agents() indexes these palettes directly, so its indices must stay within their sizes: 5 skins,
// 6 hair colours, 6 shirts and 5 backdrops.
const TColor kSkins[] = {
    {0xf6, 0xd5, 0xb8}, {0xe8, 0xb9, 0x8f}, {0xc6, 0x8b, 0x5e}, {0x8d, 0x5a, 0x3b}, {0xfa, 0xe1, 0xcc}};
const TColor kHair[] = {{0x3b, 0x2a, 0x20}, {0x1e, 0x1b, 0x1a}, {0xb5, 0x7a, 0x3c},
                        {0xe2, 0xc0, 0x6b}, {0x9a, 0x9a, 0xa0}, {0x7a, 0x2e, 0x1c}};
const TColor kShirts[] = {{0x1f, 0x5f, 0xae}, {0x2e, 0x8b, 0x57}, {0x6a, 0x4c, 0x9c},
                          {0xd9, 0x5d, 0x39}, {0x12, 0x23, 0x4a}, {0x00, 0x83, 0x8f}};
const TColor kBackdrops[] = {
    {0xdc, 0xe9, 0xf7}, {0xe3, 0xf2, 0xe1}, {0xf5, 0xe6, 0xd3}, {0xea, 0xe2, 0xf4}, {0xd8, 0xf0, 0xf2}};

// Each name is used both as the PNG file name and as the resource name in agents.rc. In the first
// entry the trailing false, false, true makes the agent faceless.
std::vector<TAgent> Agents() {
  return {
      {"faceless_kundenberater_mit_headset", kSkins[1], kHair[1], kShirts[4], kBackdrops[0], hShort, false, false,
       true},
      {"freundliche_support_mitarbeiterin_mit_headset", kSkins[0], kHair[2], kShirts[0], kBackdrops[1], hLong},
      {"professionelle_callcenter_agentin_mit_headset", kSkins[2], kHair[1], kShirts[4], kBackdrops[0], hBun, false,
       false, false, true},
      {"kundenservice_avatar_mit_headset", kSkins[4], kHair[3], kShirts[5], kBackdrops[4], hSidePart},
      {"laechelnder_servicetechniker_mit_headset", kSkins[1], kHair[0], kShirts[1], kBackdrops[2], hShort},
      {"hilfsbereite_beraterin_mit_brille_und_headset", kSkins[0], kHair[0], kShirts[2], kBackdrops[3], hBob, true},
      {"junger_supportmitarbeiter_mit_headset", kSkins[3], kHair[1], kShirts[3], kBackdrops[2], hCurly},
      {"erfahrene_kundenbetreuerin_mit_headset", kSkins[4], kHair[4], kShirts[5], kBackdrops[4], hBob, true},
      {"servicemitarbeiter_mit_bart_und_headset", kSkins[1], kHair[5], kShirts[0], kBackdrops[1], hShort, false, true},
      {"beraterin_mit_pferdeschwanz_und_headset", kSkins[2], kHair[0], kShirts[1], kBackdrops[3], hPonytail, false,
       false, false, true},
      {"technischer_berater_mit_brille_und_headset", kSkins[0], kHair[0], kShirts[4], kBackdrops[0], hSidePart, true},
      {"kundenbetreuer_im_blauen_hemd_mit_headset", kSkins[3], kHair[1], kShirts[0], kBackdrops[4], hBald, false, true},
      {"supportmitarbeiterin_mit_locken_und_headset", kSkins[3], kHair[1], kShirts[2], kBackdrops[2], hCurly, false,
       false, false, true},
      {"freundlicher_helpdesk_mitarbeiter_mit_headset", kSkins[4], kHair[3], kShirts[3], kBackdrops[1], hShort},
      {"servicekraft_mit_dutt_und_headset", kSkins[1], kHair[5], kShirts[5], kBackdrops[3], hBun},
      {"beraterin_im_gruenen_pullover_mit_headset", kSkins[0], kHair[2], kShirts[1], kBackdrops[0], hLong, true},
      {"ruhiger_kundenberater_mit_grauen_haaren_und_headset", kSkins[1], kHair[4], kShirts[2], kBackdrops[2], hBald,
       true},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: agentgen <output folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::string rc = "// Generated by agentgen: the built-in welcome pictures.\n";
  // Each agent gets a fresh, transparent canvas, so no paint carries over from one picture to the
  // next.
  for (const TAgent& a : Agents()) {
    TCanvas canvas;
    Draw(a, canvas);
    const std::string file = folder + "/" + a.name + ".png";
    if (!canvas.WritePng(file)) {
      std::fprintf(stderr, "agentgen: cannot write %s\n", file.c_str());
      return 1;
    }
    // Each line names the resource, its custom type QXAGENTPNG and the file path exactly as built
    // from the argument, so a relative folder gives a relative path.
    rc += std::string(a.name) + " QXAGENTPNG \"" + file + "\"\n";
  }
  // The script is written only after every PNG succeeded; an earlier failure exits with 1 and
  // writes no agents.rc.
  const std::string rcFile = folder + "/agents.rc";
  std::FILE* f = std::fopen(rcFile.c_str(), "wb");
  if (!f || std::fwrite(rc.data(), 1, rc.size(), f) != rc.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "agentgen: cannot write %s\n", rcFile.c_str());
    return 1;
  }
  return 0;
}
