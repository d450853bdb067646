#include "screen/jpeg_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/types.h"
#include "utils/format.h"

// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

namespace qx {

namespace {

// libjpeg reports fatal errors through longjmp; every function that calls into it keeps
// no object with a destructor alive between setjmp and the library calls.
struct TJpegError {
  jpeg_error_mgr Pub;
  std::jmp_buf Jump;
  char Message[JMSG_LENGTH_MAX];
};

void ErrorExit(j_common_ptr ACinfo) {
  auto* e = reinterpret_cast<TJpegError*>(ACinfo->err);
  (*ACinfo->err->format_message)(ACinfo, e->Message);
  std::longjmp(e->Jump, 1);
}

void SilentOutput(j_common_ptr) {}

void InitError(TJpegError& AError) {
  jpeg_std_error(&AError.Pub);
  AError.Pub.error_exit = ErrorExit;
  AError.Pub.output_message = SilentOutput;
  AError.Message[0] = 0;
}

// Destination manager writing into a reusable byte vector.
struct TVectorDest {
  jpeg_destination_mgr Pub;
  TBytes* Out;
};

void DestInit(j_compress_ptr ACinfo) {
  auto* d = reinterpret_cast<TVectorDest*>(ACinfo->dest);
  if (d->Out->size() < 16384) d->Out->resize(16384);
  d->Pub.next_output_byte = d->Out->data();
  d->Pub.free_in_buffer = d->Out->size();
}

boolean DestEmpty(j_compress_ptr ACinfo) {
  auto* d = reinterpret_cast<TVectorDest*>(ACinfo->dest);
  const size_t used = d->Out->size();
  bool grown = true;
  try {
    d->Out->resize(used * 2);
  } catch (...) {
    grown = false;  // an exception must not cross libjpeg's C frames
  }
  if (!grown) ERREXIT(ACinfo, JERR_OUT_OF_MEMORY);
  d->Pub.next_output_byte = d->Out->data() + used;
  d->Pub.free_in_buffer = d->Out->size() - used;
  return TRUE;
}

void DestTerm(j_compress_ptr) {}

}  // namespace

struct TqxJpegTileEncoder::TImpl {
  jpeg_compress_struct Cinfo;
  TJpegError Error;
  TVectorDest Dest;
  TBytes Buffer;
  std::vector<JSAMPROW> Rows;
  // The settings the object was last set up with; the library keeps them between pictures,
  // so a tile with the same ones skips the set-up (tables, sampling).
  int32_t SetQuality = -1;
  J_COLOR_SPACE SetSpace = JCS_UNKNOWN;
  int SetComponents = 0;

  TImpl() {
    std::memset(&Cinfo, 0, sizeof(Cinfo));
    InitError(Error);
    Cinfo.err = &Error.Pub;
    jpeg_create_compress(&Cinfo);
    Dest.Pub.init_destination = DestInit;
    Dest.Pub.empty_output_buffer = DestEmpty;
    Dest.Pub.term_destination = DestTerm;
    Dest.Out = &Buffer;
    Cinfo.dest = &Dest.Pub;
    Buffer.resize(65536);
  }
  ~TImpl() { jpeg_destroy_compress(&Cinfo); }

