/*
 * Reads RCDATA resources, in particular the brand configuration resource, from the running program
 * or from another program file loaded only as data. It also provides values cached for the
 * process: the program's own brand configuration and its file version. Parsing and compatibility
 * rules are left to BrandConfigFromResource and CheckBrandConfigsCompatible; this file fetches the
 * bytes and formats Windows error texts.
 */
#include "host/win/brand_resource.h"

#include <mutex>

#include "core/platform.h"
#include "core/win/win_text.h"
#include "host/config_text.h"
#include "utils/format.h"

namespace qx {

namespace {
constexpr const char* kConfigResource = "QXCONFIG";
}  // namespace

TBytes ReadModuleResource(HMODULE AModule, const wchar_t* AType, const std::string& AName, bool& AFound) {
  AFound = false;
  HRSRC info = FindResourceW(AModule, WideFromUtf8(AName).c_str(), AType);
  if (!info) return {};
  HGLOBAL data = LoadResource(AModule, info);
  DWORD size = SizeofResource(AModule, info);
  const void* p = data ? LockResource(data) : nullptr;
  // AFound is set only once the resource data is reachable, so a present zero-size resource
  // reports found with empty bytes.
  if (!p) return {};
  AFound = true;
  const auto* bytes = static_cast<const uint8_t*>(p);
  return TBytes(bytes, bytes + size);
}

TBytes ReadBrandResource(const std::string& AName) {
  bool found;
  return ReadModuleResource(nullptr, RT_RCDATA, AName, found);
}

TqxBrandLoadResult LoadBrandConfig(TqxBrandConfig& AConfig, std::string& AError) {
  bool found;
  TBytes bytes = ReadModuleResource(nullptr, RT_RCDATA, kConfigResource, found);
  return BrandConfigFromResource(found, bytes, AConfig, AError);
}

TqxBrandLoadResult LoadBrandConfigFromFile(const std::string& AFileName, TqxBrandConfig& AConfig, std::string& AError) {
  AConfig = TqxBrandConfig();
  // The file is loaded as a data file and image resource, so none of its code runs; the module is
  // freed right after the resource is read.
  HMODULE module = LoadLibraryExW(WideFromUtf8(AFileName).c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!module) {
    AError = Format("Die Datei %s lässt sich nicht als Programm lesen: %s", AFileName, SystemErrorText(GetLastError()));
    return blInvalid;
  }
  bool found;
  TBytes bytes = ReadModuleResource(module, RT_RCDATA, kConfigResource, found);
  FreeLibrary(module);
  return BrandConfigFromResource(found, bytes, AConfig, AError);
}

bool CheckBrandCompatible(const std::string& ANewFile, const std::string& AInstalledFile, std::string& AError) {
  TqxBrandConfig fresh, installed;
  std::string freshError, installedError;
  TqxBrandLoadResult result = LoadBrandConfigFromFile(ANewFile, fresh, freshError);
  // The installed file is read only when the new one is not invalid; its load result and
  // installedError are not passed on.
  if (result != blInvalid) LoadBrandConfigFromFile(AInstalledFile, installed, installedError);
  return CheckBrandConfigsCompatible(result, fresh, freshError, installed, AError);
}

const TqxBrandConfig& CurrentBrand() {
  // The function-local static is initialised once per process; any result other than blValid falls
  // back to a default config.
  static const TqxBrandConfig brand = [] {
    TqxBrandConfig c;
    std::string error;
    if (LoadBrandConfig(c, error) != blValid) c = TqxBrandConfig();
    return c;
  }();
  return brand;
}

std::string BrandProductName() { return BrandProductNameOf(CurrentBrand()); }

std::string BrandWelcomeTitle() { return BrandWelcomeTitleOf(CurrentBrand()); }

std::string FileVersionText(const std::string& AFileName, const std::string& ADefault) {
  std::wstring name = WideFromUtf8(AFileName);
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(name.c_str(), &handle);
  // A size of zero means the file has no version resource, so ADefault is returned.
  if (size == 0) return ADefault;
  TBytes data(size);
  if (!GetFileVersionInfoW(name.c_str(), 0, size, data.data())) return ADefault;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) || !info ||
      length < sizeof(VS_FIXEDFILEINFO))
    return ADefault;
  return Format("%d.%d.%d.%d", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
}

std::string AppVersion(const std::string& ADefault) {
  static std::once_flag once;
  static std::string version;
  // Only the first call's ADefault can take effect; later calls return the cached text and ignore
  // their argument.
  std::call_once(once, [&] { version = FileVersionText(ProgramFilePath(), ADefault); });
  return version;
}

std::string SystemErrorText(DWORD ACode) {
  wchar_t* buffer = nullptr;
  // The system allocates the buffer, which is released with LocalFree. Empty text falls back to
  // the numeric code.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, ACode, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n && buffer) text = TrimConfigText(Utf8FromWide(std::wstring_view(buffer, n)));
  if (buffer) LocalFree(buffer);
  if (text.empty()) text = Format("Systemfehler %u", static_cast<unsigned>(ACode));
  return text;
}

}  // namespace qx
