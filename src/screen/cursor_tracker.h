#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/intf.h"
#include "screen/frames.h"
#include "utils/json.h"

namespace qx {

struct TqxCursorSnapshot {
  bool Visible = false;
  int32_t X = 0;
  int32_t Y = 0;
  std::string ShapeID;
  int32_t Width = 0;
  int32_t Height = 0;
  int32_t HotX = 0;
  int32_t HotY = 0;
  TBytes Pixels;  // Width x Height, top row first, BGRA with straight alpha

  bool HasPixels() const { return !Pixels.empty(); }
  PJSON ToJSON(bool AIncludePixels) const;
  static TqxCursorSnapshot FromJSON(const IJSONObject& AJSON);
};

// Straight-alpha BGRA pixels of a shape from its renderings on opaque black and on opaque
// white (both BGRA, same size). A pixel that inverts the screen becomes opaque white.
TBytes CursorPixelsFromRenderings(const TBytes& ABlack, const TBytes& AWhite);
// Lowercase hex MD5 of the pixel bytes.
std::string CursorShapeID(const TBytes& APixels);

// What the platform knows about the pointer.
class IqxCursorReader {
 public:
  virtual ~IqxCursorReader() = default;
  // False when the pointer state cannot be read; AHandle 0 = no cursor.
  virtual bool ReadCursor(bool& AShowing, uintptr_t& AHandle, int32_t& AX, int32_t& AY) = 0;
  virtual bool CaptureCursorShape(uintptr_t AHandle, TqxCursorSnapshot& ASnapshot) = 0;
};

// Reports pointer changes; the shape travels as pixels only when it changed.
class TqxCursorTracker {
 public:
  explicit TqxCursorTracker(std::shared_ptr<IqxCursorReader> AReader) : FReader(std::move(AReader)) {}
  bool Poll(int32_t AOriginX, int32_t AOriginY, TqxCursorSnapshot& ASnapshot, bool& AShapeChanged);
  // The next Poll reports and includes the shape (any thread).
  void ForceShape() { FForceShape.store(true); }

 private:
  std::shared_ptr<IqxCursorReader> FReader;
  uintptr_t FLastHandle = 0;
  TqxCursorSnapshot FLastShape;
  int32_t FLastX = 0;
  int32_t FLastY = 0;
  bool FLastVisible = false;
  bool FHasLast = false;
  std::atomic<bool> FForceShape{false};
};

// A captured position in the transmitted picture's pixels.
void ScaleCursorPosition(const TqxFrameGeometry& AGeometry, int32_t& AX, int32_t& AY);

// Publishes the pointer state after a frame (pump thread); nothing without channel or source.
void SendCursor(TqxCursorTracker& ATracker, IqxEncodedFrameSource* ASource, IqxConflatedChannel* AChannel);

}  // namespace qx
