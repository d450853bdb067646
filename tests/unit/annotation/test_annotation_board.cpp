/*
 * Tests the annotation board against a fake clock: stroke lifecycle, point and stroke limits, undo
 * and clear by permission, fading, laser trails, screens and authors. It also tests how the
 * palette hands out colours to peers. The fixture's Apply always passes the same colour to the
 * board, so stroke colours come from that argument. Ids renders strokes as author/id in board
 * order, which is how most checks compare the board.
 */
#include <gtest/gtest.h>

#include "annotation/annotation_board.h"
#include "test_support.h"

using namespace qx;
using namespace qx::test;

namespace {

class BoardTest : public ::testing::Test {
 protected:
  // The board shares this clock, so Advance drives fading and laser expiry.
  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
  TqxAnnotationBoard Board{Clock};

  static TqxAnnotationMessage Msg(TqxAnnotOp AOp, const std::string& AID = "", std::vector<TqxAnnotPoint> APts = {}) {
    TqxAnnotationMessage m = TqxAnnotationMessage::Create(AOp);
    m.ID = AID;
    m.Points = std::move(APts);
    return m;
  }
  bool Apply(const TqxPeerID& AAuthor, const TqxAnnotationMessage& AMessage, bool AMayClearAll = false) {
    return Board.Apply(AAuthor, AMessage, 0x0000FF, AMayClearAll);
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> r;
    // Ids are only unique per author, hence the author prefix.
    for (const auto& s : Board.Strokes()) r.push_back(s.Author + "/" + s.ID);
    return r;
  }
  static TqxLaserMessage Laser(uint16_t AX, bool AVisible = true, const std::string& AScreen = "*") {
    return TqxLaserMessage{AScreen, AX, 0, AVisible};
  }
};

}  // namespace

TEST_F(BoardTest, StrokesGrowEndAndAreReplacedByTheirAuthorOnly) {
  const int64_t v0 = Board.Version();
  TqxAnnotationMessage begin = Msg(aoBegin, "s", {{1, 1}});
  begin.Color = 0x00FF00;  // the message's own colour is not used
  ASSERT_TRUE(Apply("anna", begin));
  EXPECT_EQ(Board.Strokes().front().Color, 0x0000FFu);
  EXPECT_TRUE(Apply("anna", Msg(aoPoints, "s", {})));  // room for more: a change
  EXPECT_TRUE(Apply("anna", Msg(aoPoints, "s", {{2, 2}, {3, 3}})));
  // Bernd has no stroke with this id, so Anna's stroke is not his to extend.
  EXPECT_FALSE(Apply("bernd", Msg(aoPoints, "s", {{9, 9}}))) << "another author's stroke of that id";
  EXPECT_TRUE(Apply("anna", Msg(aoEnd, "s")));
  EXPECT_FALSE(Apply("anna", Msg(aoPoints, "s", {{4, 4}}))) << "a finished stroke takes no points";
  EXPECT_FALSE(Apply("anna", Msg(aoEnd, "s")));
  EXPECT_FALSE(Apply("anna", Msg(aoEnd, "nope")));
  // The points are {1,1}, {2,2} and {3,3}; the refused calls added none.
  EXPECT_EQ(Board.Strokes().front().Points.size(), 3u);
  EXPECT_GT(Board.Version(), v0);

  // The same id again starts the stroke anew.
  ASSERT_TRUE(Apply("bernd", Msg(aoShape, "s", {{5, 5}})));
  ASSERT_TRUE(Apply("anna", Msg(aoBegin, "s", {{7, 7}})));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"bernd/s", "anna/s"}));
  EXPECT_EQ(Board.Strokes().back().Points, (std::vector<TqxAnnotPoint>{{7, 7}}));
  EXPECT_TRUE(Board.Strokes().front().Finished) << "a shape is born finished";
  // These operations are not stroke edits and leave the board unchanged.
  for (TqxAnnotOp op : {aoColor, aoColors, aoState}) EXPECT_FALSE(Apply("anna", Msg(op)));
}

