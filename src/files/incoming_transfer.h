#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/intf.h"
#include "files/file_platform.h"
#include "files/file_policy.h"
#include "files/file_types.h"

namespace qx {

inline constexpr std::string_view kPartialFileSuffix = ".qxpart";

// Gives a target name that nothing holds at this moment (file, partial file or transfer).
using TqxFreeNamePicker = std::function<std::string()>;

// A file being received: chunks in order into the target name plus ".qxpart"; complete
// only when size and SHA-256 match, then moved into place. Whatever does not complete
// leaves nothing behind. Driven by the thread that delivers the files channel; the
// getters may be called from any thread.
class IqxIncomingTransfer {
 public:
  virtual ~IqxIncomingTransfer() = default;
  virtual PJSON GetMeta() = 0;
  virtual void SetMeta(PJSON AValue) = 0;
  virtual std::string GetTransferID() = 0;
  virtual std::string GetTargetName() = 0;
  virtual std::string GetTempName() = 0;
  virtual int64_t GetExpectedSize() = 0;
  virtual int64_t GetReceivedBytes() = 0;
  virtual int64_t GetNextIndex() = 0;
  virtual TqxTransferState GetState() = 0;
  virtual int64_t GetStartedMs() = 0;
  virtual TqxPeerID GetPartner() = 0;
  virtual void SetPartner(const TqxPeerID& AValue) = 0;
  virtual void SetAttributes(const TqxFileAttributes& AValue) = 0;
  // The target lies in a folder of the user's: Finish never replaces a file there; when the
  // name was taken meanwhile, the file goes under the next name APickFree gives. Without
  // it the target is a file of our own, which Finish replaces (read-only or not).
  virtual void SetKeepExisting(TqxFreeNamePicker APickFree) = 0;
  // False for any index but the next one. Raises EqxFileTransfer when the bytes cannot be
  // written or would make the file larger than offered.
  virtual bool AcceptChunk(int64_t AIndex, const TBytes& AData) = 0;
  // Checks size and hash and moves the file into place (GetTargetName then names where it
  // went); false with a German reason.
  virtual bool Finish(std::string& AError) = 0;
  // Closes and deletes the temporary file.
  virtual void Abort() = 0;
};
using PqxIncomingTransfer = std::shared_ptr<IqxIncomingTransfer>;

class TqxIncomingTransfer : public IqxIncomingTransfer {
 public:
  // Creates the target's folder and the temporary file anew (others may read it, nobody
  // else write it); raises EqxFileTransfer when either fails.
  TqxIncomingTransfer(std::string ATransferID, std::string ATargetName, int64_t AExpectedSize,
                      std::string AExpectedHash, int64_t AStartedMs);
  ~TqxIncomingTransfer() override;
  TqxIncomingTransfer(const TqxIncomingTransfer&) = delete;
  TqxIncomingTransfer& operator=(const TqxIncomingTransfer&) = delete;

  PJSON GetMeta() override;
  void SetMeta(PJSON AValue) override;
  std::string GetTransferID() override { return FTransferID; }
  std::string GetTargetName() override;
  std::string GetTempName() override { return FTempName; }
  int64_t GetExpectedSize() override { return FExpectedSize; }
  int64_t GetReceivedBytes() override;
  int64_t GetNextIndex() override;
  TqxTransferState GetState() override;
  int64_t GetStartedMs() override { return FStartedMs; }
  TqxPeerID GetPartner() override;
  void SetPartner(const TqxPeerID& AValue) override;
  void SetAttributes(const TqxFileAttributes& AValue) override;
  void SetKeepExisting(TqxFreeNamePicker APickFree) override;
  bool AcceptChunk(int64_t AIndex, const TBytes& AData) override;
  bool Finish(std::string& AError) override;
  void Abort() override;

  PJSON ToJson();

 private:
  void DeleteTempFile();
  bool MoveIntoPlace(std::string& AError);
  void SetTargetName(const std::string& AValue);

  std::mutex FLock;
  const std::string FTransferID;
  // Its own lock: a free-name picker asks every transfer's target while Finish holds FLock.
  std::mutex FNameLock;
  std::string FTargetName;  // guarded by FNameLock
  const std::string FTempName;
  TqxFilePtr FStream;
  const int64_t FExpectedSize;
  const std::string FExpectedHash;
  int64_t FReceivedBytes = 0;
  int64_t FNextIndex = 0;
  TqxTransferState FState = tfRunning;
  PJSON FMeta;
  TqxFileAttributes FAttributes;
  bool FHasAttributes = false;
  const int64_t FStartedMs;
  TqxPeerID FPartner;
  TqxFreeNamePicker FPickFree;
};

}  // namespace qx
