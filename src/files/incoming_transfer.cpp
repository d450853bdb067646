/*
 * Receives one file into a partial file next to its target and accepts chunks only in index order.
 * On Finish it checks the byte count and the SHA-256 of the file on disk against the offer, then
 * renames the file into place. If the name is taken and a picker is set, it tries the names the
 * picker gives. FLock guards the counters, the state and the stream, while FNameLock guards only
 * the target name. Abort deletes the partial file, and so does the destructor unless the transfer
 * completed.
 */
#include "files/incoming_transfer.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "utils/error_text.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/unicode.h"

namespace qx {

namespace fs = std::filesystem;

TqxIncomingTransfer::TqxIncomingTransfer(std::string ATransferID, std::string ATargetName, int64_t AExpectedSize,
                                         std::string AExpectedHash, int64_t AStartedMs)
    : FTransferID(std::move(ATransferID)),
      FTargetName(std::move(ATargetName)),
      FTempName(FTargetName + std::string(kPartialFileSuffix)),
      FExpectedSize(AExpectedSize),
      FExpectedHash(std::move(AExpectedHash)),
      FStartedMs(AStartedMs) {
  // A bare file name has an empty parent, so no folder is created for it.
  const fs::path folder = PathFromUtf8(FTargetName).parent_path();
  std::error_code ec;
  if (!folder.empty()) fs::create_directories(folder, ec);
  if (ec) throw EqxFileTransfer(Format("%s: %s", Utf8FromPath(folder), ErrorCodeText(ec)));
  std::string error;
  // A throw from this constructor means the destructor never runs, so DeleteTempFile is not called
  // for this object.
  FStream.reset(PlatformOpenDenyWrite(FTempName, true, error));
  if (!FStream) throw EqxFileTransfer(Format("%s: %s", FTempName, error));
}

TqxIncomingTransfer::~TqxIncomingTransfer() {
  // The stream is closed first because the file is open deny-write. A completed transfer was
  // already renamed away from the partial name.
  FStream.reset();
  if (FState != tfCompleted) DeleteTempFile();
}

void TqxIncomingTransfer::DeleteTempFile() {
  std::error_code ec;
  // Errors are kept in ec and dropped, so a partial file that is already gone is no failure.
  fs::remove(PathFromUtf8(FTempName), ec);
}

PJSON TqxIncomingTransfer::GetMeta() {
  std::lock_guard<std::mutex> lock(FLock);
  return FMeta;
}
void TqxIncomingTransfer::SetMeta(PJSON AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FMeta = std::move(AValue);
}
std::string TqxIncomingTransfer::GetTargetName() {
  std::lock_guard<std::mutex> lock(FNameLock);
  return FTargetName;
}
void TqxIncomingTransfer::SetTargetName(const std::string& AValue) {
  std::lock_guard<std::mutex> lock(FNameLock);
  FTargetName = AValue;
}
void TqxIncomingTransfer::SetKeepExisting(TqxFreeNamePicker APickFree) {
  std::lock_guard<std::mutex> lock(FLock);
  FPickFree = std::move(APickFree);
}
int64_t TqxIncomingTransfer::GetReceivedBytes() {
  std::lock_guard<std::mutex> lock(FLock);
  return FReceivedBytes;
}
int64_t TqxIncomingTransfer::GetNextIndex() {
  std::lock_guard<std::mutex> lock(FLock);
  return FNextIndex;
}
TqxTransferState TqxIncomingTransfer::GetState() {
  std::lock_guard<std::mutex> lock(FLock);
  return FState;
}
TqxPeerID TqxIncomingTransfer::GetPartner() {
  std::lock_guard<std::mutex> lock(FLock);
  return FPartner;
}
void TqxIncomingTransfer::SetPartner(const TqxPeerID& AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FPartner = AValue;
}
void TqxIncomingTransfer::SetAttributes(const TqxFileAttributes& AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FAttributes = AValue;
  FHasAttributes = true;
}

bool TqxIncomingTransfer::AcceptChunk(int64_t AIndex, const TBytes& AData) {
  std::lock_guard<std::mutex> lock(FLock);
  // A repeated or skipped index returns false and changes nothing. For example, with FNextIndex at
  // 3, both index 2 and index 4 give false.
  if (AIndex != FNextIndex) return false;
  // Once Finish has closed the stream or Abort has reset it, the next index raises EBADF instead
  // of writing.
  if (!FStream) throw EqxFileTransfer(Format("%s: %s", FTempName, ErrnoErrorText(EBADF)));
  const int64_t received = FReceivedBytes + static_cast<int64_t>(AData.size());
  // More than offered would pass the size limit the offer was checked against.
  if (received > FExpectedSize)
    throw EqxFileTransfer(Format("Die Größe stimmt nicht: erwartet %d, empfangen %d.", FExpectedSize, received));
  // Flushed per chunk: a reader of the partial file trusts the received count.
  if (!AData.empty() &&
      (std::fwrite(AData.data(), 1, AData.size(), FStream.get()) != AData.size() || std::fflush(FStream.get()) != 0))
    throw EqxFileTransfer(Format("%s: %s", FTempName, ErrnoErrorText(errno ? errno : EIO)));
  // The index and the byte count move only after the write and flush succeed, so a throw leaves
  // both at their old values.
  ++FNextIndex;
  FReceivedBytes = received;
  return true;
}

bool TqxIncomingTransfer::Finish(std::string& AError) {
  std::lock_guard<std::mutex> lock(FLock);
  // The size is checked before closing, so a short transfer keeps its stream and can still take
  // chunks.
  if (FReceivedBytes != FExpectedSize) {
    AError = Format("Die Größe stimmt nicht: erwartet %d, empfangen %d.", FExpectedSize, FReceivedBytes);
    return false;
  }
  if (FStream) {
    const bool flushed = std::fflush(FStream.get()) == 0;
    // release hands the handle to fclose so the smart pointer does not close it again. Afterwards
    // FStream is empty, so a repeated Finish skips this block.
    const bool closed = std::fclose(FStream.release()) == 0;
    if (!flushed || !closed) {
      AError = Format("%s: %s", FTempName, ErrnoErrorText(errno ? errno : EIO));
      return false;
    }
  }
  std::string hash, error;
  // The closed file is read back from disk, so the bytes that get renamed are the bytes that were
  // hashed.
  if (!TryFileSha256Hex(FTempName, hash, error)) {
    AError = error;
    return false;
  }
  // An empty expected hash always fails. The comparison ignores ASCII case, so upper-case hex from
  // the offer matches the lower-case digits computed here.
  if (FExpectedHash.empty() || !SameTextAscii(hash, FExpectedHash)) {
    AError = "Die Prüfsumme stimmt nicht.";
    return false;
  }
  if (!MoveIntoPlace(AError)) return false;
  // Attributes go onto the name the file finally got, which MoveIntoPlace may have changed.
  if (FHasAttributes) FAttributes.ApplyTo(GetTargetName());
  FState = tfCompleted;
  return true;
}

// Caller holds FLock.
bool TqxIncomingTransfer::MoveIntoPlace(std::string& AError) {
  // This bounds the loop: after 100 attempts the last rename error is reported.
  constexpr int kMaxAttempts = 100;
  std::string target = GetTargetName();
  std::error_code ec;
  if (!FPickFree) {
    // A file of our own from before: it goes, also when it came read-only.
    PlatformClearReadOnly(target);
    // fs::remove reports no error for a missing file, so the rename runs when the old file was
    // removed or never existed.
    fs::remove(PathFromUtf8(target), ec);
    if (!ec) fs::rename(PathFromUtf8(FTempName), PathFromUtf8(target), ec);
  } else {
    // The name was free when the offer came; whoever took it since keeps it.
    for (int attempt = 1;; ++attempt) {
      fs::create_directories(PathFromUtf8(target).parent_path(), ec);
      // This rename never replaces an existing file. Only file_exists leads to asking for another
      // name; any other error ends the loop with ec set.
      if (PlatformRenameNoReplace(FTempName, target, ec)) break;
      if (ec != std::errc::file_exists || attempt >= kMaxAttempts) break;
      try {
        // The picker runs while FLock is held. An exception from it ends Finish with its message.
        target = FPickFree();
      } catch (const std::exception& e) {
        AError = e.what();
        return false;
      }
      // The new name is published at once, so a picker asked again sees this transfer holding it.
      SetTargetName(target);
    }
  }
  // ec is set after a failed remove or rename, after a non-name error, or when all 100 names were
  // taken.
  if (ec) {
    AError = Format("%s: %s", target, ErrorCodeText(ec));
    return false;
  }
  SetTargetName(target);
  return true;
}

void TqxIncomingTransfer::Abort() {
  std::lock_guard<std::mutex> lock(FLock);
  // This takes the same lock as AcceptChunk, so the stream is never closed in the middle of a
  // write.
  FState = tfAborted;
  FStream.reset();
  DeleteTempFile();
}

PJSON TqxIncomingTransfer::ToJson() {
  std::lock_guard<std::mutex> lock(FLock);
  PJSON r = NewJSONObject();
  // GetTargetName takes FNameLock while FLock is held, the same order MoveIntoPlace uses.
  r->PutS("id", FTransferID).PutS("target", GetTargetName()).PutS("temp", FTempName);
  r->PutI("size", FExpectedSize).PutI("received", FReceivedBytes).PutI("next", FNextIndex).PutI("state", FState);
  r->PutS("partner", FPartner);
  return r;
}

}  // namespace qx