TEST_F(BoardTest, LimitsOfPointsAndStrokes) {
  ASSERT_TRUE(Apply("anna", Msg(aoBegin, "lang", {})));
  // Twelve batches of 1000 offer 12,000 points. Each batch's X is its index, so the last kept
  // point comes from batch 9.
  for (int i = 0; i < 12; ++i) Apply("anna", Msg(aoPoints, "lang", std::vector<TqxAnnotPoint>(1000, {uint16_t(i), 0})));
  const auto strokes = Board.Strokes();
  ASSERT_EQ(strokes.front().Points.size(), 10000u);
  EXPECT_EQ(strokes.front().Points.back().X, 9) << "the first 10,000 are kept";
  EXPECT_FALSE(Apply("anna", Msg(aoPoints, "lang", {{1, 1}})));

  // The long stroke plus 500 shapes makes 501, and the cap of 500 removes the oldest.
  for (int i = 0; i < 500; ++i) Apply("anna", Msg(aoShape, "s" + std::to_string(i)));
  EXPECT_EQ(Board.StrokeCount(), 500u);
  EXPECT_EQ(Ids().front(), "anna/s0") << "the 500th pushed out the long one";
  Apply("anna", Msg(aoShape, "s500"));
  EXPECT_EQ(Board.StrokeCount(), 500u);
  EXPECT_EQ(Ids().front(), "anna/s1");
}

TEST_F(BoardTest, UndoAndClearByRole) {
  // The order is anna/1, anna/2, bernd/1, bernd/2.
  for (const char* a : {"anna", "bernd"})
    for (const char* id : {"1", "2"}) Apply(a, Msg(aoShape, id));
  // Undo removes only the author's newest stroke, anna/2.
  EXPECT_TRUE(Apply("anna", Msg(aoUndo)));
  EXPECT_EQ(Ids(), (std::vector<std::string>{"anna/1", "bernd/1", "bernd/2"}));

  TqxAnnotationMessage all = Msg(aoClear);
  all.ClearAll = true;
  EXPECT_TRUE(Apply("bernd", all, false)) << "a watcher's clear-all removes his own strokes";
  EXPECT_EQ(Ids(), (std::vector<std::string>{"anna/1"}));
  EXPECT_FALSE(Apply("bernd", Msg(aoUndo)));
  EXPECT_FALSE(Apply("bernd", all, false));
  Apply("bernd", Msg(aoShape, "3"));
  // Cora owns nothing, but with the permission her clear-all removes everyone's strokes.
  EXPECT_TRUE(Apply("cora", all, true));
  EXPECT_EQ(Board.StrokeCount(), 0u);
  EXPECT_FALSE(Apply("cora", all, true)) << "nothing left to change";
}

TEST_F(BoardTest, FadingStrokesAgeOutOnTheBoardClock) {
  TqxAnnotationMessage s = Msg(aoBegin, "f", {{1, 1}});
  s.FadeMs = 5000;
  Apply("anna", s);
  Apply("anna", Msg(aoShape, "bleibt"));
  // The fade counts from End, so the open stroke is still fully opaque after 10 s.
  EXPECT_FALSE(Board.IsAnimating()) << "an open stroke does not fade yet";
  Clock->Advance(10000);
  EXPECT_FLOAT_EQ(Board.Opacity(Board.Strokes().front()), 1.0f);
  Apply("anna", Msg(aoEnd, "f"));
  EXPECT_TRUE(Board.IsAnimating());

  EXPECT_FALSE(Board.AnimatesNow()) << "fully visible for four more seconds: nothing to repaint";
  // With a 5000 ms fade, opacity falls linearly over the last second: 1 − (4500 − 4000)/1000 = 0.5
  // and 1 − 900/1000 = 0.1.
  const std::pair<int64_t, float> steps[] = {{4000, 1.0f}, {4500, 0.5f}, {4900, 0.1f}};
  int64_t at = 0;
  for (const auto& [ms, opacity] : steps) {
    SCOPED_TRACE(ms);
    Clock->Advance(ms - at);
    at = ms;
    EXPECT_FALSE(Board.Expire());
    EXPECT_NEAR(Board.Opacity(Board.Strokes().front()), opacity, 1e-4);
    EXPECT_EQ(Board.AnimatesNow(), opacity < 1.0f);
  }
  const int64_t version = Board.Version();
  // At 5000 ms the faded stroke is removed, and removal counts as a change.
  Clock->Advance(100);
  EXPECT_TRUE(Board.Expire());
  EXPECT_GT(Board.Version(), version);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"anna/bleibt"}));
  EXPECT_FALSE(Board.IsAnimating());

  // A short fade fades over its whole length.
  TqxAnnotStroke quick;
  quick.Finished = true;
  quick.FadeMs = 400;
  // The expected 0.75 is 1 − 100/400.
  EXPECT_FLOAT_EQ(AnnotStrokeOpacity(quick, 100), 0.75f);
}

