/*
 * Reads and writes host settings through Windows ini-file and registry calls, and adapts them to
 * the settings store interface. TqxPrivateProfileIni keeps only a file name and calls the profile
 * API on each read or write. The free registry helpers handle 0/1 DWORD flags under the host key
 * in HKEY_CURRENT_USER. TqxWinHostSettingsStore forwards each of its methods to these helpers.
 * Strings arrive as UTF-8 and are converted to wide text for every API call.
 */
#include "host/win/host_settings.h"

#include "core/clock.h"
#include "core/win/win_text.h"

namespace qx {

std::string TqxPrivateProfileIni::ReadString(const std::string& ASection, const std::string& AKey,
                                             const std::string& ADefault) {
  const std::wstring section = WideFromUtf8(ASection), key = WideFromUtf8(AKey), file = WideFromUtf8(FFileName);
  // A marker default tells an absent key from an empty one.
  const wchar_t* marker = L"\x01qx-absent\x01";
  std::wstring buffer(256, L'\0');
  for (;;) {
    DWORD n = GetPrivateProfileStringW(section.c_str(), key.c_str(), marker, buffer.data(),
                                       static_cast<DWORD>(buffer.size()), file.c_str());
    // The API returns the copied length without the terminator; n equal to size minus one means
    // the value was cut off. The buffer then doubles (256, 512, 1024, …) until the value fits, or
    // until the buffer holds 1,048,576 characters, where the cut-off text is kept.
    if (n + 1 < buffer.size() || buffer.size() >= (1u << 20)) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  // An absent key yields ADefault, while a key that is present but empty yields an empty string.
  if (buffer == marker) return ADefault;
  return Utf8FromWide(buffer);
}

void TqxPrivateProfileIni::WriteString(const std::string& ASection, const std::string& AKey,
                                       const std::string& AValue) {
  WritePrivateProfileStringW(WideFromUtf8(ASection).c_str(), WideFromUtf8(AKey).c_str(), WideFromUtf8(AValue).c_str(),
                             WideFromUtf8(FFileName).c_str());
}

bool ReadHostRegistryFlag(const std::string& AName, bool ADefault) {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kHostRegistryKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return ADefault;
  // size starts at four bytes; a larger stored value makes the query fail and the default is
  // returned.
  DWORD type = 0, value = 0, size = sizeof value;
  LSTATUS rc =
      RegQueryValueExW(key, WideFromUtf8(AName).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return ADefault;
  // Any non-zero DWORD reads as true, for example 2.
  return value != 0;
}

void WriteHostRegistryFlag(const std::string& AName, bool AValue) {
  HKEY key;
  // The key is created when it does not exist; if it cannot be opened or created, the flag is
  // silently not written.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, kHostRegistryKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return;
  DWORD value = AValue ? 1 : 0;
  RegSetValueExW(key, WideFromUtf8(AName).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  RegCloseKey(key);
}

void WriteLogFileFlag(bool AValue) { WriteHostRegistryFlag(kRegistryLogFile, AValue); }

std::string FullPathName(const std::string& AFileName) {
  if (AFileName.empty()) return AFileName;
  std::wstring name = WideFromUtf8(AFileName);
  // With a zero-length buffer, the first call returns the needed size including the terminator.
  // The second call returns the length without it, so a result not smaller than the buffer means
  // the needed size changed; the name is then returned unchanged.
  DWORD n = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  if (n == 0) return AFileName;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(name.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return AFileName;
  full.resize(n);
  return Utf8FromWide(full);
}

std::unique_ptr<IqxIniFile> TqxWinHostSettingsStore::OpenIni(const std::string& AFileName) {
  // Each call returns a new reader bound to the given name; constructing it touches no file.
  return std::make_unique<TqxPrivateProfileIni>(AFileName);
}

bool TqxWinHostSettingsStore::ReadHostRegistryFlag(const std::string& AName, bool ADefault) {
  return qx::ReadHostRegistryFlag(AName, ADefault);
}

void TqxWinHostSettingsStore::WriteLogFileFlag(bool AValue) { qx::WriteLogFileFlag(AValue); }

std::string TqxWinHostSettingsStore::DefaultLogFileName() { return qx::DefaultLogFileName(); }

}  // namespace qx