  // Returns the number of bytes written into Buffer, or 0 with Error.Message set.
  size_t Encode(const TqxPixelSurface& ASurface, const TRect& ARect, int32_t AQuality, const TqxJpegOptions& AOpt,
                J_COLOR_SPACE ASpace) {
    if (setjmp(Error.Jump)) {
      jpeg_abort_compress(&Cinfo);
      SetQuality = -1;  // set up again after a failure
      return 0;
    }
    Cinfo.image_width = static_cast<JDIMENSION>(ARect.Width());
    Cinfo.image_height = static_cast<JDIMENSION>(ARect.Height());
    if (SetQuality != AQuality || SetSpace != ASpace || SetComponents != ASurface.BytesPerPixel) {
      SetQuality = -1;
      Cinfo.input_components = ASurface.BytesPerPixel;
      Cinfo.in_color_space = ASpace;
      jpeg_set_defaults(&Cinfo);
      jpeg_set_quality(&Cinfo, AQuality, TRUE);
      if (AOpt.FullChroma)
        for (int c = 0; c < Cinfo.num_components; ++c)
          Cinfo.comp_info[c].h_samp_factor = Cinfo.comp_info[c].v_samp_factor = 1;
      Cinfo.dct_method = AOpt.FavourSpeed ? JDCT_IFAST : JDCT_ISLOW;
      Cinfo.optimize_coding = AOpt.OptimizeHuffman ? TRUE : FALSE;
      // The JFIF marker says nothing a tile decoder needs; leaving it out saves bytes per tile.
      Cinfo.write_JFIF_header = FALSE;
      SetQuality = AQuality;
      SetSpace = ASpace;
      SetComponents = ASurface.BytesPerPixel;
    }
    jpeg_start_compress(&Cinfo, TRUE);
    const uint8_t* first = ASurface.RowPtr(ARect.Top) + static_cast<ptrdiff_t>(ARect.Left) * ASurface.BytesPerPixel;
    for (int32_t y = 0; y < ARect.Height(); ++y)
      Rows[y] = const_cast<JSAMPROW>(first + static_cast<ptrdiff_t>(y) * ASurface.Stride);
    while (Cinfo.next_scanline < Cinfo.image_height)
      jpeg_write_scanlines(&Cinfo, Rows.data() + Cinfo.next_scanline, Cinfo.image_height - Cinfo.next_scanline);
    jpeg_finish_compress(&Cinfo);
    return Buffer.size() - Dest.Pub.free_in_buffer;
  }
};

TqxJpegTileEncoder::TqxJpegTileEncoder(int32_t AQuality, TqxJpegOptions AOptions)
    : FQuality(AQuality), FOptions(AOptions), FImpl(std::make_unique<TImpl>()) {}

TqxJpegTileEncoder::~TqxJpegTileEncoder() = default;

TBytes TqxJpegTileEncoder::EncodeTile(const TqxPixelSurface& ASurface, const TRect& ARect) {
  if (ARect.IsEmpty()) return {};
  if (!ASurface.IsValid() || ARect.Left < 0 || ARect.Top < 0 || ARect.Right > ASurface.Width ||
      ARect.Bottom > ASurface.Height)
    throw EqxRemote("JPEG-Kodierung: Kachel liegt außerhalb des Bildes");
  J_COLOR_SPACE space;
  switch (ASurface.BytesPerPixel) {
    case 3: space = JCS_EXT_BGR; break;
    case 4: space = JCS_EXT_BGRX; break;
    default:
      throw EqxRemote(Format("JPEG-Kodierung: %d Byte je Pixel werden nicht unterstützt", ASurface.BytesPerPixel));
  }
  const int32_t quality = std::clamp(FQuality, 1, 100);
  // Room for the worst case up front, so the destination never grows inside libjpeg.
  const size_t worst = static_cast<size_t>(ARect.Width()) * ARect.Height() * 6 + 4096;
  if (FImpl->Buffer.size() < worst) FImpl->Buffer.resize(worst);
  FImpl->Rows.resize(static_cast<size_t>(ARect.Height()));
  const size_t n = FImpl->Encode(ASurface, ARect, quality, FOptions, space);
  if (n == 0) throw EqxRemote(std::string("JPEG-Kodierung fehlgeschlagen: ") + FImpl->Error.Message);
  return TBytes(FImpl->Buffer.begin(), FImpl->Buffer.begin() + static_cast<ptrdiff_t>(n));
}

struct TqxJpegTileDecoder::TImpl {
  jpeg_decompress_struct Cinfo;
  TJpegError Error;
  std::vector<JSAMPROW> Rows;

  TImpl() {
    std::memset(&Cinfo, 0, sizeof(Cinfo));
    InitError(Error);
    Cinfo.err = &Error.Pub;
    jpeg_create_decompress(&Cinfo);
    // Without a backing store libjpeg errors out instead of allocating what a hostile
    // header asks for (progressive coefficient buffers).
    Cinfo.mem->max_memory_to_use = 64L << 20;
  }
  ~TImpl() { jpeg_destroy_decompress(&Cinfo); }

