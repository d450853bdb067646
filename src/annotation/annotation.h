#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/types.h"
#include "utils/bytes.h"

namespace qx {

// Drawing and pointing on the user's screen: the messages of the "annot" and "laser"
// topics and the palette every peer draws from.

enum TqxAnnotTool : uint8_t { atPen = 0, atArrow = 1, atRect = 2, atMarker = 3, atText = 4 };
enum TqxAnnotOp : uint8_t {
  aoNone = 0,
  aoBegin = 1,
  aoPoints = 2,
  aoEnd = 3,
  aoShape = 4,
  aoUndo = 5,
  aoClear = 6,
  aoColor = 7,
  aoColors = 8,
  aoState = 9
};

std::string AnnotToolName(TqxAnnotTool ATool);
// Letter case does not matter; false for an unknown name.
bool TryParseAnnotTool(std::string_view AName, TqxAnnotTool& ATool);
std::string AnnotOpName(TqxAnnotOp AOp);
bool TryParseAnnotOp(std::string_view AName, TqxAnnotOp& AOp);

// A point normalised to its target rectangle: 0 is the left/top edge, 65535 the right/bottom.
struct TqxAnnotPoint {
  uint16_t X = 0;
  uint16_t Y = 0;
  bool operator==(const TqxAnnotPoint&) const = default;
};

// 0..1 to 0..65535; anything not a number or at most 0 is 0.
uint16_t NormalisedCoord(double AValue);
inline TqxAnnotPoint AnnotPoint(double AX, double AY) { return {NormalisedCoord(AX), NormalisedCoord(AY)}; }
// Back to a position inside a target of that offset and extent (not rounded).
inline double AnnotToPixel(uint16_t ACoord, double AStart, double AExtent) {
  return AStart + ACoord * AExtent / 65535.0;
}

// Colours are COLORREF values (0x00BBGGRR); this one stands for "no colour".
inline constexpr uint32_t AnnotNoColor = 0xFFFFFFFFu;
inline constexpr size_t AnnotPaletteSize = 40;
extern const std::array<uint32_t, AnnotPaletteSize> AnnotPalette;
// Palette indices in the order colours are handed out.
extern const std::array<uint8_t, AnnotPaletteSize> AnnotAssignmentOrder;
// The colour of a peer that has none assigned (red).
uint32_t AnnotDefaultColor();
bool IsAnnotPaletteColor(uint32_t AColor);

struct TqxAnnotColorEntry {
  TqxPeerID Peer;
  uint32_t Color = AnnotNoColor;
  std::string Name;
  bool operator==(const TqxAnnotColorEntry&) const = default;
};

// What a peer may put into one message; more is cut off on reading.
inline constexpr size_t AnnotMaxPoints = 10000;
inline constexpr size_t AnnotMaxTextChars = 200;
inline constexpr size_t AnnotMaxIdBytes = 128;
inline constexpr size_t AnnotMaxScreenBytes = 128;
inline constexpr size_t AnnotMaxColorEntries = 256;
inline constexpr int32_t AnnotMinWidth = 1;
inline constexpr int32_t AnnotMaxWidth = 100;

struct TqxAnnotationMessage {
  TqxAnnotOp Op = aoNone;
  std::string ID;
  TqxAnnotTool Tool = atPen;
  int32_t Width = 4;
  int32_t FadeMs = 0;  // 0: stays
  std::string Screen;
  std::vector<TqxAnnotPoint> Points;
  std::string Text;
  bool ClearAll = false;
  uint32_t Color = AnnotNoColor;
  std::vector<TqxAnnotColorEntry> Colors;
  bool Enabled = true;
  bool Exclude = false;

  static TqxAnnotationMessage Create(TqxAnnotOp AOp);
  // Compact UTF-8 JSON with the keys its operation uses.
  TBytes ToBytes() const;
  // Raises EqxRemoteProtocol with a German text for a message that cannot be used.
  static TqxAnnotationMessage FromBytes(const TBytes& AData);
  static bool TryFromBytes(const TBytes& AData, TqxAnnotationMessage& AMessage);
};

struct TqxLaserMessage {
  std::string Screen;
  uint16_t X = 0;
  uint16_t Y = 0;
  bool Visible = false;

  TBytes ToBytes() const;
  // Fails only for text that is not a JSON object; values are clamped.
  static bool TryFromBytes(const TBytes& AData, TqxLaserMessage& AMessage);
};

// The points as little-endian words (X, Y per point) and back; reading keeps at most
// AnnotMaxPoints and ignores a trailing partial point.
TBytes AnnotPointBytes(const std::vector<TqxAnnotPoint>& APoints);
std::vector<TqxAnnotPoint> AnnotPointsFromBytes(const TBytes& AData);

// Screen names compare without regard to letter case.
bool SameScreen(std::string_view A, std::string_view B);
inline constexpr std::string_view AnnotScreenDesktop = "*";
inline constexpr std::string_view AnnotScreenShare = "share";

}  // namespace qx
