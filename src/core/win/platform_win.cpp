#include <shlobj.h>
#include <windows.h>

#include "core/platform.h"
#include "core/win/win_text.h"

namespace qx {

std::string ProgramFilePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size()) {
      buf.resize(n);
      return Utf8FromWide(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::string LocalAppDataFolder() {
  wchar_t path[MAX_PATH];
  if (SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, path) != S_OK)
    return std::string();
  return Utf8FromWide(path);
}

uint32_t CurrentThreadNumber() { return GetCurrentThreadId(); }

void SetCurrentThreadName(const char* AName) {
  // SetThreadDescription exists from Windows 10 1607 on; look it up so older systems still start.
  using TSetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto fn = reinterpret_cast<TSetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (fn) fn(GetCurrentThread(), WideFromUtf8(AName).c_str());
}

}  // namespace qx
