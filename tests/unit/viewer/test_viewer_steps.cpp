/*
 * Unit tests for the viewer's control steps and its screen view: parsing screenshot, wait, pixel,
 * pointer, keyboard and host-control lines, mapping picture pixels to the normalised positions the
 * host reads, turning steps into input events and host-control payloads, and decoding key and
 * delta tile frames into a picture. Input events are checked after a round trip through the same
 * JSON message the host reads, so what matters is what arrives. Frames come from a TqxTileGrid,
 * which remembers the last picture it diffed, so the order of Encode calls decides which tiles a
 * delta holds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "host/host_control.h"
#include "screen/jpeg_codec.h"
#include "screen_view.h"
#include "script.h"
#include "steering.h"
#include "test_support.h"
#include "utils/format.h"

using namespace qx;

namespace {

// Returns the first step of a line that must parse, or an empty step if nothing parsed.
TqxScriptStep ParseOne(const std::string& ALine) {
  std::vector<TqxScriptStep> steps;
  std::string error;
  EXPECT_TRUE(TryParseScript(ALine, steps, error)) << ALine << ": " << error;
  return steps.empty() ? TqxScriptStep() : steps[0];
}

// Turns a line into input events for a picture of the given size, recording a failure against the
// test.
std::vector<TqxInputEvent> StepEvents(const std::string& ALine, TSize APicture) {
  std::vector<TqxInputEvent> events;
  std::string error;
  EXPECT_TRUE(TryStepInputEvents(ParseOne(ALine), APicture, events, error)) << ALine << ": " << error;
  return events;
}

// The events as the host reads them back from the wire.
std::vector<TqxInputEvent> OverTheWire(const std::vector<TqxInputEvent>& AEvents) {
  // Serialises the events into one message payload, splits it back into objects and rebuilds each
  // event from its JSON.
  std::vector<PJSON> objects;
  EXPECT_TRUE(InputMessageObjects(InputMessagePayload(AEvents), objects));
  std::vector<TqxInputEvent> back;
  for (const auto& o : objects) back.push_back(TqxInputEvent::FromJSON(*o));
  return back;
}

// A picture whose every pixel is AColour (0xRRGGBB) except the rectangle ASpot in ASpotColour.
TqxPicture Painted(int32_t AW, int32_t AH, uint32_t AColour, TRect ASpot = {}, uint32_t ASpotColour = 0) {
  TqxPicture pic;
  pic.Resize(AW, AH);
  for (int32_t y = 0; y < AH; ++y)
    for (int32_t x = 0; x < AW; ++x) {
      // The spot includes Left and Top but not Right and Bottom; the default all-zero rectangle
      // matches no pixel.
      const bool spot = x >= ASpot.Left && x < ASpot.Right && y >= ASpot.Top && y < ASpot.Bottom;
      const uint32_t c = spot ? ASpotColour : AColour;
      // Four bytes per pixel, row by row: byte 0 gets the low byte of the colour (blue), byte 2
      // the high byte (red), and the fourth byte is not written.
      uint8_t* p = pic.Pixels.data() + (size_t(y) * AW + x) * 4;
      p[0] = uint8_t(c);
      p[1] = uint8_t(c >> 8);
      p[2] = uint8_t(c >> 16);
    }
  return pic;
}

// The container a host would send for the picture: all tiles, or those the grid finds changed.
TBytes Encode(TqxTileGrid& AGrid, TqxPicture& APicture, bool AForceKey) {
  bool key = false;
  // Diff compares against the grid's previous picture and reports through key whether this is a
  // keyframe.
  const auto tiles = AGrid.Diff(APicture.Surface(), AForceKey, key);
  TqxJpegTileEncoder encoder(95);
  int64_t area = 0;
  // The area the encoder reports is not used here.
  return EncodeTileFrame(AGrid, encoder, APicture.Surface(), tiles, key, APicture.Width, APicture.Height, area);
}

bool Near(uint32_t A, uint32_t B, int ATolerance = 8) {
  // Compares blue, green and red one at a time, so small per-channel differences from lossy tile
  // encoding still pass.
  for (int shift = 0; shift <= 16; shift += 8)
    if (std::abs(int((A >> shift) & 0xFF) - int((B >> shift) & 0xFF)) > ATolerance) return false;
  return true;
}

}  // namespace

TEST(ViewerSteps, NewVerbsParseOrNameTheirFault) {
  struct TCase {
    std::string Line;
    std::string Error;  // empty: parses
  };
  // Pointer coordinates must be non-negative, rgb= needs six hex digits in either case, steps=
  // lies between 1 and 1000, and delta= must be in range; active=, percent= and index= accept
  // negative values, but count= and x= do not.
  const std::vector<TCase> cases = {
      {"screenshot file=/tmp/a.png fresh=2 timeout=5", ""},
      {"screenshot", "Zeile 1: \"screenshot\" braucht file=."},
      {"wait-frame width=960 height=540", ""},
      {"wait-file file=/tmp/app.out line=\"text Grüße\" count=2 timeout=5", ""},
      {"wait-file file=/tmp/app.out", "Zeile 1: \"wait-file\" braucht line=."},
      {"pixel x=1 y=2 rgb=aB09fF tolerance=30", ""},
      {"pixel x=1 y=2 rgb=12345", "Zeile 1: rgb=12345: erwartet sechs Hex-Ziffern RRGGBB."},
      {"pixel x=1 y=2 rgb=12345g", "Zeile 1: rgb=12345g: erwartet sechs Hex-Ziffern RRGGBB."},
      {"wait-screens active=-1 frameWidth=1920 transferScale=50", ""},
      {"wait-screens count=-1", "Zeile 1: count erwartet eine Zahl, nicht \"-1\"."},
      {"move x=10 y=20 expect-refused", ""},
      {"move x=-1 y=20", "Zeile 1: x erwartet eine Zahl, nicht \"-1\"."},
      {"click x=1 y=2 button=middle double", ""},
      {"click x=1 y=2 button=links", "Zeile 1: button=links: erwartet left, right, middle, x1 oder x2."},
      {"drag x=1 y=2 tox=3 toy=4 steps=0", "Zeile 1: steps=0: erwartet 1 bis 1000."},
      {"drag x=1 y=2 tox=3", "Zeile 1: \"drag\" braucht toy=."},
      {"wheel x=1 y=2 delta=-240", ""},
      {"wheel x=1 y=2 delta=9999999999", "Zeile 1: delta=9999999999 liegt außerhalb des Wertebereichs."},
      {"type text=\"Grüße\"", ""},
      {"type text=\"\"", "Zeile 1: text= ist leer."},
      {"type text=\"\\xff\"", "Zeile 1: text= ist kein gültiges UTF-8."},
      {"keys combo=ctrl+alt+delete", ""},
      {"keys combo=ctrl+hyper", "Zeile 1: combo=ctrl+hyper: unbekannte Taste \"hyper\"."},
      {"sas expect-refused", ""},
      {"hostctl cmd=scale percent=-5 index=-1 expect-refused", ""},
      {"hostctl cmd=wallpaper hide=ja", "Zeile 1: hide=ja: erwartet true oder false."},
      {"hostctl cmd=monitor index=x", "Zeile 1: index erwartet eine Zahl, nicht \"x\"."},
  };
  for (const auto& c : cases) {
    std::vector<TqxScriptStep> steps;
    std::string error;
    EXPECT_EQ(TryParseScript(c.Line, steps, error), c.Error.empty()) << c.Line << ": " << error;
    EXPECT_EQ(error, c.Error) << c.Line;
  }
}

// A picture pixel, sent as a normalised position, must land on a desktop pixel it stands for,
// whether the system truncates or rounds the absolute coordinate (pictures up to 2560 pixels
// wide: finer than that the four decimals the host reads are too coarse for both).
TEST(ViewerSteps, PicturePixelsLandInsideTheirDesktopPixels) {
  struct TCase {
    const char* Name;
    TqxFrameGeometry Geometry;
    TRect Desktop;
  };
  // Monitor of AW x AH pixels at desktop position AX, AY, with the frame size fields set to AFW x
  // AFH.
  auto geometry = [](int32_t AW, int32_t AH, int32_t AX, int32_t AY, int32_t AFW, int32_t AFH) {
    TqxFrameGeometry g = TqxFrameGeometry::Create(AW, AH);
    g.OriginX = AX;
    g.OriginY = AY;
    g.FrameWidth = AFW;
    g.FrameHeight = AFH;
    return g;
  };
  // Desktop is the whole virtual desktop; two side-by-side 1920-pixel monitors span 0 to 3840, and
  // a monitor left of the primary starts at -1280.
  const std::vector<TCase> cases = {
      {"one monitor", geometry(1920, 1080, 0, 0, 0, 0), {0, 0, 1920, 1080}},
      {"second monitor", geometry(1920, 1080, 1920, 0, 0, 0), {0, 0, 3840, 1080}},
      {"monitor left of the primary", geometry(1280, 1024, -1280, 0, 0, 0), {-1280, 0, 1920, 1080}},
      {"half size", geometry(1920, 1080, 0, 0, 960, 540), {0, 0, 1920, 1080}},
      {"4K shrunk to fit", geometry(3840, 2160, 0, 0, 2560, 1440), {0, 0, 3840, 2160}},
      {"quarter size, odd", geometry(1366, 768, 0, 0, 342, 192), {0, 0, 1366, 768}},
  };
  for (const auto& c : cases) {
    // The picture is the encoded frame; perX is the number of desktop pixels one picture pixel
    // covers, such as 1.5 for 3840 shown as 2560.
    const TSize picture{c.Geometry.EncodedWidth(), c.Geometry.EncodedHeight()};
    const double perX = double(c.Geometry.Width) / picture.Width, perY = double(c.Geometry.Height) / picture.Height;
    const int32_t dw = c.Desktop.Width(), dh = c.Desktop.Height();
    // Walks the diagonal and clamps to the last column or row, so every column and every row is
    // visited.
    for (int32_t p = 0; p < std::max(picture.Width, picture.Height); ++p) {
      const int32_t px = std::min(p, picture.Width - 1), py = std::min(p, picture.Height - 1);
      TqxInputEvent move;
      std::string error;
      ASSERT_TRUE(TryPictureToNormalised(picture, px, py, move.X, move.Y, error)) << error;
      // The host reads the position with four decimals.
      move = OverTheWire({move}).at(0);
      int32_t ax = 0, ay = 0;
      ASSERT_TRUE(MapToAbsolute(move.X, move.Y, c.Geometry, c.Desktop, ax, ay));
      // The two ways a system may turn the 0 to 65535 value into a pixel: truncating ax * width /
      // 65536, or rounding ax * width / 65535.
      const int32_t truncX = c.Desktop.Left + int32_t((int64_t(ax) * dw) >> 16);
      const int32_t truncY = c.Desktop.Top + int32_t((int64_t(ay) * dh) >> 16);
      const int32_t roundX = c.Desktop.Left + int32_t(std::lround(double(ax) * dw / 65535));
      const int32_t roundY = c.Desktop.Top + int32_t(std::lround(double(ay) * dh / 65535));
      // The desktop pixels a picture pixel covers, in desktop coordinates.
      const double loX = c.Geometry.OriginX + px * perX, hiX = loX + perX;
      const double loY = c.Geometry.OriginY + py * perY, hiY = loY + perY;
      // The desktop pixel [x, x+1) must overlap the span [lo, hi) that the picture pixel covers.
      for (int32_t x : {truncX, roundX}) ASSERT_TRUE(x + 1 > loX && x < hiX) << c.Name << " px " << px << " -> " << x;
      for (int32_t y : {truncY, roundY}) ASSERT_TRUE(y + 1 > loY && y < hiY) << c.Name << " py " << py << " -> " << y;
    }
  }
}

TEST(ViewerSteps, PointerStepsNeedAPictureAndStayInsideIt) {
  struct TCase {
    TSize Picture;
    int64_t X, Y;
    const char* Error;
  };
  // Without a picture every point fails; on 800 x 600, x = 800 or y = 600 lies one past the last
  // pixel.
  const std::vector<TCase> cases = {
      {{0, 0}, 0, 0, "Noch kein Bild des Hosts"},
      {{800, 600}, 800, 10, "Punkt (800/10) liegt außerhalb des Bildes 800 x 600"},
      {{800, 600}, 10, 600, "Punkt (10/600) liegt außerhalb des Bildes 800 x 600"},
  };
  for (const auto& c : cases) {
    double nx = 0, ny = 0;
    std::string error;
    EXPECT_FALSE(TryPictureToNormalised(c.Picture, c.X, c.Y, nx, ny, error));
    EXPECT_NE(error.find(c.Error), std::string::npos) << error;
    std::vector<TqxInputEvent> events;
    // The same point in a click step fails in the same way and produces no events.
    EXPECT_FALSE(TryStepInputEvents(ParseOne(Format("click x=%d y=%d", c.X, c.Y)), c.Picture, events, error));
    EXPECT_TRUE(events.empty());
  }
}

TEST(ViewerSteps, KeyCombinationsPressInOrderAndReleaseInReverse) {
  struct TKey {
    uint16_t Code;
    bool Extended;
  };
  struct TCase {
    std::string Combo;
    std::vector<TKey> Keys;  // in pressing order
  };
  // Each combination lists its keys in press order, with the code the host must receive and its
  // extended flag; in this table win, delete, home, end and the arrows are the extended ones.
  const std::vector<TCase> cases = {
      {"ctrl+shift+esc", {{0x11, false}, {0x10, false}, {0x1B, false}}},
      {"Alt+F4", {{0x12, false}, {0x73, false}}},
      {"win+r", {{0x5B, true}, {0x52, false}}},
      {"ctrl+alt+delete", {{0x11, false}, {0x12, false}, {0x2E, true}}},
      {"shift+home", {{0x10, false}, {0x24, true}}},
      {"ctrl+end", {{0x11, false}, {0x23, true}}},
      {"enter", {{0x0D, false}}},
      {"tab", {{0x09, false}}},
      {"space", {{0x20, false}}},
      {"backspace", {{0x08, false}}},
      {"f12", {{0x7B, false}}},
      {"ctrl+7", {{0x11, false}, {0x37, false}}},
      {"left", {{0x25, true}}},
      {"up", {{0x26, true}}},
      {"right", {{0x27, true}}},
      {"down", {{0x28, true}}},
  };
  for (const auto& c : cases) {
    std::vector<TqxInputEvent> events;
    std::string error;
    ASSERT_TRUE(TryKeyComboEvents(c.Combo, events, error)) << c.Combo << ": " << error;
    // Each key gives one down and one up event.
    ASSERT_EQ(events.size(), c.Keys.size() * 2) << c.Combo;
    events = OverTheWire(events);
    for (size_t i = 0; i < c.Keys.size(); ++i) {
      const TqxInputEvent& down = events[i];
      // Key i is pressed at position i and released at the mirrored position counted from the end.
      const TqxInputEvent& up = events[events.size() - 1 - i];
      EXPECT_EQ(down.Action, iaKeyDown) << c.Combo << " " << i;
      EXPECT_EQ(up.Action, iaKeyUp) << c.Combo << " " << i;
      EXPECT_EQ(down.KeyCode, c.Keys[i].Code) << c.Combo << " " << i;
      EXPECT_EQ(up.KeyCode, c.Keys[i].Code) << c.Combo << " " << i;
      EXPECT_EQ(down.Extended, c.Keys[i].Extended) << c.Combo << " " << i;
      EXPECT_EQ(up.Extended, c.Keys[i].Extended) << c.Combo << " " << i;
    }
  }
  // Refused: empty text, a + with no key on one side, f0 and f13, a repeated key and a non-ASCII
  // key; each leaves no events and sets an error.
  for (const char* bad : {"", "ctrl+", "+a", "f13", "f0", "ctrl+ctrl", "ä"}) {
    std::vector<TqxInputEvent> events;
    std::string error;
    EXPECT_FALSE(TryKeyComboEvents(bad, events, error)) << bad;
    EXPECT_TRUE(events.empty()) << bad;
    EXPECT_FALSE(error.empty()) << bad;
  }
}

TEST(ViewerSteps, InputStepsBecomeOneMessageOfEvents) {
  // Half of the last of the four decimals is the widest rounding a position can suffer.
  const double kWire = 0.5e-4;  // positions travel with four decimals
  const TSize picture{800, 600};
  double cx = 0, cy = 0, tx = 0, ty = 0;
  std::string error;
  // Expected normalised positions of the start point and the end point.
  ASSERT_TRUE(TryPictureToNormalised(picture, 100, 50, cx, cy, error));
  ASSERT_TRUE(TryPictureToNormalised(picture, 500, 450, tx, ty, error));

  // A right double click gives down, up, down, up, all at the same point.
  auto click = OverTheWire(StepEvents("click x=100 y=50 button=right double", picture));
  ASSERT_EQ(click.size(), 4u);
  for (size_t i = 0; i < click.size(); ++i) {
    EXPECT_EQ(click[i].Action, i % 2 ? iaMouseUp : iaMouseDown);
    EXPECT_EQ(click[i].Button, pbRight);
    EXPECT_NEAR(click[i].X, cx, kWire);
    EXPECT_NEAR(click[i].Y, cy, kWire);
  }

  // steps=4 gives four moves at quarters of the way from press to release, so six events in all.
  auto drag = OverTheWire(StepEvents("drag x=100 y=50 tox=500 toy=450 steps=4", picture));
  ASSERT_EQ(drag.size(), 6u);
  EXPECT_EQ(drag.front().Action, iaMouseDown);
  EXPECT_NEAR(drag.front().X, cx, kWire);
  for (size_t i = 1; i <= 4; ++i) {
    EXPECT_EQ(drag[i].Action, iaMouseMove);
    EXPECT_NEAR(drag[i].X, cx + (tx - cx) * i / 4, kWire);
    EXPECT_NEAR(drag[i].Y, cy + (ty - cy) * i / 4, kWire);
  }
  EXPECT_EQ(drag.back().Action, iaMouseUp);
  EXPECT_NEAR(drag.back().X, tx, kWire);
  EXPECT_NEAR(drag.back().Y, ty, kWire);

  // A wheel step first moves to the point, then turns the wheel by delta.
  auto wheel = OverTheWire(StepEvents("wheel x=500 y=450 delta=-240", picture));
  ASSERT_EQ(wheel.size(), 2u);
  EXPECT_EQ(wheel[0].Action, iaMouseMove);
  EXPECT_NEAR(wheel[0].X, tx, kWire);
  EXPECT_EQ(wheel[1].Action, iaMouseWheel);
  EXPECT_EQ(wheel[1].WheelDelta, -240);

  // One event travels as the object itself, text as UTF-8 in one event.
  const auto typed = StepEvents("type text=\"Ärger über Öl\"", {});
  // The payload is read as raw JSON here, not through OverTheWire, to see its shape.
  const TBytes payload = InputMessagePayload(typed);
  bool ok = false;
  PJSON o = ParseJSONText(TextOf(payload), ok);
  ASSERT_TRUE(ok && o && o->IsObject());
  EXPECT_FALSE(o->Has("events"));
  EXPECT_EQ(o->GetIDefault("a", -1), iaText);
  EXPECT_EQ(o->GetSDefault("t", ""), "Ärger über Öl");

  auto sas = OverTheWire(StepEvents("sas", {}));
  ASSERT_EQ(sas.size(), 1u);
  EXPECT_EQ(sas[0].Action, iaSecureAttention);
}

TEST(ViewerSteps, HostControlCarriesJsonTypesTheHostReads) {
  struct TCase {
    std::string Line;
    TqxHostCommandKind Kind;
    bool Hide;
    int32_t Percent, Index;
    std::string Mode, RequestId;
  };
  // A bare hide means true; an unset percent reads as 0 and an unset index as -1.
  const std::vector<TCase> cases = {
      {"hostctl cmd=wallpaper hide", hcWallpaper, true, 0, -1, "", ""},
      {"hostctl cmd=wallpaper hide=false", hcWallpaper, false, 0, -1, "", ""},
      {"hostctl cmd=scale percent=50", hcScale, false, 50, -1, "", ""},
      {"hostctl cmd=monitor index=1", hcMonitor, false, 0, 1, "", ""},
      {"hostctl cmd=restart-request mode=elevate", hcRestartRequest, false, 0, -1, "elevate", ""},
      {"hostctl cmd=diag-request requestId=\"a b\"", hcDiagRequest, false, 0, -1, "", "a b"},
  };
  for (const auto& c : cases) {
    TBytes payload;
    std::string error;
    ASSERT_TRUE(TryHostControlPayload(ParseOne(c.Line), payload, error)) << error;
    bool ok = false;
    PJSON o = ParseJSONText(TextOf(payload), ok);
    ASSERT_TRUE(ok && o);
    // Whichever members the payload has, hide must be a JSON boolean and percent and index must be
    // JSON integers rather than strings.
    if (o->Has("hide")) {
      EXPECT_EQ(o->Get("hide")->Kind(), TJSONKind::jkBoolean) << c.Line;
    }
    for (const char* n : {"percent", "index"})
      if (o->Has(n)) {
        EXPECT_EQ(o->Get(n)->Kind(), TJSONKind::jkInteger) << c.Line;
      }
    // The host-side parser must read every field back from the same payload.
    auto command = ParseHostCommand(payload);
    ASSERT_TRUE(command) << c.Line;
    EXPECT_EQ(command->Kind, c.Kind) << c.Line;
    EXPECT_EQ(command->Hide, c.Hide) << c.Line;
    EXPECT_EQ(command->Percent, c.Percent) << c.Line;
    EXPECT_EQ(command->Index, c.Index) << c.Line;
    EXPECT_EQ(command->Mode, c.Mode) << c.Line;
    EXPECT_EQ(command->RequestId, c.RequestId) << c.Line;
  }
}

TEST(ViewerSteps, ScreenViewShowsKeyAndDeltaFramesAndAsksForWhatItMisses) {
  TqxScreenView view;
  TqxTileGrid grid(64);
  TqxPicture blue = Painted(200, 130, 0x2040C0);
  // Key first, then delta: after the keyframe the grid holds the blue picture, so the delta
  // carries only what the spot changed.
  const TBytes key = Encode(grid, blue, true);
  TqxPicture spot = Painted(200, 130, 0x2040C0, {70, 70, 90, 90}, 0xF0E010);
  const TBytes delta = Encode(grid, spot, false);
  ASSERT_FALSE(IsKeyframeTileFrame(delta));

  uint32_t rgb = 0;
  // Offered before any keyframe, the delta cannot be applied.
  auto first = view.Offer(delta);
  EXPECT_FALSE(first.Decoded);
  EXPECT_TRUE(first.WantKeyframe) << "a delta without its keyframe asks for one";
  EXPECT_FALSE(view.HasPicture());
  EXPECT_FALSE(view.TryPixel(0, 0, rgb));

  auto k = view.Offer(key);
  EXPECT_TRUE(k.Decoded && k.Keyframe && !k.WantKeyframe);
  // A keyframe carries every tile of the grid.
  EXPECT_EQ(k.Tiles, grid.TileCount());
  EXPECT_TRUE(view.HasPicture());
  EXPECT_EQ(view.PictureSize(), (TSize{200, 130}));
  ASSERT_TRUE(view.TryPixel(80, 80, rgb));
  EXPECT_TRUE(Near(rgb, 0x2040C0)) << RgbText(rgb);

  auto d = view.Offer(delta);
  EXPECT_TRUE(d.Decoded && !d.Keyframe);
  EXPECT_EQ(d.Tiles, 1) << "only the tile under the spot changed";
  ASSERT_TRUE(view.TryPixel(80, 80, rgb));
  EXPECT_TRUE(Near(rgb, 0xF0E010)) << RgbText(rgb);
  ASSERT_TRUE(view.TryPixel(10, 120, rgb));
  EXPECT_TRUE(Near(rgb, 0x2040C0)) << RgbText(rgb);
  EXPECT_EQ(view.FramesDecoded(), 2);
  // x = 200 is one past the last column.
  EXPECT_FALSE(view.TryPixel(200, 0, rgb));

  // Something that is no frame is counted, not asked about, and leaves the picture alone.
  auto junk = view.Offer(BytesOf("f17"));
  EXPECT_FALSE(junk.Decoded || junk.WantKeyframe);
  EXPECT_EQ(view.FramesRejected(), 1);
  EXPECT_TRUE(view.HasPicture());

  // A delta of another size: the old picture is no longer whole until the next keyframe.
  TqxTileGrid small(64);
  TqxPicture half = Painted(100, 65, 0x102030);
  // Primes the small grid with the half-size picture, so that the next Encode yields a delta.
  Encode(small, half, true);
  TqxPicture halfSpot = Painted(100, 65, 0x102030, {0, 0, 5, 5}, 0xFFFFFF);
  // That delta is 100 x 65, while the view holds 200 x 130.
  auto resized = view.Offer(Encode(small, halfSpot, false));
  EXPECT_TRUE(resized.WantKeyframe);
  EXPECT_FALSE(view.HasPicture());
  // A forced keyframe of the new size restores a whole picture.
  auto again = view.Offer(Encode(small, halfSpot, true));
  EXPECT_TRUE(again.Decoded && again.Keyframe);
  EXPECT_TRUE(view.HasPicture());
  EXPECT_EQ(view.PictureSize(), (TSize{100, 65}));
  ASSERT_TRUE(view.TryPixel(2, 2, rgb));
  EXPECT_TRUE(Near(rgb, 0xFFFFFF)) << RgbText(rgb);
}

TEST(ViewerSteps, ScreenListSummaryNamesTheActiveMonitorAndTheFrame) {
  TqxScreenListInput in;
  // The second monitor spans 1920 to 4480, so it is 2560 wide.
  in.Monitors = {{0, {0, 0, 1920, 1080}, true, "\\\\.\\DISPLAY1"},
                 {1, {1920, 0, 4480, 1440}, false, "\\\\.\\DISPLAY2"}};
  in.ActiveIndex = 1;
  in.TransferScale = 50;
  in.Geometry = TqxFrameGeometry::Create(2560, 1440);
  in.Geometry.FrameWidth = 1280;
  in.Geometry.FrameHeight = 720;
  // BuildScreenList makes the screen list JSON and ScreenListSummary condenses it into counts, the
  // active index and the frame sizes.
  PJSON s = ScreenListSummary(*BuildScreenList(in));
  EXPECT_EQ(s->GetIDefault("count", 0), 2);
  EXPECT_EQ(s->GetIDefault("active", -2), 1);
  EXPECT_EQ(s->GetIDefault("frameWidth", 0), 1280);
  EXPECT_EQ(s->GetIDefault("frameHeight", 0), 720);
  EXPECT_EQ(s->GetIDefault("screenWidth", 0), 2560);
  EXPECT_EQ(s->GetIDefault("transferScale", 0), 50);
  ASSERT_TRUE(s->GetN("screens"));
  EXPECT_EQ(s->GetN("screens")->Item(1)->GetIDefault("width", 0), 2560);

  // Without a geometry and an active monitor, and for a list that is no list.
  in.ActiveIndex = -1;
  in.Geometry = {};
  // No active monitor reads as -1, and an empty geometry as a frame width of 0.
  s = ScreenListSummary(*BuildScreenList(in));
  EXPECT_EQ(s->GetIDefault("active", -2), -1);
  EXPECT_EQ(s->GetIDefault("frameWidth", -1), 0);
  // A screens member that is not an array gives a count of 0.
  s = ScreenListSummary(*ParseJSONText("{\"screens\":7}"));
  EXPECT_EQ(s->GetIDefault("count", -1), 0);
}

TEST(ViewerSteps, RandomAndMutatedHostMessagesLeaveThePictureWhole) {
  std::mt19937 rng(12);
  TqxScreenView view;
  TqxTileGrid grid(32);
  TqxPicture pic = Painted(96, 64, 0x336699);
  const TBytes key = Encode(grid, pic, true);
  // The view starts from a decoded keyframe, so the test can show afterwards that the picture
  // survived.
  ASSERT_TRUE(view.Offer(key).Decoded);
  const std::string screens =
      BuildScreenList(TqxScreenListInput{
                          {{0, {0, 0, 96, 64}, true, "D1"}}, 0, 0, "", false, false, TqxFrameGeometry::Create(96, 64)})
          ->AsJSON();
  for (int i = 0; i < 2000; ++i) {
    const TBytes input =
        i % 3 == 0 ? test::RandomTestBytes(rng, 400) : test::Mutate(rng, i % 3 == 1 ? key : BytesOf(screens));
    const auto r = view.Offer(input);
    // No input may both decode and ask for a keyframe.
    EXPECT_FALSE(r.Decoded && r.WantKeyframe);
    if (PJSON o = ParseJSONText(TextOf(input)); o && o->IsObject()) {
      // Any JSON object, however broken as a screen list, must summarise to a non-negative count.
      EXPECT_GE(ScreenListSummary(*o)->GetIDefault("count", -1), 0);
    }
  }
  // Whatever was accepted, a keyframe afterwards shows the picture again.
  ASSERT_TRUE(view.Offer(key).Decoded);
  EXPECT_TRUE(view.HasPicture());
  uint32_t rgb = 0;
  ASSERT_TRUE(view.TryPixel(50, 30, rgb));
  EXPECT_TRUE(Near(rgb, 0x336699)) << RgbText(rgb);
}
