/*
 * Encodes tiles as JPEG through the Windows Imaging Component. Once WIC fails, it uses the
 * TqxJpegTileEncoder fallback for the rest of the object's life. BeginFrame enters COM and makes
 * the WIC factory, EncodeTile uses the factory (or opens and closes its own session when called
 * outside a frame), and EndFrame releases both. The first tile at each quality is parsed to
 * confirm WIC kept the quality and 4:4:4 chroma; a mismatch counts as a failure. Follow and
 * AdoptFailure copy settings and the one-way failure flag between a primary encoder and its
 * helpers.
 */
#include "screen/win/gdi_tile_jpeg_encoder.h"
#include "core/win/com_ptr.h"

#include <objbase.h>
#include <ocidl.h>

#include <cstring>
#include <mutex>

#include "core/types.h"
#include "core/win/win_text.h"
#include "utils/format.h"

namespace qx {

namespace {

// StringFromGUID2 writes the braced form into the 64-character buffer; the text only ends up in an
// error message.
std::string GuidText(const GUID& AGuid) {
  wchar_t text[64] = {};
  StringFromGUID2(AGuid, text, 64);
  return Utf8FromWide(text);
}

// The library is loaded once per process, and its handle is never freed.
void LoadCodecsOnce() {
  static std::once_flag once;
  std::call_once(once, [] { LoadLibraryW(L"windowscodecs.dll"); });
}

}  // namespace

TqxGdiTileJpegEncoder::TqxGdiTileJpegEncoder(int32_t AQuality)
    : FQuality(AQuality), FJpeg(AQuality, TqxJpegOptions{false, true, false}) {}

TqxGdiTileJpegEncoder::~TqxGdiTileJpegEncoder() { EndFrame(); }

std::string TqxGdiTileJpegEncoder::EngineText() const {
  if (!FWicFailed) return "JPEG-Kodierung über WIC mit 4:4:4";
  return "JPEG-Kodierung über TJPEGImage, WIC nicht verfügbar (" + FWicError + ")";
}

void TqxGdiTileJpegEncoder::MarkWicFailed(const std::string& AReason) {
  FWicFailed = true;
  FWicError = AReason;
}

// The failure flag only moves from false to true. The verified quality is taken over only when the
// primary checked the very quality just copied, so a helper skips the header check exactly when
// the primary already did it.
void TqxGdiTileJpegEncoder::Follow(const TqxGdiTileJpegEncoder& APrimary) {
  FQuality = APrimary.FQuality;
  FCheckOptions = APrimary.FCheckOptions;
  FFactoryCreator = APrimary.FFactoryCreator;
  if (APrimary.FWicFailed && !FWicFailed) MarkWicFailed(APrimary.FWicError);
  if (APrimary.FCheckedQuality == FQuality) FCheckedQuality = FQuality;
}

void TqxGdiTileJpegEncoder::AdoptFailure(const TqxGdiTileJpegEncoder& AHelper) {
  if (AHelper.FWicFailed && !FWicFailed) MarkWicFailed(AHelper.FWicError);
}

void TqxGdiTileJpegEncoder::BeginFrame() {
  // Nested calls are ignored, and after a failure no COM or WIC work is done at all. FWicInFrame
  // is set first so that EndFrame still undoes a start that stopped halfway.
  if (FWicInFrame || FWicFailed) return;
  FWicInFrame = true;
  LoadCodecsOnce();
  try {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // RPC_E_CHANGED_MODE means the thread already lives in another apartment. COM is then used as
    // it is and is not left again in EndFrame; S_OK and S_FALSE both count as entered.
    if (hr != RPC_E_CHANGED_MODE) {
      CheckHResult(hr, "CoInitializeEx");
      FWicComEntered = true;
    }
    HRESULT created;
    if (FFactoryCreator)
      created = FFactoryCreator(&FWicFactory);
    else
      created = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                 reinterpret_cast<void**>(&FWicFactory));
    // Clearing the pointer after a failed creation keeps EndFrame from releasing whatever the
    // creator left in it.
    if (FAILED(created)) FWicFactory = nullptr;
    CheckHResult(created, "WIC-Fabrik");
  } catch (const std::exception& e) {
    MarkWicFailed(e.what());
  }
}

void TqxGdiTileJpegEncoder::EndFrame() {
  if (!FWicInFrame) return;
  if (FWicFactory) {
    FWicFactory->Release();
    FWicFactory = nullptr;
  }
  if (FWicComEntered) CoUninitialize();
  FWicComEntered = false;
  FWicInFrame = false;
}

TBytes TqxGdiTileJpegEncoder::EncodeTile(const TqxPixelSurface& ASurface, const TRect& ARect) {
  if (ARect.IsEmpty()) return {};
  // A tile encoded outside BeginFrame/EndFrame gets its own session, and the guard closes it on
  // every return path, the fallback included.
  const bool ownFrame = !FWicInFrame;
  if (ownFrame) BeginFrame();
  struct TFrameGuard {
    TqxGdiTileJpegEncoder* Self;
    bool Own;
    ~TFrameGuard() {
      if (Own) Self->EndFrame();
    }
  } guard{this, ownFrame};
  if (!FWicFailed) {
    try {
      TBytes r = EncodeWithWic(ASurface, ARect);
      if (r.empty()) {
        MarkWicFailed("leeres Ergebnis");
      } else if (!FCheckOptions || FCheckedQuality == FQuality) {
        return r;
      } else {
        TqxJpegInfo info;
        if (TryReadJpegInfo(r.data(), r.size(), info) && JpegFollowsOptions(info, FQuality, true)) {
          FCheckedQuality = FQuality;
          return r;
        }
        MarkWicFailed("WIC hält Qualität und 4:4:4 nicht ein");
      }
    } catch (const std::exception& e) {
      MarkWicFailed(e.what());
    }
  }
  // The fallback is given the current quality on every call, because SetQuality only changes
  // FQuality.
  FJpeg.SetQuality(FQuality);
  return FJpeg.EncodeTile(ASurface, ARect);
}

