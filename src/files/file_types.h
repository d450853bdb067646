#pragma once
#include <cstdint>
#include <string>

#include "core/types.h"

namespace qx {

class EqxFileTransfer : public EqxRemote {
 public:
  using EqxRemote::EqxRemote;
};

// State of one transfer as the progress event reports it.
enum TqxTransferState : uint8_t { tfIdle = 0, tfOffered = 1, tfRunning = 2, tfCompleted = 3, tfAborted = 4 };

inline constexpr int32_t kTransferChunkSize = 262144;
// The reliable channel's window; throughput lines name it.
inline constexpr int32_t kTransferWindow = 64;

// SHA-256 of a whole file as 64 lower-case hex digits, read in blocks of 64 KiB while
// nobody may write to it. False with AError (path and system text) when it cannot be read.
bool TryFileSha256Hex(const std::string& AFileName, std::string& AHex, std::string& AError);

// "1.0 MiB" or "1.0 MiB in 2.0 s = 0.50 MiB/s (Block 256 KiB, Fenster 64)".
std::string TransferThroughputText(int64_t ABytes, int64_t AElapsedMs, int32_t AChunkSize);

}  // namespace qx
