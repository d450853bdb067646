/*
 * Decides between desktop duplication and GDI capture, plans and performs downscaling, maps dirty
 * rectangles and the pointer into frame coordinates, and keeps the notes of a capture profile.
 * TqxDxgiGate::TryCapture drives one duplication attempt: it opens the duplicator when needed,
 * waits out a retry delay after failures, and reports each switch of method through
 * TqxCaptureProfileBook, which adds a note only when the method changes. FPrimed records whether
 * the target bitmap already holds a duplicated frame, and that decides whether a no-change result
 * can be used.
 */
#include "screen/capture.h"

#include <algorithm>
#include <cmath>

namespace qx {

// The checks run in a fixed order, so only the first blocking reason is returned; duplication
// switched off in rectangle mode reports just the switch.
std::string DxgiBlocker(bool AAllowed, TqxCaptureMode AMode, int32_t AMonitorIndex, bool AShowCursor) {
  if (!AAllowed) return "DXGI ist abgeschaltet (nur GDI)";
  if (AMode != cmMonitor) return "Bereich oder Fenster";
  if (AMonitorIndex < 0) return "mehrere Bildschirme zugleich";
  if (AShowCursor) return "Zeiger wird ins Bild gezeichnet";
  return "";
}

// For example 10 becomes 25 and 150 becomes 100; negative values also become 25, while 0 passes
// through as the automatic setting.
int32_t ClampTransferScale(int32_t APercent) { return APercent == 0 ? 0 : std::clamp(APercent, 25, 100); }

TqxScalePlan PlanScaling(int32_t AWidth, int32_t AHeight, int32_t AFrameWidth, int32_t AFrameHeight) {
  TqxScalePlan p;
  p.Scaled = AFrameWidth != AWidth || AFrameHeight != AHeight;
  // Halving is planned only when half the capture still covers the frame: 1920x1080 into 960x540
  // sets HalfIsFrame, into 800x450 sets UseHalf, and into 1000x540 sets neither, since 960 is less
  // than 1000.
  if (p.Scaled && AWidth / 2 >= AFrameWidth && AHeight / 2 >= AFrameHeight) {
    p.HalfIsFrame = AFrameWidth == AWidth / 2 && AFrameHeight == AHeight / 2;
    p.UseHalf = !p.HalfIsFrame;
  }
  return p;
}

void HalveSurface(const TqxPixelSurface& ASource, const TqxPixelSurface& ATarget) {
  // Integer halving drops an odd last column or row, and a smaller target limits the work further.
  const int32_t w = std::min(ATarget.Width, ASource.Width / 2);
  const int32_t h = std::min(ATarget.Height, ASource.Height / 2);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* a = ASource.RowPtr(2 * y);
    const uint8_t* b = ASource.RowPtr(2 * y + 1);
    uint8_t* out = ATarget.RowPtr(y);
    // Pixels are 4 bytes, so each output pixel consumes 8 bytes from each of two source rows; each
    // colour byte is a sum of four shifted right by two, which truncates the average.
    for (int32_t x = 0; x < w; ++x, a += 8, b += 8, out += 4) {
      out[0] = static_cast<uint8_t>((a[0] + a[4] + b[0] + b[4]) >> 2);
      out[1] = static_cast<uint8_t>((a[1] + a[5] + b[1] + b[5]) >> 2);
      out[2] = static_cast<uint8_t>((a[2] + a[6] + b[2] + b[6]) >> 2);
      out[3] = 0;
    }
  }
}

std::vector<TRect> MapDirtyRects(const std::vector<TRect>& ARects, int32_t AWidth, int32_t AHeight, int32_t AFrameWidth,
                                 int32_t AFrameHeight) {
  std::vector<TRect> r;
  // A zero or negative capture size would divide by zero, so nothing is mapped.
  if (AWidth <= 0 || AHeight <= 0) return r;
  const double sx = static_cast<double>(AFrameWidth) / AWidth;
  const double sy = static_cast<double>(AFrameHeight) / AHeight;
  r.reserve(ARects.size());
  // Edges round outward (floor for left and top, ceil for right and bottom) and then grow by 2;
  // with 1920 to 960, a span 100..201 maps to 48..103.
  for (const TRect& d : ARects)
    r.push_back(
        TRect{static_cast<int32_t>(std::floor(d.Left * sx)) - 2, static_cast<int32_t>(std::floor(d.Top * sy)) - 2,
              static_cast<int32_t>(std::ceil(d.Right * sx)) + 2, static_cast<int32_t>(std::ceil(d.Bottom * sy)) + 2});
  return r;
}

