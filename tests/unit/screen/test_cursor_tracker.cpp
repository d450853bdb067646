/*
 * Tests how the pointer is shared: black and white cursor renderings become RGBA with alpha,
 * shapes are named by a hash of their pixels, snapshots go to and from JSON, and TqxCursorTracker
 * polls an IqxCursorReader and reports only changes. TFakeReader scripts pointer state and shapes
 * by handle, TGeometrySource supplies only a geometry, and TFakeChannel records payloads as text
 * so SendCursor's scaling is read back through FromJSON.
 */
#include <gtest/gtest.h>

#include <map>

#include "screen/cursor_tracker.h"
#include "test_support.h"

using namespace qx;
using qx::test::TNullConflatedChannel;

namespace {

class TFakeReader : public IqxCursorReader {
 public:
  bool ReadCursor(bool& AShowing, uintptr_t& AHandle, int32_t& AX, int32_t& AY) override {
    AShowing = Showing;
    AHandle = Handle;
    AX = X;
    AY = Y;
    return Readable;
  }
  // Counts every request and fails for handles without a stored shape, which drives the tracker's
  // failure path.
  bool CaptureCursorShape(uintptr_t AHandle, TqxCursorSnapshot& ASnapshot) override {
    Captures++;
    auto it = Shapes.find(AHandle);
    if (it == Shapes.end()) return false;
    ASnapshot = it->second;
    return true;
  }
  bool Showing = true;
  uintptr_t Handle = 1;
  int32_t X = 0, Y = 0;
  bool Readable = true;
  int Captures = 0;
  std::map<uintptr_t, TqxCursorSnapshot> Shapes;
};

// Two pixels take 8 bytes; since the id is hashed from the pixels, equal fills share an id
// whatever their handle.
TqxCursorSnapshot Shape(uint8_t AFill) {
  TqxCursorSnapshot s;
  s.Width = 2;
  s.Height = 1;
  s.HotX = 1;
  s.Pixels = TBytes(8, AFill);
  s.ShapeID = CursorShapeID(s.Pixels);
  s.Visible = true;
  return s;
}

class TFakeChannel : public TNullConflatedChannel {
 public:
  void Publish(const TBytes& APayload, TqxEnvelopeFlags AFlags) override {
    Payloads.push_back(TextOf(APayload));
    EXPECT_EQ(AFlags.ToByte(), 0);
  }
  std::vector<std::string> Payloads;
};

class TGeometrySource : public IqxEncodedFrameSource {
 public:
  void Start() override {}
  void Stop() override {}
  bool IsRunning() override { return true; }
  std::string GetCodec() override { return CodecTileJpeg; }
  TqxFrameGeometry GetGeometry() override { return Geometry; }
  bool TryCaptureNext(TqxEncodedFrame&) override { return false; }
  void RequestKeyframe() override {}
  void Restart() override {}
  void SetOnFrame(TqxFrameEvent) override {}
  PJSON GetStatistics() override { return NewJSONObject(); }
  TqxFrameGeometry Geometry;
};

}  // namespace

// Where the renderings agree the pixel is opaque; black over white is transparent with colour
// cleared; the inverting case becomes opaque white. For grey, alpha 128 is 255 - (191 - 64), and
// 127 is 64 scaled by 255 / 128, truncated.
TEST(CursorPixels, AlphaAndColoursFromBlackAndWhiteRenderings) {
  // Opaque red, transparent, screen-inverting, half-transparent grey.
  const TBytes black{0, 0, 200, 255, 0, 0, 0, 255, 255, 255, 255, 255, 64, 64, 64, 255};
  const TBytes white{0, 0, 200, 255, 255, 255, 255, 255, 0, 0, 0, 255, 191, 191, 191, 255};
  const TBytes px = CursorPixelsFromRenderings(black, white);
  EXPECT_EQ(px, (TBytes{0, 0, 200, 255, 0, 0, 0, 0, 255, 255, 255, 255, 127, 127, 127, 128}));
}

