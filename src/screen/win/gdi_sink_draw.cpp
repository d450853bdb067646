/*
 * Connects the tile sink to GDI. GdiPlusScalePicture resizes one 32-bit pixel surface into another
 * through GDI+, UseGdiPlusScaling installs it as the sink's scaler, and DrawTo copies the sink's
 * picture onto a device context. GDI+ starts on the first scale and is never shut down, so every
 * later call reuses that one startup.
 */
#include "screen/win/gdi_sink_draw.h"

// Lean Windows headers leave out what GDI+ needs.
#include <objidl.h>
// clang-format off
#include <gdiplus.h>
// clang-format on

#include <cstring>
#include <mutex>

namespace qx {

namespace {

// GDI+ is started once and stays up for the life of the process.
bool GdiPlusReady() {
  // call_once makes concurrent first callers wait for a single startup. A failed startup is
  // remembered, so every later scale returns false without trying again.
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] {
    Gdiplus::GdiplusStartupInput input;
    ULONG_PTR token = 0;
    ready = Gdiplus::GdiplusStartup(&token, &input, nullptr) == Gdiplus::Ok;
  });
  return ready;
}

}  // namespace

bool GdiPlusScalePicture(const TqxPixelSurface& ASource, const TqxPixelSurface& ADest) {
  if (!ASource.IsValid() || !ADest.IsValid() || ASource.BytesPerPixel != 4 || ADest.BytesPerPixel != 4) return false;
  if (!GdiPlusReady()) return false;
  // Both bitmaps wrap the callers' buffers with their own strides rather than copying them, so
  // drawing into target writes ADest's pixels directly. The 32bppRGB format ignores the fourth
  // byte of each pixel.
  Gdiplus::Bitmap source(ASource.Width, ASource.Height, ASource.Stride, PixelFormat32bppRGB, ASource.Bits);
  Gdiplus::Bitmap target(ADest.Width, ADest.Height, ADest.Stride, PixelFormat32bppRGB, ADest.Bits);
  if (source.GetLastStatus() != Gdiplus::Ok || target.GetLastStatus() != Gdiplus::Ok) return false;
  Gdiplus::Graphics graphics(&target);
  if (graphics.GetLastStatus() != Gdiplus::Ok) return false;
  graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
  graphics.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHalf);
  // Source copy overwrites the destination pixels instead of blending with them, so nothing ADest
  // held before shows through.
  graphics.SetCompositingMode(Gdiplus::CompositingModeSourceCopy);
  graphics.SetSmoothingMode(Gdiplus::SmoothingModeNone);
  // Mirrored edges keep the filter from fading the border towards transparent black.
  Gdiplus::ImageAttributes attributes;
  attributes.SetWrapMode(Gdiplus::WrapModeTileFlipXY);
  return graphics.DrawImage(&source, Gdiplus::Rect(0, 0, ADest.Width, ADest.Height), 0, 0, ASource.Width,
                            ASource.Height, Gdiplus::UnitPixel, &attributes) == Gdiplus::Ok;
}

void UseGdiPlusScaling(TqxTileSurfaceSink& ASink) { ASink.SetScaler(GdiPlusScalePicture); }

void DrawTo(TqxTileSurfaceSink& ASink, HDC ADC, const TRect& ARect) {
  if (!ADC) return;
  // The picture is requested at ARect's width and height, and the surface handed to the callback
  // is copied to the device as it comes.
  ASink.VisitPicture(ARect.Width(), ARect.Height(), [&](const TqxPixelSurface& APicture) {
    BITMAPINFO bi;
    std::memset(&bi, 0, sizeof(bi));
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = APicture.Width;
    // A negative height marks the rows as top-down, so the first row at Bits lands at ARect.Top.
    bi.bmiHeader.biHeight = -APicture.Height;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    // Start scan 0 with a line count of the full height copies every row in a single call.
    SetDIBitsToDevice(ADC, ARect.Left, ARect.Top, static_cast<DWORD>(APicture.Width),
                      static_cast<DWORD>(APicture.Height), 0, 0, 0, static_cast<UINT>(APicture.Height), APicture.Bits,
                      &bi, DIB_RGB_COLORS);
  });
}

}  // namespace qx
