#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/intf.h"
#include "files/file_platform.h"
#include "files/file_policy.h"
#include "files/file_types.h"

namespace qx {

enum TqxFrameState : uint8_t { frOpen = 0, frInFlight = 1 };

// One chunk slot of a file being sent.
struct TqxTransferFrame {
  int64_t Offset = 0;
  int32_t Size = 0;
  TqxFrameState State = frOpen;
};

// A copy of a send job's state for callers.
struct TqxSendJobInfo {
  std::string TransferID;
  std::string Name;
  int64_t Size = 0;
  std::string Hash;
  int64_t SentBytes = 0;
  TqxTransferState State = tfIdle;
  TqxFileAttributes Attributes;
};

// One file being offered or sent: the file stays open (nobody may write to it) and only
// the chunk table is kept in memory. Not thread-safe: the sender's lock guards it.
class TqxSendJob {
 public:
  // Opens the file and hashes it; raises EqxFileTransfer ("path: system text") when it
  // cannot be read.
  TqxSendJob(std::string ATransferID, const std::string& AFileName, int64_t AStartedMs);
  TqxSendJob(const TqxSendJob&) = delete;
  TqxSendJob& operator=(const TqxSendJob&) = delete;

  void BuildFrames(int32_t AChunkSize);
  // Frames below AIndex count as sent, the others are sent (again).
  void ResumeFrom(int64_t AIndex);
  // Reads the first open frame and marks it in flight; false (index -1) when none is open.
  bool TakeFrame(int64_t& AIndex, TBytes& AData);
  void ReleaseFrame(int64_t AIndex);
  void CommitFrame(int64_t AIndex);
  bool IsComplete() const;
  int64_t OpenFrameCount() const;
  TqxSendJobInfo Info() const;

  const std::string& TransferID() const { return FTransferID; }
  const std::string& Name() const { return FName; }
  int64_t Size() const { return FSize; }
  const std::string& Hash() const { return FHash; }
  const TqxFileAttributes& Attributes() const { return FAttributes; }
  int64_t StartedMs() const { return FStartedMs; }
  const std::vector<TqxTransferFrame>& Frames() const { return FFrames; }
  PJSON Meta() const { return FMeta; }
  void SetMeta(PJSON AValue) { FMeta = std::move(AValue); }
  const TqxPeerID& Target() const { return FTarget; }
  void SetTarget(TqxPeerID AValue) { FTarget = std::move(AValue); }
  TqxTransferState State() const { return FState; }
  void SetState(TqxTransferState AValue) { FState = AValue; }
  bool Accepted() const { return FAccepted; }
  void SetAccepted(bool AValue) { FAccepted = AValue; }

 private:
  std::string FTransferID;
  TqxFilePtr FStream;
  std::string FName;
  int64_t FSize = 0;
  std::string FHash;
  std::vector<TqxTransferFrame> FFrames;
  int64_t FSentBytes = 0;
  TqxTransferState FState = tfOffered;
  bool FAccepted = false;
  PJSON FMeta;
  TqxFileAttributes FAttributes;
  int64_t FStartedMs = 0;
  TqxPeerID FTarget;
};

using TqxSendFrameProc = std::function<bool(const PJSON& AMessage)>;  // true: the channel took it
using TqxSendCreditFunc = std::function<int()>;
using TqxSendProgressProc = std::function<void(const TqxSendJobInfo& AInfo)>;
using TqxSendLogProc = std::function<void(const std::string& AText)>;

// Streams the chunks of accepted send jobs as the channel's credit allows, on its thread
// "qxTransferSender" or in a caller's Pump. One credit always stays free for "done" and
// "abort". Callbacks run without the sender's lock, on the pumping thread.
class TqxTransferSender {
 public:
  static constexpr int64_t kStallMs = 30000;
  static constexpr int kWakeIntervalMs = 1000;

  // AStartThread false leaves all pumping to Pump (tests that step the clock).
  TqxTransferSender(int32_t AChunkSize, std::shared_ptr<IqxRemoteClock> AClock = nullptr, bool AStartThread = true);
  // Stops and joins the thread, then closes every job's file.
  ~TqxTransferSender();
  TqxTransferSender(const TqxTransferSender&) = delete;
  TqxTransferSender& operator=(const TqxTransferSender&) = delete;

  void SetOnSend(TqxSendFrameProc AValue);
  void SetOnCredit(TqxSendCreditFunc AValue);
  void SetOnProgress(TqxSendProgressProc AValue);
  void SetOnLog(TqxSendLogProc AValue);

  // A new job with a new transfer id; raises EqxFileTransfer when the file cannot be read.
  TqxSendJobInfo Add(const std::string& AFileName, const PJSON& AMeta, const TqxPeerID& ATarget);
  // False for an unknown id or when a targeted job is accepted by another peer.
  bool MarkAccepted(const std::string& ATransferID, int64_t AFromIndex, const TqxPeerID& ASender);
  void Remove(const std::string& ATransferID);
  void RemoveAll();
  bool Contains(const std::string& ATransferID);
  bool TryGetTarget(const std::string& ATransferID, TqxPeerID& ATarget);
  bool TryGetInfo(const std::string& ATransferID, TqxSendJobInfo& AInfo);
  std::vector<TqxSendJobInfo> All();
  int32_t ChunkSize() const { return FChunkSize; }

  // One pump pass, unless one is running (then it returns at once).
  void Pump();
  void Wake();
  bool HasThread() const { return FThread.joinable(); }

 private:
  void PumpPass();
  bool SendJobFrames(const std::string& AID, const TqxSendFrameProc& AOnSend, const TqxSendCreditFunc& AOnCredit,
                     const TqxSendProgressProc& AOnProgress, const TqxSendLogProc& AOnLog);
  void CheckStall(bool AHasJobs, const TqxSendCreditFunc& AOnCredit, const TqxSendLogProc& AOnLog);
  std::string ThroughputText(int64_t ABytes, int64_t AStartedMs);
  void ThreadMain();

  std::mutex FLock;
  std::thread FThread;
  std::mutex FPumpLock;
  std::map<std::string, std::unique_ptr<TqxSendJob>> FJobs;
  int32_t FChunkSize;
  std::shared_ptr<IqxRemoteClock> FClock;
  TqxSendFrameProc FOnSend;
  TqxSendCreditFunc FOnCredit;
  TqxSendProgressProc FOnProgress;
  TqxSendLogProc FOnLog;
  // Owned by the running pass (FPumpLock).
  int64_t FBuildMs = 0;
  int64_t FSendMs = 0;
  int64_t FLastFrameTick = -1;  // -1: no chunk yet
  bool FStallReported = false;
  // The thread's auto-reset event.
  std::mutex FSignalLock;
  std::condition_variable FSignalChanged;
  bool FSignal = false;
  bool FTerminated = false;
};

}  // namespace qx
