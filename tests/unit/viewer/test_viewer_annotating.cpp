/*
 * Unit tests for the viewer's annotation steps: parsing draw, laser, clear, undo, wait-drawing and
 * share lines, turning them into annotation and laser messages for a host picture of a given size,
 * and encoding a shared picture as a keyframe followed by changed tiles. Script text goes through
 * TryParseScript into a step. The Try*Message functions then turn a step, the picture size and a
 * screen name into messages, and report errors as German text.
 */
#include <gtest/gtest.h>

#include "annotating.h"
#include "screen_view.h"
#include "script.h"

using namespace qx;

namespace {

// Returns the first step of a line that must parse, or an empty step if nothing parsed.
TqxScriptStep ParseOne(const std::string& ALine) {
  std::vector<TqxScriptStep> steps;
  std::string error;
  EXPECT_TRUE(TryParseScript(ALine, steps, error)) << ALine << ": " << error;
  return steps.empty() ? TqxScriptStep() : steps[0];
}

// Draws against a 1600 x 1000 picture on the given screen, with v1 as the id used when the line
// sets none; failure is recorded against the test.
std::vector<TqxAnnotationMessage> Draw(const std::string& ALine, TSize APicture = {1600, 1000},
                                       const std::string& AScreen = "\\\\.\\DISPLAY1") {
  std::vector<TqxAnnotationMessage> messages;
  std::string error;
  EXPECT_TRUE(TryDrawMessages(ParseOne(ALine), APicture, AScreen, "v1", messages, error)) << ALine << ": " << error;
  return messages;
}

}  // namespace

TEST(ViewerAnnotating, ScriptsWithTheNewStepsAreCheckedBeforeTheyRun) {
  const std::pair<std::string, std::string> cases[] = {
      {"draw shape=rect points=\"10,20 30,40\"", ""},
      {"draw shape=pen points=1,2;3,4;5,6 color=00FF00 width=8 fade=5000 screen=share id=k7", ""},
      {"draw shape=text points=5,5 text=\"Hier klicken\"", ""},
      {"laser x=10 y=20", ""},
      {"laser hide screen=share", ""},
      {"clear all", ""},
      {"undo", ""},
      {"wait-drawing enabled=false exclude=true timeout=5", ""},
      {"share file=bild.png fps=10 seconds=3", ""},
      {"share width=320 height=200", ""},
      {"share-stop", ""},
      {"draw points=1,2", "\"draw\" braucht shape="},
      {"draw shape=circle points=1,2", "shape=circle: erwartet pen, arrow, rect, marker oder text"},
      {"draw shape=rect points=1,2", "shape=rect braucht zwei Punkte"},
      {"draw shape=rect points=1,2,3", "points= erwartet Paare x,y"},
      {"draw shape=pen points=1,x", "points=: \"x\" ist keine Bildpunktzahl"},
      {"draw shape=pen points=-1,2", "points=: \"-1\" ist keine Bildpunktzahl"},
      {"draw shape=text points=1,2", "shape=text braucht text="},
      {"draw shape=pen points=1,2 color=123456", "color=123456 ist keine Farbe der Palette"},
      {"draw shape=pen points=1,2 color=rot", "color=rot: erwartet sechs Hex-Ziffern RRGGBB"},
      {"draw shape=pen points=1,2 width=-3", "width erwartet eine Zahl"},
      {"laser x=1", "laser braucht x= und y= oder hide"},
      {"clear everything", "\"clear\" kennt kein Argument \"everything\""},
      {"wait-drawing enabled=ja", "enabled= erwartet true oder false"},
      {"share fps=0", "fps= erwartet 1 bis 30 Bilder je Sekunde"},
      {"share width=8", "width= erwartet 16 bis 4096 Bildpunkte"},
  };
  // An empty expected error means the line must parse; otherwise it must fail and the message must
  // contain the expected text.
  for (const auto& [line, error] : cases) {
    SCOPED_TRACE(line);
    std::vector<TqxScriptStep> steps;
    std::string got;
    EXPECT_EQ(TryParseScript(line, steps, got), error.empty());
    if (!error.empty()) {
      EXPECT_NE(got.find(error), std::string::npos) << got;
    }
  }
}

