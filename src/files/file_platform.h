#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "utils/datetime.h"

namespace qx {

// What the file transfer needs of the file system beyond std::filesystem: exact times,
// Windows' attribute bits, links and reparse points, the final path behind links, files
// that nobody else may write while they are read or written, and the user's folders.
// One implementation per platform (files/win, files/posix); paths are UTF-8.

// Attribute bits as they travel with a file.
inline constexpr int32_t kFileAttrReadOnly = 1;
inline constexpr int32_t kFileAttrHidden = 2;
inline constexpr int32_t kFileAttrSystem = 4;
// The bits this platform keeps (Windows: all three; elsewhere only read-only).
extern const int32_t kPlatformFileAttributeBits;
// Whether this platform's file names compare without regard to letter case.
extern const bool kPlatformPathsIgnoreCase;
// Whether files here have a creation time that can be read and set.
extern const bool kPlatformKeepsCreationTime;

// Creation and last-write time in UTC; a time the platform does not keep reads as 0.
bool PlatformReadFileTimes(const std::string& AFileName, TDateTime& ACreatedUtc, TDateTime& AModifiedUtc);
// Writes the times that are not 0.
bool PlatformWriteFileTimes(const std::string& AFileName, TDateTime ACreatedUtc, TDateTime AModifiedUtc);
bool PlatformReadAttributeBits(const std::string& AFileName, int32_t& ABits);
// Adds the given bits; never clears one.
bool PlatformAddAttributeBits(const std::string& AFileName, int32_t ABits);
// Makes a read-only file writable again (only for files of our own that are to be replaced).
bool PlatformClearReadOnly(const std::string& AFileName);
// Moves a file to a name that nothing holds yet, in one step: when something is there, the
// move is refused (AError file_exists) and nothing is replaced.
bool PlatformRenameNoReplace(const std::string& AFrom, const std::string& ATo, std::error_code& AError);

// A symbolic link, junction or other reparse point (the entry itself, not its target).
bool PlatformIsLinkOrReparsePoint(const std::string& APath);
// The existing entry's path with every link resolved; false when it cannot be opened.
bool PlatformTryFinalPath(const std::string& APath, std::string& AFinal);

// Opens for reading (others may read, nobody may write) or creates anew for writing
// (others may read). nullptr with AError (German, with the system's number) on failure.
std::FILE* PlatformOpenDenyWrite(const std::string& APath, bool AWrite, std::string& AError);
bool PlatformSeek(std::FILE* AFile, int64_t AOffset);
// Opens an existing file for reading while others may go on writing, move or delete it.
// nullptr with the system's error code on failure.
std::FILE* PlatformOpenSharedRead(const std::string& APath, int& AErrorCode);
// The system's code of the last failed file call (GetLastError or errno).
int PlatformLastErrorCode();

enum TqxUserFolder : uint8_t { ufDesktop, ufDocuments, ufDownloads };
// Empty when the platform has no such folder for the user.
std::string PlatformUserFolder(TqxUserFolder AFolder);

// Closes the file when it goes out of scope.
struct TqxFileCloser {
  void operator()(std::FILE* AFile) const {
    if (AFile) std::fclose(AFile);
  }
};
using TqxFilePtr = std::unique_ptr<std::FILE, TqxFileCloser>;

}  // namespace qx