TEST_F(BoardTest, LasersKeepAShortTrailAndVanishWhenStillOrHidden) {
  EXPECT_TRUE(Board.MoveLaser("anna", Laser(1), 0x00FF00));
  // Points 1 to 5 are placed at 0, 50, 100, 150 and 200 ms.
  for (int i = 2; i <= 5; ++i) {
    Clock->Advance(50);
    Board.MoveLaser("anna", Laser(uint16_t(i)), 0x00FF00);
  }
  EXPECT_TRUE(Board.IsAnimating());
  EXPECT_TRUE(Board.AnimatesNow());
  EXPECT_FALSE(Board.Expire()) << "nothing older than 300 ms";
  // At 450 ms, points 4 and 5 are 300 and 250 ms old and stay. The older ones are dropped, so a
  // point exactly 300 ms old is kept.
  Clock->Advance(250);
  EXPECT_TRUE(Board.Expire());
  auto trail = Board.Lasers().front().Trail;
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail.front().X, 4);

  Clock->Advance(1000);
  EXPECT_TRUE(Board.Expire());
  trail = Board.Lasers().front().Trail;
  ASSERT_EQ(trail.size(), 1u) << "the newest point stays whatever its age";
  EXPECT_EQ(trail.front().X, 5);

  // Another screen starts a new trail; a hidden laser is gone at the next expiry.
  Board.MoveLaser("anna", Laser(6, true, "share"), 0x00FF00);
  EXPECT_EQ(Board.Lasers("SHARE").front().Trail.size(), 1u);
  EXPECT_TRUE(Board.Lasers("*").empty());
  Board.MoveLaser("bernd", Laser(7), 0x0000FF);
  // Hiding empties the trail at once; the laser itself goes at the next Expire.
  Board.MoveLaser("anna", Laser(0, false, "share"), 0x00FF00);
  EXPECT_TRUE(Board.Lasers("share").front().Trail.empty());
  EXPECT_TRUE(Board.Expire());
  ASSERT_EQ(Board.Lasers().size(), 1u);
  // Bernd's laser last moved when the clock was where it is now, so it expires after exactly 3000
  // ms.
  Clock->Advance(2999);
  EXPECT_FALSE(Board.Expire());
  Clock->Advance(1);
  EXPECT_TRUE(Board.Expire()) << "3 s without a move";
  EXPECT_TRUE(Board.Lasers().empty());
  EXPECT_FALSE(Board.IsAnimating());
}

