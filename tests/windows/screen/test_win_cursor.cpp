/*
 * Tests the cursor reader against system cursors and the real pointer: a captured shape must come
 * with RGBA pixels, a hot spot and a hex shape ID, and a read position must match the position
 * just set.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include "screen/win/win_cursor.h"

using namespace qx;

TEST(WinCursor, ArrowShapeHasOpaqueArrowOnTransparentGround) {
  TqxWinCursorReader reader;
  TqxCursorSnapshot s;
  HCURSOR arrow = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  ASSERT_NE(arrow, nullptr);
  ASSERT_TRUE(reader.CaptureCursorShape(reinterpret_cast<uintptr_t>(arrow), s));
  ASSERT_GT(s.Width, 0);
  ASSERT_GT(s.Height, 0);
  // Four bytes per pixel, with no row padding.
  ASSERT_EQ(s.Pixels.size(), static_cast<size_t>(s.Width) * s.Height * 4);
  int opaque = 0, clear = 0;
  // Starting at 3 and stepping by 4 visits each pixel's alpha byte; only fully opaque and fully
  // clear pixels are counted.
  for (size_t i = 3; i < s.Pixels.size(); i += 4) {
    opaque += s.Pixels[i] == 255;
    clear += s.Pixels[i] == 0;
  }
  EXPECT_GT(opaque, 20);
  EXPECT_GT(clear, opaque);
  // The hot spot of the arrow is its tip, near the top left corner.
  EXPECT_LT(s.HotX, s.Width / 2);
  EXPECT_LT(s.HotY, s.Height / 2);
  // The shape ID is expected as 32 lowercase hex characters.
  ASSERT_EQ(s.ShapeID.size(), 32u);
  EXPECT_EQ(s.ShapeID.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Another cursor looks different.
  TqxCursorSnapshot ibeam;
  ASSERT_TRUE(reader.CaptureCursorShape(
      reinterpret_cast<uintptr_t>(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_IBEAM))), ibeam));
  EXPECT_NE(ibeam.ShapeID, s.ShapeID);
  // A null handle must be refused.
  EXPECT_FALSE(reader.CaptureCursorShape(0, ibeam));
}

TEST(WinCursor, ReadsThePointerPosition) {
  TqxWinCursorReader reader;
  // ReadCursor must report the position just set, in screen coordinates.
  ASSERT_TRUE(SetCursorPos(123, 45));
  bool showing = false;
  uintptr_t handle = 0;
  int32_t x = 0, y = 0;
  ASSERT_TRUE(reader.ReadCursor(showing, handle, x, y));
  EXPECT_EQ(x, 123);
  EXPECT_EQ(y, 45);
}
