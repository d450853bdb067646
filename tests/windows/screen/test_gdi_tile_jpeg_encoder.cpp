/*
 * Tests the tile JPEG encoder, which encodes rectangles of a picture through WIC and switches to a
 * fallback engine when the WIC factory fails or WIC does not follow the requested quality and
 * 4:4:4 chroma. Each output is checked by reading its JPEG header with TryReadJpegInfo or by
 * decoding it with TqxJpegTileDecoder back into the same rectangle. The option writing is tested
 * in isolation against a recording property bag. Other tests inject a failing factory to show that
 * a failure is kept for later frames, and that Follow and AdoptFailure share quality, factory
 * access and failure state between encoders. A final test checks that the thread's COM apartment
 * is left as it was.
 */
#include <gtest/gtest.h>

#include "screen/jpeg_codec.h"
#include "screen/tile_sink.h"
#include "screen/win/gdi_tile_jpeg_encoder.h"
#include "test_support.h"

using namespace qx;
using qx::test::RunningUnderWine;

namespace {

// Gradients in the first two channels and an 8-pixel checkerboard in the third give both smooth
// and sharp content, e.g. pixel (9, 0) is 27, 0, 230 because 9/8 + 0/8 = 1 is odd; the byte casts
// wrap larger values.
TqxPicture Pattern(int32_t AW, int32_t AH) {
  TqxPicture p;
  p.Resize(AW, AH);
  for (int32_t y = 0; y < AH; ++y)
    for (int32_t x = 0; x < AW; ++x) {
      uint8_t* px = p.Pixels.data() + (size_t(y) * AW + x) * 4;
      px[0] = uint8_t(x * 3);
      px[1] = uint8_t(y * 4);
      px[2] = ((x / 8 + y / 8) % 2) ? 230 : 20;
      px[3] = 0x77;
    }
  return p;
}

// The luminance quantisation table as the frame header reader finds it.
std::vector<uint16_t> LumaTable(const TBytes& AJpeg) {
  TqxJpegInfo info;
  // Returns an empty vector when the header cannot be read, so callers check the size before
  // comparing tables.
  return TryReadJpegInfo(AJpeg.data(), AJpeg.size(), info) ? info.LumaTable : std::vector<uint16_t>();
}

// Records what the encoder writes into a frame's option bag.
class TRecordingBag : public IPropertyBag2 {
 public:
  std::vector<std::pair<std::wstring, VARIANT>> Written;
  // Returned from every Write; setting a failing code makes the encoder see the options refused.
  HRESULT Result = S_OK;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** AOut) override {
    *AOut = nullptr;
    return E_NOINTERFACE;
  }
  // The bag lives on the stack and is never freed through COM, so the reference counts are fixed
  // values.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE Read(ULONG, PROPBAG2*, IErrorLog*, VARIANT*, HRESULT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Write(ULONG ACount, PROPBAG2* ABag, VARIANT* AValues) override {
    // Every property passed is recorded, even when Result reports failure.
    for (ULONG i = 0; i < ACount; ++i) Written.emplace_back(ABag[i].pstrName, AValues[i]);
    return Result;
  }
  HRESULT STDMETHODCALLTYPE CountProperties(ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetPropertyInfo(ULONG, ULONG, PROPBAG2*, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE LoadObject(LPCOLESTR, DWORD, IUnknown*, IErrorLog*) override { return E_NOTIMPL; }
};

// Returns the largest absolute difference of the three colour channels inside R, ignoring the
// fourth byte; both pictures are indexed with A's width, so they must share it.
int MaxDifference(const TqxPicture& A, const TqxPicture& B, const TRect& R) {
  int worst = 0;
  for (int32_t y = R.Top; y < R.Bottom; ++y)
    for (int32_t x = R.Left; x < R.Right; ++x)
      for (int c = 0; c < 3; ++c) {
        const size_t i = (size_t(y) * A.Width + x) * 4 + c;
        worst = std::max(worst, std::abs(int(A.Pixels[i]) - int(B.Pixels[i])));
      }
  return worst;
}

}  // namespace

