/*
 * Computes a file's SHA-256 as hex digits while the file is opened so that nobody else can write
 * to it, and formats a transfer's size and speed for log lines.
 */
#include "files/file_types.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include "files/file_platform.h"
#include "utils/base64.h"
#include "utils/error_text.h"
#include "utils/format.h"
#include "utils/hash.h"

namespace qx {

bool TryFileSha256Hex(const std::string& AFileName, std::string& AHex, std::string& AError) {
  std::string error;
  TqxFilePtr file(PlatformOpenDenyWrite(AFileName, false, error));
  if (!file) {
    AError = Format("%s: %s", AFileName, error);
    return false;
  }
  TSha256 sha;
  std::vector<uint8_t> block(65536);
  size_t n;
  while ((n = std::fread(block.data(), 1, block.size(), file.get())) > 0) sha.Update(block.data(), n);
  if (std::ferror(file.get())) {
    AError = Format("%s: %s", AFileName, ErrnoErrorText(errno ? errno : EIO));
    return false;
  }
  AHex = HexText(sha.Final());
  return true;
}

std::string TransferThroughputText(int64_t ABytes, int64_t AElapsedMs, int32_t AChunkSize) {
  const double mib = static_cast<double>(ABytes) / 1048576.0;
  // A zero or negative duration gives only the size, which avoids dividing by zero. For example,
  // 1048576 bytes gives "1.0 MiB".
  if (AElapsedMs <= 0) return Format("%.1f MiB", mib);
  const double seconds = static_cast<double>(AElapsedMs) / 1000.0;
  // Example: 2097152 bytes in 4000 ms with 262144-byte chunks gives "2.0 MiB in 4.0 s = 0.50 MiB/s
  // (Block 256 KiB, Fenster 64)".
  return Format("%.1f MiB in %.1f s = %.2f MiB/s (Block %d KiB, Fenster %d)", mib, seconds, mib / seconds,
                AChunkSize / 1024, kTransferWindow);
}

}  // namespace qx
