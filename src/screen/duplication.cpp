/*
 * Takes desktop-duplication frames into a caller buffer that keeps its content between captures.
 * Frame metadata is parsed into move and dirty rectangles, PlanDuplicationRegions turns them into
 * moves within the buffer plus copies from the staged image, and TqxDuplicationCapturer runs one
 * frame: acquire, plan, stage, map, move, copy, release. Whenever the buffer cannot be trusted to
 * hold the previous picture, the whole picture is copied instead.
 */
#include "screen/duplication.h"

#include <algorithm>
#include <cstring>

#include "utils/format.h"

namespace qx {

namespace {

int32_t ReadI32(const uint8_t* AData) {
  uint32_t v = 0;
  // Assembles the bytes little-endian whatever the host byte order.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(AData[i]) << (8 * i);
  return static_cast<int32_t>(v);
}

TRect ReadRect(const uint8_t* AData) {
  return TRect{ReadI32(AData), ReadI32(AData + 4), ReadI32(AData + 8), ReadI32(AData + 12)};
}

bool Inside(const TRect& ARect, int32_t AWidth, int32_t AHeight) {
  return !ARect.IsEmpty() && ARect.Left >= 0 && ARect.Top >= 0 && ARect.Right <= AWidth && ARect.Bottom <= AHeight;
}

}  // namespace

std::string DxgiErrorText(uint32_t AStatus) {
  switch (AStatus) {
    case DxgiStatusAccessDenied: return "Zugriff verweigert";
    case DxgiStatusInvalidCall: return "ungültiger Aufruf";
    case DxgiStatusUnsupported: return "nicht unterstützt";
    case DxgiStatusNotCurrentlyAvailable: return "derzeit nicht verfügbar (zu viele Duplizierungen?)";
    case DxgiStatusAccessLost: return "Zugriff verloren";
    case DxgiStatusSessionDisconnected: return "Sitzung getrennt";
    case DxgiStatusDxgiAccessDenied: return "Zugriff verweigert (geschützter Desktop?)";
    // Any other status is shown as eight uppercase hex digits.
    default: return Format("HRESULT $%.8X", AStatus);
  }
}

bool TryParseMoveRects(const uint8_t* AData, size_t ASize, std::vector<TqxMoveRect>& AMoves) {
  AMoves.clear();
  // Size 0 yields an empty list and true; on refusal the list stays empty, having been cleared
  // first.
  if (ASize % DxgiMoveRecordSize != 0 || (ASize > 0 && !AData)) return false;
  AMoves.reserve(ASize / DxgiMoveRecordSize);
  for (size_t pos = 0; pos < ASize; pos += DxgiMoveRecordSize)
    AMoves.push_back(TqxMoveRect{ReadI32(AData + pos), ReadI32(AData + pos + 4), ReadRect(AData + pos + 8)});
  return true;
}

bool TryParseDirtyRects(const uint8_t* AData, size_t ASize, std::vector<TRect>& ARects) {
  ARects.clear();
  if (ASize % DxgiDirtyRecordSize != 0 || (ASize > 0 && !AData)) return false;
  ARects.reserve(ASize / DxgiDirtyRecordSize);
  for (size_t pos = 0; pos < ASize; pos += DxgiDirtyRecordSize) ARects.push_back(ReadRect(AData + pos));
  return true;
}

std::vector<TRect> ClipRects(const std::vector<TRect>& ARects, int32_t AWidth, int32_t AHeight) {
  std::vector<TRect> r;
  const TRect bounds{0, 0, AWidth, AHeight};
  for (const TRect& rect : ARects) {
    // For example, (-10, 0, 50, 20) cut to a 40-wide picture becomes (0, 0, 40, 20).
    const TRect hit = IntersectRect(rect, bounds);
    if (!hit.IsEmpty()) r.push_back(hit);
  }
  return r;
}

TqxDuplicationPlan PlanDuplicationRegions(bool AFull, const std::vector<TqxMoveRect>& AMoves,
                                          const std::vector<TRect>& ADirty, int32_t AWidth, int32_t AHeight) {
  TqxDuplicationPlan plan;
  // A picture without size gives an empty plan, which Capture reports as no change.
  if (AWidth <= 0 || AHeight <= 0) return plan;
  if (AFull) {
    plan.Full = true;
    plan.Copies.push_back(TRect{0, 0, AWidth, AHeight});
    plan.Dirty = plan.Copies;
    return plan;
  }
  for (const TqxMoveRect& m : AMoves) {
    const TRect& d = m.Destination;
    // Widths computed in 64 bits: the records come from outside and may hold any value.
    const int64_t sourceRight = int64_t(m.SourceX) + (int64_t(d.Right) - d.Left);
    const int64_t sourceBottom = int64_t(m.SourceY) + (int64_t(d.Bottom) - d.Top);
    // For example, width 100, SourceX 90 and a 20-wide destination give sourceRight 110, so the
    // move is copied instead.
    const bool sourceInside = m.SourceX >= 0 && m.SourceY >= 0 && sourceRight <= AWidth && sourceBottom <= AHeight;
    if (Inside(d, AWidth, AHeight) && sourceInside) {
      plan.Moves.push_back(m);
      plan.Dirty.push_back(d);
    } else {
      // Pixels from outside the picture cannot be moved; the new image has them right.
      for (const TRect& part : ClipRects({d}, AWidth, AHeight)) {
        plan.Copies.push_back(part);
        plan.Dirty.push_back(part);
      }
    }
  }
  // Dirty copies come after the move destinations, so a region both moved into and dirtied ends
  // with the fresh pixels.
  for (const TRect& part : ClipRects(ADirty, AWidth, AHeight)) {
    plan.Copies.push_back(part);
    plan.Dirty.push_back(part);
  }
  return plan;
}

void CopyRegionRows(const uint8_t* ASource, int32_t ASourcePitch, uint8_t* ATarget, int32_t ATargetStride,
                    const TRect& ARect) {
  if (ARect.IsEmpty()) return;
  const size_t bytes = static_cast<size_t>(ARect.Width()) * 4;
  // Both buffers are addressed with the same rectangle coordinates; only their row pitches differ.
  for (int32_t row = ARect.Top; row < ARect.Bottom; ++row)
    std::memcpy(ATarget + static_cast<ptrdiff_t>(row) * ATargetStride + static_cast<ptrdiff_t>(ARect.Left) * 4,
                ASource + static_cast<ptrdiff_t>(row) * ASourcePitch + static_cast<ptrdiff_t>(ARect.Left) * 4, bytes);
}

void ApplyMoveRect(uint8_t* ABuffer, int32_t AStride, const TqxMoveRect& AMove) {
  const TRect& d = AMove.Destination;
  if (d.IsEmpty()) return;
  const size_t bytes = static_cast<size_t>(d.Width()) * 4;
  auto moveRow = [&](int32_t AOffset) {
    uint8_t* to = ABuffer + static_cast<ptrdiff_t>(d.Top + AOffset) * AStride + static_cast<ptrdiff_t>(d.Left) * 4;
    const uint8_t* from =
        ABuffer + static_cast<ptrdiff_t>(AMove.SourceY + AOffset) * AStride + static_cast<ptrdiff_t>(AMove.SourceX) * 4;
    std::memmove(to, from, bytes);
  };
  // Moving down, the lower rows are written first so that no source row is overwritten
  // before it has been read; within a row memmove copes with the overlap.
  if (d.Top > AMove.SourceY) {
    for (int32_t i = d.Height() - 1; i >= 0; --i) moveRow(i);
  } else {
    for (int32_t i = 0; i < d.Height(); ++i) moveRow(i);
  }
}

// A new size makes the next capture copy everything and wait up to 100 ms for the first image.
void TqxDuplicationCapturer::Reset(int32_t AWidth, int32_t AHeight) {
  FWidth = AWidth;
  FHeight = AHeight;
  FNeedFull = true;
  FTargetKnown = false;
  FLastTarget = nullptr;
  FLastStride = 0;
}

bool TqxDuplicationCapturer::CollectFrameRects(IqxDuplicationOutput& AOutput, uint32_t AMetadataSize,
                                               std::vector<TqxMoveRect>& AMoves, std::vector<TRect>& ADirty) {
  if (AMetadataSize == 0) return false;
  // The buffer only grows; move records fill its start and dirty records follow directly after
  // them.
  if (FRectBuffer.size() < AMetadataSize) FRectBuffer.resize(AMetadataSize);
  uint32_t moveBytes = 0;
  if (AOutput.GetMoveRects(FRectBuffer.data(), AMetadataSize, moveBytes) != DxgiStatusOk || moveBytes > AMetadataSize)
    return false;
  if (!TryParseMoveRects(FRectBuffer.data(), moveBytes, AMoves)) return false;
  uint32_t dirtyBytes = 0;
  // The dirty records may use only what the move records left of the metadata size.
  const uint32_t rest = AMetadataSize - moveBytes;
  if (AOutput.GetDirtyRects(FRectBuffer.data() + moveBytes, rest, dirtyBytes) != DxgiStatusOk || dirtyBytes > rest)
    return false;
  return TryParseDirtyRects(FRectBuffer.data() + moveBytes, dirtyBytes, ADirty);
}

TqxDxgiCaptureResult TqxDuplicationCapturer::Capture(IqxDuplicationOutput& AOutput, uint8_t* ATarget, int32_t AStride,
                                                     std::vector<TRect>& ADirty, std::string& AError) {
  ADirty.clear();
  if (!ATarget || AStride < FWidth * 4 || FWidth <= 0 || FHeight <= 0) {
    AError = "kein Zielpuffer";
    return dcrFailed;
  }
  TqxDuplicationFrameInfo info;
  // While a full copy is pending the call waits up to 100 ms; otherwise it only polls.
  const uint32_t acquired = AOutput.AcquireNextFrame(FNeedFull ? 100 : 0, info);
  if (acquired == DxgiStatusWaitTimeout) return dcrNoChange;
  if (acquired == DxgiStatusAccessLost) {
    AError = DxgiErrorText(acquired);
    return dcrLost;
  }
  if (acquired != DxgiStatusOk) {
    AError = "AcquireNextFrame: " + DxgiErrorText(acquired);
    return dcrFailed;
  }
  // From here every return releases the acquired frame.
  struct TRelease {
    IqxDuplicationOutput& Output;
    ~TRelease() { Output.ReleaseFrame(); }
  } release{AOutput};

  if (info.LastPresentTime == 0) return dcrNoChange;
  if (!AOutput.FrameIsTexture()) {
    AError = "Desktopbild ist keine Textur";
    return dcrFailed;
  }
  const bool sameTarget = FTargetKnown && ATarget == FLastTarget && AStride == FLastStride;
  // A different buffer or stride may not hold the last picture, so its moves and dirty regions
  // cannot be applied to it.
  bool full = FNeedFull || !sameTarget;
  std::vector<TqxMoveRect> moves;
  std::vector<TRect> dirty;
  // Missing or unreadable metadata falls back to a full copy.
  if (!full && !CollectFrameRects(AOutput, info.MetadataSize, moves, dirty)) full = true;
  const TqxDuplicationPlan plan = PlanDuplicationRegions(full, moves, dirty, FWidth, FHeight);
  if (plan.IsEmpty()) return dcrNoChange;

  if (plan.Full) {
    AOutput.CopyWholeToStaging();
  } else {
    for (const TRect& r : plan.Copies) AOutput.CopyBoxToStaging(r);
  }
  const uint8_t* mapped = nullptr;
  int32_t pitch = 0;
  // A frame with moves only needs no mapping; mapped then stays null and the copy loop is empty.
  if (!plan.Copies.empty()) {
    const uint32_t status = AOutput.MapStaging(mapped, pitch);
    if (status != DxgiStatusOk || !mapped || pitch < FWidth * 4) {
      if (status == DxgiStatusOk) AOutput.UnmapStaging();
      AError = "Map: " + DxgiErrorText(status == DxgiStatusOk ? DxgiStatusInvalidCall : status);
      // The frame's changes were not applied but it will still be released, so the next capture
      // must copy everything.
      FTargetKnown = false;
      return dcrFailed;
    }
  }
  // Moves come first: they shift the old content, and the copies then put the new pixels over it.
  for (const TqxMoveRect& m : plan.Moves) ApplyMoveRect(ATarget, AStride, m);
  for (const TRect& r : plan.Copies) CopyRegionRows(mapped, pitch, ATarget, AStride, r);
  if (mapped) AOutput.UnmapStaging();

  FNeedFull = false;
  FTargetKnown = true;
  FLastTarget = ATarget;
  FLastStride = AStride;
  ADirty = plan.Dirty;
  return dcrFrame;
}

}  // namespace qx