TEST(GdiTileJpegEncoder, WicWritesDecodableTilesOfTheRectangleSize) {
  TqxPicture pic = Pattern(128, 120);
  TqxGdiTileJpegEncoder enc(90);
  enc.SetCheckOptions(false);
  enc.BeginFrame();
  // A 64x56 rectangle from the bottom-right corner; the JPEG must have the rectangle's size, not
  // the picture's.
  const TBytes jpg = enc.EncodeTile(pic.Surface(), TRect{64, 64, 128, 120});
  // A second tile in the same frame shows that the encoder can be used again between BeginFrame
  // and EndFrame.
  const TBytes second = enc.EncodeTile(pic.Surface(), TRect{0, 0, 64, 64});
  enc.EndFrame();
  EXPECT_FALSE(enc.WicFailed()) << enc.EngineText();
  EXPECT_EQ(enc.EngineText(), "JPEG-Kodierung über WIC mit 4:4:4");
  TqxJpegInfo info;
  ASSERT_TRUE(TryReadJpegInfo(jpg.data(), jpg.size(), info));
  EXPECT_EQ(info.Width, 64);
  EXPECT_EQ(info.Height, 56);
  EXPECT_EQ(info.Components, 3);
  EXPECT_TRUE(info.Baseline);

  TqxPicture out;
  out.Resize(128, 120);
  TqxJpegTileDecoder dec;
  std::string error;
  // Each tile is decoded into its own rectangle of the output, so only those pixels are compared.
  ASSERT_TRUE(dec.TryDecode(jpg.data(), jpg.size(), out.Surface(), TRect{64, 64, 128, 120}, error)) << error;
  ASSERT_TRUE(dec.TryDecode(second.data(), second.size(), out.Surface(), TRect{0, 0, 64, 64}, error)) << error;
  EXPECT_LE(MaxDifference(pic, out, TRect{64, 64, 128, 120}), 80);
  EXPECT_LE(MaxDifference(pic, out, TRect{0, 0, 64, 64}), 80);
}

TEST(GdiTileJpegEncoder, OptionsAskForQualityAsFloatAndFullChroma) {
  TRecordingBag bag;
  // Quality 75 is expected as the float 0.75 (VT_R4), and subsampling as the byte 3, which WIC's
  // JPEG subsampling enumeration uses for 4:4:4.
  TqxGdiTileJpegEncoder::WriteOptions(&bag, 75);
  ASSERT_EQ(bag.Written.size(), 2u);
  EXPECT_EQ(bag.Written[0].first, L"ImageQuality");
  EXPECT_EQ(bag.Written[0].second.vt, VT_R4);
  EXPECT_EQ(bag.Written[0].second.fltVal, 0.75f);
  EXPECT_EQ(bag.Written[1].first, L"JpegYCrCbSubsampling");
  EXPECT_EQ(bag.Written[1].second.vt, VT_UI1);
  EXPECT_EQ(bag.Written[1].second.bVal, 3);
  TRecordingBag refusing;
  // E_INVALIDARG is 0x80070057; the exception text names the refused property followed by the code
  // in hex.
  refusing.Result = E_INVALIDARG;
  try {
    TqxGdiTileJpegEncoder::WriteOptions(&refusing, 75);
    FAIL() << "no exception";
  } catch (const EqxRemote& e) {
    EXPECT_STREQ(e.what(), "ImageQuality: 80070057");
  }
}

TEST(GdiTileJpegEncoder, WicHeaderShowsFullChromaAndTheQuality) {
  TqxPicture pic = Pattern(64, 64);
  TqxGdiTileJpegEncoder wic(75);
  wic.SetCheckOptions(false);
  // The options check is off, so WIC's own output is examined even where it would be replaced.
  const TBytes a = wic.EncodeTile(pic.Surface(), TRect{0, 0, 64, 56});
  ASSERT_FALSE(wic.WicFailed()) << wic.EngineText();
  TqxJpegInfo info;
  ASSERT_TRUE(TryReadJpegInfo(a.data(), a.size(), info));
  if (!info.FullChroma && RunningUnderWine())
    GTEST_SKIP() << "wine 8's WIC JPEG encoder ignores the frame options (ImageQuality, JpegYCrCbSubsampling) and "
                    "always writes 4:2:0 at quality 75; the options we write are checked by "
                    "OptionsAskForQualityAsFloatAndFullChroma";
  EXPECT_TRUE(info.FullChroma);
  // Quality 75 must give the same quantisation as the standard scaling at 75, 30 another one.
  TqxJpegTileEncoder reference(75);
  const TBytes b = reference.EncodeTile(pic.Surface(), TRect{0, 0, 64, 64});
  ASSERT_EQ(LumaTable(a).size(), 64u);
  EXPECT_EQ(LumaTable(a), LumaTable(b));
  wic.SetQuality(30);
  // After SetQuality(30) the same encoder must produce a different luminance table.
  EXPECT_NE(LumaTable(wic.EncodeTile(pic.Surface(), TRect{0, 0, 64, 64})), LumaTable(a));
}

TEST(GdiTileJpegEncoder, WicThatIgnoresTheQualityGivesWayToTheFallback) {
  TqxPicture pic = Pattern(64, 64);
  // The options check stays on here, so the encoder compares WIC's header with what it asked for.
  TqxGdiTileJpegEncoder enc(30);
  const TBytes tile = enc.EncodeTile(pic.Surface(), TRect{0, 0, 64, 64});
  TqxJpegInfo info;
  ASSERT_TRUE(TryReadJpegInfo(tile.data(), tile.size(), info));
  // Whichever engine wrote it, the tile on the wire has the quality asked for.
  EXPECT_TRUE(JpegFollowsOptions(info, 30, false));
  if (!RunningUnderWine()) {
    EXPECT_FALSE(enc.WicFailed()) << enc.EngineText();
    return;
  }
  // Under wine, WIC ignores the options, so the check is expected to fail and the fallback engine
  // takes over.
  EXPECT_TRUE(enc.WicFailed());
  EXPECT_EQ(enc.EngineText(),
            "JPEG-Kodierung über TJPEGImage, WIC nicht verfügbar (WIC hält Qualität und 4:4:4 nicht ein)");
}

