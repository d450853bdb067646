/*
 * Tests the parts of the screen-share view. The "qxshare:" control texts are parsed by
 * IsShareControl and ShareControlStarts. TqxShareController routes a technician's payloads,
 * TqxSharePicture decodes frames on a worker thread, and TqxShareViewInput turns mouse and keys
 * over the fitted picture into annotation and laser messages. The controller posts its StartView,
 * CloseByTechnician and RequestKeyframe actions to the main-thread queue, so they run only when a
 * test drains it. Frames go to the attached target, or the newest one is held until a view exists.
 * Input messages carry points normalised to 0..65535 across the picture and are batched or
 * rate-limited by the millisecond times the caller passes in.
 */
#include "annotation/share_view.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "screen/jpeg_codec.h"
#include "test_support.h"

using namespace qx;
using namespace qx::test;

namespace {

TBytes B(const std::string& AText) { return BytesOf(AText); }

// A view's decoder that only counts what it was offered.
class TFakeTarget : public IqxShareFrameTarget {
 public:
  // Records each offered payload as text, so tests can compare frames by name.
  void OfferFrame(const TBytes& APayload) override { Offered.push_back(TextOf(APayload)); }
  // Reports whether the view has an image; while it is false the controller asks for keyframes, at
  // most once every two seconds.
  bool HasImage() override { return Image; }
  std::vector<std::string> Offered;
  bool Image = false;
};

class ShareControllerTest : public ::testing::Test {
 protected:
  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
  std::shared_ptr<TqxClosureQueue> Queue = std::make_shared<TqxClosureQueue>([] {});
  std::vector<std::string> Actions;
  std::shared_ptr<TFakeTarget> View = std::make_shared<TFakeTarget>();
  // The actions are built once at construction, and each records its name in Actions so tests can
  // compare the sequence.
  std::shared_ptr<TqxShareController> Share = std::make_shared<TqxShareController>(Queue, Clock, [this] {
    TqxShareActions a;
    // As the main window does: an existing view is brought to the front, else one is made.
    a.StartView = [this] {
      Actions.push_back("start");
      if (!Share->View()) {
        Share->Attach(View);
        // A new view needs a keyframe to start from, so making one also records a keyframe
        // request.
        Actions.push_back("keyframe");
      }
    };
    // Detach tells whether a view was attached, which gives "close view" rather than plain
    // "close".
    a.CloseByTechnician = [this] { Actions.push_back(Share->Detach() ? "close view" : "close"); };
    a.RequestKeyframe = [this] { Actions.push_back("keyframe"); };
    return a;
  }());

  // Runs the queued actions and returns only those recorded during this drain.
  std::vector<std::string> Drain() {
    Actions.clear();
    Queue->Drain();
    return Actions;
  }
};

using TStrings = std::vector<std::string>;

}  // namespace

TEST(ShareControl, ControlTextsAreToldFromFrames) {
  // Each case is the text, whether it is a control text, and whether it starts sharing. Only the
  // exact lower-case "qxshare:" prefix marks a control text. Only a JSON object whose state is
  // exactly "start" starts sharing; extra fields such as a title are allowed.
  const std::tuple<std::string, bool, bool> cases[] = {
      {R"(qxshare:{"state":"start"})", true, true},
      {R"(qxshare:{"state":"start","title":"Excel"})", true, true},
      {R"(qxshare:{"state":"stop"})", true, false},
      {R"(qxshare:{"state":"START"})", true, false},
      {R"(qxshare:{})", true, false},
      {R"(qxshare:["start"])", true, false},
      {"qxshare:kaputt", true, false},
      {"qxshare:", true, false},
      {"qxshare", false, false},
      {R"(QXSHARE:{"state":"start"})", false, false},
      {"QXTF\x01\x01", false, false},
      {"", false, false},
  };
  for (const auto& [text, control, starts] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(IsShareControl(B(text)), control);
    EXPECT_EQ(ShareControlStarts(B(text)), starts);
  }
  // ShareControlPayload builds texts that both parsers accept.
  EXPECT_TRUE(ShareControlStarts(ShareControlPayload("start")));
  EXPECT_FALSE(ShareControlStarts(ShareControlPayload("stop")));
  EXPECT_TRUE(IsShareControl(ShareControlPayload("stop")));
}

