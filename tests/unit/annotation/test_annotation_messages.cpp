/*
 * Tests the wire form of annotation and laser messages. Coordinates are scaled to 16-bit words,
 * and every operation must survive ToBytes then TryFromBytes. The parser's defaults, clamps and
 * error texts are checked case by case. Point lists are cut at AnnotMaxPoints, and random or
 * mutated bytes from a fixed seed must never crash either parser. Points travel as base64 of
 * AnnotPointBytes, which PointsB64 builds for the cases.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "annotation/annotation.h"
#include "test_support.h"
#include "utils/base64.h"
#include "utils/json.h"

using namespace qx;

namespace {

std::string PointsB64(const std::vector<TqxAnnotPoint>& APoints) { return Base64Encode(AnnotPointBytes(APoints)); }

TBytes B(const std::string& AText) { return BytesOf(AText); }

}  // namespace

TEST(AnnotationMessage, CoordinatesAreNormalisedToWords) {
  // Values are scaled by 65535 and rounded: 0.5 gives 32767.5 → 32768 and 0.25 gives 16383.75 →
  // 16384. Anything below 0 or NaN gives 0, and anything above 1 or infinity gives 65535.
  const std::pair<double, uint16_t> cases[] = {
      {-0.5, 0},         {0, 0},        {0.5, 32768},
      {1.0 / 65535, 1},  {1, 65535},    {7, 65535},
      {std::nan(""), 0}, {0.25, 16384}, {std::numeric_limits<double>::infinity(), 65535}};
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(NormalisedCoord(value), expected);
  }
  // The full word maps to 100 + 1920 = 2020, and 0 maps to 100.
  EXPECT_DOUBLE_EQ(AnnotToPixel(65535, 100, 1920), 2020.0);
  EXPECT_DOUBLE_EQ(AnnotToPixel(0, 100, 1920), 100.0);
}

TEST(AnnotationMessage, EveryOperationSurvivesItsWireForm) {
  TqxAnnotationMessage begin = TqxAnnotationMessage::Create(aoBegin);
  begin.ID = "s1";
  begin.Tool = atMarker;
  begin.Width = 7;
  begin.FadeMs = 5000;
  // The backslashes test escaping. 258 and 513 are 0x0102 and 0x0201, so swapped byte order would
  // show.
  begin.Screen = "\\\\.\\DISPLAY1";
  begin.Points = {{0, 0}, {65535, 1}, {258, 513}};
  begin.Text = "Hier klicken, bitte!";
  TqxAnnotationMessage pts = TqxAnnotationMessage::Create(aoPoints);
  pts.ID = "s1";
  pts.Points = {{1, 2}};
  TqxAnnotationMessage end = TqxAnnotationMessage::Create(aoEnd);
  end.ID = "s1";
  TqxAnnotationMessage clear = TqxAnnotationMessage::Create(aoClear);
  clear.ClearAll = true;
  TqxAnnotationMessage color = TqxAnnotationMessage::Create(aoColor);
  color.Color = 0xFF0000;
  TqxAnnotationMessage colors = TqxAnnotationMessage::Create(aoColors);
  colors.Colors = {{"p1", 0x0000FF, "Anna"}, {"host", AnnotNoColor, "Kunde"}};
  TqxAnnotationMessage state = TqxAnnotationMessage::Create(aoState);
  state.Enabled = false;
  state.Exclude = true;

  // All shared fields are compared for every operation; the begin-only fields are compared just
  // for begin.
  for (const TqxAnnotationMessage& m :
       {begin, pts, end, clear, color, colors, state, TqxAnnotationMessage::Create(aoUndo)}) {
    SCOPED_TRACE(AnnotOpName(m.Op));
    TqxAnnotationMessage back;
    ASSERT_TRUE(TqxAnnotationMessage::TryFromBytes(m.ToBytes(), back)) << TextOf(m.ToBytes());
    EXPECT_EQ(back.Op, m.Op);
    EXPECT_EQ(back.ID, m.ID);
    EXPECT_EQ(back.Points, m.Points);
    EXPECT_EQ(back.ClearAll, m.ClearAll);
    EXPECT_EQ(back.Color, m.Color);
    EXPECT_EQ(back.Colors, m.Colors);
    EXPECT_EQ(back.Enabled, m.Enabled);
    EXPECT_EQ(back.Exclude, m.Exclude);
    if (m.Op == aoBegin) {
      EXPECT_EQ(back.Tool, atMarker);
      EXPECT_EQ(back.Width, 7);
      EXPECT_EQ(back.FadeMs, 5000);
      EXPECT_EQ(back.Screen, m.Screen);
      EXPECT_EQ(back.Text, m.Text);
    }
  }
  // Only the keys of its operation: a "pts" carries no tool or width, an empty text no key.
  PJSON o = ParseJSONText(TextOf(pts.ToBytes()));
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->Has("tool"));
  EXPECT_FALSE(o->Has("w"));
  begin.Text.clear();
  o = ParseJSONText(TextOf(begin.ToBytes()));
  EXPECT_FALSE(o->Has("text"));
  EXPECT_EQ(o->GetSDefault("op", ""), "begin");
  // 0xFF0000 is 16711680, and only op and c are written.
  EXPECT_EQ(TextOf(color.ToBytes()), R"({"op":"color","c":16711680})");
}

TEST(AnnotationMessage, ReadingAppliesDefaultsLimitsAndReportsItsErrors) {
  const std::string pts = PointsB64({{10, 20}});
  struct TCase {
    std::string Json;
    std::string Error;  // empty: must be read
    std::function<void(const TqxAnnotationMessage&)> Check;
  };
  const TCase cases[] = {
      {"", "Zeichnen: leere Nachricht.", nullptr},
      {"[1,2]", "Zeichnen: leere Nachricht.", nullptr},
      {"\"begin\"", "Zeichnen: leere Nachricht.", nullptr},
      {R"({"id":"a"})", "Zeichnen: unbekannte Operation \"\".", nullptr},
      {R"({"op":"paint","id":"a"})", "Zeichnen: unbekannte Operation \"paint\".", nullptr},
      {R"({"op":"begin"})", "Zeichnen: Strich ohne Kennung.", nullptr},
      {R"({"op":"shape","id":""})", "Zeichnen: Strich ohne Kennung.", nullptr},
      {R"({"op":"begin","id":"a","tool":"brush"})", "Zeichnen: unbekanntes Werkzeug \"brush\".", nullptr},
      {R"({"op":"pts"})", "Zeichnen: Punkte ohne Kennung.", nullptr},
      {R"({"op":"end"})", "Zeichnen: Ende ohne Kennung.", nullptr},
      {R"({"op":"BEGIN","id":"a","tool":"Rect"})", "",
       [](const TqxAnnotationMessage& m) {
         EXPECT_EQ(m.Op, aoBegin);
         EXPECT_EQ(m.Tool, atRect);
         EXPECT_EQ(m.Width, 4);
         EXPECT_EQ(m.FadeMs, 0);
         EXPECT_TRUE(m.Points.empty());
       }},
      {R"({"op":"begin","id":"a","w":0,"fade":-5})", "",
       [](const TqxAnnotationMessage& m) {
         EXPECT_EQ(m.Width, 1);
         EXPECT_EQ(m.FadeMs, 0);
         EXPECT_EQ(m.Tool, atPen);
       }},
      {R"({"op":"begin","id":"a","w":500,"fade":99999999999})", "",
       [](const TqxAnnotationMessage& m) {
         EXPECT_EQ(m.Width, 100);
         EXPECT_EQ(m.FadeMs, std::numeric_limits<int32_t>::max());
       }},
      {R"({"op":"begin","id":"a","w":"viel"})", "", [](const TqxAnnotationMessage& m) { EXPECT_EQ(m.Width, 1); }},
      {R"({"op":"shape","id":"a","text":")" + std::string(250, 'x') + "\"}", "",
       [](const TqxAnnotationMessage& m) { EXPECT_EQ(m.Text.size(), 200u); }},
      {R"({"op":"shape","id":"a","text":")" + std::string(150, 'x') + std::string(100, '\xC3') + "\"}",
       "Zeichnen: leere Nachricht.", nullptr},  // not UTF-8: not JSON at all
      {R"({"op":"shape","id":"a","text":")" +
           [] {
             std::string s;
             for (int i = 0; i < 250; ++i) s += "\xC3\xA4";  // ä
             return s;
           }() +
           "\"}",
       "", [](const TqxAnnotationMessage& m) { EXPECT_EQ(m.Text.size(), 400u) << "200 characters, not 200 bytes"; }},
      {R"({"op":"pts","id":"a","pts":")" + pts + "AAA\"}", "",
       [](const TqxAnnotationMessage& m) {
         EXPECT_EQ(m.Points, (std::vector<TqxAnnotPoint>{{10, 20}})) << "a partial point is ignored";
       }},
      {R"({"op":"pts","id":"a","pts":"*** ! ***"})", "",
       [](const TqxAnnotationMessage& m) { EXPECT_TRUE(m.Points.empty()); }},
      {R"({"op":"pts","id":"a","pts":17})", "", [](const TqxAnnotationMessage& m) { EXPECT_TRUE(m.Points.empty()); }},
      {R"({"op":"clear"})", "", [](const TqxAnnotationMessage& m) { EXPECT_FALSE(m.ClearAll); }},
      {R"({"op":"color"})", "", [](const TqxAnnotationMessage& m) { EXPECT_EQ(m.Color, AnnotNoColor); }},
      {R"({"op":"color","c":-7})", "", [](const TqxAnnotationMessage& m) { EXPECT_EQ(m.Color, AnnotNoColor); }},
      {R"({"op":"color","c":99999999999})", "",
       [](const TqxAnnotationMessage& m) { EXPECT_EQ(m.Color, AnnotNoColor); }},
      {R"({"op":"colors","colors":[{"peer":"","c":255},{"peer":"p","name":"Anna"},7,{"c":1}]})", "",
       [](const TqxAnnotationMessage& m) {
         EXPECT_EQ(m.Colors, (std::vector<TqxAnnotColorEntry>{{"p", AnnotNoColor, "Anna"}}));
       }},
      {R"({"op":"colors","colors":"p"})", "", [](const TqxAnnotationMessage& m) { EXPECT_TRUE(m.Colors.empty()); }},
      {R"({"op":"state"})", "",
       [](const TqxAnnotationMessage& m) {
         EXPECT_TRUE(m.Enabled);
         EXPECT_FALSE(m.Exclude);
       }},
      {R"({"op":"undo","id":"ignored"})", "", [](const TqxAnnotationMessage& m) { EXPECT_EQ(m.Op, aoUndo); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Json.substr(0, 120));
    TqxAnnotationMessage m;
    // Each error case is checked both ways: TryFromBytes must return false, and FromBytes must
    // throw EqxRemoteProtocol with exactly that text.
    if (!c.Error.empty()) {
      EXPECT_FALSE(TqxAnnotationMessage::TryFromBytes(B(c.Json), m));
      try {
        TqxAnnotationMessage::FromBytes(B(c.Json));
        ADD_FAILURE() << "no error";
      } catch (const EqxRemoteProtocol& e) {
        EXPECT_EQ(std::string(e.what()), c.Error);
      }
      continue;
    }
    ASSERT_TRUE(TqxAnnotationMessage::TryFromBytes(B(c.Json), m));
    c.Check(m);
  }
}

TEST(AnnotationMessage, PointListsAreCutAtTenThousandPoints) {
  // 12,000 points, of which only the first AnnotMaxPoints come back.
  std::vector<TqxAnnotPoint> many(12000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = {uint16_t(i), uint16_t(i * 3)};
  TqxAnnotationMessage m = TqxAnnotationMessage::Create(aoPoints);
  m.ID = "lang";
  m.Points = many;
  TqxAnnotationMessage back = TqxAnnotationMessage::FromBytes(m.ToBytes());
  ASSERT_EQ(back.Points.size(), AnnotMaxPoints);
  EXPECT_EQ(back.Points.back(), many[AnnotMaxPoints - 1]);
  // Seven bytes hold one whole point; the three left over are dropped.
  EXPECT_EQ(AnnotPointsFromBytes(TBytes(7, 0xFF)), (std::vector<TqxAnnotPoint>{{65535, 65535}}));
}

TEST(LaserMessage, ClampsValuesAndFailsOnlyWithoutAnObject) {
  // Fields: input, whether it parses, x, y, visible, screen. Out-of-range numbers are clamped,
  // "12" is read as a number, 1.6 rounds to 2, and 1 counts as true.
  const std::tuple<std::string, bool, uint16_t, uint16_t, bool, std::string> cases[] = {
      {R"({"scr":"*","x":100,"y":200,"v":true})", true, 100, 200, true, "*"},
      {R"({"x":-4,"y":70000})", true, 0, 65535, false, ""},
      {R"({"x":"12","y":1.6,"v":1})", true, 12, 2, true, ""},
      {"{}", true, 0, 0, false, ""},
      {"[]", false, 0, 0, false, ""},
      {"laser", false, 0, 0, false, ""},
  };
  for (const auto& [json, ok, x, y, visible, screen] : cases) {
    SCOPED_TRACE(json);
    TqxLaserMessage m;
    ASSERT_EQ(TqxLaserMessage::TryFromBytes(B(json), m), ok);
    if (!ok) continue;
    EXPECT_EQ(m.X, x);
    EXPECT_EQ(m.Y, y);
    EXPECT_EQ(m.Visible, visible);
    EXPECT_EQ(m.Screen, screen);
  }
  TqxLaserMessage m{"share", 65535, 1, true}, back;
  ASSERT_TRUE(TqxLaserMessage::TryFromBytes(m.ToBytes(), back));
  EXPECT_EQ(back.Screen, "share");
  EXPECT_EQ(back.X, 65535);
  EXPECT_TRUE(back.Visible);
}

TEST(AnnotationMessage, RandomAndMutatedInputNeverCrashes) {
  // The fixed seed repeats the same 3000 inputs each run. Even rounds mutate a valid begin and odd
  // rounds are random bytes. The laser parser only has to not crash.
  std::mt19937 rng(21);
  TqxAnnotationMessage seed = TqxAnnotationMessage::Create(aoBegin);
  seed.ID = "x";
  seed.Points = {{1, 2}, {3, 4}};
  const TBytes good = seed.ToBytes();
  for (int i = 0; i < 3000; ++i) {
    const TBytes input = i % 2 ? qx::test::RandomTestBytes(rng, 300) : qx::test::Mutate(rng, good);
    TqxAnnotationMessage m;
    TqxLaserMessage l;
    if (TqxAnnotationMessage::TryFromBytes(input, m)) {
      EXPECT_LE(m.Points.size(), AnnotMaxPoints);
      EXPECT_GE(m.Width, AnnotMinWidth);
      EXPECT_LE(m.Width, AnnotMaxWidth);
    }
    TqxLaserMessage::TryFromBytes(input, l);
  }
}