TEST(GdiTileJpegEncoder, FailingWicSwitchesToTheFallbackForGood) {
  TqxPicture pic = Pattern(64, 64);
  TqxGdiTileJpegEncoder enc(80);
  int factoryCalls = 0;
  // The injected creator fails with E_FAIL (0x80004005), the code the engine text reports.
  enc.SetFactoryCreator([&](IWICImagingFactory**) {
    ++factoryCalls;
    return E_FAIL;
  });
  EXPECT_TRUE(enc.EncodeTile(pic.Surface(), TRect{10, 10, 10, 20}).empty());
  EXPECT_EQ(factoryCalls, 0);  // an empty rectangle never touches COM

  enc.BeginFrame();
  const TBytes first = enc.EncodeTile(pic.Surface(), TRect{0, 0, 64, 64});
  enc.EndFrame();
  // The failed factory does not lose the tile: the fallback still produced decodable output.
  EXPECT_TRUE(enc.WicFailed());
  EXPECT_EQ(enc.EngineText(), "JPEG-Kodierung über TJPEGImage, WIC nicht verfügbar (WIC-Fabrik: 80004005)");
  TqxPicture out;
  out.Resize(64, 64);
  TqxJpegTileDecoder dec;
  std::string error;
  ASSERT_TRUE(dec.TryDecode(first.data(), first.size(), out.Surface(), TRect{0, 0, 64, 64}, error)) << error;
  EXPECT_LE(MaxDifference(pic, out, TRect{0, 0, 64, 64}), 80);

  enc.BeginFrame();
  EXPECT_FALSE(enc.EncodeTile(pic.Surface(), TRect{0, 0, 32, 32}).empty());
  enc.EndFrame();
  // A later frame does not ask for the factory again; the failure is kept.
  EXPECT_EQ(factoryCalls, 1);
}

TEST(GdiTileJpegEncoder, HelpersAndTheirEncoderShareQualityAndEngine) {
  TqxPicture pic = Pattern(64, 64);
  TqxGdiTileJpegEncoder primary(80), helper(80), other(80);
  int factoryCalls = 0;
  primary.SetFactoryCreator([&](IWICImagingFactory**) {
    ++factoryCalls;
    return E_FAIL;
  });
  primary.SetQuality(40);
  // Follow is done before any failure, so the helper starts with WIC not failed.
  helper.Follow(primary);  // quality and the way to the factory, before any failure
  EXPECT_EQ(helper.Quality(), 40);
  EXPECT_FALSE(helper.WicFailed());
  helper.BeginFrame();
  EXPECT_FALSE(helper.EncodeTile(pic.Surface(), TRect{0, 0, 32, 32}).empty());
  helper.EndFrame();
  // The helper's attempt went through the primary's creator, proving that Follow shares it.
  EXPECT_EQ(factoryCalls, 1);  // the helper met the same failing factory
  EXPECT_TRUE(helper.WicFailed());
  // The helper's failure does not reach the primary until AdoptFailure copies it over.
  EXPECT_FALSE(primary.WicFailed());
  primary.AdoptFailure(helper);  // what a helper found out holds for all
  EXPECT_TRUE(primary.WicFailed());
  EXPECT_EQ(primary.EngineText(), helper.EngineText());
  // Following an encoder that has already failed carries over the failure and its engine text.
  other.Follow(primary);
  EXPECT_EQ(other.EngineText(), primary.EngineText());
  other.BeginFrame();
  EXPECT_FALSE(other.EncodeTile(pic.Surface(), TRect{0, 0, 32, 32}).empty());
  other.EndFrame();
  EXPECT_EQ(factoryCalls, 1);  // no further attempt at WIC
}

TEST(GdiTileJpegEncoder, ComOfTheThreadIsLeftAsItWas) {
  // A thread already in the multithreaded apartment keeps it; WIC still works.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  TqxPicture pic = Pattern(64, 64);
  {
    TqxGdiTileJpegEncoder enc(85);
    enc.SetCheckOptions(false);
    EXPECT_FALSE(enc.EncodeTile(pic.Surface(), TRect{0, 0, 64, 64}).empty());
    EXPECT_FALSE(enc.WicFailed()) << enc.EngineText();
  }
  // Still multithreaded: asking again for the same mode succeeds (S_FALSE).
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  // Both CoInitializeEx calls succeeded (S_OK, then S_FALSE), and each one needs its own
  // CoUninitialize.
  CoUninitialize();
  CoUninitialize();
}
