/*
 * Checks that FindPublishedUpdate fails on an empty folder, a product name with a path in it and
 * an empty folder path. It then checks that a published program file is described by product,
 * version, size and SHA-256. Finally it writes a JSON file named after the product next to the
 * program. That file can set the version, or make the lookup fail with an error when its size or
 * checksum disagree, its version can't be read or it isn't JSON.
 */
#include <gtest/gtest.h>

#include "files/file_types.h"
#include "gateway_update.h"
#include "test_support.h"
#include "utils/file_io.h"

using namespace qx;
using namespace qx::test;

namespace {

// Enough of a program file: some bytes, then the fixed version block for 1.2.3.4.
TBytes ProgramWithVersion() {
  TBytes data(300, 0x90);
  const uint8_t block[] = {0xBD, 0x04, 0xEF, 0xFE, 0x00, 0x00, 0x01, 0x00,
                           0x02, 0x00, 0x01, 0x00, 0x04, 0x00, 0x03, 0x00};
  data.insert(data.end(), std::begin(block), std::end(block));
  // The zero bytes after the block bring the total to 300 + 16 + 50 = 366 bytes, which is checked
  // below.
  data.resize(data.size() + 50, 0);
  return data;
}

}  // namespace

TEST(GatewayUpdate, DescribesThePublishedFileOrSaysWhyNot) {
  TTempDir dir;
  TqxUpdateInfo info;
  std::string file, error;
  EXPECT_FALSE(FindPublishedUpdate(dir.Path(), "host", info, file, error)) << "nothing published yet";
  EXPECT_FALSE(FindPublishedUpdate(dir.Path(), "../host", info, file, error));
  EXPECT_FALSE(FindPublishedUpdate("", "host", info, file, error));

  ASSERT_TRUE(WriteFileBytes(dir.File("qxRemoteHost.exe"), ProgramWithVersion()));
  EXPECT_EQ(ProgramFileVersion(dir.File("qxRemoteHost.exe")), "1.2.3.4");
  // The product is given as "HOST", yet it finds qxRemoteHost.exe and reports the product as
  // "host".
  ASSERT_TRUE(FindPublishedUpdate(dir.Path(), "HOST", info, file, error)) << error;
  std::string hash;
  ASSERT_TRUE(TryFileSha256Hex(file, hash, error));
  EXPECT_EQ(info.Product, "host");
  EXPECT_EQ(info.Version, "1.2.3.4");
  // 366 bytes is the whole file that ProgramWithVersion builds.
  EXPECT_EQ(info.Size, 366);
  EXPECT_EQ(info.Sha256, hash);

  struct TCase {
    const char* what;
    std::string json;
    bool found;
    std::string version;
  };
  const TCase cases[] = {
      {"version given", R"({"version":"1.3"})", true, "1.3"},
      {"stale size", R"({"version":"1.3","size":5})", false, ""},
      {"stale checksum", R"({"sha256":")" + std::string(64, 'a') + "\"}", false, ""},
      {"invalid version", R"({"version":"eins"})", false, ""},
      {"not JSON", "version=1.3", false, ""},
  };
  // Each case overwrites host.json in the same folder, so every case runs against the same program
  // file.
  for (const TCase& c : cases) {
    ASSERT_TRUE(WriteFileBytes(dir.File("host.json"), BytesOf(c.json)));
    EXPECT_EQ(FindPublishedUpdate(dir.Path(), "host", info, file, error), c.found) << c.what << ": " << error;
    if (c.found) {
      EXPECT_EQ(info.Version, c.version) << c.what;
    } else {
      // A lookup that fails must also give its reason.
      EXPECT_FALSE(error.empty()) << c.what;
    }
  }
}
