#include "screen/capture_cover.h"

#include <gtest/gtest.h>

#include "screen/tile_sink.h"
#include "test_support.h"

using namespace qx;
using namespace qx::test;

namespace {

// A 10 x 4 capture of the desktop at (100, 50); every pixel carries its frame number.
class CaptureCoverTest : public ::testing::Test {
 protected:
  std::shared_ptr<TFakeClock> Clock = std::make_shared<TFakeClock>();
  TqxCaptureCover Cover{Clock};
  TqxPicture Picture;

  void SetUp() override {
    Cover.SetActive(true);
    Picture.Resize(10, 4);
  }
  uint32_t& At(int32_t AX, int32_t AY) { return reinterpret_cast<uint32_t*>(Picture.Pixels.data())[AY * 10 + AX]; }
  // One capture: the screen shows AValue everywhere, AOverlay where the overlay is.
  void Capture(uint32_t AValue, const std::vector<std::pair<int32_t, int32_t>>& AOverlay = {},
               uint32_t AOverlayValue = 0xFF0000FF) {
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 10; ++x) At(x, y) = AValue;
    for (auto [x, y] : AOverlay) At(x, y) = AOverlayValue;
    Cover.Repair(Picture.Surface(), 100, 50);
  }
  // The overlay covers the given desktop pixels of a window at (90, 40), 30 x 20.
  void Cover_(const std::vector<std::pair<int32_t, int32_t>>& ADesktop, uint64_t AKey = 1) {
    std::vector<uint8_t> mask(30 * 20, 0);
    for (auto [x, y] : ADesktop) mask[(y - 40) * 30 + (x - 90)] = 0x80;
    Cover.SetLayer(AKey, TRect{90, 40, 120, 60}, std::move(mask));
  }
};

}  // namespace

TEST_F(CaptureCoverTest, CoveredPixelsShowWhatWasThereBefore) {
  Capture(1);
  Cover_({{102, 51}, {103, 51}});
  EXPECT_TRUE(Cover.Covering());
  Capture(2, {{2, 1}, {3, 1}});
  EXPECT_EQ(At(2, 1), 1u) << "the last capture without the overlay";
  EXPECT_EQ(At(3, 1), 1u);
  EXPECT_EQ(At(4, 1), 2u);
  EXPECT_EQ(At(2, 0), 2u);
  EXPECT_EQ(Cover.RepairedPixels(), 2);

  // The overlay goes: for the grace the pixels stay as they were, then the screen shows.
  Cover_({});
  Capture(3);
  EXPECT_EQ(At(2, 1), 1u);
  Clock->Advance(TqxCaptureCover::kGraceMs);
  EXPECT_FALSE(Cover.Covering());
  Capture(4);
  EXPECT_EQ(At(2, 1), 4u);
}

TEST_F(CaptureCoverTest, APixelNeverSeenTakesItsLeftNeighbour) {
  Cover_({{103, 52}, {104, 52}, {100, 53}});
  Capture(7, {{3, 2}, {4, 2}, {0, 3}}, 99);
  EXPECT_EQ(At(3, 2), 7u);
  EXPECT_EQ(At(4, 2), 7u);
  EXPECT_EQ(At(0, 3), 99u) << "nothing to its left: left as it is";

  // Another place on the desktop: what was seen at the old place is not used there.
  Cover.RemoveLayer(1);
  Clock->Advance(TqxCaptureCover::kGraceMs);
  Capture(8);
  Cover_({{103, 52}}, 4);
  for (int32_t x = 0; x < 10; ++x) At(x, 2) = uint32_t(20 + x);
  At(2, 2) = 99;  // the overlay at desktop 103
  Cover.Repair(Picture.Surface(), 101, 50);
  EXPECT_EQ(At(2, 2), 21u) << "its left neighbour, not the 8 seen at the old place";
}

TEST_F(CaptureCoverTest, RemovedLayersAndOtherLayersAndTheSwitch) {
  Capture(1);
  Cover_({{101, 50}}, 1);
  Cover_({{109, 53}}, 2);
  Capture(2, {{1, 0}, {9, 3}});
  EXPECT_EQ(At(1, 0), 1u);
  EXPECT_EQ(At(9, 3), 1u);
  Cover.RemoveLayer(1);
  Capture(3, {{1, 0}});
  EXPECT_EQ(At(1, 0), 1u) << "a removed layer keeps its pixels for the grace";
  Clock->Advance(TqxCaptureCover::kGraceMs);
  Capture(4);
  EXPECT_EQ(At(1, 0), 4u);
  EXPECT_EQ(At(9, 3), 1u);

  // Where the system leaves the overlay out itself the picture stays untouched.
  Cover.SetActive(false);
  Capture(5, {{9, 3}});
  EXPECT_NE(At(9, 3), 1u);
  // A mask that does not fit its bounds covers nothing.
  Cover.SetActive(true);
  Cover.SetLayer(3, TRect{0, 0, 10, 10}, std::vector<uint8_t>(5, 1));
  Cover.SetLayer(2, TRect{90, 40, 120, 60}, {});
  Clock->Advance(TqxCaptureCover::kGraceMs);
  EXPECT_FALSE(Cover.Covering());
}

// Duplication gives way only while something is covered (or was, within the grace), not
// merely because the cover is active: on systems that cannot exclude the overlay it always is.
TEST_F(CaptureCoverTest, DuplicationGivesWayOnlyWhileSomethingIsCovered) {
  EXPECT_FALSE(Cover.BlocksDuplication()) << "nothing drawn";
  Cover_({{102, 51}});
  EXPECT_TRUE(Cover.BlocksDuplication());
  Cover_({});
  EXPECT_TRUE(Cover.BlocksDuplication()) << "the grace of what went";
  Clock->Advance(TqxCaptureCover::kGraceMs);
  EXPECT_FALSE(Cover.BlocksDuplication());
  Cover_({{102, 51}});
  Cover.SetActive(false);  // the system keeps the overlay out itself
  EXPECT_FALSE(Cover.BlocksDuplication());
}
