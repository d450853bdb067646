#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "files/file_types.h"
#include "utils/datetime.h"
#include "utils/json.h"

namespace qx {

// Times and attribute bits that travel with every file ("attr": c, m, a).
struct TqxFileAttributes {
  TDateTime CreatedUtc;    // 0 = unknown
  TDateTime ModifiedUtc;   // 0 = unknown
  int32_t Attributes = 0;  // read-only 1, hidden 2, system 4

  PJSON ToJSON() const;
  // nullptr or missing members read as 0; bits other than the three are dropped.
  static TqxFileAttributes FromJSON(const PJSON& AJSON);
  // What can be read; the first error ends the reading and the rest stays 0.
  static TqxFileAttributes FromFile(const std::string& AFileName);
  // Sets the times that are not 0, then adds the bits (never clears one); errors ignored.
  void ApplyTo(const std::string& AFileName) const;
};

// Which parts of the user's disk a technician may list and fetch, and whether files may
// be received at all. Writing is not limited by folder: the host picks the target itself.
// Safe from any thread. The three checks raise EqxFileTransfer for a path that is empty,
// holds characters no Windows path may hold or names a device; refusals are false with
// the reason for the technician.
class TqxFileTransferPolicy {
 public:
  static constexpr int64_t kDefaultMaxFileSize = 536870912;

  TqxFileTransferPolicy() = default;

  // Adds an existing folder as a shared root (full path with a trailing separator).
  void AddRoot(const std::string& APath);
  void ClearRoots();
  std::vector<std::string> Roots() const;
  // The file may be read once, wherever it lies.
  void GrantFileOnce(const std::string& AFileName);

  bool MayList(const std::string& APath, std::string& AReason) const;
  // Uses up a grant of the file.
  bool MayRead(const std::string& AFileName, std::string& AReason);
  bool MayWrite(const std::string& AFileName, int64_t ASize, std::string& AReason) const;

  bool GetAllowUpload() const;
  void SetAllowUpload(bool AValue);
  bool GetAllowDownload() const;
  void SetAllowDownload(bool AValue);
  int64_t GetMaxFileSize() const;
  void SetMaxFileSize(int64_t AValue);

  PJSON ToJson() const;

 private:
  // A root holds AFullPath both as written and with every link resolved. Only paths under
  // a root as written are ever opened.
  static bool UnderSomeRoot(const std::vector<std::string>& ARoots, const std::string& AFullPath);

  mutable std::mutex FLock;
  std::vector<std::string> FRoots;
  std::vector<std::string> FGrantedFiles;
  bool FAllowUpload = true;
  bool FAllowDownload = true;
  int64_t FMaxFileSize = kDefaultMaxFileSize;
};

// One path segment whose part before the first "." names a device (CON, PRN, AUX, NUL,
// COM1-9, LPT1-9), whatever its case and surrounding blanks.
bool IsReservedDeviceName(std::string_view ASegment);
// A name Windows accepts for one file or folder: not empty, not "." or "..", no control
// character or " * / : < > ? \ |, no trailing blank or dot, no device name.
bool IsValidFileNameSegment(std::string_view ASegment);
// A peer's relative path ("rel"): "/" becomes "\"; false for anything that could leave
// the folder it is put under.
bool TryNormalizeRelativePath(std::string_view ARaw, std::string& ANormalized);
// Drop group ids: 1 to 64 of "-", digits, letters, "{", "}".
bool IsValidGroupID(std::string_view AText);
// The part after the last "\", "/" or ":".
std::string ExtractFileNameAny(std::string_view APath);
// AFolder joined with a normalised relative path, in the platform's form.
std::string JoinRelativePath(const std::string& AFolder, const std::string& ARel);
// The full form of a peer's absolute path with "." and ".." resolved as written; raises
// EqxFileTransfer for an empty path, characters invalid in a Windows path or a device name.
std::string PeerFullPath(const std::string& APath);
// Compares paths as this platform's file system does (Windows: ignoring letter case).
bool SamePath(std::string_view A, std::string_view B);

// One file found by CollectFolder.
struct TqxCollectedFile {
  std::string Path;  // full path
  std::string Rel;   // relative root + "\" + names
  int64_t Size = 0;
};

inline constexpr size_t kMaxCollectedFiles = 2000;
inline constexpr int64_t kMaxCollectedBytes = 2147483648LL;

// Walks a dragged folder: appends ARelRoot and every sub-folder's relative path to
// AFolders, every file to AFiles and its size to ABytes; links and junctions to folders
// are skipped. False once more than 2,000 files or 2 GiB are collected; raises
// EqxFileTransfer ("folder: system text") when a folder cannot be read.
bool CollectFolder(const std::string& AFolder, const std::string& ARelRoot, std::vector<TqxCollectedFile>& AFiles,
                   std::vector<std::string>& AFolders, int64_t& ABytes);

}  // namespace qx
