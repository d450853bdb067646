/*
 * Two end-to-end tests start a gateway and two viewer processes, each driven by a step script,
 * then check the events each process recorded. In the first, the host sends a keyframe, cursor,
 * screen list and host event only after the controller reports ready on the laser topic, so the
 * controller has joined and is secure before they go out. The controller checks and saves the
 * picture, right-clicks into the coloured tile and sends a wallpaper command. In the second, a
 * viewer-role peer tries to steer, and its own session refuses each attempt.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "host/host_control.h"
#include "input/input_event.h"
#include "peer_process.h"
#include "screen/jpeg_codec.h"
#include "screen/tile_sink.h"
#include "utils/file_io.h"

using namespace qx;
using namespace qx::test;

namespace {

// The upper bound for the viewer in the second test to exit, 120 s.
constexpr int kRunMs = 120000;
constexpr uint32_t kBackground = 0x2040C0, kSpot = 0xF0E010;

// A 200 x 120 keyframe in kBackground with the tile at column 2, row 1 in kSpot.
TBytes Keyframe() {
  TqxPicture pic;
  pic.Resize(200, 120);
  for (int32_t y = 0; y < pic.Height; ++y)
    for (int32_t x = 0; x < pic.Width; ++x) {
      // With 64-pixel tiles, column 2 spans x 128..191 and row 1 spans y 64..119, so (150, 90)
      // lands in the spot and (20, 20) in the background.
      const uint32_t c = x >= 128 && x < 192 && y >= 64 ? kSpot : kBackground;
      uint8_t* p = pic.Pixels.data() + (size_t(y) * pic.Width + x) * 4;
      // The colour's lowest byte goes to p[0] and its highest to p[2]. The fourth byte of each
      // pixel is left untouched.
      p[0] = uint8_t(c), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c >> 16);
    }
  TqxTileGrid grid(64);
  bool key = false;
  // The second argument is passed as true, and Diff reports through key what EncodeTileFrame is
  // then told.
  const auto tiles = grid.Diff(pic.Surface(), true, key);
  // The colour checks later allow a tolerance of 12, which leaves room for the loss of JPEG at
  // quality 95.
  TqxJpegTileEncoder encoder(95);
  // Filled by EncodeTileFrame but not used here.
  int64_t area = 0;
  return EncodeTileFrame(grid, encoder, pic.Surface(), tiles, key, pic.Width, pic.Height, area);
}

// The payload of the host's first "message" event on ATopic, parsed.
PJSON Received(TPeerProcess& AHost, const std::string& ATopic) {
  // Waits at most 5 s. When no such event arrives, the result is nullptr and the callers' ASSERTs
  // fail.
  PJSON m = AHost.WaitForEvent(
      [&](const IJSONObject& e) {
        return e.GetSDefault("event", "") == "message" && e.GetSDefault("topic", "") == ATopic;
      },
      5000);
  return m ? ParseJSONText(m->GetSDefault("text", "")) : nullptr;
}

}  // namespace

// A host-role peer shows a picture, a pointer, a screen list and a host event; the
// controller sees each, saves the picture, clicks into it and sends a command.
TEST(EndToEnd, TechnicianSeesThePictureAndSteers) {
  TGatewayProcess gw;
  TTempDir dir;
  ASSERT_TRUE(WriteFileBytes(dir.File("key.bin"), Keyframe()));
  ASSERT_TRUE(WriteFileBytes(dir.File("cursor.json"),
                             BytesOf(R"({"v":true,"x":10,"y":20,"id":"abc","w":3,"h":4,"hx":1,"hy":2})")));
  TqxScreenListInput screens;
  screens.Monitors = {{0, {0, 0, 400, 240}, true, "D1"}};
  screens.ActiveIndex = 0;
  screens.TransferScale = 50;
  // A 400 x 240 screen at transfer scale 50 gives the 200 x 120 frame that Keyframe encodes, so
  // the screen list and the picture agree.
  screens.Geometry = TqxFrameGeometry::Create(400, 240);
  screens.Geometry.FrameWidth = 200;
  screens.Geometry.FrameHeight = 120;
  ASSERT_TRUE(WriteFileBytes(dir.File("screens.json"), BuildScreenList(screens)->AsJSONBytes()));
  ASSERT_TRUE(WriteFileBytes(dir.File("event.json"), BuildHostEvent("elevated", "", "Adminrechte", 0)->AsJSONBytes()));

  // After sending, the host stays up until the controller's input, hostctl and "done" messages
  // arrive, and only then closes.
  auto host = StartViewer(Args(gw.ViewerArgs(), {"--host"}), Format(R"(
wait state=registered
wait members=1
wait secure epoch=1
wait-message topic=laser text=ready from=controller
send topic=desktop channel=conflated file="%s" keyframe
send topic=cursor channel=conflated file="%s"
send topic=screens channel=reliable file="%s"
send topic=hostevent channel=reliable file="%s"
wait-message topic=input timeout=60
wait-message topic=hostctl timeout=60
wait-message topic=laser text=done timeout=60
close
)",
                                                                    dir.File("key.bin"), dir.File("cursor.json"),
                                                                    dir.File("screens.json"), dir.File("event.json")));
  PJSON registered = host->WaitForEvent(IsState("registered"), 30000);
  ASSERT_TRUE(registered) << host->Output();
  // The session number from the host's registration is what the controller joins with.
  const std::string number = registered->GetSDefault("session", "");
  const std::string png = dir.File("bild.png");
  auto controller = StartViewer(
      Args(gw.ViewerArgs(), {"--join", number, "--role", "controller", "--operator", TGatewayProcess::kOperator,
                             "--operator-secret-file", gw.File("operator.secret")}),
      Format(R"(
wait state=running
wait secure epoch=1
send topic=laser channel=reliable text=ready
screenshot file="%s" timeout=30
pixel x=150 y=90 rgb=F0E010 tolerance=12 timeout=5
wait-screens active=0 frameWidth=200 transferScale=50 timeout=30
click x=150 y=90 button=right
hostctl cmd=wallpaper hide=true
send topic=laser channel=reliable text=done
wait state=closed timeout=60
)",
             png));
  // Waiting for both processes to succeed first means every event checked below has already been
  // recorded.
  ExpectSuccess(*controller, "controller");
  ExpectSuccess(*host, "host");

  uint32_t w = 0, h = 0;
  // ReadPngPixel also reports the picture's size through w and h, which must equal the keyframe's
  // 200 x 120.
  EXPECT_TRUE(NearColour(ReadPngPixel(png, 150, 90, w, h), kSpot, 12));
  EXPECT_TRUE(NearColour(ReadPngPixel(png, 20, 20, w, h), kBackground, 12));
  EXPECT_EQ(w, 200u);
  EXPECT_EQ(h, 120u);

  // A timeout of 0 is enough, because the controller has already ended.
  PJSON cursor = controller->WaitForEvent("cursor", 0);
  ASSERT_TRUE(cursor) << controller->Output();
  EXPECT_EQ(cursor->GetIDefault("x", 0), 10);
  EXPECT_EQ(cursor->GetIDefault("y", 0), 20);
  EXPECT_TRUE(cursor->GetBDefault("visible", false));
  // The cursor file gives only a position, id, size and hotspot, with no image data.
  EXPECT_FALSE(cursor->GetBDefault("pixels", true));
  PJSON list = controller->WaitForEvent("screens", 0);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->GetIDefault("count", 0), 1);
  // screenWidth is the monitor rectangle's 400, not the 200-pixel frame width.
  EXPECT_EQ(list->GetIDefault("screenWidth", 0), 400);
  PJSON event = controller->WaitForEvent("hostevent", 0);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->GetSDefault("name", ""), "elevated");
  EXPECT_EQ(event->GetSDefault("info", ""), "Adminrechte");

  // The click arrives as one message of a right press and release inside the spot.
  PJSON input = Received(*host, "input");
  std::vector<PJSON> objects;
  ASSERT_TRUE(input && InputMessageObjects(input->AsJSONBytes(), objects)) << host->Output();
  ASSERT_EQ(objects.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const TqxInputEvent e = TqxInputEvent::FromJSON(*objects[i]);
    EXPECT_EQ(e.Action, i == 0 ? iaMouseDown : iaMouseUp);
    EXPECT_EQ(e.Button, pbRight);
    // Coordinates arrive as fractions of the frame: 150 / 200 = 0.75 and 90 / 120 = 0.75, which
    // scale back to 150 and 90.
    EXPECT_EQ(int(e.X * 200), 150);
    EXPECT_EQ(int(e.Y * 120), 90);
  }
  PJSON command = Received(*host, "hostctl");
  ASSERT_TRUE(command);
  auto parsed = ParseHostCommand(command->AsJSONBytes());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Kind, hcWallpaper);
  EXPECT_TRUE(parsed->Hide);
  // Exactly one input message shows that the press and the release travelled together.
  EXPECT_EQ(host->CountEvents([](const IJSONObject& e) {
    return e.GetSDefault("event", "") == "message" && e.GetSDefault("topic", "") == "input";
  }),
            1u);
}

// A viewer-role technician's input and commands are refused by its own session: with
// expect-refused that is success, without it the step fails with the session's reason.
TEST(EndToEnd, ViewerRoleCannotSteer) {
  TGatewayProcess gw;
  // The host waits for the viewer's "bye" and then checks that no input arrives within 300 ms.
  auto host = StartViewer(Args(gw.ViewerArgs(), {"--host"}), R"(
wait state=registered
wait-message topic=chat text=bye timeout=60
expect-none topic=input ms=300
close
)");
  PJSON registered = host->WaitForEvent(IsState("registered"), 30000);
  ASSERT_TRUE(registered) << host->Output();
  auto viewer =
      StartViewer(Args(gw.ViewerArgs(), {"--join", registered->GetSDefault("session", ""), "--role", "viewer"}),
                  R"(
wait state=running
wait secure epoch=1
type text="nicht erlaubt" expect-refused
hostctl cmd=exit expect-refused
sas expect-refused
send topic=chat channel=reliable text=bye
keys combo=ctrl+c
)");
  // The keys step, which has no expect-refused, fails, so the viewer exits with code 1.
  auto code = viewer->Wait(kRunMs);
  ASSERT_TRUE(code) << viewer->Output();
  EXPECT_EQ(*code, 1) << viewer->Output();
  ExpectSuccess(*host, "host");
  // Four refusals: type, hostctl and sas, plus keys.
  EXPECT_EQ(viewer->CountEvents([](const IJSONObject& e) { return e.GetSDefault("event", "") == "refused"; }), 4u);
  PJSON failed = viewer->WaitForEvent(
      [](const IJSONObject& e) { return e.GetSDefault("event", "") == "step" && !e.GetBDefault("ok", true); }, 0);
  ASSERT_TRUE(failed) << viewer->Output();
  EXPECT_EQ(failed->GetSDefault("step", ""), "keys");
  EXPECT_EQ(failed->GetSDefault("detail", ""), "Die Rolle viewer darf auf \"input\" nicht publizieren.");
}
