#include "files/win/desktop_user.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <shlobj.h>

#include <filesystem>
#include <system_error>

#include "core/win/scoped_handle.h"
#include "core/win/win_text.h"
#include "host/win/elevation.h"

namespace qx {

namespace {

std::string KnownFolder(const KNOWNFOLDERID& AId, HANDLE AToken) {
  PWSTR path = nullptr;
  std::string r;
  if (SHGetKnownFolderPath(AId, KF_FLAG_DONT_VERIFY, AToken, &path) == S_OK && path) r = Utf8FromWide(path);
  CoTaskMemFree(path);
  return r;
}

// The profile folder Windows keeps for a user SID; empty when unknown.
std::string ProfileFolder(const std::string& ASid) {
  if (ASid.empty()) return {};
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + WideFromUtf8(ASid);
  wchar_t raw[MAX_PATH * 2] = {};
  DWORD size = sizeof raw;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"ProfileImagePath", RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ, nullptr,
                   raw, &size) != ERROR_SUCCESS)
    return {};
  wchar_t expanded[MAX_PATH * 2] = {};
  const DWORD n = ExpandEnvironmentStringsW(raw, expanded, MAX_PATH * 2);
  return n > 0 && n <= MAX_PATH * 2 ? Utf8FromWide(expanded) : std::string();
}

std::string ExistingFolder(const std::string& AProfile, const wchar_t* ASub) {
  std::error_code ec;
  const std::filesystem::path p = std::filesystem::path(WideFromUtf8(AProfile)) / ASub;
  return std::filesystem::is_directory(p, ec) ? Utf8FromWide(p.wstring()) : std::string();
}

}  // namespace

TqxDesktopUserFolders DesktopUserFolders() {
  TqxDesktopUserFolders r;
  DWORD pid = 0;
  HWND shell = GetShellWindow();
  if (!shell || !GetWindowThreadProcessId(shell, &pid) || pid == 0) return r;
  TqxScopedKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  TqxScopedKernelHandle token;
  if (process && OpenProcessToken(process.Get(), TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, token.Receive())) {
    r.Desktop = KnownFolder(FOLDERID_Desktop, token.Get());
    r.Documents = KnownFolder(FOLDERID_Documents, token.Get());
    r.Downloads = KnownFolder(FOLDERID_Downloads, token.Get());
    r.LocalAppData = KnownFolder(FOLDERID_LocalAppData, token.Get());
    return r;
  }
  // The token may stay closed to another account: then the folders of the user's profile
  // (without redirections, which only his token would name).
  const std::string profile = ProfileFolder(ShellUserSid());
  if (profile.empty()) return r;
  r.Desktop = ExistingFolder(profile, L"Desktop");
  r.Documents = ExistingFolder(profile, L"Documents");
  r.Downloads = ExistingFolder(profile, L"Downloads");
  r.LocalAppData = ExistingFolder(profile, L"AppData\\Local");
  return r;
}

}  // namespace qx
