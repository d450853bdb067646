#include "screen/win/wallpaper.h"

#include <windows.h>

#include <mutex>
#include <vector>

namespace qx {

namespace {

// The lock guards the state only: the system calls broadcast a setting change to every
// window, ours included, and must not run under it.
std::mutex GLock;
TqxWallpaperApi GApi = SystemWallpaperApi();
bool GHidden = false;
std::wstring GSavedPath;

TqxWallpaperApi CurrentApi() {
  std::lock_guard<std::mutex> guard(GLock);
  return GApi;
}

}  // namespace

TqxWallpaperApi SystemWallpaperApi() {
  TqxWallpaperApi api;
  api.GetWallpaper = [](wchar_t* ABuffer, uint32_t ACount) {
    return SystemParametersInfoW(SPI_GETDESKWALLPAPER, ACount, ABuffer, 0) != FALSE;
  };
  api.SetWallpaper = [](const std::wstring& APath, uint32_t AFlags) {
    return SystemParametersInfoW(SPI_SETDESKWALLPAPER, 0, const_cast<wchar_t*>(APath.c_str()), AFlags) != FALSE;
  };
  return api;
}

TqxWallpaperApi SetWallpaperApi(TqxWallpaperApi AValue) {
  std::lock_guard<std::mutex> guard(GLock);
  std::swap(GApi, AValue);
  return AValue;
}

bool HideWallpaper() {
  if (IsWallpaperHidden()) return true;
  TqxWallpaperApi api = CurrentApi();
  std::vector<wchar_t> buffer(kWallpaperPathChars, L'\0');
  if (!api.GetWallpaper || !api.GetWallpaper(buffer.data(), kWallpaperPathChars)) return false;
  buffer.back() = L'\0';  // a call that filled the buffer to the end still ends here
  std::wstring path(buffer.data());
  if (path.empty()) return false;
  if (!api.SetWallpaper || !api.SetWallpaper(std::wstring(), SPIF_SENDCHANGE)) return false;
  std::lock_guard<std::mutex> guard(GLock);
  GSavedPath = path;
  GHidden = true;
  return true;
}

void RestoreWallpaper() {
  std::wstring path;
  TqxWallpaperApi api;
  {
    std::lock_guard<std::mutex> guard(GLock);
    if (!GHidden) return;
    path.swap(GSavedPath);
    GHidden = false;
    api = GApi;
  }
  if (api.SetWallpaper) api.SetWallpaper(path, SPIF_SENDCHANGE);
}

bool IsWallpaperHidden() {
  std::lock_guard<std::mutex> guard(GLock);
  return GHidden;
}

}  // namespace qx
