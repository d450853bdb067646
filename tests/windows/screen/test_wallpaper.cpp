/*
 * Tests hiding and restoring the desktop wallpaper through a replaceable pair of get and set
 * calls. The fixture installs a recording fake desktop and keeps the previous calls that
 * SetWallpaperApi hands back. After each test it restores the wallpaper while the fake is still
 * installed, then puts the previous calls back. Hiding reads the current path once and sets an
 * empty one; restoring sets the saved path once. A last test does the same against the real system
 * wallpaper.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "core/win/win_text.h"
#include "screen/win/wallpaper.h"
#include "test_support.h"

using namespace qx;

namespace {

// A desktop whose wallpaper the fake calls read and write; every call is recorded.
struct TFakeDesktop {
  std::wstring Path;
  bool GetFails = false;
  bool SetFails = false;
  std::vector<uint32_t> GetCounts;
  struct TSet {
    std::wstring Path;
    uint32_t Flags;
  };
  std::vector<TSet> Sets;

  TqxWallpaperApi Api() {
    TqxWallpaperApi api;
    // Copies at most ACount - 1 characters and always terminates, so ACount must be at least 1.
    api.GetWallpaper = [this](wchar_t* ABuffer, uint32_t ACount) {
      GetCounts.push_back(ACount);
      if (GetFails) return false;
      size_t n = std::min<size_t>(Path.size(), ACount - 1);
      std::copy_n(Path.data(), n, ABuffer);
      ABuffer[n] = L'\0';
      return true;
    };
    // Each attempt is recorded before failing, so tests can count refused attempts too.
    api.SetWallpaper = [this](const std::wstring& APath, uint32_t AFlags) {
      Sets.push_back({APath, AFlags});
      if (SetFails) return false;
      Path = APath;
      return true;
    };
    return api;
  }
};

class WallpaperSwitch : public ::testing::Test {
 protected:
  void SetUp() override { FSaved = SetWallpaperApi(Desktop.Api()); }
  void TearDown() override {
    // Restoring before the calls are swapped back keeps a hidden state from reaching the real
    // desktop.
    RestoreWallpaper();
    SetWallpaperApi(FSaved);
  }
  TFakeDesktop Desktop;

 private:
  TqxWallpaperApi FSaved;
};

TEST_F(WallpaperSwitch, HidesOnceAndRestoresTheSamePathOnce) {
  const std::wstring path = L"C:\\Users\\Jörg\\Bilder\\Urlaub am Meer.bmp";
  Desktop.Path = path;
  ASSERT_TRUE(HideWallpaper());
  EXPECT_TRUE(IsWallpaperHidden());
  EXPECT_EQ(Desktop.Path, L"");
  // The path is read once, into a buffer of kWallpaperPathChars characters.
  ASSERT_EQ(Desktop.GetCounts, std::vector<uint32_t>{kWallpaperPathChars});
  ASSERT_EQ(Desktop.Sets.size(), 1u);
  EXPECT_EQ(Desktop.Sets[0].Flags, uint32_t(SPIF_SENDCHANGE));

  // Hiding again neither reads the now empty path nor sets anything.
  EXPECT_TRUE(HideWallpaper());
  EXPECT_EQ(Desktop.GetCounts.size(), 1u);
  EXPECT_EQ(Desktop.Sets.size(), 1u);

  // Restore sets the saved path back with the same change notification used for hiding.
  RestoreWallpaper();
  EXPECT_FALSE(IsWallpaperHidden());
  EXPECT_EQ(Desktop.Path, path);
  ASSERT_EQ(Desktop.Sets.size(), 2u);
  EXPECT_EQ(Desktop.Sets[1].Flags, uint32_t(SPIF_SENDCHANGE));
  // A second restore finds nothing saved and makes no call.
  RestoreWallpaper();
  EXPECT_EQ(Desktop.Sets.size(), 2u);
}

TEST_F(WallpaperSwitch, RefusalsChangeNothing) {
  struct TCase {
    const char* Name;
    std::wstring Path;
    bool GetFails, SetFails;
    size_t SetsTried;
  };
  // An empty path or a failed read means no set is tried; a failed set is tried once; every case
  // leaves nothing hidden to restore.
  const TCase cases[] = {
      {"no wallpaper", L"", false, false, 0},
      {"reading fails", L"C:\\bild.bmp", true, false, 0},
      {"setting fails", L"C:\\bild.bmp", false, true, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Assigning keeps the same Desktop object, so the lambdas installed in SetUp, which captured
    // its `this`, still point at it.
    Desktop = TFakeDesktop();
    Desktop.Path = c.Path;
    Desktop.GetFails = c.GetFails;
    Desktop.SetFails = c.SetFails;
    EXPECT_FALSE(HideWallpaper());
    EXPECT_FALSE(IsWallpaperHidden());
    EXPECT_EQ(Desktop.Sets.size(), c.SetsTried);
    RestoreWallpaper();
    EXPECT_EQ(Desktop.Sets.size(), c.SetsTried) << "nothing to restore";
    EXPECT_EQ(Desktop.Path, c.Path);
  }
}

TEST_F(WallpaperSwitch, PathFillingTheWholeBufferStaysInside) {
  // A reader that fills every character without an end: the switch must not read past it.
  TqxWallpaperApi api = Desktop.Api();
  // Fills all ACount characters with no terminator.
  api.GetWallpaper = [](wchar_t* ABuffer, uint32_t ACount) {
    std::fill_n(ABuffer, ACount, L'x');
    return true;
  };
  SetWallpaperApi(api);
  ASSERT_TRUE(HideWallpaper());
  RestoreWallpaper();
  ASSERT_EQ(Desktop.Sets.size(), 2u);
  // The restored path has kWallpaperPathChars - 1 characters, so the switch kept within the
  // buffer.
  EXPECT_EQ(Desktop.Sets[1].Path, std::wstring(kWallpaperPathChars - 1, L'x'));
}

// A small bitmap file that wine can load as wallpaper.
void WriteBitmap(const std::wstring& APath) {
  // An 8x8 bitmap at 24 bits gives 24-byte rows, already a multiple of 4, so no row padding is
  // needed: 192 pixel bytes after a 14 + 40 = 54-byte header.
  const int w = 8, h = 8;
  BITMAPFILEHEADER file = {};
  BITMAPINFOHEADER info = {};
  info.biSize = sizeof(info);
  info.biWidth = w;
  info.biHeight = h;
  info.biPlanes = 1;
  info.biBitCount = 24;
  info.biCompression = BI_RGB;
  std::vector<uint8_t> pixels(size_t(w) * h * 3, 0x80);
  // The bitmap file signature.
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof(file) + sizeof(info);
  file.bfSize = DWORD(file.bfOffBits + pixels.size());
  HANDLE f = CreateFileW(APath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  // A failed ASSERT only returns from this helper, so the calling test goes on.
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  WriteFile(f, &file, sizeof(file), &written, nullptr);
  WriteFile(f, &info, sizeof(info), &written, nullptr);
  WriteFile(f, pixels.data(), DWORD(pixels.size()), &written, nullptr);
  CloseHandle(f);
}

std::wstring SystemWallpaper() {
  wchar_t buffer[kWallpaperPathChars] = {};
  // "<failed>" marks an unreadable path for the caller, apart from the empty path of no wallpaper.
  if (!SystemParametersInfoW(SPI_GETDESKWALLPAPER, kWallpaperPathChars, buffer, 0)) return L"<failed>";
  return buffer;
}

TEST(WallpaperSystem, HidesAndRestoresTheRealWallpaper) {
  const std::wstring original = SystemWallpaper();
  if (original == L"<failed>") GTEST_SKIP() << "this system cannot read the wallpaper path";
  test::TTempDir dir;
  wchar_t full[MAX_PATH] = {};
  std::wstring path = WideFromUtf8(dir.File("muster.bmp"));
  GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
  path = full;
  WriteBitmap(path);
  // Not written to the user's profile: the prefix keeps its own wallpaper.
  ASSERT_TRUE(SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, path.data(), 0));
  // When the system does not give back the path just set, the original is put back before
  // skipping.
  if (SystemWallpaper() != path) {
    SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, const_cast<wchar_t*>(original.c_str()), 0);
    GTEST_SKIP() << "this system does not report back the wallpaper it was given";
  }

  EXPECT_TRUE(HideWallpaper());
  EXPECT_TRUE(IsWallpaperHidden());
  EXPECT_EQ(SystemWallpaper(), L"");
  RestoreWallpaper();
  EXPECT_FALSE(IsWallpaperHidden());
  EXPECT_EQ(SystemWallpaper(), path);

  // Puts the user's wallpaper back, not to be confused with RestoreWallpaper.
  SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, const_cast<wchar_t*>(original.c_str()), 0);
}

}  // namespace
