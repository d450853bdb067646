#pragma once
#include <windows.h>

#include <memory>
#include <string>

#include "host/host_config.h"
#include "host/ini_file.h"

namespace qx {

// HKEY_CURRENT_USER subkey of the per-user host values.
inline constexpr wchar_t kHostRegistryKey[] = L"Software\\velmora\\Fernwartung\\Host";

// The ini file through GetPrivateProfileString.
class TqxPrivateProfileIni : public IqxIniFile {
 public:
  explicit TqxPrivateProfileIni(std::string AFileName) : FFileName(std::move(AFileName)) {}
  std::string ReadString(const std::string& ASection, const std::string& AKey, const std::string& ADefault) override;
  // Errors are ignored.
  void WriteString(const std::string& ASection, const std::string& AKey, const std::string& AValue);

 private:
  std::string FFileName;
};

// DWORD values 0/1 under the host key; a missing key or value, another type or any
// error gives the default.
bool ReadHostRegistryFlag(const std::string& AName, bool ADefault);
// Creates the key when needed; errors are ignored.
void WriteHostRegistryFlag(const std::string& AName, bool AValue);
void WriteLogFileFlag(bool AValue);

// The profile reader resolves a bare name against the Windows folder; a name given on
// the command line means the current folder, so it is made absolute first.
std::string FullPathName(const std::string& AFileName);

class TqxWinHostSettingsStore : public IqxHostSettingsStore {
 public:
  std::unique_ptr<IqxIniFile> OpenIni(const std::string& AFileName) override;
  bool ReadHostRegistryFlag(const std::string& AName, bool ADefault) override;
  void WriteLogFileFlag(bool AValue) override;
  std::string DefaultLogFileName() override;
};

}  // namespace qx