TRect PointerDrawRect(int32_t AX, int32_t AY, int32_t AHotX, int32_t AHotY, int32_t AIconWidth, int32_t AIconHeight,
                      const TqxFrameGeometry& AGeometry) {
  // Both factors fall back to 1 for an empty geometry, which avoids a division by zero.
  const double sx = AGeometry.Width > 0 ? static_cast<double>(AGeometry.EncodedWidth()) / AGeometry.Width : 1.0;
  const double sy = AGeometry.Height > 0 ? static_cast<double>(AGeometry.EncodedHeight()) / AGeometry.Height : 1.0;
  auto round = [](double v) { return static_cast<int32_t>(std::nearbyint(v)); };
  TRect r;
  // Position and hotspot are scaled and rounded separately, and the icon's corner is the scaled
  // position minus the scaled hotspot.
  r.Left = round((AX - AGeometry.OriginX) * sx) - round(AHotX * sx);
  r.Top = round((AY - AGeometry.OriginY) * sy) - round(AHotY * sy);
  int32_t w = AIconWidth, h = AIconHeight;
  // An unscaled frame keeps the icon's own size; a scaled one rounds each side to at least one
  // pixel.
  if (AGeometry.EncodedWidth() != AGeometry.Width || AGeometry.EncodedHeight() != AGeometry.Height) {
    w = std::max(1, round(AIconWidth * sx));
    h = std::max(1, round(AIconHeight * sy));
  }
  r.Right = r.Left + w;
  r.Bottom = r.Top + h;
  return r;
}

void TqxCaptureProfileBook::AddNote(const std::string& ANote) {
  if (!FProfile.Notes.empty()) FProfile.Notes += "; ";
  FProfile.Notes += ANote;
}

void TqxCaptureProfileBook::NoteMethod(bool ADxgi, const std::string& AReason) {
  // A repeat of the known method adds nothing and its reason is dropped; the first call always
  // adds a note.
  if (FDxgiStateKnown && FDxgiActive == ADxgi) return;
  FDxgiStateKnown = true;
  FDxgiActive = ADxgi;
  std::string note = ADxgi ? "Aufnahme über DXGI Desktop Duplication" : "Aufnahme über BitBlt (GDI)";
  if (!AReason.empty()) note += " - " + AReason;
  AddNote(note);
}

void TqxCaptureProfileBook::NoteEncoder(const std::string& AEngineText) {
  if (AEngineText == FEncoderNote) return;
  FEncoderNote = AEngineText;
  AddNote(AEngineText);
}

void TqxCaptureProfileBook::NotePrint(const std::string& ANote) {
  if (ANote == FPrintNote) return;
  FPrintNote = ANote;
  AddNote(ANote);
}

// Method is filled in from the DXGI state at take time. Only the profile starts over: the method
// state and the last encoder and print notes persist, so unchanged ones are not noted again.
TqxCaptureProfile TqxCaptureProfileBook::Take() {
  TqxCaptureProfile r = FProfile;
  r.Method = MethodName();
  FProfile = TqxCaptureProfile{};
  return r;
}

TqxDxgiOutcome TqxDxgiGate::TryCapture(IqxDesktopDuplicator& ADuplicator, uint64_t ANowMs,
                                       const TqxDxgiRequest& ARequest, TqxCaptureProfileBook& ABook,
                                       std::vector<TRect>& ADirty) {
  ADirty.clear();
  if (!ADuplicator.IsOpen()) {
    // After a failed open, GDI is used until the retry delay has passed.
    if (ANowMs < FRetryTick) return doUseGdi;
    const uintptr_t monitor = ARequest.FindMonitor ? ARequest.FindMonitor() : 0;
    if (ADuplicator.Open(monitor, ARequest.Width, ARequest.Height)) {
      // A freshly opened duplicator has written nothing into the target yet.
      FPrimed = false;
    } else {
      FRetryTick = ANowMs + RetryDelayMs;
      ABook.NoteMethod(false, "DXGI nicht verfügbar: " + ADuplicator.LastError());
      return doUseGdi;
    }
  }
  std::vector<TRect> dirty;
  switch (ADuplicator.Capture(ARequest.Target, ARequest.Stride, dirty)) {
    case dcrFrame: {
      FPrimed = true;
      // A scaled request means the duplicated image is in the full-size bitmap and still has to be
      // scaled; a missing or failing scaler abandons the frame for GDI.
      const bool scaled = ARequest.FrameWidth != ARequest.Width || ARequest.FrameHeight != ARequest.Height;
      if (scaled) {
        if (!ARequest.ScaleToFrame || !ARequest.ScaleToFrame()) return doUseGdi;
        ADirty = MapDirtyRects(dirty, ARequest.Width, ARequest.Height, ARequest.FrameWidth, ARequest.FrameHeight);
      } else {
        ADirty = std::move(dirty);
      }
      ABook.NoteMethod(true, "");
      return doFrame;
    }
    case dcrNoChange:
      if (!FPrimed) return doUseGdi;  // the bitmap holds nothing from duplication yet
      ABook.NoteMethod(true, "");
      return doNoChange;
    // Lost access clears the retry tick, so the next call reopens at once.
    case dcrLost:
      ADuplicator.Close();
      FPrimed = false;
      FRetryTick = 0;
      ABook.NoteMethod(false, "DXGI hat den Zugriff verloren, wird neu geöffnet");
      return doUseGdi;
    // Any other result closes the duplicator and waits the retry delay before reopening.
    default:
      ADuplicator.Close();
      FPrimed = false;
      FRetryTick = ANowMs + RetryDelayMs;
      ABook.NoteMethod(false, "DXGI-Fehler: " + ADuplicator.LastError());
      return doUseGdi;
  }
}

}  // namespace qx
