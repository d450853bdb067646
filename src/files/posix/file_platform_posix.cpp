/*
 * POSIX forms of the platform file calls. File times go through stat and utimensat, and the
 * read-only attribute maps onto the owner write bit. Renames refuse to replace an existing name,
 * and symbolic links count as links. The opens are plain stdio, and user folders are built from
 * HOME. Paths compare case-sensitively, and creation times are neither read nor written.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "files/file_platform.h"
#include "utils/error_text.h"

namespace qx {

// Only the read-only bit has a meaning here; other attribute bits are not represented on this
// platform.
const int32_t kPlatformFileAttributeBits = kFileAttrReadOnly;
const bool kPlatformPathsIgnoreCase = false;
const bool kPlatformKeepsCreationTime = false;

bool PlatformReadFileTimes(const std::string& AFileName, TDateTime& ACreatedUtc, TDateTime& AModifiedUtc) {
  struct stat st {};
  if (::stat(AFileName.c_str(), &st) != 0) return false;
  // No creation time here: it stays unknown.
  ACreatedUtc = TDateTime();
  // Modification time in whole milliseconds: seconds times 1000 plus nanoseconds divided by a
  // million, so 5 s and 999999999 ns give 5999 ms.
  AModifiedUtc = TDateTime::FromUnixMs(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
  return true;
}

// The creation time argument is ignored. A zero modification time leaves the file untouched and
// still counts as success.
bool PlatformWriteFileTimes(const std::string& AFileName, TDateTime, TDateTime AModifiedUtc) {
  if (AModifiedUtc.IsZero()) return true;
  const int64_t ms = AModifiedUtc.ToUnixMs();
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT keeps the access time as it is; only entry 1, the modification time, is set.
  times[0].tv_nsec = UTIME_OMIT;
  int64_t sec = ms / 1000, rest = ms % 1000;
  // Floors the split so the nanoseconds stay in 0..999999999 as utimensat requires: -1500 ms
  // becomes -2 s plus 500 ms instead of -1 s and -500 ms.
  if (rest < 0) {
    rest += 1000;
    --sec;
  }
  times[1].tv_sec = static_cast<time_t>(sec);
  times[1].tv_nsec = static_cast<long>(rest * 1000000);
  return ::utimensat(AT_FDCWD, AFileName.c_str(), times, 0) == 0;
}

bool PlatformReadAttributeBits(const std::string& AFileName, int32_t& ABits) {
  struct stat st {};
  if (::stat(AFileName.c_str(), &st) != 0) return false;
  // Read-only means the owner lacks write permission; the group and other bits are not consulted.
  ABits = (st.st_mode & S_IWUSR) ? 0 : kFileAttrReadOnly;
  return true;
}

bool PlatformAddAttributeBits(const std::string& AFileName, int32_t ABits) {
  if (!(ABits & kFileAttrReadOnly)) return true;
  struct stat st {};
  if (::stat(AFileName.c_str(), &st) != 0) return false;
  // Clears write permission for owner, group and others, and keeps the remaining permission,
  // setuid, setgid and sticky bits.
  return ::chmod(AFileName.c_str(), st.st_mode & ~(S_IWUSR | S_IWGRP | S_IWOTH) & 07777) == 0;
}

bool PlatformClearReadOnly(const std::string& AFileName) {
  struct stat st {};
  if (::stat(AFileName.c_str(), &st) != 0) return false;
  // A file the owner can already write needs no chmod and counts as success.
  return (st.st_mode & S_IWUSR) || ::chmod(AFileName.c_str(), (st.st_mode | S_IWUSR) & 07777) == 0;
}

bool PlatformRenameNoReplace(const std::string& AFrom, const std::string& ATo, std::error_code& AError) {
  AError.clear();
  if (::renameat2(AT_FDCWD, AFrom.c_str(), AT_FDCWD, ATo.c_str(), RENAME_NOREPLACE) == 0) return true;
  int error = errno;
  // A file system without the flag: a hard link refuses an existing name the same way.
  if (error == EINVAL || error == ENOSYS) {
    if (::link(AFrom.c_str(), ATo.c_str()) == 0) {
      ::unlink(AFrom.c_str());
      return true;
    }
    error = errno;
  }
  AError = std::error_code(error, std::generic_category());
  return false;
}

bool PlatformIsLinkOrReparsePoint(const std::string& APath) {
  struct stat st {};
  // lstat does not follow the link, so this reports the symbolic link itself. POSIX has no reparse
  // points.
  return ::lstat(APath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool PlatformTryFinalPath(const std::string& APath, std::string& AFinal) {
  // With a null buffer, realpath allocates its result, which is copied and then freed. It fails
  // when any path component does not exist.
  char* resolved = ::realpath(APath.c_str(), nullptr);
  if (!resolved) return false;
  AFinal = resolved;
  std::free(resolved);
  return true;
}

// No sharing mode exists here, so this is a plain fopen; "wb" truncates. On failure AError gets
// the errno text.
std::FILE* PlatformOpenDenyWrite(const std::string& APath, bool AWrite, std::string& AError) {
  std::FILE* f = std::fopen(APath.c_str(), AWrite ? "wb" : "rb");
  if (!f) AError = ErrnoErrorText(errno);
  return f;
}

bool PlatformSeek(std::FILE* AFile, int64_t AOffset) {
  // An absolute offset from the start of the file, passed as off_t.
  return ::fseeko(AFile, static_cast<off_t>(AOffset), SEEK_SET) == 0;
}

std::FILE* PlatformOpenSharedRead(const std::string& APath, int& AErrorCode) {
  std::FILE* f = std::fopen(APath.c_str(), "rb");
  AErrorCode = f ? 0 : errno;
  return f;
}

int PlatformLastErrorCode() { return errno; }

std::string PlatformUserFolder(TqxUserFolder AFolder) {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME yields an empty string for every folder.
  if (!home || !*home) return std::string();
  switch (AFolder) {
    case ufDesktop: return std::string(home) + "/Desktop";
    case ufDocuments: return std::string(home) + "/Documents";
    case ufDownloads: return std::string(home) + "/Downloads";
  }
  return std::string();
}

}  // namespace qx