TEST_F(BoardTest, AuthorsScreensAndEverything) {
  TqxAnnotationMessage onShare = Msg(aoShape, "a");
  onShare.Screen = "share";
  Apply("anna", onShare);
  Apply("anna", Msg(aoShape, "b"));
  Apply("bernd", onShare);
  Board.MoveLaser("anna", Laser(1, true, "Share"), 0);
  Board.MoveLaser("bernd", Laser(1, true, "*"), 0);

  // Screens match regardless of case. This removes both strokes on "share" and Anna's laser on
  // "Share", leaving anna/b and Bernd's "*" laser.
  Board.ClearScreen("SHARE");
  EXPECT_EQ(Ids(), (std::vector<std::string>{"anna/b"}));
  EXPECT_EQ(Board.Lasers().size(), 1u);
  // Bernd's strokes are already gone, so only his laser goes here.
  Board.RemoveAuthor("bernd");
  EXPECT_TRUE(Board.Lasers().empty());
  EXPECT_EQ(Board.StrokeCount(), 1u);
  const int64_t version = Board.Version();
  Board.Clear();
  Board.Clear();
  EXPECT_EQ(Board.Version(), version + 2) << "clearing always counts as a change";
  EXPECT_EQ(Board.StrokeCount(), 0u);
}

TEST(AnnotationColors, HandsOutThePaletteInItsOrder) {
  TqxAnnotationColors colors;
  EXPECT_EQ(AnnotDefaultColor(), 0x0000FFu) << "red";
  EXPECT_EQ(colors.ColorOf("x", AnnotDefaultColor()), 0x0000FFu);
  std::vector<uint32_t> given;
  // 41 peers without a preference. The first AnnotPaletteSize get palette colours in assignment
  // order, and the next wraps around.
  for (int i = 0; i < 41; ++i) given.push_back(colors.Assign("p" + std::to_string(100 + i), AnnotNoColor));
  for (size_t i = 0; i < AnnotPaletteSize; ++i) EXPECT_EQ(given[i], AnnotPalette[AnnotAssignmentOrder[i]]) << i;
  EXPECT_EQ(given[40], 0x0000FFu) << "the 41st starts the order over: red again";
  EXPECT_EQ(colors.Count(), 41u);

  // One leaves: the next newcomer gets the colour that became free.
  const uint32_t freed = colors.ColorOf("p105", 0);
  colors.Release("p105");
  // The newcomer takes the freed colour instead of continuing the order.
  EXPECT_EQ(colors.Assign("neu", AnnotNoColor), freed);
  // He comes back: everything is taken again, the order goes on by count.
  const uint32_t back = colors.Assign("p105", AnnotNoColor);
  // All colours are taken again, and the index follows the peer count: 41 % 40 = 1.
  EXPECT_EQ(back, AnnotPalette[AnnotAssignmentOrder[41 % 40]]);
  EXPECT_EQ(colors.Assign("p105", AnnotNoColor), back) << "a peer keeps its colour";
}

TEST(AnnotationColors, PreferencesWinOnlyWhenFreeAndFromThePalette) {
  TqxAnnotationColors colors;
  const uint32_t red = 0x0000FF, blue = 0xFF0000, green = 0x008000;
  EXPECT_EQ(colors.Assign("anna", red), red);
  // Blue is expected because it is the next free colour in the assignment order.
  EXPECT_EQ(colors.Assign("bernd", red), blue) << "red is taken: the next free one of the order";
  EXPECT_EQ(colors.Assign("bernd", red), blue) << "keeps his own";
  EXPECT_EQ(colors.Assign("bernd", 0x123456), blue) << "not a palette colour";
  EXPECT_EQ(colors.Assign("anna", green), green) << "a free preference replaces the own colour";
  EXPECT_EQ(colors.Assign("bernd", red), red) << "red is free again";
  uint32_t c = 0;
  EXPECT_TRUE(colors.TryGetColor("anna", c));
  EXPECT_EQ(c, green);
  EXPECT_FALSE(colors.TryGetColor("cora", c));

  // Replace keeps x with its colour 5, even though 5 is not in the palette, but drops its name. It
  // drops the entry with an empty peer.
  colors.Replace({{"x", 5, "X"}, {"", 6, "leer"}});
  EXPECT_EQ(colors.Entries(), (std::vector<TqxAnnotColorEntry>{{"x", 5, ""}}));
  colors.Replace({});
  EXPECT_EQ(colors.Count(), 0u);
}
