#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "screen/capture.h"
#include "screen/frames.h"
#include "utils/bytes.h"

namespace qx {

// Status codes of the graphics interfaces that the capture logic tells apart.
inline constexpr uint32_t DxgiStatusOk = 0;
inline constexpr uint32_t DxgiStatusAccessDenied = 0x80070005u;
inline constexpr uint32_t DxgiStatusInvalidCall = 0x887A0001u;
inline constexpr uint32_t DxgiStatusUnsupported = 0x887A0004u;
inline constexpr uint32_t DxgiStatusNotCurrentlyAvailable = 0x887A0022u;
inline constexpr uint32_t DxgiStatusAccessLost = 0x887A0026u;
inline constexpr uint32_t DxgiStatusWaitTimeout = 0x887A0027u;
inline constexpr uint32_t DxgiStatusSessionDisconnected = 0x887A0028u;
inline constexpr uint32_t DxgiStatusDxgiAccessDenied = 0x887A002Bu;
inline constexpr uint32_t DxgiStatusMoreData = 0x887A0003u;

// The German text of a status, for LastError and the capture notes.
std::string DxgiErrorText(uint32_t AStatus);

// A block of pixels that moved within the picture: from (SourceX, SourceY) to Destination.
struct TqxMoveRect {
  int32_t SourceX = 0;
  int32_t SourceY = 0;
  TRect Destination;
  bool operator==(const TqxMoveRect&) const = default;
};

// The frame metadata as the system writes it: move records of 24 bytes (source point,
// destination rectangle) and dirty records of 16 bytes, 32-bit little-endian fields.
// A size that is not a whole number of records is refused.
inline constexpr size_t DxgiMoveRecordSize = 24;
inline constexpr size_t DxgiDirtyRecordSize = 16;
bool TryParseMoveRects(const uint8_t* AData, size_t ASize, std::vector<TqxMoveRect>& AMoves);
bool TryParseDirtyRects(const uint8_t* AData, size_t ASize, std::vector<TRect>& ARects);

// Each rectangle cut to (0, 0, AWidth, AHeight); empty results are dropped.
std::vector<TRect> ClipRects(const std::vector<TRect>& ARects, int32_t AWidth, int32_t AHeight);

// Which regions of one duplicated frame are moved inside the caller's buffer, which are
// copied from the new desktop image, and which are reported as changed.
struct TqxDuplicationPlan {
  bool Full = false;               // the whole picture is copied
  std::vector<TqxMoveRect> Moves;  // applied first, in this order
  std::vector<TRect> Copies;       // then copied from the desktop image
  std::vector<TRect> Dirty;        // what changed: move destinations and copies
  bool IsEmpty() const { return Dirty.empty(); }
};

// AFull: the buffer does not hold the previous picture (first frame, metadata missing).
// A move whose source or destination reaches outside the picture is copied instead.
TqxDuplicationPlan PlanDuplicationRegions(bool AFull, const std::vector<TqxMoveRect>& AMoves,
                                          const std::vector<TRect>& ADirty, int32_t AWidth, int32_t AHeight);

// Copies the rows of ARect (4 bytes per pixel) between two buffers with their own row pitches.
void CopyRegionRows(const uint8_t* ASource, int32_t ASourcePitch, uint8_t* ATarget, int32_t ATargetStride,
                    const TRect& ARect);

// Moves a block inside one buffer (4 bytes per pixel); source and destination may overlap.
void ApplyMoveRect(uint8_t* ABuffer, int32_t AStride, const TqxMoveRect& AMove);

// What desktop duplication offers for one frame, reduced to what the capture needs. The
// Windows duplicator implements it over the COM objects; tests use a fake. Calls return a
// status (0 = success).
struct TqxDuplicationFrameInfo {
  int64_t LastPresentTime = 0;  // 0: no new desktop image (only the pointer moved)
  uint32_t MetadataSize = 0;    // 0: the frame carries no move or dirty rectangles
};

class IqxDuplicationOutput {
 public:
  virtual ~IqxDuplicationOutput() = default;
  virtual uint32_t AcquireNextFrame(uint32_t ATimeoutMs, TqxDuplicationFrameInfo& AInfo) = 0;
  // False when the acquired resource is no 2D texture.
  virtual bool FrameIsTexture() = 0;
  // Fill ABuffer (ASize bytes) with the records; ARequired receives the bytes needed.
  virtual uint32_t GetMoveRects(uint8_t* ABuffer, uint32_t ASize, uint32_t& ARequired) = 0;
  virtual uint32_t GetDirtyRects(uint8_t* ABuffer, uint32_t ASize, uint32_t& ARequired) = 0;
  // Copies the acquired image into the staging texture: all of it, or one box.
  virtual void CopyWholeToStaging() = 0;
  virtual void CopyBoxToStaging(const TRect& ABox) = 0;
  virtual uint32_t MapStaging(const uint8_t*& AData, int32_t& APitch) = 0;
  virtual void UnmapStaging() = 0;
  virtual void ReleaseFrame() = 0;
};

// The capture step of desktop duplication over an output: which regions to take, and the
// row copies into the caller's buffer, which keeps its content from one capture to the next.
class TqxDuplicationCapturer {
 public:
  void Reset(int32_t AWidth, int32_t AHeight);
  // The caller's buffer no longer holds what the last frame left there (someone else wrote
  // into it): the next frame is copied whole.
  void ForgetTarget() { FTargetKnown = false; }
  bool NeedFull() const { return FNeedFull; }
  TqxDxgiCaptureResult Capture(IqxDuplicationOutput& AOutput, uint8_t* ATarget, int32_t AStride,
                               std::vector<TRect>& ADirty, std::string& AError);

 private:
  bool CollectFrameRects(IqxDuplicationOutput& AOutput, uint32_t AMetadataSize, std::vector<TqxMoveRect>& AMoves,
                         std::vector<TRect>& ADirty);

  int32_t FWidth = 0;
  int32_t FHeight = 0;
  bool FNeedFull = true;      // first capture after opening: wait for the first image
  bool FTargetKnown = false;  // the buffer holds the last delivered picture
  const uint8_t* FLastTarget = nullptr;
  int32_t FLastStride = 0;
  TBytes FRectBuffer;
};

}  // namespace qx
