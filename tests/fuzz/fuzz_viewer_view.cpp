// libFuzzer target: what a technician receives from the host (desktop frames, screen list)
// never crashes the viewer's picture or summary; a refused frame leaves the picture as it was.
#include <cstdlib>

#include "screen/codec_tile.h"
#include "screen_view.h"
#include "utils/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  qx::TBytes data(AData, AData + ASize);
  qx::TqxTileFrameHeader header;
  std::vector<qx::TqxTileFrameItem> items;
  // Large pictures cost time, not coverage.
  if (!qx::TryReadTileFrame(data, header, items) || static_cast<int64_t>(header.Width) * header.Height <= (1 << 20)) {
    static qx::TqxScreenView view;
    const int64_t before = view.FramesDecoded();
    const auto r = view.Offer(data);
    if (r.Decoded != (view.FramesDecoded() == before + 1)) std::abort();
    if (r.Decoded && r.WantKeyframe) std::abort();
  }
  bool ok = false;
  qx::PJSON o = qx::ParseJSONText(std::string_view(reinterpret_cast<const char*>(AData), ASize), ok);
  if (ok && o && o->IsObject()) {
    qx::PJSON s = qx::ScreenListSummary(*o);
    if (!s || s->GetIDefault("count", -1) < 0) std::abort();
  }
  return 0;
}
