/*
 * Reads a file that another party is still writing. Each Read asks the probe how many bytes exist
 * and whether the transfer completed or failed, and polls with keep-alive calls until its position
 * is covered. It then seeks the shared handle and reads. Seek only moves the position. The
 * destructor tells OnRelease whether the contiguous read prefix reached the expected size.
 */
#include "files/partial_file_stream.h"

#include <algorithm>

#include "utils/format.h"

namespace qx {

namespace {
// Pause between probes while a read waits for the writer; a keep-alive call comes before each
// pause.
constexpr int64_t kPollMs = 15;
}

TqxPartialFileStream::TqxPartialFileStream(const std::string& AFileName, int64_t AExpectedSize, uint64_t ATimeoutMs,
                                           TqxPartialProbeFunc AOnProbe, TqxPartialKeepAliveProc AOnKeepAlive,
                                           std::shared_ptr<IqxRemoteClock> AClock)
    : FSize(AExpectedSize),
      FDeadlineMs(ATimeoutMs),
      FOnProbe(std::move(AOnProbe)),
      FOnKeepAlive(std::move(AOnKeepAlive)),
      FClock(AClock ? std::move(AClock) : DefaultClock()) {
  int code = 0;
  FHandle.reset(PlatformOpenSharedRead(AFileName, code));
  if (!FHandle)
    throw EqxPartialFile(Format("Die Zwischendatei \"%s\" konnte nicht geöffnet werden (Fehler %d).", AFileName, code));
}

TqxPartialFileStream::~TqxPartialFileStream() {
  if (!OnRelease) return;
  try {
    // Complete only when the prefix read without gaps reached the expected size, so a stream that
    // was seeked to its end without reading reports false.
    OnRelease(FReadUpTo >= FSize, *this);
  } catch (...) {
    // The stream goes either way.
  }
}

int64_t TqxPartialFileStream::Read(void* ABuffer, int64_t ACount) {
  if (ACount <= 0) return 0;
  const int64_t started = FClock->ElapsedMs();
  int64_t available = 0;
  // The order of checks matters: failure wins over available data, data wins over completion, and
  // completion with nothing past the position is the end (0). Position 100, available 100, status
  // 1 returns 0; status 0 waits.
  for (;;) {
    uint8_t status = 0;
    if (!FOnProbe || !FOnProbe(available, status))
      throw EqxPartialFile("Die Übertragung wurde beendet, bevor die Datei vollständig war.");
    if (status == 2) throw EqxPartialFile("Die Übertragung ist fehlgeschlagen.");
    if (FPosition < available) break;
    if (status == 1) return 0;
    // The timeout counts from the start of this Read call, not from the last byte that arrived; a
    // deadline of 0 waits without limit.
    if (FDeadlineMs > 0 && static_cast<uint64_t>(FClock->ElapsedMs() - started) > FDeadlineMs)
      throw EqxPartialFile("Die Übertragung liefert keine Daten mehr.");
    if (FOnKeepAlive) FOnKeepAlive();
    FClock->Sleep(kPollMs);
  }
  if (!PlatformSeek(FHandle.get(), FPosition))
    throw EqxPartialFile(
        Format("Die Zwischendatei lässt sich nicht positionieren (Fehler %d).", PlatformLastErrorCode()));
  // Never reads past what the writer reported: position 100, available 150 and ACount 4096 read 50
  // bytes.
  const size_t want = static_cast<size_t>(std::min(ACount, available - FPosition));
  const size_t got = std::fread(ABuffer, 1, want, FHandle.get());
  // Fewer bytes than the writer reported means the file lost them: an error, not the end.
  if (got != want)
    throw EqxPartialFile(Format("Die Zwischendatei lässt sich nicht lesen (Fehler %d).", PlatformLastErrorCode()));
  // FReadUpTo grows only when this read starts inside the prefix already read, so bytes skipped by
  // a forward seek never count as read.
  if (FPosition <= FReadUpTo) FReadUpTo = std::max(FReadUpTo, FPosition + static_cast<int64_t>(got));
  FPosition += static_cast<int64_t>(got);
  return static_cast<int64_t>(got);
}

int64_t TqxPartialFileStream::Write(const void*, int64_t) {
  throw EqxPartialFile("Dieser Strom ist nur zum Lesen da.");
}

int64_t TqxPartialFileStream::Seek(int64_t AOffset, TqxSeekOrigin AOrigin) {
  int64_t base = 0;
  if (AOrigin == soCurrent) base = FPosition;
  if (AOrigin == soEnd) base = FSize;
  // A negative result is clamped to 0; soEnd counts from the expected size, not from what has
  // arrived so far.
  FPosition = std::max<int64_t>(0, base + AOffset);
  return FPosition;
}

}  // namespace qx
