#include "files/win/desktop_user.h"

#include <windows.h>
// After windows.h, which it builds on.
#include <shlobj.h>

#include "core/win/scoped_handle.h"
#include "core/win/win_text.h"

namespace qx {

namespace {

std::string KnownFolder(const KNOWNFOLDERID& AId, HANDLE AToken) {
  PWSTR path = nullptr;
  std::string r;
  if (SHGetKnownFolderPath(AId, KF_FLAG_DONT_VERIFY, AToken, &path) == S_OK && path) r = Utf8FromWide(path);
  CoTaskMemFree(path);
  return r;
}

}  // namespace

TqxDesktopUserFolders DesktopUserFolders() {
  TqxDesktopUserFolders r;
  DWORD pid = 0;
  HWND shell = GetShellWindow();
  if (!shell || !GetWindowThreadProcessId(shell, &pid) || pid == 0) return r;
  TqxScopedKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  TqxScopedKernelHandle token;
  if (!process || !OpenProcessToken(process.Get(), TOKEN_QUERY | TOKEN_IMPERSONATE | TOKEN_DUPLICATE, token.Receive()))
    return r;
  r.Desktop = KnownFolder(FOLDERID_Desktop, token.Get());
  r.Documents = KnownFolder(FOLDERID_Documents, token.Get());
  r.Downloads = KnownFolder(FOLDERID_Downloads, token.Get());
  r.LocalAppData = KnownFolder(FOLDERID_LocalAppData, token.Get());
  return r;
}

}  // namespace qx
