#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace qx {

// The system calls behind the wallpaper switch; tests put fakes here.
struct TqxWallpaperApi {
  // Reads the current wallpaper path into a buffer of ACount characters.
  std::function<bool(wchar_t* ABuffer, uint32_t ACount)> GetWallpaper;
  // Sets the wallpaper path (empty: none) with the given update flags.
  std::function<bool(const std::wstring& APath, uint32_t AFlags)> SetWallpaper;
};

// The real calls (SystemParametersInfoW).
TqxWallpaperApi SystemWallpaperApi();
// Replaces the calls used by the switch; returns the previous ones.
TqxWallpaperApi SetWallpaperApi(TqxWallpaperApi AValue);

inline constexpr uint32_t kWallpaperPathChars = 521;

// One process-wide switch: hides the desktop wallpaper for the duration of remote support
// and puts the same one back. False when there is no wallpaper or it could not be changed.
bool HideWallpaper();
void RestoreWallpaper();
bool IsWallpaperHidden();

}  // namespace qx
