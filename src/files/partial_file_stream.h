#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/intf.h"
#include "files/file_platform.h"
#include "files/file_types.h"

namespace qx {

class EqxPartialFile : public EqxFileTransfer {
 public:
  using EqxFileTransfer::EqxFileTransfer;
};

enum TqxSeekOrigin : uint8_t { soBeginning, soCurrent, soEnd };

// The little a COM stream adapter needs of a stream; errors are raised.
class TqxStream {
 public:
  virtual ~TqxStream() = default;
  virtual int64_t GetSize() = 0;
  // Up to ACount bytes; 0 at the end.
  virtual int64_t Read(void* ABuffer, int64_t ACount) = 0;
  virtual int64_t Write(const void* ABuffer, int64_t ACount) = 0;
  virtual int64_t Seek(int64_t AOffset, TqxSeekOrigin AOrigin) = 0;
};

// AStatus: 0 still arriving, 1 complete, 2 failed. False when nobody can answer any more.
using TqxPartialProbeFunc = std::function<bool(int64_t& AAvailable, uint8_t& AStatus)>;
using TqxPartialKeepAliveProc = std::function<void()>;
class TqxPartialFileStream;
using TqxPartialReleaseProc = std::function<void(bool AComplete, TqxPartialFileStream& AStream)>;

// Reads a file while it is still being received: a read waits until the writer got past
// the position (or the transfer ended), so a consumer can start before the last byte is
// there. The file stays writable, movable and deletable for others while it is open.
class TqxPartialFileStream : public TqxStream {
 public:
  TqxPartialFileStream(const std::string& AFileName, int64_t AExpectedSize, uint64_t ATimeoutMs,
                       TqxPartialProbeFunc AOnProbe, TqxPartialKeepAliveProc AOnKeepAlive,
                       std::shared_ptr<IqxRemoteClock> AClock = DefaultClock());
  ~TqxPartialFileStream() override;
  TqxPartialFileStream(const TqxPartialFileStream&) = delete;
  TqxPartialFileStream& operator=(const TqxPartialFileStream&) = delete;

  // The size the file will have, not what is there yet.
  int64_t GetSize() override { return FSize; }
  int64_t Read(void* ABuffer, int64_t ACount) override;
  int64_t Write(const void* ABuffer, int64_t ACount) override;
  int64_t Seek(int64_t AOffset, TqxSeekOrigin AOrigin) override;
  int64_t Position() const { return FPosition; }

  // Called once when the stream goes, complete when every byte was read (seeking to the end
  // is not reading it); errors it raises are swallowed.
  TqxPartialReleaseProc OnRelease;

 private:
  TqxFilePtr FHandle;
  int64_t FSize;
  int64_t FPosition = 0;
  int64_t FReadUpTo = 0;  // every byte before it was read
  uint64_t FDeadlineMs;
  TqxPartialProbeFunc FOnProbe;
  TqxPartialKeepAliveProc FOnKeepAlive;
  std::shared_ptr<IqxRemoteClock> FClock;
};

}  // namespace qx
