/*
 * Implements the Windows side of the platform file hooks: creation and modification times, the
 * read-only, hidden and system attributes, renaming without replacing, link and final-path checks,
 * shared file opens and the user's known folders. UTF-8 paths are widened for the wide-character
 * APIs. Times pass between FILETIME and TDateTime at millisecond resolution.
 */
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <shlobj.h>
#include <windows.h>

#include <cerrno>
#include <system_error>

#include "core/win/scoped_handle.h"
#include "core/win/win_text.h"
#include "files/file_platform.h"
#include "utils/error_text.h"

namespace qx {

// Only these three bits are mapped in both directions by the functions below.
const int32_t kPlatformFileAttributeBits = kFileAttrReadOnly | kFileAttrHidden | kFileAttrSystem;
const bool kPlatformPathsIgnoreCase = true;
const bool kPlatformKeepsCreationTime = true;

namespace {

constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;  // 1970-01-01 in 100 ns since 1601

// Subtracts the 1970 offset and divides by 10000 to get ms. For example, ticks =
// kFileTimeUnixEpoch + 25000 gives 2 ms, because the division truncates. A zero FILETIME means no
// time and gives an empty TDateTime rather than a date in 1601.
TDateTime FromFileTime(const FILETIME& AValue) {
  const int64_t ticks = (static_cast<int64_t>(AValue.dwHighDateTime) << 32) | AValue.dwLowDateTime;
  if (ticks == 0) return TDateTime();
  return TDateTime::FromUnixMs((ticks - kFileTimeUnixEpoch) / 10000);
}

// Reverses FromFileTime: ms × 10000 plus the offset, split into the two 32-bit halves.
FILETIME ToFileTime(TDateTime AValue) {
  const int64_t ticks = AValue.ToUnixMs() * 10000 + kFileTimeUnixEpoch;
  FILETIME r;
  r.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  r.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return r;
}

// Opens files and folders alike, without following a final link.
HANDLE OpenForAttributes(const std::string& APath, DWORD AAccess) {
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open folders as well as files, and full sharing
  // keeps other open handles from blocking it.
  return CreateFileW(WideFromUtf8(APath).c_str(), AAccess, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

// Reads without opening the file. On failure both outputs are left untouched.
bool PlatformReadFileTimes(const std::string& AFileName, TDateTime& ACreatedUtc, TDateTime& AModifiedUtc) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(WideFromUtf8(AFileName).c_str(), GetFileExInfoStandard, &data)) return false;
  ACreatedUtc = FromFileTime(data.ftCreationTime);
  AModifiedUtc = FromFileTime(data.ftLastWriteTime);
  return true;
}

bool PlatformWriteFileTimes(const std::string& AFileName, TDateTime ACreatedUtc, TDateTime AModifiedUtc) {
  // A zero time means "leave as is": SetFileTime gets nullptr for it. With both zero the file is
  // not even opened. The last access time is never changed.
  if (ACreatedUtc.IsZero() && AModifiedUtc.IsZero()) return true;
  TqxScopedKernelHandle file(OpenForAttributes(AFileName, FILE_WRITE_ATTRIBUTES));
  if (!file.Valid()) return false;
  const FILETIME created = ToFileTime(ACreatedUtc), modified = ToFileTime(AModifiedUtc);
  return SetFileTime(file.Get(), ACreatedUtc.IsZero() ? nullptr : &created, nullptr,
                     AModifiedUtc.IsZero() ? nullptr : &modified) != 0;
}

bool PlatformReadAttributeBits(const std::string& AFileName, int32_t& ABits) {
  const DWORD attrs = GetFileAttributesW(WideFromUtf8(AFileName).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  ABits = 0;
  if (attrs & FILE_ATTRIBUTE_READONLY) ABits |= kFileAttrReadOnly;
  if (attrs & FILE_ATTRIBUTE_HIDDEN) ABits |= kFileAttrHidden;
  if (attrs & FILE_ATTRIBUTE_SYSTEM) ABits |= kFileAttrSystem;
  return true;
}

// Only adds bits and never clears any. If every requested bit is already set, it returns true
// without writing, e.g. when asked for hidden on a hidden file.
bool PlatformAddAttributeBits(const std::string& AFileName, int32_t ABits) {
  const std::wstring name = WideFromUtf8(AFileName);
  DWORD attrs = GetFileAttributesW(name.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  DWORD added = 0;
  if (ABits & kFileAttrReadOnly) added |= FILE_ATTRIBUTE_READONLY;
  if (ABits & kFileAttrHidden) added |= FILE_ATTRIBUTE_HIDDEN;
  if (ABits & kFileAttrSystem) added |= FILE_ATTRIBUTE_SYSTEM;
  if ((attrs & added) == added) return true;
  // "Normal" stands alone: it must go when any other bit is set.
  attrs = (attrs | added) & ~static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL);
  return SetFileAttributesW(name.c_str(), attrs) != 0;
}

bool PlatformClearReadOnly(const std::string& AFileName) {
  const std::wstring name = WideFromUtf8(AFileName);
  const DWORD attrs = GetFileAttributesW(name.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  // A file that is already writable gives true with no write. Otherwise only read-only is removed,
  // and the other attributes are kept.
  return !(attrs & FILE_ATTRIBUTE_READONLY) || SetFileAttributesW(name.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY) != 0;
}

bool PlatformRenameNoReplace(const std::string& AFrom, const std::string& ATo, std::error_code& AError) {
  AError.clear();
  // Without MOVEFILE_REPLACE_EXISTING an existing target refuses the move.
  if (MoveFileExW(WideFromUtf8(AFrom).c_str(), WideFromUtf8(ATo).c_str(), 0)) return true;
  const DWORD error = GetLastError();
  // Both Windows "exists" codes become the portable errc::file_exists so callers need no Windows
  // codes. Every other failure keeps its Windows code.
  AError = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS
               ? std::make_error_code(std::errc::file_exists)
               : std::error_code(static_cast<int>(error), std::system_category());
  return false;
}

bool PlatformIsLinkOrReparsePoint(const std::string& APath) {
  const DWORD attrs = GetFileAttributesW(WideFromUtf8(APath).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool PlatformTryFinalPath(const std::string& APath, std::string& AFinal) {
  // Access 0 is enough to ask for the name, and it still opens folders.
  TqxScopedKernelHandle file(OpenForAttributes(APath, 0));
  if (!file.Valid()) return false;
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    // On success this returns the length without the terminator, and when the buffer is too small
    // it returns the size needed with the terminator. A 300-character path gives 301 first, the
    // buffer grows to 302, then the second call returns 300.
    const DWORD n = GetFinalPathNameByHandleW(file.Get(), buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return false;
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  // The answer comes in the long form: \\?\C:\... or \\?\UNC\server\share\...
  if (buf.rfind(L"\\\\?\\UNC\\", 0) == 0)
    buf = L"\\\\" + buf.substr(8);
  else if (buf.rfind(L"\\\\?\\", 0) == 0)
    buf = buf.substr(4);
  // Here the long prefix is gone: \\?\UNC\srv\share has become \\srv\share, and \\?\C:\x has
  // become C:\x.
  AFinal = Utf8FromWide(buf);
  return true;
}

std::FILE* PlatformOpenDenyWrite(const std::string& APath, bool AWrite, std::string& AError) {
  // _SH_DENYWR lets others read but not write while the file is open. "wb" creates or truncates
  // the file.
  std::FILE* f = _wfsopen(WideFromUtf8(APath).c_str(), AWrite ? L"wb" : L"rb", _SH_DENYWR);
  if (!f) AError = ErrnoErrorText(errno);
  return f;
}

bool PlatformSeek(std::FILE* AFile, int64_t AOffset) { return _fseeki64(AFile, AOffset, SEEK_SET) == 0; }

std::FILE* PlatformOpenSharedRead(const std::string& APath, int& AErrorCode) {
  // Full sharing lets others write, rename or delete the file while it is read.
  HANDLE h =
      CreateFileW(WideFromUtf8(APath).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    AErrorCode = static_cast<int>(GetLastError());
    return nullptr;
  }
  // Once _open_osfhandle succeeds, the descriptor owns the handle. The failure branch closes
  // exactly one of them: the descriptor if it exists, which also closes the handle, and otherwise
  // the handle itself.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  std::FILE* f = fd >= 0 ? _fdopen(fd, "rb") : nullptr;
  if (!f) {
    AErrorCode = ERROR_INVALID_HANDLE;
    if (fd >= 0)
      _close(fd);
    else
      CloseHandle(h);
    return nullptr;
  }
  AErrorCode = 0;
  return f;
}

int PlatformLastErrorCode() {
  const DWORD e = GetLastError();
  // A zero Windows error falls back to errno, so CRT failures that set only errno still give a
  // code.
  return e ? static_cast<int>(e) : errno;
}

std::string PlatformUserFolder(TqxUserFolder AFolder) {
  // Any value other than desktop or downloads gives Documents. Failure gives an empty string, and
  // CoTaskMemFree, which accepts null, runs on every path.
  const KNOWNFOLDERID* id = &FOLDERID_Documents;
  if (AFolder == ufDesktop) id = &FOLDERID_Desktop;
  if (AFolder == ufDownloads) id = &FOLDERID_Downloads;
  PWSTR path = nullptr;
  std::string r;
  if (SHGetKnownFolderPath(*id, 0, nullptr, &path) == S_OK && path) r = Utf8FromWide(path);
  CoTaskMemFree(path);
  return r;
}

}  // namespace qx
