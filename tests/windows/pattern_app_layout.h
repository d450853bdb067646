#pragma once
// Geometry of qxpatternapp's window, shared by the program and the tests that look at it
// (natively or under wine): all positions are client coordinates of the 480 x 320 window,
// whose client area starts at the --x/--y position on the screen.
#include <cstdint>

namespace qx::pattern_app {

struct TRectI {
  int32_t Left, Top, Right, Bottom;
  constexpr int32_t Width() const { return Right - Left; }
  constexpr int32_t Height() const { return Bottom - Top; }
  constexpr int32_t CenterX() const { return (Left + Right) / 2; }
  constexpr int32_t CenterY() const { return (Top + Bottom) / 2; }
};

inline constexpr int32_t kDefaultX = 40;
inline constexpr int32_t kDefaultY = 40;
inline constexpr int32_t kDefaultSeconds = 120;

inline constexpr int32_t kWidth = 480;
inline constexpr int32_t kHeight = 320;

// Upper half: four solid blocks side by side, colours as 0xRRGGBB.
inline constexpr int32_t kBlockWidth = 120;
inline constexpr int32_t kBlockHeight = 160;
inline constexpr int32_t kBlockCount = 4;
inline constexpr uint32_t kBlockColours[kBlockCount] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
constexpr TRectI BlockRect(int32_t AIndex) {
  return {AIndex * kBlockWidth, 0, (AIndex + 1) * kBlockWidth, kBlockHeight};
}

// --flip: this block alternates between its own colour and kFlipColour.
inline constexpr int32_t kFlipBlock = 0;
inline constexpr uint32_t kFlipColour = 0x00FFFF;

// Lower half: a plain background with the button and the edit field.
inline constexpr TRectI kLowerRect = {0, kBlockHeight, kWidth, kHeight};
inline constexpr uint32_t kLowerColour = 0x404040;
inline constexpr TRectI kButtonRect = {20, 210, 180, 270};
inline constexpr TRectI kEditRect = {200, 220, 460, 260};
inline constexpr int32_t kButtonId = 101;
inline constexpr int32_t kEditId = 102;
inline constexpr const char* kButtonText = "Klick mich";

// --scroll: text lines of this height, one line further every kScrollMs.
inline constexpr int32_t kScrollLineHeight = 16;
inline constexpr int32_t kScrollMs = 50;

}  // namespace qx::pattern_app
