#include "files/virtual_files.h"

#include "files/file_platform.h"
#include "utils/unicode.h"

namespace qx {

namespace {
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;  // 1970-01-01 in 100 ns since 1601
}

uint64_t FileTimeTicksOf(TDateTime AUtc) {
  return kFileTimeUnixEpoch + static_cast<uint64_t>(AUtc.ToUnixMs()) * 10000ULL;
}

TqxFileDescriptorFields DescribeVirtualFile(const TqxVirtualFile& AFile) {
  TqxFileDescriptorFields r;
  r.Flags = kFdAttributes | kFdFileSize | kFdProgressUi;
  r.Attributes = kFileAttributeNormal;
  if (!AFile.CreatedUtc.IsZero()) {
    r.Flags |= kFdCreateTime;
    r.CreationTime = FileTimeTicksOf(AFile.CreatedUtc);
  }
  if (!AFile.ModifiedUtc.IsZero()) {
    r.Flags |= kFdWriteTime;
    r.WriteTime = FileTimeTicksOf(AFile.ModifiedUtc);
  }
  if (AFile.IsFolder) {
    r.Flags &= ~kFdFileSize;
    r.Attributes |= kFileAttributeDirectory;
  }
  r.Attributes |= static_cast<uint32_t>(AFile.Attributes & (kFileAttrReadOnly | kFileAttrHidden | kFileAttrSystem));
  if (r.Attributes != kFileAttributeNormal) r.Attributes &= ~kFileAttributeNormal;
  const uint64_t size = AFile.IsFolder ? 0 : static_cast<uint64_t>(AFile.Size);
  r.SizeHigh = static_cast<uint32_t>(size >> 32);
  r.SizeLow = static_cast<uint32_t>(size);
  r.Name = Utf8ToUtf16(AFile.Name);
  if (r.Name.size() > kMaxDescriptorName) {
    r.Name.resize(kMaxDescriptorName);
    // Never half a character.
    if (r.Name.back() >= 0xD800 && r.Name.back() <= 0xDBFF) r.Name.pop_back();
  }
  return r;
}

}  // namespace qx
