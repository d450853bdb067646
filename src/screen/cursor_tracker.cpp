/*
 * Turns pointer state into snapshots for the client. TqxCursorTracker polls an IqxCursorReader,
 * recaptures the shape only when the handle changes or no pixels are cached, and reports only when
 * shape, visibility or relative position changed. SendCursor ties one poll to a frame source's
 * geometry, scales the position into the encoded picture and publishes JSON that carries pixels
 * only with a new shape.
 */
#include "screen/cursor_tracker.h"

#include <gcrypt.h>

#include <algorithm>
#include <cmath>

#include "utils/hash.h"

namespace qx {

PJSON TqxCursorSnapshot::ToJSON(bool AIncludePixels) const {
  auto o = NewJSONObject();
  o->PutB("v", Visible).PutI("x", X).PutI("y", Y).PutS("id", ShapeID).PutI("w", Width).PutI("h", Height);
  o->PutI("hx", HotX).PutI("hy", HotY);
  if (AIncludePixels && HasPixels()) o->PutBytes("px", Pixels);
  return o;
}

TqxCursorSnapshot TqxCursorSnapshot::FromJSON(const IJSONObject& AJSON) {
  TqxCursorSnapshot s;
  auto i32 = [&](const char* AKey) {
    // Missing keys read as 0, and values outside the int32 range are clamped to its limits instead
    // of wrapping.
    return static_cast<int32_t>(std::clamp<int64_t>(AJSON.GetIDefault(AKey, 0), INT32_MIN, INT32_MAX));
  };
  s.Visible = AJSON.GetBDefault("v", false);
  s.X = i32("x");
  s.Y = i32("y");
  s.ShapeID = AJSON.GetSDefault("id", "");
  s.Width = i32("w");
  s.Height = i32("h");
  s.HotX = i32("hx");
  s.HotY = i32("hy");
  s.Pixels = AJSON.GetBytes("px");
  return s;
}

TBytes CursorPixelsFromRenderings(const TBytes& ABlack, const TBytes& AWhite) {
  // Only whole pixels of the shorter buffer are converted; a trailing partial pixel is dropped.
  const size_t n = std::min(ABlack.size(), AWhite.size()) / 4 * 4;
  TBytes out(n, 0);
  for (size_t i = 0; i < n; i += 4) {
    const int sum1 = ABlack[i] + ABlack[i + 1] + ABlack[i + 2];
    const int sum2 = AWhite[i] + AWhite[i + 1] + AWhite[i + 2];
    const int d = sum2 - sum1;
    // Opaque pixels render alike on both backgrounds (d 0, alpha 255); transparent ones differ by
    // 765 (alpha 0). Grey 128 at alpha 128 renders as 64 on black and 191 on white, so d is 381,
    // alpha 255 - 127 = 128, and the colour returns as 64 * 255 / 128 = 127.
    const int alpha = std::min(255, 255 - d / 3);
    if (alpha > 0) {
      for (int c = 0; c < 3; c++) out[i + c] = static_cast<uint8_t>(std::min(255, ABlack[i + c] * 255 / alpha));
      out[i + 3] = static_cast<uint8_t>(alpha);
    }
  }
  return out;
}

std::string CursorShapeID(const TBytes& APixels) {
  EnsureGcrypt();
  uint8_t digest[16];
  gcry_md_hash_buffer(GCRY_MD_MD5, digest, APixels.data(), APixels.size());
  static const char* hex = "0123456789abcdef";
  std::string id;
  for (uint8_t b : digest) {
    id += hex[b >> 4];
    id += hex[b & 15];
  }
  return id;
}

bool TqxCursorTracker::Poll(int32_t AOriginX, int32_t AOriginY, TqxCursorSnapshot& ASnapshot, bool& AShapeChanged) {
  ASnapshot = TqxCursorSnapshot();
  AShapeChanged = false;
  bool showing = false;
  uintptr_t handle = 0;
  int32_t x = 0;
  int32_t y = 0;
  if (!FReader || !FReader->ReadCursor(showing, handle, x, y)) return false;
  const bool visible = showing && handle != 0;
  // A hidden cursor keeps the cached shape, so showing the same handle again needs no new capture.
  if (visible && (handle != FLastHandle || !FLastShape.HasPixels())) {
    TqxCursorSnapshot shape;
    if (!FReader->CaptureCursorShape(handle, shape)) return false;
    FLastShape = std::move(shape);
    FLastHandle = handle;
    AShapeChanged = true;
  }
  if (FForceShape.exchange(false)) AShapeChanged = true;
  const int32_t rx = x - AOriginX;
  const int32_t ry = y - AOriginY;
  // Nothing is reported when neither the shape nor the visibility nor the origin-relative position
  // moved since the last report.
  if (!AShapeChanged && FHasLast && visible == FLastVisible && rx == FLastX && ry == FLastY) return false;
  FHasLast = true;
  FLastVisible = visible;
  FLastX = rx;
  FLastY = ry;
  ASnapshot = FLastShape;
  ASnapshot.Visible = visible;
  ASnapshot.X = rx;
  ASnapshot.Y = ry;
  // An unchanged shape travels as metadata only; the receiver keeps the pixels it already has.
  if (!AShapeChanged) ASnapshot.Pixels.clear();
  return true;
}

void ScaleCursorPosition(const TqxFrameGeometry& AGeometry, int32_t& AX, int32_t& AY) {
  if (AGeometry.IsEmpty()) return;
  if (AGeometry.EncodedWidth() == AGeometry.Width && AGeometry.EncodedHeight() == AGeometry.Height) return;
  // For example, a 2560-wide capture encoded at 1280 maps x 1000 to 500; lround rounds halves away
  // from zero.
  AX = static_cast<int32_t>(std::lround(static_cast<double>(AGeometry.EncodedWidth()) * AX / AGeometry.Width));
  AY = static_cast<int32_t>(std::lround(static_cast<double>(AGeometry.EncodedHeight()) * AY / AGeometry.Height));
}

void SendCursor(TqxCursorTracker& ATracker, IqxEncodedFrameSource* ASource, IqxConflatedChannel* AChannel) {
  if (!ASource || !AChannel) return;
  const TqxFrameGeometry geometry = ASource->GetGeometry();
  TqxCursorSnapshot snapshot;
  bool shapeChanged = false;
  if (!ATracker.Poll(geometry.OriginX, geometry.OriginY, snapshot, shapeChanged)) return;
  ScaleCursorPosition(geometry, snapshot.X, snapshot.Y);
  AChannel->Publish(BytesOf(snapshot.ToJSON(shapeChanged)->AsJSON()), TqxEnvelopeFlags());
}

}  // namespace qx
