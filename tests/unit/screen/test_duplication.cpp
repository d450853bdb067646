/*
 * Tests the desktop-duplication helpers on plain byte buffers: status texts, parsing of move and
 * dirty metadata records, clipping them into a plan, in-place moves and row copies. A fake
 * duplication output then drives the capturer. The fake is fed an image, metadata records and
 * status codes. It records timeouts, copied boxes, acquires, releases, maps and unmaps, so the
 * tests can check what reached the staging texture and that every acquired frame is released. Each
 * capturer test checks the target buffer against the fake desktop, row by row without padding.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "screen/duplication.h"
#include "test_support.h"

using namespace qx;

namespace {

// Appends the value as four bytes, lowest byte first, the layout the record parsers read.
void PutI32(TBytes& AOut, int32_t AValue) {
  for (int i = 0; i < 4; ++i) AOut.push_back(static_cast<uint8_t>(static_cast<uint32_t>(AValue) >> (8 * i)));
}

// Encodes each move as a 24-byte record: source x and y, then the destination's left, top, right
// and bottom, each a 4-byte little-endian integer.
TBytes MoveRecords(const std::vector<TqxMoveRect>& AMoves) {
  TBytes r;
  for (const TqxMoveRect& m : AMoves) {
    PutI32(r, m.SourceX);
    PutI32(r, m.SourceY);
    for (int32_t v : {m.Destination.Left, m.Destination.Top, m.Destination.Right, m.Destination.Bottom}) PutI32(r, v);
  }
  return r;
}

// Encodes each dirty rectangle as a 16-byte record of left, top, right and bottom.
TBytes DirtyRecords(const std::vector<TRect>& ARects) {
  TBytes r;
  for (const TRect& d : ARects)
    for (int32_t v : {d.Left, d.Top, d.Right, d.Bottom}) PutI32(r, v);
  return r;
}

// A picture of W x H pixels in which every pixel is distinct: (x, y, serial, 0xAA).
struct TPicture {
  // Pitch is the row stride in bytes; a value above W * 4 leaves padding after each row, and 0
  // means no padding.
  int32_t W, H, Pitch;
  TBytes Bits;
  TPicture(int32_t AW, int32_t AH, int32_t APitch = 0) : W(AW), H(AH), Pitch(APitch ? APitch : AW * 4) {
    Bits.assign(static_cast<size_t>(Pitch) * H, 0);
  }
  // Each pixel is 4 bytes; the row offset uses Pitch, so padding bytes are never addressed as
  // pixels.
  uint8_t* Pixel(int32_t AX, int32_t AY) { return Bits.data() + AY * Pitch + AX * 4; }
  void Fill(uint8_t ASerial) {
    for (int32_t y = 0; y < H; ++y)
      for (int32_t x = 0; x < W; ++x) {
        uint8_t* p = Pixel(x, y);
        // Bytes 0 and 1 hold x and y, so a pixel shows where it came from; byte 2 is the serial,
        // which tells one fill from another.
        p[0] = static_cast<uint8_t>(x);
        p[1] = static_cast<uint8_t>(y);
        p[2] = ASerial;
        p[3] = 0xAA;
      }
  }
  // The rows without padding, for comparisons.
  TBytes Packed() const {
    TBytes r;
    // Copies W * 4 bytes from each row, leaving out the padding, so pictures with different
    // pitches can be compared.
    for (int32_t y = 0; y < H; ++y) r.insert(r.end(), Bits.begin() + y * Pitch, Bits.begin() + y * Pitch + W * 4);
    return r;
  }
};

// What a move does, read from an untouched copy: the reference for the in-place version.
void MoveFromSnapshot(TPicture& APicture, const TqxMoveRect& AMove) {
  // Reading from a full copy means the rows written first can never feed later rows, so overlap
  // cannot change the result.
  const TPicture before = APicture;
  const TRect& d = AMove.Destination;
  // The source rectangle has the destination's size and its top-left corner at SourceX, SourceY.
  for (int32_t y = 0; y < d.Height(); ++y)
    std::memcpy(APicture.Pixel(d.Left, d.Top + y),
                before.Bits.data() + (AMove.SourceY + y) * before.Pitch + AMove.SourceX * 4, d.Width() * 4);
}

}  // namespace

TEST(Duplication, StatusTexts) {
  // Known status codes map to fixed texts; any other code becomes "HRESULT $" followed by eight
  // upper-case hex digits, as the last two cases show.
  const std::pair<uint32_t, const char*> cases[] = {
      {0x80070005u, "Zugriff verweigert"},
      {0x887A0001u, "ungültiger Aufruf"},
      {0x887A0004u, "nicht unterstützt"},
      {0x887A0022u, "derzeit nicht verfügbar (zu viele Duplizierungen?)"},
      {0x887A0026u, "Zugriff verloren"},
      {0x887A0028u, "Sitzung getrennt"},
      {0x887A002Bu, "Zugriff verweigert (geschützter Desktop?)"},
      {0x80004001u, "HRESULT $80004001"},
      {0x0000ABCDu, "HRESULT $0000ABCD"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(DxgiErrorText(status), text) << std::hex << status;
}

TEST(Duplication, MetadataRecordsParseAndOddSizesAreRefused) {
  // Two moves give 48 bytes and two dirty rectangles 32; negative values and inverted rectangles
  // must come back unchanged.
  const std::vector<TqxMoveRect> moves = {{5, 7, {1, 2, 30, 40}}, {-3, 0, {0, -1, 2, 2}}};
  const std::vector<TRect> dirty = {{0, 0, 1920, 1080}, {100, 200, 50, 60}};  // inverted ones parse as given
  std::vector<TqxMoveRect> gotMoves;
  std::vector<TRect> gotDirty;
  TBytes m = MoveRecords(moves), d = DirtyRecords(dirty);
  ASSERT_TRUE(TryParseMoveRects(m.data(), m.size(), gotMoves));
  EXPECT_EQ(gotMoves, moves);
  ASSERT_TRUE(TryParseDirtyRects(d.data(), d.size(), gotDirty));
  EXPECT_EQ(gotDirty, dirty);
  // An empty buffer is valid and replaces the two moves parsed before with an empty list.
  EXPECT_TRUE(TryParseMoveRects(nullptr, 0, gotMoves));
  EXPECT_TRUE(gotMoves.empty());
  // 47 bytes is not a multiple of the 24-byte move record, and 20 is not a multiple of the 16-byte
  // dirty record, so both are refused.
  EXPECT_FALSE(TryParseMoveRects(m.data(), m.size() - 1, gotMoves));
  EXPECT_FALSE(TryParseDirtyRects(d.data(), 20, gotDirty));
  // A null buffer with a non-zero size is refused.
  EXPECT_FALSE(TryParseDirtyRects(nullptr, 16, gotDirty));
}

TEST(Duplication, PlanClipsMovesAndDirtyRectsToThePicture) {
  struct TCase {
    const char* Name;
    std::vector<TqxMoveRect> Moves;
    std::vector<TRect> Dirty;
    std::vector<TqxMoveRect> WantMoves;
    std::vector<TRect> WantCopies;
  } cases[] = {
      {"inside", {{0, 10, {0, 0, 100, 50}}}, {{0, 50, 100, 60}}, {{0, 10, {0, 0, 100, 50}}}, {{0, 50, 100, 60}}},
      {"dirty clipped, empty dropped",
       {},
       {{-10, -10, 5, 5}, {190, 90, 300, 300}, {50, 50, 50, 60}, {400, 0, 500, 10}},
       {},
       {{0, 0, 5, 5}, {190, 90, 200, 100}}},
      {"source outside: destination copied", {{150, 0, {100, 0, 160, 10}}}, {}, {}, {{100, 0, 160, 10}}},
      {"destination outside: the visible part copied", {{0, 0, {180, 90, 220, 120}}}, {}, {}, {{180, 90, 200, 100}}},
      {"huge values do not overflow", {{2147483000, 0, {0, 0, 100, 10}}}, {}, {}, {{0, 0, 100, 10}}},
  };
  // The picture is 200 x 100. A dirty rectangle is clipped to it, and one left empty is dropped:
  // {50,50,50,60} has zero width and {400,0,500,10} lies outside. A move whose source would read
  // past the edge becomes a copy of its destination: source x 150 plus width 60 reaches 210.
  for (const TCase& c : cases) {
    // The plan's Dirty list is the kept move destinations first, then the copies, in that order.
    const TqxDuplicationPlan p = PlanDuplicationRegions(false, c.Moves, c.Dirty, 200, 100);
    EXPECT_FALSE(p.Full) << c.Name;
    EXPECT_EQ(p.Moves, c.WantMoves) << c.Name;
    EXPECT_EQ(p.Copies, c.WantCopies) << c.Name;
    std::vector<TRect> dirty;
    for (const TqxMoveRect& m : c.WantMoves) dirty.push_back(m.Destination);
    dirty.insert(dirty.end(), c.WantCopies.begin(), c.WantCopies.end());
    EXPECT_EQ(p.Dirty, dirty) << c.Name;
  }
  // A full frame drops all moves and copies the whole picture, which is then also the only dirty
  // rectangle.
  const TqxDuplicationPlan full = PlanDuplicationRegions(true, {{0, 10, {0, 0, 100, 50}}}, {}, 200, 100);
  EXPECT_TRUE(full.Full);
  EXPECT_TRUE(full.Moves.empty());
  EXPECT_EQ(full.Copies, (std::vector<TRect>{{0, 0, 200, 100}}));
  EXPECT_EQ(full.Dirty, full.Copies);
  // Every rectangle clipped away leaves an empty plan.
  EXPECT_TRUE(PlanDuplicationRegions(false, {}, {{300, 300, 400, 400}}, 200, 100).IsEmpty());
}

TEST(Duplication, OverlappingMovesGiveWhatAFreshCopyWould) {
  // Every direction, overlapping its own source, and a chain whose second move reads
  // what the first one wrote.
  const std::vector<std::vector<TqxMoveRect>> chains = {
      {{2, 3, {2, 5, 20, 15}}},                          // down by 2
      {{2, 5, {2, 3, 20, 13}}},                          // up by 2 (scrolling text)
      {{1, 1, {4, 1, 20, 10}}},                          // right by 3 in the same rows
      {{4, 1, {1, 1, 17, 10}}},                          // left by 3
      {{0, 0, {3, 4, 13, 14}}},                          // down and right
      {{0, 2, {0, 0, 24, 12}}, {0, 0, {0, 1, 24, 13}}},  // up, then back down over it
  };
  for (size_t i = 0; i < chains.size(); ++i) {
    // Both pictures get 12 bytes of padding per row, so the in-place move must step rows by Pitch
    // and leave the padding alone.
    TPicture inPlace(24, 16, 24 * 4 + 12), reference(24, 16, 24 * 4 + 12);
    inPlace.Fill(1);
    reference.Fill(1);
    for (const TqxMoveRect& m : chains[i]) {
      // The in-place move must match the snapshot result in every direction. For an overlap it has
      // to pick a row and column order that reads each source pixel before overwriting it.
      ApplyMoveRect(inPlace.Bits.data(), inPlace.Pitch, m);
      MoveFromSnapshot(reference, m);
    }
    EXPECT_EQ(inPlace.Bits, reference.Bits) << "chain " << i;
  }
}

TEST(Duplication, RowCopiesTakeOnlyTheRectangle) {
  // Source and target pitches differ, 20 and 4 bytes of padding, so the copy must use each
  // buffer's own stride.
  TPicture source(16, 8, 16 * 4 + 20), target(16, 8, 16 * 4 + 4);
  source.Fill(7);
  target.Fill(1);
  CopyRegionRows(source.Bits.data(), source.Pitch, target.Bits.data(), target.Pitch, TRect{3, 2, 9, 5});
  for (int32_t y = 0; y < 8; ++y)
    for (int32_t x = 0; x < 16; ++x) {
      const bool inside = x >= 3 && x < 9 && y >= 2 && y < 5;
      // Serial 7 marks pixels taken from the source; only the rectangle {3,2,9,5}, right and
      // bottom exclusive, may carry it.
      EXPECT_EQ(target.Pixel(x, y)[2], inside ? 7 : 1) << x << "," << y;
      // Both pictures were filled with the same x in byte 0, so a shifted copy would show up here.
      EXPECT_EQ(target.Pixel(x, y)[0], x);
    }
}

namespace {

// Desktop duplication of a small picture: the test sets the next image and its metadata.
class TFakeOutput : public IqxDuplicationOutput {
 public:
  // The staging picture has 32 bytes of row padding, so the capturer has to use the pitch that
  // MapStaging returns.
  explicit TFakeOutput(int32_t AW, int32_t AH) : Desktop(AW, AH), Staging(AW, AH, AW * 4 + 32) {}

  TPicture Desktop;  // the acquired image
  TPicture Staging;
  // A zero result, or an empty list, makes AcquireNextFrame deliver a frame; any other value is
  // returned as a failure and counts no acquire.
  std::vector<uint32_t> AcquireResults;  // consumed one per call; empty: a frame
  // The value is handed out as LastPresentTime; tests set it to 0 for a frame whose image did not
  // change.
  int64_t PresentTime = 1;
  TBytes Moves, Dirty;
  // When false, a frame reports a metadata size of 0.
  bool Metadata = true;
  bool Texture = true;
  uint32_t MoveStatus = 0, MapStatus = 0;
  std::vector<uint32_t> Timeouts;
  std::vector<TRect> Boxes;                                               // what reached the staging texture
  int WholeCopies = 0, Acquired = 0, Released = 0, Maps = 0, Unmaps = 0;  // Maps: successful ones

  // Every timeout is logged, so tests can tell a waiting call (100) from a polling one (0).
  uint32_t AcquireNextFrame(uint32_t ATimeoutMs, TqxDuplicationFrameInfo& AInfo) override {
    Timeouts.push_back(ATimeoutMs);
    uint32_t r = 0;
    if (!AcquireResults.empty()) {
      r = AcquireResults.front();
      AcquireResults.erase(AcquireResults.begin());
    }
    if (r != 0) return r;
    ++Acquired;
    AInfo.LastPresentTime = PresentTime;
    // The metadata size given is the total of both record buffers, the way the capturer can size
    // one buffer for both queries.
    AInfo.MetadataSize = Metadata ? static_cast<uint32_t>(Moves.size() + Dirty.size()) : 0;
    return 0;
  }
  bool FrameIsTexture() override { return Texture; }
  uint32_t GetMoveRects(uint8_t* ABuffer, uint32_t ASize, uint32_t& ARequired) override {
    return Give(Moves, ABuffer, ASize, ARequired, MoveStatus);
  }
  uint32_t GetDirtyRects(uint8_t* ABuffer, uint32_t ASize, uint32_t& ARequired) override {
    return Give(Dirty, ABuffer, ASize, ARequired, 0);
  }
  void CopyWholeToStaging() override {
    ++WholeCopies;
    CopyRegionRows(Desktop.Bits.data(), Desktop.Pitch, Staging.Bits.data(), Staging.Pitch,
                   TRect{0, 0, Desktop.W, Desktop.H});
  }
  void CopyBoxToStaging(const TRect& ABox) override {
    Boxes.push_back(ABox);
    CopyRegionRows(Desktop.Bits.data(), Desktop.Pitch, Staging.Bits.data(), Staging.Pitch, ABox);
  }
  uint32_t MapStaging(const uint8_t*& AData, int32_t& APitch) override {
    if (MapStatus != 0) return MapStatus;
    ++Maps;
    AData = Staging.Bits.data();
    APitch = Staging.Pitch;
    return 0;
  }
  void UnmapStaging() override { ++Unmaps; }
  void ReleaseFrame() override { ++Released; }

 private:
  // Always reports the needed size first. A set status fails the call, and a buffer that is too
  // small gets DxgiStatusMoreData and no copy.
  static uint32_t Give(const TBytes& AData, uint8_t* ABuffer, uint32_t ASize, uint32_t& ARequired, uint32_t AStatus) {
    ARequired = static_cast<uint32_t>(AData.size());
    if (AStatus != 0) return AStatus;
    if (AData.size() > ASize) return DxgiStatusMoreData;
    if (!AData.empty()) std::memcpy(ABuffer, AData.data(), AData.size());
    return 0;
  }
};

class DuplicationCapture : public ::testing::Test {
 protected:
  static constexpr int32_t W = 40, H = 24;
  TFakeOutput Output{W, H};
  // Target rows carry 8 bytes of padding, unlike both fake textures.
  TPicture Target{W, H, W * 4 + 8};
  TqxDuplicationCapturer Capturer;
  std::vector<TRect> Dirty;
  std::string Error;

  void SetUp() override {
    // Reset makes the capturer need a full first frame again; the tests that loop over cases call
    // SetUp again for this.
    Capturer.Reset(W, H);
    Output.Desktop.Fill(1);
  }
  TqxDxgiCaptureResult Capture() { return Capturer.Capture(Output, Target.Bits.data(), Target.Pitch, Dirty, Error); }
  // The first frame copies all; afterwards the target holds the desktop.
  void Prime() {
    ASSERT_EQ(Capture(), dcrFrame);
    ASSERT_EQ(Target.Packed(), Output.Desktop.Packed());
    // Clears the counters so later checks see only what the next capture copies.
    Output.Boxes.clear();
    Output.WholeCopies = 0;
  }
};

}  // namespace

TEST_F(DuplicationCapture, FirstFrameWaitsAndCopiesTheWholePicture) {
  // Dirty metadata on the first frame is ignored: the buffer holds nothing yet, so only a whole
  // copy can fill it.
  Output.Dirty = DirtyRecords({{1, 1, 2, 2}});  // ignored: the buffer holds nothing yet
  ASSERT_EQ(Capture(), dcrFrame);
  // Only the first acquire waits 100; once a frame is held, the capturer polls with 0.
  EXPECT_EQ(Output.Timeouts, (std::vector<uint32_t>{100}));
  EXPECT_EQ(Output.WholeCopies, 1);
  EXPECT_EQ(Dirty, (std::vector<TRect>{{0, 0, W, H}}));
  EXPECT_EQ(Target.Packed(), Output.Desktop.Packed());
  EXPECT_EQ(Output.Released, 1);
  // NeedFull is false once a whole picture reached the buffer.
  EXPECT_FALSE(Capturer.NeedFull());
  ASSERT_EQ(Capture(), dcrFrame);  // later ones do not wait
  EXPECT_EQ(Output.Timeouts.back(), 0u);
}

TEST_F(DuplicationCapture, ScrollIsMovedInTheBufferAndOnlyTheNewLineIsCopied) {
  Prime();
  // The text area (rows 2..22) scrolls up by 3 rows; the uncovered bottom rows are new.
  const TqxMoveRect scroll{0, 5, {0, 2, W, 19}};
  // The fake desktop applies the scroll itself and then paints rows 19 to 21 with serial 9, so the
  // target matches it only if the capturer moves rows in its buffer and also copies the new box.
  MoveFromSnapshot(Output.Desktop, scroll);
  for (int32_t y = 19; y < 22; ++y)
    for (int32_t x = 0; x < W; ++x) Output.Desktop.Pixel(x, y)[2] = 9;
  Output.Moves = MoveRecords({scroll});
  Output.Dirty = DirtyRecords({{0, 19, W, 22}});
  ASSERT_EQ(Capture(), dcrFrame);
  EXPECT_EQ(Target.Packed(), Output.Desktop.Packed());
  // The staging texture got only the dirty box; the moved rows came from the target buffer itself.
  EXPECT_EQ(Output.Boxes, (std::vector<TRect>{{0, 19, W, 22}}));  // the moved rows never left the GPU
  EXPECT_EQ(Dirty, (std::vector<TRect>{{0, 2, W, 19}, {0, 19, W, 22}}));
}

TEST_F(DuplicationCapture, UnusableMetadataCopiesTheWholePicture) {
  struct TCase {
    const char* Name;
    bool Metadata;
    TBytes Moves;
    uint32_t MoveStatus;
  } cases[] = {
      {"no metadata", false, {}, 0},
      {"move query fails", true, MoveRecords({{0, 0, {0, 0, 4, 4}}}), DxgiStatusInvalidCall},
      {"odd record size", true, TBytes(23, 0), 0},
  };
  for (const TCase& c : cases) {
    // SetUp again resets the capturer and refills the desktop, so each case starts from a fresh
    // first frame.
    SetUp();
    Prime();
    // Refilling with serial 3 changes every pixel, so the target matches only after a whole copy.
    Output.Desktop.Fill(3);
    Output.Metadata = c.Metadata;
    Output.Moves = c.Moves;
    Output.MoveStatus = c.MoveStatus;
    Output.Dirty.clear();
    ASSERT_EQ(Capture(), dcrFrame) << c.Name;
    EXPECT_EQ(Output.WholeCopies, 1) << c.Name;
    EXPECT_EQ(Dirty, (std::vector<TRect>{{0, 0, W, H}})) << c.Name;
    EXPECT_EQ(Target.Packed(), Output.Desktop.Packed()) << c.Name;
  }
}

TEST_F(DuplicationCapture, NoChangeLostAndFailuresReleaseWhatWasAcquired) {
  Output.AcquireResults = {DxgiStatusWaitTimeout};
  // A time-out on the first frame is no change, and the capturer still waits for a full image.
  EXPECT_EQ(Capture(), dcrNoChange);
  EXPECT_TRUE(Capturer.NeedFull());  // still waiting for the first image
  Prime();

  // A present time of 0 means the image did not change, so its dirty rectangles are not used.
  Output.PresentTime = 0;  // only the pointer moved
  Output.Dirty = DirtyRecords({{0, 0, 4, 4}});
  EXPECT_EQ(Capture(), dcrNoChange);
  Output.PresentTime = 5;
  // A rectangle wholly outside the 40 x 24 picture leaves nothing to copy.
  Output.Dirty = DirtyRecords({{100, 100, 120, 120}});  // outside: nothing left
  EXPECT_EQ(Capture(), dcrNoChange);
  Output.Texture = false;
  EXPECT_EQ(Capture(), dcrFailed);
  EXPECT_EQ(Error, "Desktopbild ist keine Textur");
  Output.Texture = true;
  // The frames that ended in no change or failure were all released.
  EXPECT_EQ(Output.Released, Output.Acquired);

  Output.AcquireResults = {DxgiStatusAccessLost};
  // Lost access has its own result, with the bare status text; other acquire failures carry the
  // call's name as a prefix.
  EXPECT_EQ(Capture(), dcrLost);
  EXPECT_EQ(Error, "Zugriff verloren");
  Output.AcquireResults = {DxgiStatusUnsupported};
  EXPECT_EQ(Capture(), dcrFailed);
  EXPECT_EQ(Error, "AcquireNextFrame: nicht unterstützt");
  EXPECT_EQ(Output.Released, Output.Acquired);  // nothing released that was not acquired

  Output.Dirty = DirtyRecords({{0, 0, 4, 4}});
  // A failed map fails the capture, releases the frame and leaves maps and unmaps balanced.
  Output.MapStatus = DxgiStatusAccessDenied;
  EXPECT_EQ(Capture(), dcrFailed);
  EXPECT_EQ(Error, "Map: Zugriff verweigert");
  EXPECT_EQ(Output.Released, Output.Acquired);
  EXPECT_EQ(Output.Maps, Output.Unmaps);
  Output.MapStatus = 0;
  Output.WholeCopies = 0;
  // After a failed map the buffer may hold a half-copied image, so the next frame is copied whole.
  EXPECT_EQ(Capture(), dcrFrame);  // after a failed copy the buffer is not trusted
  EXPECT_EQ(Output.WholeCopies, 1);
  EXPECT_EQ(Output.Maps, Output.Unmaps);

  std::vector<TRect> dirty;
  // A null target, or a pitch smaller than W * 4 bytes, fails before any copy.
  EXPECT_EQ(Capturer.Capture(Output, nullptr, W * 4, dirty, Error), dcrFailed);
  EXPECT_EQ(Capturer.Capture(Output, Target.Bits.data(), W * 4 - 4, dirty, Error), dcrFailed);
}

TEST_F(DuplicationCapture, AnotherWriterOrAnotherBufferForcesAWholeCopyWithoutWaiting) {
  Prime();
  Output.Dirty = DirtyRecords({{0, 0, 4, 4}});
  // ForgetTarget says something else wrote the buffer, so the next frame is copied whole but is
  // still polled with timeout 0.
  Capturer.ForgetTarget();
  std::memset(Target.Bits.data(), 0, Target.Bits.size());  // GDI wrote something else
  ASSERT_EQ(Capture(), dcrFrame);
  EXPECT_EQ(Output.WholeCopies, 1);
  EXPECT_EQ(Output.Timeouts.back(), 0u);
  EXPECT_EQ(Target.Packed(), Output.Desktop.Packed());

  TPicture other(W, H);
  Output.WholeCopies = 0;
  // A different target buffer also forces a whole copy, because it does not hold the last image.
  ASSERT_EQ(Capturer.Capture(Output, other.Bits.data(), other.Pitch, Dirty, Error), dcrFrame);
  EXPECT_EQ(Output.WholeCopies, 1);
  EXPECT_EQ(other.Packed(), Output.Desktop.Packed());
}
