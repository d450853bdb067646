#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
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
  // Raises EqxFileTransfer with a German reason when the file cannot be read any more.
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
  // Why the file can no longer be sent; empty while it can.
  const std::string& Failure() const { return FFailure; }
  void SetFailure(std::string AValue) { FFailure = std::move(AValue); }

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
  std::string FFailure;
};

using TqxSendFrameProc = std::function<bool(const PJSON& AMessage)>;  // true: the channel took it
using TqxSendCreditFunc = std::function<int()>;
using TqxSendProgressProc = std::function<void(const TqxSendJobInfo& AInfo)>;
using TqxSendLogProc = std::function<void(const std::string& AText)>;
using TqxSendFailedProc = std::function<void(const std::string& ATransferID, const std::string& AReason)>;
// Sends the offer of a job taken from the queue; true when the channel took it.
using TqxSendOfferFunc = std::function<bool(const TqxSendJobInfo& AInfo, const PJSON& AMeta, const TqxPeerID& ATarget)>;

// Streams the chunks of accepted send jobs as the channel's credit allows, on its thread
// "qxTransferSender" or in a caller's Pump. One credit always stays free for "done" and
// "abort". Files queued with Queue are opened, hashed and offered there too, as credit and
// the number of open jobs allow. A file that cannot be read any more ends its own transfer
// with "abort"; the others go on. Callbacks run without the sender's lock, on the pumping
// thread.
class TqxTransferSender {
 public:
  static constexpr int64_t kStallMs = 30000;
  static constexpr int kWakeIntervalMs = 1000;
  // Queued files wait while this many jobs are open (each holds its file open).
  static constexpr size_t kMaxOpenJobs = kTransferWindow;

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
  void SetOnFailed(TqxSendFailedProc AValue);
  void SetOnOffer(TqxSendOfferFunc AValue);

  // A new job with a new transfer id; raises EqxFileTransfer when the file cannot be read.
  TqxSendJobInfo Add(const std::string& AFileName, const PJSON& AMeta, const TqxPeerID& ATarget);
  // The file becomes a job and is offered later, on the pumping thread; returns its transfer
  // id. A file that cannot be read then is reported through OnFailed.
  std::string Queue(const std::string& AFileName, const PJSON& AMeta, const TqxPeerID& ATarget);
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
  struct TQueued {
    std::string TransferID;
    std::string FileName;
    PJSON Meta;
    TqxPeerID Target;
  };
  struct TCallbacks {
    TqxSendFrameProc OnSend;
    TqxSendCreditFunc OnCredit;
    TqxSendProgressProc OnProgress;
    TqxSendLogProc OnLog;
    TqxSendFailedProc OnFailed;
    TqxSendOfferFunc OnOffer;
  };
  void PumpPass();
  void OfferQueued(const TCallbacks& ACallbacks);
  bool SendJobFrames(const std::string& AID, const TCallbacks& ACallbacks);
  // The job's "abort" went out: it ends, reported as aborted.
  void EndFailedJob(const std::string& AID, TqxSendJobInfo AInfo, const std::string& AReason,
                    const TCallbacks& ACallbacks);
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
  TqxSendFailedProc FOnFailed;
  TqxSendOfferFunc FOnOffer;
  std::deque<TQueued> FQueued;  // guarded by FLock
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