TEST_F(ShareControllerTest, AFrameBeforeStartOpensTheViewWithThatFrame) {
  // With no view, a frame is held as pending and a start is queued.
  Share->HandleSharePayload("anna", B("frame1"));
  EXPECT_TRUE(Share->HasPending());
  Share->HandleSharePayload("anna", B("frame2"));  // replaces the older one
  // Each frame queued a start. The first start makes the view and asks for a keyframe, the second
  // finds the view already there, and only the newest held frame is offered.
  EXPECT_EQ(Drain(), (TStrings{"start", "keyframe", "start"}));
  EXPECT_EQ(View->Offered, TStrings{"frame2"});
  EXPECT_FALSE(Share->HasPending());

  // No picture yet: one keyframe request per two seconds.
  Share->HandleSharePayload("anna", B("frame3"));
  EXPECT_EQ(Drain(), TStrings{});
  // 1999 ms is still inside the two seconds.
  Clock->Advance(1999);
  Share->HandleSharePayload("anna", B("frame4"));
  EXPECT_EQ(Drain(), TStrings{});
  // At exactly 2000 ms one request goes out, even though two frames arrive.
  Clock->Advance(1);
  Share->HandleSharePayload("anna", B("frame5"));
  Share->HandleSharePayload("anna", B("frame6"));
  EXPECT_EQ(Drain(), TStrings{"keyframe"});
  // Once the view has an image, no more keyframes are requested however much time passes.
  View->Image = true;
  Clock->Advance(5000);
  Share->HandleSharePayload("anna", B("frame7"));
  EXPECT_EQ(Drain(), TStrings{});
  // frame2 through frame7: every frame reaches the view once it exists.
  EXPECT_EQ(View->Offered.size(), 6u);
}

TEST_F(ShareControllerTest, AfterTheUserClosedTheViewFramesWaitForTheNextStart) {
  Share->HandleSharePayload("anna", ShareControlPayload("start"));
  // A start control opens the view at once, before any frame arrives.
  EXPECT_EQ(Drain(), (TStrings{"start", "keyframe"}));
  Share->HandleSharePayload("anna", B("f1"));
  // UserClosed is true only for the attached view; the second call finds it already detached.
  EXPECT_TRUE(Share->UserClosed(View.get()));
  EXPECT_FALSE(Share->UserClosed(View.get())) << "already forgotten";
  EXPECT_TRUE(Share->Dismissed());
  // While dismissed, frames are dropped rather than held, and no start is queued.
  for (int i = 0; i < 3; ++i) Share->HandleSharePayload("anna", B("later"));
  EXPECT_EQ(Drain(), TStrings{});
  EXPECT_FALSE(Share->HasPending());
  EXPECT_EQ(View->Offered, TStrings{"f1"});

  // The technician starts again: the dismissal is over.
  Share->HandleSharePayload("anna", ShareControlPayload("start"));
  EXPECT_EQ(Drain(), (TStrings{"start", "keyframe"}));
  // A new start ends the dismissal.
  EXPECT_FALSE(Share->Dismissed());
  Share->HandleSharePayload("anna", B("f2"));
  EXPECT_EQ(View->Offered.back(), "f2");

  // He stops: the view goes, a frame waiting for a view is dropped.
  Share->HandleSharePayload("anna", ShareControlPayload("stop"));
  // A stop closes the attached view.
  EXPECT_EQ(Drain(), TStrings{"close view"});
  // After a stop, a frame queues a new view again. The unreadable control text counts as a
  // non-starting control and closes that view, and the held frame is dropped.
  Share->HandleSharePayload("anna", B("f3"));
  Share->HandleSharePayload("anna", B("qxshare:unlesbar"));
  EXPECT_EQ(Drain(), (TStrings{"start", "keyframe", "close view"}));
  EXPECT_FALSE(Share->HasPending());
}

TEST_F(ShareControllerTest, TheLastSenderIsTheOneWhoShows) {
  EXPECT_EQ(Share->Sharer(), "");
  Share->HandleSharePayload("anna", ShareControlPayload("start"));
  // Any payload, frame or control, makes its sender the sharer.
  Share->HandleSharePayload("bernd", B("frame"));
  EXPECT_EQ(Share->Sharer(), "bernd");
}

TEST_F(ShareControllerTest, ANewConnectionForgetsTheDismissal) {
  // The dismissal takes effect even when no view is given.
  Share->UserClosed(nullptr);
  Share->HandleSharePayload("anna", B("f"));
  EXPECT_EQ(Drain(), TStrings{});
  // After ClearDismissed, frames open the view again.
  Share->ClearDismissed();
  Share->HandleSharePayload("anna", B("f"));
  EXPECT_EQ(Drain(), (TStrings{"start", "keyframe"}));
}

