/*
 * Decodes PNG data or a PNG file into a BGRA picture through libpng's simplified API, rejecting
 * oversized pictures before any pixel memory is allocated and blending transparency onto white.
 */
#include "screen/posix/png_reader.h"

#include <png.h>

#include <cstring>

#include "utils/file_io.h"

namespace qx {

bool TryDecodePng(const TBytes& APng, TqxPicture& APicture, std::string& AError) {
  // The picture is reset first, so on any failure the caller gets an empty one.
  APicture = TqxPicture();
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, APng.data(), APng.size())) {
    AError = std::string("PNG nicht lesbar: ") + image.message;
    return false;
  }
  if (image.width == 0 || image.height == 0 || image.width > uint32_t(MaxSinkPictureSide) ||
      image.height > uint32_t(MaxSinkPictureSide) || int64_t(image.width) * image.height > MaxSinkPictureArea) {
    AError = "PNG zu groß";
    // The header read succeeded and holds libpng resources, which must be freed when finish_read
    // will not run.
    png_image_free(&image);
    return false;
  }
  image.format = PNG_FORMAT_BGRA;
  APicture.Resize(static_cast<int32_t>(image.width), static_cast<int32_t>(image.height));
  png_color white{255, 255, 255};
  if (!png_image_finish_read(&image, &white, APicture.Pixels.data(), 0, nullptr)) {
    AError = std::string("PNG nicht lesbar: ") + image.message;
    APicture = TqxPicture();
    return false;
  }
  // Lay what is see-through over white.
  for (size_t i = 0; i < APicture.Pixels.size(); i += 4) {
    const unsigned a = APicture.Pixels[i + 3];
    for (int c = 0; c < 3; ++c)
      APicture.Pixels[i + c] = static_cast<uint8_t>((APicture.Pixels[i + c] * a + 255 * (255 - a) + 127) / 255);
    APicture.Pixels[i + 3] = 0;
  }
  return true;
}

bool TryReadPngFile(const std::string& APath, TqxPicture& APicture, std::string& AError) {
  TBytes png;
  if (!ReadFileBytes(APath, png)) {
    AError = "PNG-Datei lässt sich nicht lesen: " + APath;
    return false;
  }
  return TryDecodePng(png, APicture, AError);
}

}  // namespace qx