void TqxGdiTileJpegEncoder::WriteOptions(IPropertyBag2* AOptions, int32_t AQuality) {
  PROPBAG2 option = {};
  VARIANT value;
  VariantInit(&value);
  option.pstrName = const_cast<LPOLESTR>(L"ImageQuality");
  value.vt = VT_R4;
  // Quality 75 becomes 0.75f on WIC's scale of 0 to 1.
  value.fltVal = static_cast<float>(AQuality) / 100.0f;
  CheckHResult(AOptions->Write(1, &option, &value), "ImageQuality");
  option.pstrName = const_cast<LPOLESTR>(L"JpegYCrCbSubsampling");
  value.vt = VT_UI1;
  value.bVal = WICJpegYCrCbSubsampling444;
  CheckHResult(AOptions->Write(1, &option, &value), "JpegYCrCbSubsampling");
}

TBytes TqxGdiTileJpegEncoder::EncodeWithWic(const TqxPixelSurface& ASurface, const TRect& ARect) {
  if (!FWicFactory) throw EqxRemote("WIC-Fabrik fehlt");
  if (!ASurface.IsValid() || ASurface.BytesPerPixel < 3 || ARect.Left < 0 || ARect.Top < 0 ||
      ARect.Right > ASurface.Width || ARect.Bottom > ASurface.Height)
    throw EqxRemote("Kachel liegt außerhalb des Bildes");
  const UINT w = static_cast<UINT>(ARect.Width());
  const UINT h = static_cast<UINT>(ARect.Height());
  // The tile is repacked as tightly packed 3-byte pixels, keeping the first three bytes of each
  // source pixel and dropping any fourth. The buffer only grows, so it is reused across tiles.
  const size_t rowBytes = size_t(w) * 3;
  if (FWicBuffer.size() < rowBytes * h) FWicBuffer.resize(rowBytes * h);
  const int32_t bpp = ASurface.BytesPerPixel;
  for (UINT y = 0; y < h; ++y) {
    const uint8_t* in = ASurface.RowPtr(ARect.Top + static_cast<int32_t>(y)) + size_t(ARect.Left) * bpp;
    uint8_t* out = FWicBuffer.data() + rowBytes * y;
    for (UINT x = 0; x < w; ++x, in += bpp, out += 3) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
    }
  }

  TqxComPtr<IStream> stream;
  // The stream owns its HGLOBAL and frees it when released, which is why the bytes are copied out
  // below before the stream goes out of scope.
  CheckHResult(CreateStreamOnHGlobal(nullptr, TRUE, &stream), "CreateStreamOnHGlobal");
  TqxComPtr<IWICBitmapEncoder> encoder;
  HRESULT hr = FWicFactory->CreateEncoder(GUID_ContainerFormatJpeg, &GUID_VendorMicrosoft, &encoder);
  // The Microsoft encoder is preferred; if it cannot be created, any installed JPEG encoder is
  // tried.
  if (FAILED(hr)) hr = FWicFactory->CreateEncoder(GUID_ContainerFormatJpeg, nullptr, &encoder);
  CheckHResult(hr, "CreateEncoder");
  CheckHResult(encoder->Initialize(stream.P, WICBitmapEncoderNoCache), "Encoder.Initialize");
  TqxComPtr<IWICBitmapFrameEncode> frame;
  TqxComPtr<IPropertyBag2> options;
  CheckHResult(encoder->CreateNewFrame(&frame, &options), "CreateNewFrame");

  WriteOptions(options.P, FQuality);
  CheckHResult(frame->Initialize(options.P), "Frame.Initialize");
  CheckHResult(frame->SetSize(w, h), "SetSize");
  WICPixelFormatGUID format = GUID_WICPixelFormat24bppBGR;
  CheckHResult(frame->SetPixelFormat(&format), "SetPixelFormat");
  // SetPixelFormat may answer with the format the encoder will actually take. Any format other
  // than 24bpp BGR would not match the layout of the repacked buffer.
  if (!IsEqualGUID(format, GUID_WICPixelFormat24bppBGR))
    throw EqxRemote("Der Encoder verlangt ein anderes Pixelformat: " + GuidText(format));
  CheckHResult(frame->WritePixels(h, static_cast<UINT>(rowBytes), static_cast<UINT>(rowBytes * h), FWicBuffer.data()),
               "WritePixels");
  CheckHResult(frame->Commit(), "Frame.Commit");
  CheckHResult(encoder->Commit(), "Encoder.Commit");

  HGLOBAL memory = nullptr;
  CheckHResult(GetHGlobalFromStream(stream.P, &memory), "GetHGlobalFromStream");
  STATSTG stat = {};
  CheckHResult(stream->Stat(&stat, STATFLAG_NONAME), "Stream.Stat");
  // The size comes from Stat rather than from the memory block, because the block can be larger
  // than the bytes written. An empty stream yields an empty result, which EncodeTile treats as a
  // WIC failure.
  const size_t size = static_cast<size_t>(stat.cbSize.QuadPart);
  TBytes result;
  if (size > 0) {
    const void* p = GlobalLock(memory);
    if (!p) throw EqxRemote("GlobalLock fehlgeschlagen");
    result.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + size);
    GlobalUnlock(memory);
  }
  return result;
}

}  // namespace qx
