#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utils/datetime.h"

namespace qx {

class TqxStream;

// One entry of a drop the shell copies from files that are still arriving.
struct TqxVirtualFile {
  std::string Name;  // relative path inside the drop, backslash-separated
  int64_t Size = 0;
  TDateTime CreatedUtc;   // zero: unknown
  TDateTime ModifiedUtc;  // zero: unknown
  int32_t Attributes = 0;
  bool IsFolder = false;
};

// The fields of the shell's wide file descriptor for one entry, as numbers.
struct TqxFileDescriptorFields {
  uint32_t Flags = 0;
  uint32_t Attributes = 0;
  uint64_t CreationTime = 0;  // FILETIME ticks, UTC
  uint64_t WriteTime = 0;
  uint32_t SizeHigh = 0, SizeLow = 0;
  std::u16string Name;  // at most 259 characters
};

inline constexpr uint32_t kFdAttributes = 0x4, kFdCreateTime = 0x8, kFdWriteTime = 0x20, kFdFileSize = 0x40,
                          kFdProgressUi = 0x4000;
inline constexpr uint32_t kFileAttributeDirectory = 0x10, kFileAttributeNormal = 0x80;
inline constexpr size_t kMaxDescriptorName = 259;

// Gives the content stream of the file entry AIndex; the receiver owns it.
using TqxFetchFileProc = std::function<bool(int32_t AIndex, std::unique_ptr<TqxStream>& AStream)>;

TqxFileDescriptorFields DescribeVirtualFile(const TqxVirtualFile& AFile);
// A UTC date-time as FILETIME ticks (100 ns since 1601), without any zone shift.
uint64_t FileTimeTicksOf(TDateTime AUtc);

}  // namespace qx
