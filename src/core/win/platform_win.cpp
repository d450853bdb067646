/*
 * Windows implementations of the platform helpers: program path, local application data folder,
 * thread id and name, a read-only file open that tolerates other writers, and ANSI-to-UTF-8
 * conversion. Paths and text cross the Win32 calls as UTF-16 through the win_text helpers and come
 * back as UTF-8. Failures give an empty string, a null FILE pointer with a message, or are
 * skipped.
 */
#include <fcntl.h>
#include <io.h>
#include <shlobj.h>
#include <windows.h>

#include "core/platform.h"
#include "core/win/win_text.h"

namespace qx {

std::string ProgramFilePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // When the path does not fit, the call returns the full buffer size, so n equal to buf.size()
    // means it was cut. The buffer then doubles from MAX_PATH (260) to 520, 1040 and so on until n
    // is smaller.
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
  // CSIDL_FLAG_CREATE creates the folder if it is missing. Any result other than S_OK gives an
  // empty string.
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

std::FILE* OpenSharedReadFile(const std::string& APath, std::string& AError) {
  // Read, write and delete sharing let other processes keep writing, renaming or deleting the file
  // while it is open here.
  HANDLE h =
      CreateFileW(WideFromUtf8(APath).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    wchar_t* buffer = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // Uses the system message with trailing CR, LF and blanks trimmed, or the numeric code when no
    // text comes back.
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) text.pop_back();
    AError = text.empty() ? "Systemfehler " + std::to_string(code) : Utf8FromWide(text);
    return nullptr;
  }
  // The C runtime takes over the handle; fclose closes it.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    AError = "Die Datei lässt sich nicht lesen.";
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "rb");
  if (!f) {
    // Closing the descriptor also closes the handle it took over, so CloseHandle is not called
    // here.
    _close(fd);
    AError = "Die Datei lässt sich nicht lesen.";
  }
  return f;
}

std::string AnsiToUtf8(std::string_view AText) {
  if (AText.empty()) return std::string();
  // The first call measures the UTF-16 length in the system ANSI code page. The second call fills
  // a buffer of that size.
  const int n = MultiByteToWideChar(CP_ACP, 0, AText.data(), static_cast<int>(AText.size()), nullptr, 0);
  if (n <= 0) return std::string();
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, AText.data(), static_cast<int>(AText.size()), w.data(), n);
  return Utf8FromWide(w);
}

}  // namespace qx
