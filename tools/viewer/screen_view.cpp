/*
 * Keeps the technician's copy of the host's screen. Offer feeds each frame to a tile sink, counts
 * decoded frames and tracks whether a whole picture is shown, asking for a keyframe when a delta
 * cannot be applied. PictureSize and TryPixel read the sink's current picture, and
 * ScreenListSummary condenses a "screens" message into one JSON object.
 */
#include "screen_view.h"

#include "screen/codec_tile.h"

namespace qx {

TqxScreenView::TOffer TqxScreenView::Offer(const TBytes& AFrame) {
  TOffer r;
  // Comparing the rejected count before and after tells a frame the sink refused from one it
  // dropped without counting.
  const int64_t rejectedBefore = FSink.RejectedFrames();
  r.Decoded = FSink.DecodeRaw(AFrame);
  if (r.Decoded) {
    // The container was readable: its header is there.
    r.Keyframe = IsKeyframeTileFrame(AFrame);
    // The tile count is a little-endian 32-bit field in bytes 20 to 23 of the frame.
    r.Tiles = static_cast<int32_t>(AFrame[20] | AFrame[21] << 8 | AFrame[22] << 16 | uint32_t(AFrame[23]) << 24);
    if (r.Keyframe) FHasPicture = true;
    ++FFrames;
  } else if (FSink.RejectedFrames() == rejectedBefore) {
    // Readable but dropped: a delta before the first keyframe or after a size change.
    r.WantKeyframe = true;
    if (!FSink.HasKeyframe()) FHasPicture = false;
  }
  return r;
}

TSize TqxScreenView::PictureSize() { return {FSink.TargetWidth(), FSink.TargetHeight()}; }

bool TqxScreenView::TryPixel(int32_t AX, int32_t AY, uint32_t& ARgb) {
  const TSize size = PictureSize();
  if (AX < 0 || AY < 0 || AX >= size.Width || AY >= size.Height) return false;
  bool found = false;
  FSink.VisitPicture(size.Width, size.Height, [&](const TqxPixelSurface& ASurface) {
    // A picture that changed size meanwhile arrives scaled: not the pixel asked for.
    if (ASurface.Width != size.Width || ASurface.Height != size.Height) return;
    const uint8_t* p = ASurface.RowPtr(AY) + static_cast<size_t>(AX) * 4;
    // The surface holds four bytes per pixel in blue, green, red order; they are reordered here
    // into 0xRRGGBB.
    ARgb = (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    found = true;
  });
  return found;
}

}  // namespace qx

namespace qx {

PJSON ScreenListSummary(const IJSONObject& AList) {
  PJSON o = NewJSONObject();
  PJSON screens = AList.GetN("screens");
  if (!screens || !screens->IsArray()) screens = NewJSONArray();
  // With several screens marked active the last one wins; with none, active stays -1.
  int64_t active = -1;
  for (size_t i = 0; i < screens->Length(); ++i) {
    PJSON s = screens->Item(i);
    if (s && s->IsObject() && s->GetBDefault("active", false)) active = s->GetIDefault("index", -1);
  }
  o->PutI("count", static_cast<int64_t>(screens->Length())).PutI("active", active);
  for (const char* name : {"frameWidth", "frameHeight", "screenWidth", "screenHeight", "transferScale"})
    o->PutI(name, AList.GetIDefault(name, 0));
  o->PutS("keyboardLayout", AList.GetSDefault("keyboardLayout", ""));
  o->PutB("elevated", AList.GetBDefault("elevated", false));
  o->PutO("screens", screens);
  return o;
}

}  // namespace qx