TEST(ViewerAnnotating, ShapesAreOneMessageAndStrokesBeginGrowAndEnd) {
  // Pixel positions become fractions of the picture: 400 / 1600 and 250 / 1000 are both 0.25,
  // while 1200 / 1600 and 750 / 1000 are both 0.75.
  auto m = Draw("draw shape=rect points=\"400,250 1200,750\" width=6 fade=3000");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].Op, aoShape);
  EXPECT_EQ(m[0].Tool, atRect);
  EXPECT_EQ(m[0].ID, "v1");
  EXPECT_EQ(m[0].Width, 6);
  EXPECT_EQ(m[0].FadeMs, 3000);
  EXPECT_EQ(m[0].Screen, "\\\\.\\DISPLAY1");
  EXPECT_EQ(m[0].Points, (std::vector<TqxAnnotPoint>{AnnotPoint(0.25, 0.25), AnnotPoint(0.75, 0.75)}));

  // A marker is a stroke: a colour message because color= is given, a begin with the first point,
  // the remaining points, then an end, all under the id from id=.
  m = Draw("draw shape=marker points=\"0,0 800,500 1600,1000\" color=FF0000 id=mein");
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[0].Op, aoColor);
  // The RRGGBB text FF0000 is stored byte-swapped as a COLORREF, 0x0000FF.
  EXPECT_EQ(m[0].Color, 0x0000FFu) << "a COLORREF";
  EXPECT_EQ(m[1].Op, aoBegin);
  EXPECT_EQ(m[1].ID, "mein");
  EXPECT_EQ(m[1].Points, (std::vector<TqxAnnotPoint>{{0, 0}}));
  EXPECT_EQ(m[2].Op, aoPoints);
  // Stroke points use units of 0 to 65535: 800 of 1600 becomes 32768, and the far edge 1600 of
  // 1600 becomes 65535, so a point on the width itself is still accepted.
  EXPECT_EQ(m[2].Points, (std::vector<TqxAnnotPoint>{{32768, 32768}, {65535, 65535}}));
  EXPECT_EQ(m[3].Op, aoEnd);
  EXPECT_EQ(m[3].ID, "mein");

  // Every message reads back as the host reads it.
  for (const auto& message : m) {
    TqxAnnotationMessage back;
    // Each message must be readable again from its own binary form.
    EXPECT_TRUE(TqxAnnotationMessage::TryFromBytes(message.ToBytes(), back));
  }

  std::vector<TqxAnnotationMessage> none;
  std::string error;
  // 1601 lies past the far edge and is refused, naming the point and the picture size.
  EXPECT_FALSE(TryDrawMessages(ParseOne("draw shape=pen points=1601,5"), {1600, 1000}, "*", "v", none, error));
  EXPECT_EQ(error, "Punkt (1601/5) liegt außerhalb des Bildes 1600 x 1000");
  // An empty size means no picture has arrived yet, so drawing is refused.
  EXPECT_FALSE(TryDrawMessages(ParseOne("draw shape=pen points=1,5"), {}, "*", "v", none, error));
  EXPECT_NE(error.find("Noch kein Bild"), std::string::npos);
}

TEST(ViewerAnnotating, LaserClearAndTheActiveScreen) {
  TqxLaserMessage l;
  std::string error;
  // 400 of 1600 gives the coordinate for 0.25, and y=1000 on a picture 1000 high gives the far
  // edge, 65535.
  ASSERT_TRUE(TryLaserMessage(ParseOne("laser x=400 y=1000"), {1600, 1000}, "share", l, error));
  EXPECT_TRUE(l.Visible);
  EXPECT_EQ(l.X, NormalisedCoord(0.25));
  EXPECT_EQ(l.Y, 65535);
  EXPECT_EQ(l.Screen, "share");
  // hide needs no position, so an empty picture size is accepted.
  ASSERT_TRUE(TryLaserMessage(ParseOne("laser hide"), {}, "*", l, error));
  EXPECT_FALSE(l.Visible);
  EXPECT_TRUE(ClearMessage(ParseOne("clear all")).ClearAll);
  EXPECT_FALSE(ClearMessage(ParseOne("clear")).ClearAll);

  PJSON list = ParseJSONText(
      R"({"screens":[{"index":0,"active":false,"device":"\\\\.\\DISPLAY1"},{"index":1,"active":true,"device":"\\\\.\\DISPLAY2"}]})");
  // The summary of the screen list yields the device of the entry marked active.
  EXPECT_EQ(ActiveScreenDevice(ScreenListSummary(*list).get()), "\\\\.\\DISPLAY2");
  // Without a summary the screen is *.
  EXPECT_EQ(ActiveScreenDevice(nullptr), "*");
  // ColorRefText turns a COLORREF back into RRGGBB text.
  EXPECT_EQ(ColorRefText(0x0000FF), "FF0000");
}

TEST(ViewerAnnotating, ASharedPictureTravelsAsKeyframeThenChangedTiles) {
  TqxPicture picture;
  picture.Resize(200, 120);
  PaintSharePattern(picture, 0);
  TqxShareEncoder encoder(picture, 64, 90);
  TqxTileSurfaceSink sink;
  bool key = false;
  // The first frame is a keyframe even though none was asked for.
  const TBytes first = encoder.NextFrame(false, key);
  EXPECT_TRUE(key) << "the first frame is whole";
  ASSERT_TRUE(sink.DecodeRaw(first));
  EXPECT_EQ(sink.TargetWidth(), 200);
  // An unchanged picture yields no bytes at all.
  EXPECT_TRUE(encoder.NextFrame(false, key).empty()) << "nothing changed, nothing to send";

  // Repainting the encoder's picture with another pattern yields a delta that is smaller than the
  // keyframe and that the sink can apply.
  PaintSharePattern(encoder.Picture(), 3);
  const TBytes delta = encoder.NextFrame(false, key);
  EXPECT_FALSE(key);
  ASSERT_FALSE(delta.empty());
  EXPECT_LT(delta.size(), first.size());
  EXPECT_TRUE(sink.DecodeRaw(delta));
  // Passing true forces a keyframe even though nothing changed since the delta.
  const TBytes again = encoder.NextFrame(true, key);
  EXPECT_TRUE(key) << "asked for: a whole picture again";
  EXPECT_FALSE(again.empty());
}