// These are the standard MD5 digests of empty input and of abc.
TEST(CursorPixels, IdIsTheLowercaseMd5OfThePixels) {
  EXPECT_EQ(CursorShapeID(TBytes{}), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(CursorShapeID(BytesOf(std::string("abc"))), "900150983cd24fb0d6963f7d28e17f72");
}

// Without pixels the keys keep a fixed order and hy is written as 0.
TEST(CursorSnapshot, JSONCarriesPixelsOnlyWhenAsked) {
  TqxCursorSnapshot s = Shape(7);
  s.X = 10;
  s.Y = -3;
  EXPECT_EQ(s.ToJSON(false)->AsJSON(),
            R"({"v":true,"x":10,"y":-3,"id":")" + s.ShapeID + R"(","w":2,"h":1,"hx":1,"hy":0})");
  const auto back = TqxCursorSnapshot::FromJSON(*ParseJSONText(s.ToJSON(true)->AsJSON()));
  EXPECT_EQ(back.Pixels, s.Pixels);
  EXPECT_EQ(back.Y, -3);
  EXPECT_EQ(back.ShapeID, s.ShapeID);
  EXPECT_FALSE(TqxCursorSnapshot::FromJSON(*ParseJSONText("{}")).Visible);
}

// Poll subtracts the given origin, so X 110 with origin 100 reports 10. A move sends the previous
// id without pixels and no new capture; a new handle is captured and sends shape data even with a
// matching id.
TEST(CursorTracker, ReportsOnlyChangesAndShapesOnlyWhenTheyChange) {
  auto reader = std::make_shared<TFakeReader>();
  reader->Shapes[1] = Shape(1);
  reader->Shapes[2] = Shape(1);  // another handle, same pixels
  reader->Shapes[3] = Shape(3);
  TqxCursorTracker tracker(reader);
  TqxCursorSnapshot s;
  bool shape = false;
  reader->X = 110;
  reader->Y = 20;
  ASSERT_TRUE(tracker.Poll(100, 0, s, shape));
  EXPECT_TRUE(shape);
  EXPECT_TRUE(s.HasPixels());
  EXPECT_EQ(s.X, 10);
  EXPECT_EQ(s.Y, 20);
  EXPECT_FALSE(tracker.Poll(100, 0, s, shape));  // nothing changed
  reader->X = 111;
  ASSERT_TRUE(tracker.Poll(100, 0, s, shape));
  EXPECT_FALSE(shape);
  EXPECT_FALSE(s.HasPixels());
  EXPECT_EQ(s.ShapeID, reader->Shapes[1].ShapeID);  // the previous id travels along
  EXPECT_EQ(reader->Captures, 1);
  // Hidden, then shown again at the same place: one message each.
  reader->Showing = false;
  ASSERT_TRUE(tracker.Poll(100, 0, s, shape));
  EXPECT_FALSE(s.Visible);
  EXPECT_EQ(s.Width, 2);  // the last shape stays
  EXPECT_FALSE(tracker.Poll(100, 0, s, shape));
  reader->Showing = true;
  ASSERT_TRUE(tracker.Poll(100, 0, s, shape));
  EXPECT_TRUE(s.Visible);
  EXPECT_FALSE(shape);
  // A new handle with identical pixels sends the same id.
  reader->Handle = 2;
  ASSERT_TRUE(tracker.Poll(100, 0, s, shape));
  EXPECT_TRUE(shape);
  EXPECT_EQ(s.ShapeID, reader->Shapes[1].ShapeID);
  // A resync forces the shape although nothing changed.
  tracker.ForceShape();
  ASSERT_TRUE(tracker.Poll(100, 0, s, shape));
  EXPECT_TRUE(shape);
  EXPECT_TRUE(s.HasPixels());
  EXPECT_FALSE(tracker.Poll(100, 0, s, shape));
  // A shape that cannot be captured or a pointer that cannot be read reports nothing.
  reader->Handle = 9;
  EXPECT_FALSE(tracker.Poll(100, 0, s, shape));
  reader->Handle = 3;
  reader->Readable = false;
  EXPECT_FALSE(tracker.Poll(100, 0, s, shape));
  reader->Readable = true;
  ASSERT_TRUE(tracker.Poll(100, 0, s, shape));
  EXPECT_EQ(s.ShapeID, reader->Shapes[3].ShapeID);
}

// X 2920 is 1000 right of origin 1920, halved to 500 by the 960-wide frame; the shape and hotspot
// stay unscaled. Calls lacking a source or channel publish nothing.
TEST(CursorTracker, SendCursorScalesThePositionButNotTheShape) {
  auto reader = std::make_shared<TFakeReader>();
  reader->Shapes[1] = Shape(5);
  reader->X = 1920 + 1000;
  reader->Y = 500;
  TqxCursorTracker tracker(reader);
  TGeometrySource source;
  source.Geometry = TqxFrameGeometry::Create(1920, 1080);
  source.Geometry.OriginX = 1920;
  source.Geometry.FrameWidth = 960;
  source.Geometry.FrameHeight = 540;
  TFakeChannel channel;
  SendCursor(tracker, &source, nullptr);
  SendCursor(tracker, nullptr, &channel);
  EXPECT_TRUE(channel.Payloads.empty());
  SendCursor(tracker, &source, &channel);
  SendCursor(tracker, &source, &channel);  // unchanged: nothing
  ASSERT_EQ(channel.Payloads.size(), 1u);
  const auto s = TqxCursorSnapshot::FromJSON(*ParseJSONText(channel.Payloads[0]));
  EXPECT_EQ(s.X, 500);
  EXPECT_EQ(s.Y, 250);
  EXPECT_EQ(s.Width, 2);
  EXPECT_EQ(s.HotX, 1);
  EXPECT_EQ(s.Pixels, reader->Shapes[1].Pixels);
}
