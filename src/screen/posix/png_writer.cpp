/*
 * Turns a 32-bit blue, green, red, unused surface into PNG bytes with libpng's simplified write
 * interface, and can store those bytes in a file. TryEncodePng packs the pixels to three bytes
 * each, asks libpng how large the output will be, then encodes into a buffer of exactly that size.
 * TryWritePngFile encodes first and writes the file only when encoding succeeded.
 */
#include "screen/posix/png_writer.h"

#include <png.h>

#include <cstring>

#include "utils/file_io.h"

namespace qx {

bool TryEncodePng(const TqxPixelSurface& ASurface, TBytes& APng, std::string& AError) {
  APng.clear();
  AError.clear();
  // On every failure APng is left empty and AError holds the reason.
  if (!ASurface.IsValid() || ASurface.BytesPerPixel != 4) {
    AError = "Kein Bild zum Speichern";
    return false;
  }
  // The fourth byte is not alpha: pack to three bytes per pixel.
  const size_t rowBytes = static_cast<size_t>(ASurface.Width) * 3;
  TBytes packed(rowBytes * ASurface.Height);
  for (int32_t y = 0; y < ASurface.Height; ++y) {
    const uint8_t* in = ASurface.RowPtr(y);
    uint8_t* out = packed.data() + rowBytes * y;
    for (int32_t x = 0; x < ASurface.Width; ++x, in += 4, out += 3) std::memcpy(out, in, 3);
  }
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(ASurface.Width);
  image.height = static_cast<png_uint_32>(ASurface.Height);
  image.format = PNG_FORMAT_BGR;
  png_alloc_size_t size = 0;
  // With a null output buffer this call only measures: libpng stores the needed byte count in
  // size, so APng can be sized once before the real write.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, packed.data(), 0, nullptr)) {
    AError = std::string("PNG konnte nicht erzeugt werden: ") + image.message;
    png_image_free(&image);
    return false;
  }
  APng.resize(size);
  if (!png_image_write_to_memory(&image, APng.data(), &size, 0, packed.data(), 0, nullptr)) {
    AError = std::string("PNG konnte nicht erzeugt werden: ") + image.message;
    png_image_free(&image);
    APng.clear();
    return false;
  }
  // Trims APng to the byte count the real write reports.
  APng.resize(size);
  return true;
}

bool TryWritePngFile(const std::string& APath, const TqxPixelSurface& ASurface, std::string& AError) {
  TBytes png;
  if (!TryEncodePng(ASurface, png, AError)) return false;
  if (!WriteFileBytes(APath, png)) {
    AError = "PNG-Datei konnte nicht geschrieben werden: " + APath;
    return false;
  }
  return true;
}

}  // namespace qx