  // 1 = drawn, 0 = library error (Error.Message), -1 = larger than the rectangle.
  int Decode(const uint8_t* AData, size_t ASize, const TqxPixelSurface& ATarget, const TRect& ARect) {
    if (setjmp(Error.Jump)) {
      jpeg_abort_decompress(&Cinfo);
      return 0;
    }
    jpeg_mem_src(&Cinfo, AData, static_cast<unsigned long>(ASize));
    jpeg_read_header(&Cinfo, TRUE);
    if (Cinfo.image_width > static_cast<JDIMENSION>(ARect.Width()) ||
        Cinfo.image_height > static_cast<JDIMENSION>(ARect.Height())) {
      jpeg_abort_decompress(&Cinfo);
      return -1;
    }
    Cinfo.out_color_space = JCS_EXT_BGRX;
    Cinfo.dct_method = JDCT_IFAST;
    Cinfo.do_fancy_upsampling = FALSE;
    jpeg_start_decompress(&Cinfo);
    for (JDIMENSION y = 0; y < Cinfo.output_height; ++y)
      Rows[y] = ATarget.RowPtr(ARect.Top + static_cast<int32_t>(y)) + static_cast<ptrdiff_t>(ARect.Left) * 4;
    while (Cinfo.output_scanline < Cinfo.output_height)
      jpeg_read_scanlines(&Cinfo, Rows.data() + Cinfo.output_scanline, Cinfo.output_height - Cinfo.output_scanline);
    jpeg_finish_decompress(&Cinfo);
    return 1;
  }
};

TqxJpegTileDecoder::TqxJpegTileDecoder() : FImpl(std::make_unique<TImpl>()) {}
TqxJpegTileDecoder::~TqxJpegTileDecoder() = default;

bool TqxJpegTileDecoder::TryDecode(const uint8_t* AData, size_t ASize, const TqxPixelSurface& ATarget,
                                   const TRect& ARect, std::string& AError) {
  AError.clear();
  if (ASize == 0 || ARect.IsEmpty()) return false;
  if (!ATarget.IsValid() || ATarget.BytesPerPixel != 4 || ARect.Left < 0 || ARect.Top < 0 ||
      ARect.Right > ATarget.Width || ARect.Bottom > ATarget.Height) {
    AError = "Kachel liegt außerhalb des Bildes";
    return false;
  }
  FImpl->Rows.resize(static_cast<size_t>(ARect.Height()));
  switch (FImpl->Decode(AData, ASize, ATarget, ARect)) {
    case 1: return true;
    case -1: AError = "JPEG ist größer als die Kachel"; return false;
    default: AError = FImpl->Error.Message; return false;
  }
}

namespace {

// The standard luminance table that quality scaling starts from.
constexpr uint16_t kBaseLumaTable[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                         14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                         18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                         49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

std::vector<uint16_t> ScaledLumaTable(int32_t AQuality) {
  const int32_t q = std::clamp(AQuality, 1, 100);
  const int32_t scale = q < 50 ? 5000 / q : 200 - 2 * q;
  std::vector<uint16_t> r(64);
  for (size_t i = 0; i < 64; ++i)
    r[i] = static_cast<uint16_t>(std::clamp<int32_t>((kBaseLumaTable[i] * scale + 50) / 100, 1, 255));
  return r;
}

}  // namespace

// A DQT segment holds one or more tables; table 0 is the one the first component uses
// unless its frame header names another (then the frame reader drops it).
static void ReadLumaTable(const uint8_t* ASegment, size_t ALength, TqxJpegInfo& AInfo) {
  size_t pos = 0;
  while (pos < ALength) {
    const uint8_t precision = ASegment[pos] >> 4, id = ASegment[pos] & 0x0F;
    const size_t bytes = precision ? 128 : 64;
    if (pos + 1 + bytes > ALength) return;
    if (id == 0) {
      AInfo.LumaTable.resize(64);
      for (size_t i = 0; i < 64; ++i)
        AInfo.LumaTable[i] = precision
                                 ? static_cast<uint16_t>((ASegment[pos + 1 + 2 * i] << 8) | ASegment[pos + 2 + 2 * i])
                                 : ASegment[pos + 1 + i];
    }
    pos += 1 + bytes;
  }
}

bool JpegFollowsOptions(const TqxJpegInfo& AInfo, int32_t AQuality, bool AFullChroma) {
  if (AFullChroma && !AInfo.FullChroma) return false;
  if (AInfo.LumaTable.size() != 64) return true;
  // The table is stored in zigzag order: compare the values, not their places.
  auto sorted = [](std::vector<uint16_t> ATable) {
    std::sort(ATable.begin(), ATable.end());
    return ATable;
  };
  const std::vector<uint16_t> found = sorted(AInfo.LumaTable);
  if (found == sorted(ScaledLumaTable(AQuality))) return true;
  // A table of the usual scaling, but for another quality: the engine chose its own.
  for (int32_t q = 1; q <= 100; ++q)
    if (found == sorted(ScaledLumaTable(q))) return false;
  return true;
}

bool TryReadJpegInfo(const uint8_t* AData, size_t ASize, TqxJpegInfo& AInfo) {
  AInfo = TqxJpegInfo{};
  // SOI, then marker segments up to the first start-of-frame.
  if (ASize < 4 || AData[0] != 0xFF || AData[1] != 0xD8) return false;
  size_t pos = 2;
  while (pos + 4 <= ASize) {
    if (AData[pos] != 0xFF) return false;
    const uint8_t marker = AData[pos + 1];
    const size_t length = (static_cast<size_t>(AData[pos + 2]) << 8) | AData[pos + 3];
    if (length < 2 || pos + 2 + length > ASize) return false;
    if (marker == 0xDB) ReadLumaTable(AData + pos + 4, length - 2, AInfo);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      const uint8_t* f = AData + pos + 4;
      if (length < 8) return false;
      const int32_t components = f[5];
      if (length < 8 + static_cast<size_t>(components) * 3) return false;
      AInfo.Height = (f[1] << 8) | f[2];
      AInfo.Width = (f[3] << 8) | f[4];
      AInfo.Components = components;
      AInfo.Baseline = marker == 0xC0;
      AInfo.FullChroma = true;
      for (int32_t c = 1; c < components; ++c)
        if (f[6 + 3 * c + 1] != f[6 + 1]) AInfo.FullChroma = false;
      // Only the first component's own table counts as the luminance table.
      if (components > 0 && f[6 + 2] != 0) AInfo.LumaTable.clear();
      return true;
    }
    pos += 2 + length;
  }
  return false;
}

}  // namespace qx