TEST(SharePicture, DecodesOfferedFramesOnItsWorker) {
  TqxPicture pic;
  // A 40 x 30 picture with byte 2 of every four-byte pixel set to 200.
  pic.Resize(40, 30);
  for (size_t i = 0; i < pic.Pixels.size(); i += 4) pic.Pixels[i + 2] = 200;  // red
  // 16-pixel tiles cover it in 3 x 2 = 6 tiles, and all of them are encoded into one frame.
  TqxTileGrid grid(16);
  grid.Configure(40, 30);
  std::vector<int32_t> tiles;
  for (int32_t i = 0; i < grid.TileCount(); ++i) tiles.push_back(i);
  TqxJpegTileEncoder encoder(90);
  int64_t area = 0;
  const TBytes frame = EncodeTileFrame(grid, encoder, pic.Surface(), tiles, true, 40, 30, area);

  std::atomic<int> decoded{0};
  std::vector<std::string> rejects;
  std::mutex lock;
  // The first callback counts decoded frames. The second collects reject texts under a mutex,
  // because the test thread reads them while the worker writes.
  TqxSharePicture picture([&] { ++decoded; },
                          [&](const std::string& AText) {
                            std::lock_guard<std::mutex> l(lock);
                            rejects.push_back(AText);
                          });
  EXPECT_FALSE(picture.HasImage());
  // (A keyframe offered at once would make the queued junk stale before it is looked at.)
  picture.OfferFrame(B("qxshare ist kein Container"));
  auto rejected = [&] {
    std::lock_guard<std::mutex> l(lock);
    return !rejects.empty();
  };
  // Polls every 5 ms, for at most 10 s, until the worker has rejected the junk.
  for (int i = 0; i < 2000 && !rejected(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(picture.HasImage());
  picture.OfferFrame(frame);
  for (int i = 0; i < 2000 && !picture.HasImage(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(picture.HasImage());
  // The sink takes its width from the decoded frame.
  EXPECT_EQ(picture.Sink().TargetWidth(), 40);
  for (int i = 0; i < 2000 && decoded == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(decoded.load(), 1);
  std::lock_guard<std::mutex> l(lock);
  ASSERT_EQ(rejects.size(), 1u);
  // rfind at position 0 checks that the reject text starts with the container message.
  EXPECT_EQ(rejects[0].rfind("Frame verworfen (unlesbarer Container): ", 0), 0u);
}

namespace {

// The share view's mouse and keys with a 400 x 300 picture in the box.
class ShareInputTest : public ::testing::Test {
 protected:
  std::vector<TqxAnnotationMessage> Annots;
  std::vector<TqxLaserMessage> Lasers;
  // Both callbacks just record what the input sends.
  TqxShareViewInput Input{[this](const TqxAnnotationMessage& m) { Annots.push_back(m); },
                          [this](const TqxLaserMessage& m) { Lasers.push_back(m); }};
  // Every test works on a 400 x 300 picture mapped onto 0..65535.
  void SetUp() override { Input.SetPicture({400, 300}); }
  std::vector<std::string> Ops() {
    std::vector<std::string> r;
    for (const auto& m : Annots)
      r.push_back(AnnotOpName(m.Op) + (m.Op == aoPoints ? std::to_string(m.Points.size()) : ""));
    return r;
  }
};

}  // namespace

TEST(ShareViewInput, ThePictureFitsTheBoxKeepingItsShape) {
  // Each case is a flag, the picture size, the box, the expected success and the fitted size; a
  // false flag fails. For example, 1600 x 1000 in 900 x 568 scales by the smaller ratio 900/1600 =
  // 0.5625, giving 900 x 562.5, rounded to 563. 1000 x 1600 scales by 568/1600 = 0.355, giving 355
  // x 568.
  const std::tuple<bool, TSize, TSize, bool, TSize> cases[] = {
      {true, {1600, 1000}, {900, 568}, true, {900, 563}},
      {true, {1000, 1600}, {900, 568}, true, {355, 568}},
      {true, {300, 200}, {900, 600}, true, {900, 600}},  // small pictures are enlarged
      {false, {300, 200}, {900, 600}, false, {}},
      {true, {0, 200}, {900, 600}, false, {}},
      {true, {300, 200}, {0, 600}, false, {}},
      {true, {100000, 1}, {900, 600}, false, {}},  // would be 0 pixels high
  };
  for (const auto& [key, picture, box, ok, size] : cases) {
    SCOPED_TRACE(::testing::Message() << picture.Width << "x" << picture.Height << " in " << box.Width << "x"
                                      << box.Height);
    TSize got;
    ASSERT_EQ(TqxShareViewInput::PictureSize(key, picture, box, got), ok);
    if (ok) {
      EXPECT_EQ(got, size);
    }
  }
}

TEST_F(ShareInputTest, PointsMapToThePictureAndOnlyClampingAcceptsTheOutside) {
  // Coordinates run over 0..400 and 0..300 inclusive. 200 is half the width, 32767.5, rounded to
  // 32768. With clamping, -50 and 900 become the edges 0 and 65535.
  const std::tuple<int32_t, int32_t, bool, bool, TqxAnnotPoint> cases[] = {
      {0, 0, false, true, {0, 0}},
      {400, 300, false, true, {65535, 65535}},
      {200, 150, false, true, {32768, 32768}},
      {401, 10, false, false, {}},
      {-1, 10, false, false, {}},
      {10, 301, false, false, {}},
      {-50, 900, true, true, {0, 65535}},
  };
  for (const auto& [x, y, clamp, ok, point] : cases) {
    SCOPED_TRACE(::testing::Message() << x << "," << y << (clamp ? " clamped" : ""));
    TqxAnnotPoint p;
    ASSERT_EQ(Input.MapPoint(x, y, clamp, p), ok);
    if (ok) {
      EXPECT_EQ(p, point);
    }
  }
  // An empty picture size makes every point fail, clamped or not.
  Input.SetPicture({});
  TqxAnnotPoint p;
  EXPECT_FALSE(Input.MapPoint(1, 1, true, p)) << "no picture, no point";
}

TEST_F(ShareInputTest, AStrokeSendsItsPointsInBatchesAndEnds) {
  Input.MouseDown(10, 10, 1000);
  EXPECT_TRUE(Annots.empty()) << "viewing mode draws nothing";
  Input.SetDrawMode(sdmDraw, 1000);
  Input.MouseDown(500, 10, 1000);
  EXPECT_TRUE(Annots.empty()) << "a press off the picture starts nothing";
  // A press on the picture begins stroke k1 at once, with the pen, width 4, an 8000 ms fade and
  // screen "share". 100,100 in 400 x 300 is (0.25, 1/3).
  Input.MouseDown(100, 100, 1000);
  ASSERT_EQ(Annots.size(), 1u);
  const TqxAnnotationMessage& begin = Annots[0];
  EXPECT_EQ(begin.Op, aoBegin);
  EXPECT_EQ(begin.ID, "k1");
  EXPECT_EQ(begin.Tool, atPen);
  EXPECT_EQ(begin.Width, 4);
  EXPECT_EQ(begin.FadeMs, 8000);
  EXPECT_EQ(begin.Screen, "share");
  EXPECT_EQ(begin.Points, (std::vector<TqxAnnotPoint>{AnnotPoint(0.25, 1.0 / 3)}));

  Input.MouseMove(101, 100, 1010);  // one pixel: not a point
  // Two pixels from the last point is enough to count as a point.
  Input.MouseMove(102, 100, 1020);
  Input.MouseMove(900, 100, 1040);  // off the picture: clamped to its edge
  EXPECT_EQ(Ops(), TStrings{"begin"}) << "points wait up to 50 ms";
  // At 1050, 50 ms after the begin, the three held points go out together; the clamped one has X
  // 65535.
  Input.MouseMove(900, 110, 1050);
  EXPECT_EQ(Ops(), (TStrings{"begin", "pts3"}));
  EXPECT_EQ(Annots.back().Points[1].X, 65535);
  Input.MouseMove(700, 120, 1060);
  // The point from 1060 waits for the next batch, which is due 50 ms after 1050: 1099 is too early
  // and 1100 sends it.
  Input.Tick(1099);
  EXPECT_EQ(Ops(), (TStrings{"begin", "pts3"}));
  Input.Tick(1100);
  EXPECT_EQ(Ops(), (TStrings{"begin", "pts3", "pts1"}));
  // MouseUp sends the end with the stroke's ID, and the next press starts k2.
  Input.MouseUp(1200);
  EXPECT_EQ(Ops(), (TStrings{"begin", "pts3", "pts1", "end"})) << "nothing pending: no empty batch";
  EXPECT_EQ(Annots.back().ID, "k1");
  EXPECT_FALSE(Input.StrokeActive());
  Input.MouseDown(1, 1, 1300);
  EXPECT_EQ(Annots.back().ID, "k2");
}

TEST_F(ShareInputTest, EscapeEndsTheStrokeAndReturnsToViewing) {
  EXPECT_FALSE(Input.Escape(0)) << "viewing: the key is not used";
  Input.SetDrawMode(sdmDraw, 0);
  Input.MouseDown(10, 10, 0);
  // Escape flushes this one held point before sending the end.
  Input.MouseMove(20, 20, 10);
  EXPECT_TRUE(Input.Escape(20));
  EXPECT_EQ(Ops(), (TStrings{"begin", "pts1", "end"}));
  // Escape also drops back to viewing mode, so later moves send nothing.
  EXPECT_EQ(Input.Mode(), sdmView);
  EXPECT_EQ(TqxShareViewInput::StatusText(Input.Mode()),
            "Der Servicemitarbeiter zeigt Ihnen etwas. Sie sehen nur zu - Ihre Maus und Tastatur wirken nicht dort.");
  Input.MouseMove(30, 30, 100);
  EXPECT_EQ(Annots.size(), 3u);
  // ClearOwn sends a clear with ClearAll off.
  Input.ClearOwn();
  ASSERT_EQ(Annots.back().Op, aoClear);
  EXPECT_FALSE(Annots.back().ClearAll);
}

TEST_F(ShareInputTest, TheLaserFollowsAtMost30TimesASecondAndHidesOnce) {
  // Outside laser mode, moves send nothing.
  Input.MouseMove(10, 10, 0);
  EXPECT_TRUE(Lasers.empty());
  Input.SetDrawMode(sdmLaser, 0);
  EXPECT_EQ(TqxShareViewInput::StatusText(sdmLaser),
            "Zeigen: die Maus zeigt dem Servicemitarbeiter, wohin Sie schauen. Esc beendet.");
  // Laser positions go out at least 33 ms apart: 1000 is sent, 1020 is dropped and 1033 is sent.
  Input.MouseMove(200, 150, 1000);
  Input.MouseMove(210, 150, 1020);  // too soon
  Input.MouseMove(220, 150, 1033);
  ASSERT_EQ(Lasers.size(), 2u);
  EXPECT_TRUE(Lasers[0].Visible);
  EXPECT_EQ(Lasers[0].Screen, "share");
  EXPECT_EQ(Lasers[1].X, NormalisedCoord(220.0 / 400));

  // Off the picture: one invisible message, then silence.
  Input.MouseMove(450, 150, 1100);
  Input.MouseMove(460, 150, 1200);
  Input.MouseLeave();
  ASSERT_EQ(Lasers.size(), 3u);
  EXPECT_FALSE(Lasers[2].Visible);
  // Back on the picture, the dot shows again.
  Input.MouseMove(100, 100, 1300);
  EXPECT_TRUE(Lasers.back().Visible);
  // Switching to drawing sends a last invisible laser and no annotation.
  Input.SetDrawMode(sdmDraw, 1400);
  ASSERT_EQ(Lasers.size(), 5u) << "leaving the laser mode hides the dot";
  EXPECT_FALSE(Lasers.back().Visible);
  EXPECT_TRUE(Annots.empty());
}

// The share view paints from the board on its own, also when no overlay exists to expire it:
// a laser that stopped moving and a stroke that faded leave the picture.
TEST(ShareViewPaint, LasersAndFadedStrokesLeaveThePicture) {
  auto clock = std::make_shared<TFakeClock>();
  // The board runs on the fake clock, so lasers age only when the test advances it.
  TqxAnnotationBoard board(clock);
  TqxAnnotationMessage shape = TqxAnnotationMessage::Create(aoShape);
  shape.ID = "r";
  shape.Screen = "share";
  shape.FadeMs = 1000;
  shape.Points = {{1, 1}, {9, 9}};
  // The board now holds a shape on screen "share" with a 1000 ms fade, plus a laser.
  ASSERT_TRUE(board.Apply("anna", shape, 0x0000FF, false));
  ASSERT_TRUE(board.MoveLaser("bernd", TqxLaserMessage{"share", 5, 5, true}, 0x00FF00));
  // -1 means nothing has been painted yet, so the first call asks for a paint.
  int64_t painted = -1;
  EXPECT_TRUE(ShareBoardNeedsPaint(board, painted));
  // Once the laser's life has passed, one more paint is needed; afterwards the board holds no
  // share laser or stroke.
  clock->Advance(TqxAnnotationBoard::kLaserLifeMs);
  EXPECT_TRUE(ShareBoardNeedsPaint(board, painted));
  EXPECT_TRUE(board.Lasers("share").empty());
  EXPECT_TRUE(board.Strokes("share").empty());
  EXPECT_FALSE(ShareBoardNeedsPaint(board, painted)) << "nothing left that changes by itself";
}
