/*
 * Writes a 37x11 picture to a PNG file and reads it back as BGRA with libpng's simplified API. It
 * checks that each pixel's first three bytes survive and that alpha comes back fully opaque. It
 * also checks that an empty picture, and a path whose folder doesn't exist, both fail with an
 * error message.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>

#include "screen/posix/png_writer.h"
#include "screen/tile_sink.h"
#include "test_support.h"
#include "utils/file_io.h"

using namespace qx;

TEST(PngWriter, WritesThePictureThatReadsBack) {
  TqxPicture pic;
  pic.Resize(37, 11);  // odd width: rows are not 4-byte multiples once packed
  for (int32_t y = 0; y < pic.Height; ++y)
    for (int32_t x = 0; x < pic.Width; ++x) {
      // Pixels are 4 bytes each, row by row; pixel x=2, y=1 starts at (37 + 2) * 4 = 156.
      uint8_t* p = pic.Pixels.data() + (size_t(y) * pic.Width + x) * 4;
      p[0] = uint8_t(x * 7);
      p[1] = uint8_t(y * 23);
      p[2] = uint8_t(x ^ y);
      p[3] = 0;  // unused byte must not turn into transparency
    }
  test::TTempDir dir;
  // The file name holds a space and a non-ASCII letter, so the path must be handled as given.
  const std::string path = dir.File("Bild ä.png");
  std::string error;
  ASSERT_TRUE(TryWritePngFile(path, pic.Surface(), error)) << error;

  TBytes file;
  ASSERT_TRUE(ReadFileBytes(path, file));
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size()));
  EXPECT_EQ(image.width, 37u);
  EXPECT_EQ(image.height, 11u);
  // No alpha channel may be stored, so the unused fourth byte must be dropped.
  EXPECT_EQ(image.format & PNG_FORMAT_FLAG_ALPHA, 0u);
  image.format = PNG_FORMAT_BGRA;
  TBytes back(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for tightly packed rows, so back has the same layout as pic.Pixels.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr));
  for (size_t i = 0; i < back.size(); i += 4) {
    ASSERT_EQ(std::memcmp(back.data() + i, pic.Pixels.data() + i, 3), 0) << "pixel " << i / 4;
    ASSERT_EQ(back[i + 3], 255);
  }

  TqxPicture empty;
  EXPECT_FALSE(TryWritePngFile(dir.File("leer.png"), empty.Surface(), error));
  EXPECT_FALSE(error.empty());
  // The folder "fehlt" is never created, so the file can't be opened.
  EXPECT_FALSE(TryWritePngFile(dir.File("fehlt/x.png"), pic.Surface(), error));
  EXPECT_FALSE(error.empty());
}
