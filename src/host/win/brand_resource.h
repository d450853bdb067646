#pragma once
#include <windows.h>

#include <string>

#include "host/brand.h"
#include "utils/bytes.h"

namespace qx {

// The bytes of an RCDATA resource of a module (nullptr: the running program); AFound
// tells an absent resource from an empty one.
TBytes ReadModuleResource(HMODULE AModule, const wchar_t* AType, const std::string& AName, bool& AFound);
// The named RCDATA resource of the running program, or empty bytes.
TBytes ReadBrandResource(const std::string& AName);

TqxBrandLoadResult LoadBrandConfig(TqxBrandConfig& AConfig, std::string& AError);
// Opens the file as a resource image only; it is never executed.
TqxBrandLoadResult LoadBrandConfigFromFile(const std::string& AFileName, TqxBrandConfig& AConfig, std::string& AError);
bool CheckBrandCompatible(const std::string& ANewFile, const std::string& AInstalledFile, std::string& AError);

// The running program's configuration, loaded once; empty unless it is valid.
const TqxBrandConfig& CurrentBrand();
std::string BrandProductName();
std::string BrandWelcomeTitle();

// "%d.%d.%d.%d" from the file's fixed version information, else ADefault.
std::string FileVersionText(const std::string& AFileName, const std::string& ADefault);
// The running program's version; the first result is kept for the process.
std::string AppVersion(const std::string& ADefault);

std::string SystemErrorText(DWORD ACode);

}  // namespace qx
