/*
 * Sends files as chunk messages under the channel's credit. Queue defers opening and hashing to
 * the pump, where OfferQueued turns queued files into jobs and sends their offers; Add builds a
 * job at once. After MarkAccepted, SendJobFrames reads and sends a job's frames until none is
 * open, then "done" removes it; a read error ends it with "abort". Each pass, from the thread or
 * Pump, copies the callbacks under FLock and calls them without it, and FPumpLock keeps passes
 * from overlapping.
 */
#include "files/transfer_sender.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/clock.h"
#include "core/platform.h"
#include "utils/error_text.h"
#include "utils/file_io.h"
#include "utils/format.h"

namespace qx {

// Takes the size from the file system and hashes the whole file, so a large file costs one
// complete read before any frame exists.
TqxSendJob::TqxSendJob(std::string ATransferID, const std::string& AFileName, int64_t AStartedMs)
    : FTransferID(std::move(ATransferID)), FStartedMs(AStartedMs) {
  std::string error;
  FStream.reset(PlatformOpenDenyWrite(AFileName, false, error));
  if (!FStream) throw EqxFileTransfer(Format("%s: %s", AFileName, error));
  std::error_code ec;
  const auto size = std::filesystem::file_size(PathFromUtf8(AFileName), ec);
  if (ec) throw EqxFileTransfer(Format("%s: %s", AFileName, ErrorCodeText(ec)));
  FSize = static_cast<int64_t>(size);
  // Only the last path component is kept as the job's name.
  FName = Utf8FromPath(PathFromUtf8(AFileName).filename());
  if (!TryFileSha256Hex(AFileName, FHash, error)) throw EqxFileTransfer(error);
  FAttributes = TqxFileAttributes::FromFile(AFileName);
}

// Frames cover the file in order: a 10-byte file with chunk size 4 gives offsets 0, 4 and 8 with
// sizes 4, 4 and 2. An empty file gets no frames and is complete at once. Rebuilding resets the
// sent bytes.
void TqxSendJob::BuildFrames(int32_t AChunkSize) {
  if (AChunkSize <= 0) throw EqxFileTransfer("Die Blockgröße muss größer als null sein.");
  FFrames.clear();
  for (int64_t offset = 0; offset < FSize; offset += AChunkSize)
    FFrames.push_back({offset, static_cast<int32_t>(std::min<int64_t>(AChunkSize, FSize - offset)), frOpen});
  FSentBytes = 0;
}

// Frames below AIndex are marked in flight, so they are never taken again, and SentBytes is
// recomputed from their sizes: AIndex 2 with 4-byte frames gives 8. An index past the end marks
// every frame.
void TqxSendJob::ResumeFrom(int64_t AIndex) {
  FSentBytes = 0;
  for (size_t i = 0; i < FFrames.size(); ++i) {
    const bool sent = static_cast<int64_t>(i) < AIndex;
    FFrames[i].State = sent ? frInFlight : frOpen;
    if (sent) FSentBytes += FFrames[i].Size;
  }
}

// Scans from the first frame each time, so a released frame goes out again before any later one.
bool TqxSendJob::TakeFrame(int64_t& AIndex, TBytes& AData) {
  AIndex = -1;
  for (size_t i = 0; i < FFrames.size(); ++i) {
    TqxTransferFrame& f = FFrames[i];
    if (f.State != frOpen) continue;
    AData.resize(static_cast<size_t>(f.Size));
    // errno is cleared so a short read without a system error is reported as EIO rather than with
    // a stale code.
    errno = 0;
    if (!PlatformSeek(FStream.get(), f.Offset) ||
        std::fread(AData.data(), 1, AData.size(), FStream.get()) != AData.size()) {
      // End of file without a stream error means the file got shorter after its size was taken.
      if (!std::ferror(FStream.get()) && std::feof(FStream.get()))
        throw EqxFileTransfer(Format("Die Datei \"%s\" ist kürzer geworden, als sie angeboten wurde.", FName));
      throw EqxFileTransfer(
          Format("Die Datei \"%s\" lässt sich nicht lesen: %s", FName, ErrnoErrorText(errno ? errno : EIO)));
    }
    f.State = frInFlight;
    AIndex = static_cast<int64_t>(i);
    return true;
  }
  return false;
}

void TqxSendJob::ReleaseFrame(int64_t AIndex) {
  // Indexes out of range are ignored; a reopened frame is the next one TakeFrame picks.
  if (AIndex >= 0 && AIndex < static_cast<int64_t>(FFrames.size())) FFrames[static_cast<size_t>(AIndex)].State = frOpen;
}

// Only counts the bytes; the frame stays in flight, so it is not sent again.
void TqxSendJob::CommitFrame(int64_t AIndex) {
  if (AIndex >= 0 && AIndex < static_cast<int64_t>(FFrames.size()))
    FSentBytes += FFrames[static_cast<size_t>(AIndex)].Size;
}

// In-flight frames count as done, so a job is complete as soon as the channel has taken every
// frame.
bool TqxSendJob::IsComplete() const { return OpenFrameCount() == 0; }

int64_t TqxSendJob::OpenFrameCount() const {
  int64_t n = 0;
  for (const auto& f : FFrames) n += f.State == frOpen ? 1 : 0;
  return n;
}

TqxSendJobInfo TqxSendJob::Info() const {
  return TqxSendJobInfo{FTransferID, FName, FSize, FHash, FSentBytes, FState, FAttributes};
}

TqxTransferSender::TqxTransferSender(int32_t AChunkSize, std::shared_ptr<IqxRemoteClock> AClock, bool AStartThread)
    : FChunkSize(AChunkSize), FClock(AClock ? std::move(AClock) : DefaultClock()) {
  // The thread starts last, once every member it uses is set.
  if (AStartThread) FThread = std::thread([this] { ThreadMain(); });
}

// The flag is set under the signal lock so the waiting thread's predicate sees it, and the join
// comes before the members are destroyed, so no pass can still use them.
TqxTransferSender::~TqxTransferSender() {
  {
    std::lock_guard<std::mutex> lock(FSignalLock);
    FTerminated = true;
  }
  FSignalChanged.notify_all();
  if (FThread.joinable()) FThread.join();
}

void TqxTransferSender::SetOnSend(TqxSendFrameProc AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FOnSend = std::move(AValue);
}
void TqxTransferSender::SetOnCredit(TqxSendCreditFunc AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FOnCredit = std::move(AValue);
}
void TqxTransferSender::SetOnProgress(TqxSendProgressProc AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FOnProgress = std::move(AValue);
}
void TqxTransferSender::SetOnLog(TqxSendLogProc AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FOnLog = std::move(AValue);
}
void TqxTransferSender::SetOnFailed(TqxSendFailedProc AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FOnFailed = std::move(AValue);
}
void TqxTransferSender::SetOnOffer(TqxSendOfferFunc AValue) {
  std::lock_guard<std::mutex> lock(FLock);
  FOnOffer = std::move(AValue);
}

// Only records the file; it is opened and hashed on a later pump pass. The id is returned before
// the file has been checked at all.
std::string TqxTransferSender::Queue(const std::string& AFileName, const PJSON& AMeta, const TqxPeerID& ATarget) {
  const std::string id = NewGuidText();
  {
    std::lock_guard<std::mutex> lock(FLock);
    FQueued.push_back({id, AFileName, AMeta, ATarget});
  }
  Wake();
  return id;
}

// Unlike Queue, no offer is sent here, and a read failure raises before anything is stored.
TqxSendJobInfo TqxTransferSender::Add(const std::string& AFileName, const PJSON& AMeta, const TqxPeerID& ATarget) {
  // Opening and hashing take one full read of the file: outside the lock.
  auto job = std::make_unique<TqxSendJob>(NewGuidText(), AFileName, FClock->ElapsedMs());
  job->BuildFrames(FChunkSize);
  job->SetMeta(AMeta);
  job->SetTarget(ATarget);
  TqxSendJobInfo info = job->Info();
  std::lock_guard<std::mutex> lock(FLock);
  FJobs[info.TransferID] = std::move(job);
  return info;
}

bool TqxTransferSender::MarkAccepted(const std::string& ATransferID, int64_t AFromIndex, const TqxPeerID& ASender) {
  {
    std::lock_guard<std::mutex> lock(FLock);
    auto it = FJobs.find(ATransferID);
    if (it == FJobs.end()) return false;
    TqxSendJob& job = *it->second;
    // A job with a target only accepts that peer; an empty target or an empty sender skips the
    // check.
    if (!job.Target().empty() && !ASender.empty() && job.Target() != ASender) return false;
    // AFromIndex lets a receiver resume, so frames below it are not sent again.
    job.ResumeFrom(AFromIndex);
    job.SetAccepted(true);
    job.SetState(tfRunning);
  }
  Wake();
  return true;
}

void TqxTransferSender::Remove(const std::string& ATransferID) {
  // The job is moved out so that its file closes after the lock is released.
  std::unique_ptr<TqxSendJob> job;
  {
    std::lock_guard<std::mutex> lock(FLock);
    std::erase_if(FQueued, [&](const TQueued& AItem) { return AItem.TransferID == ATransferID; });
    auto it = FJobs.find(ATransferID);
    if (it == FJobs.end()) return;
    job = std::move(it->second);
    FJobs.erase(it);
  }
}

void TqxTransferSender::RemoveAll() {
  // The swap empties the map under the lock; the files close when the local map goes out of scope,
  // outside it.
  std::map<std::string, std::unique_ptr<TqxSendJob>> jobs;
  {
    std::lock_guard<std::mutex> lock(FLock);
    jobs.swap(FJobs);
    FQueued.clear();
  }
}

bool TqxTransferSender::Contains(const std::string& ATransferID) {
  std::lock_guard<std::mutex> lock(FLock);
  return FJobs.count(ATransferID) != 0;
}

bool TqxTransferSender::TryGetTarget(const std::string& ATransferID, TqxPeerID& ATarget) {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FJobs.find(ATransferID);
  if (it == FJobs.end()) return false;
  ATarget = it->second->Target();
  return true;
}

bool TqxTransferSender::TryGetInfo(const std::string& ATransferID, TqxSendJobInfo& AInfo) {
  std::lock_guard<std::mutex> lock(FLock);
  auto it = FJobs.find(ATransferID);
  if (it == FJobs.end()) return false;
  AInfo = it->second->Info();
  return true;
}

std::vector<TqxSendJobInfo> TqxTransferSender::All() {
  std::lock_guard<std::mutex> lock(FLock);
  std::vector<TqxSendJobInfo> r;
  for (const auto& [id, job] : FJobs) r.push_back(job->Info());
  return r;
}

void TqxTransferSender::Pump() {
  // If another thread is already running a pass, this returns at once instead of waiting.
  std::unique_lock<std::mutex> pass(FPumpLock, std::try_to_lock);
  if (!pass.owns_lock()) return;
  PumpPass();
}

void TqxTransferSender::Wake() {
  {
    // ThreadMain clears FSignal when it wakes, so several Wake calls before one pass collapse into
    // one.
    std::lock_guard<std::mutex> lock(FSignalLock);
    FSignal = true;
  }
  FSignalChanged.notify_all();
}

void TqxTransferSender::PumpPass() {
  TCallbacks callbacks;
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(FLock);
    // A snapshot of the callbacks; a setter called during the pass does not change the ones it
    // uses.
    callbacks = {FOnSend, FOnCredit, FOnProgress, FOnLog, FOnFailed, FOnOffer};
  }
  // Without a send or a credit callback, nothing is offered or sent.
  if (!callbacks.OnSend || !callbacks.OnCredit) return;
  OfferQueued(callbacks);
  {
    std::lock_guard<std::mutex> lock(FLock);
    // The ids are copied so that no lock is held while sending; a job removed in the meantime is
    // skipped by SendJobFrames.
    for (const auto& [id, job] : FJobs) ids.push_back(id);
  }
  for (const auto& id : ids) SendJobFrames(id, callbacks);
  CheckStall(!ids.empty(), callbacks.OnCredit, callbacks.OnLog);
}

void TqxTransferSender::OfferQueued(const TCallbacks& ACallbacks) {
  if (!ACallbacks.OnOffer) return;
  // A credit above 1 keeps one free for "done" and "abort": with credit 3 an offer may go out,
  // with 1 the loop stops.
  while (ACallbacks.OnCredit() > 1) {
    TQueued next;
    {
      std::lock_guard<std::mutex> lock(FLock);
      // At most kMaxOpenJobs jobs exist at once because each holds its file open; further files
      // wait in order.
      if (FQueued.empty() || FJobs.size() >= kMaxOpenJobs) return;
      next = std::move(FQueued.front());
      FQueued.pop_front();
    }
    std::unique_ptr<TqxSendJob> job;
    try {
      // Opening and hashing read the whole file: here, not on the thread that queued it.
      job = std::make_unique<TqxSendJob>(next.TransferID, next.FileName, FClock->ElapsedMs());
      job->BuildFrames(FChunkSize);
    } catch (const std::exception& e) {
      if (ACallbacks.OnLog)
        ACallbacks.OnLog(Format("Die Datei \"%s\" lässt sich nicht anbieten: %s", next.FileName, e.what()));
      // A file that cannot be opened leaves the queue, and the loop goes on with the next one.
      if (ACallbacks.OnFailed) ACallbacks.OnFailed(next.TransferID, e.what());
      continue;
    }
    job->SetMeta(next.Meta);
    job->SetTarget(next.Target);
    const TqxSendJobInfo info = job->Info();
    {
      // In place before the offer leaves: its "accept" may come at once.
      std::lock_guard<std::mutex> lock(FLock);
      FJobs[info.TransferID] = std::move(job);
    }
    bool taken = false;
    try {
      taken = ACallbacks.OnOffer(info, next.Meta, next.Target);
    } catch (const std::exception&) {
      taken = false;
    }
    if (taken) continue;
    // A refused offer discards the job and puts the file back at the front, to be opened and
    // hashed again on a later pass. This pass stops offering. A job removed in the meantime is not
    // queued again.
    std::unique_ptr<TqxSendJob> unsent;
    {
      std::lock_guard<std::mutex> lock(FLock);
      auto it = FJobs.find(info.TransferID);
      if (it != FJobs.end()) {
        unsent = std::move(it->second);
        FJobs.erase(it);
        FQueued.push_front(std::move(next));
      }
    }
    return;
  }
}

bool TqxTransferSender::SendJobFrames(const std::string& AID, const TCallbacks& ACallbacks) {
  // An exception from the channel counts as a refusal.
  const auto send = [&](const PJSON& AMessage) {
    try {
      return ACallbacks.OnSend(AMessage);
    } catch (const std::exception&) {
      return false;  // as refused: the frame goes back and is tried again
    }
  };
  for (;;) {
    // Each round sends at most one message and stops when only the reserved credit is left.
    if (ACallbacks.OnCredit() <= 1) return false;
    int64_t index = -1;
    TBytes data;
    bool complete = false;
    TqxSendJobInfo info;
    TqxPeerID target;
    int64_t started = 0;
    std::string failure;
    {
      std::lock_guard<std::mutex> lock(FLock);
      auto it = FJobs.find(AID);
      if (it == FJobs.end() || !it->second->Accepted() || it->second->State() != tfRunning) return false;
      TqxSendJob& job = *it->second;
      target = job.Target();
      try {
        // A failed job takes no frame. When no frame is open, completion, info and start time are
        // captured under the lock.
        if (job.Failure().empty() && !job.TakeFrame(index, data)) {
          complete = job.IsComplete();
          info = job.Info();
          started = job.StartedMs();
        }
      } catch (const std::exception& e) {
        // The failure stays on the job, so a refused "abort" can be sent on a later pass without
        // reading the file again.
        job.SetFailure(e.what());
      }
      if (!job.Failure().empty()) {
        failure = job.Failure();
        info = job.Info();
      }
    }
    if (!failure.empty()) {
      // This file ends with its reason; a refused "abort" is tried again on a later pass.
      PJSON abort = NewJSONObject();
      abort->PutS("t", "abort").PutS("id", AID).PutS("reason", failure);
      if (!target.empty()) abort->PutS("to", target);
      if (!send(abort)) return false;
      EndFailedJob(AID, info, failure, ACallbacks);
      return true;
    }
    if (index < 0 && !complete) return false;  // everything in flight
    if (index < 0) {
      PJSON done = NewJSONObject();
      done->PutS("t", "done").PutS("id", AID);
      if (!target.empty()) done->PutS("to", target);
      if (!send(done)) return false;  // tried again on a later pass
      // The job ends as soon as the channel takes "done"; no confirmation is awaited.
      Remove(AID);
      // The info was captured before "done", so it is adjusted to report the file as fully sent.
      info.SentBytes = info.Size;
      info.State = tfCompleted;
      if (ACallbacks.OnProgress) ACallbacks.OnProgress(info);
      if (ACallbacks.OnLog)
        ACallbacks.OnLog(
            Format("Datei \"%s\" vollständig gesendet: %s.", info.Name, ThroughputText(info.Size, started)));
      return true;
    }
    // Build and send times add up across files until ThroughputText reports and resets them.
    const int64_t buildStart = FClock->ElapsedMs();
    PJSON chunk = NewJSONObject();
    chunk->PutS("t", "chunk").PutS("id", AID);
    if (!target.empty()) chunk->PutS("to", target);
    chunk->PutI("idx", index).PutBytes("d", data);
    const int64_t sendStart = FClock->ElapsedMs();
    FBuildMs += sendStart - buildStart;
    const bool taken = send(chunk);
    FSendMs += FClock->ElapsedMs() - sendStart;
    bool exists = false;
    {
      // The job may have been removed while the chunk was being sent; then the result is dropped
      // and the loop stops.
      std::lock_guard<std::mutex> lock(FLock);
      auto it = FJobs.find(AID);
      if (it != FJobs.end()) {
        exists = true;
        // A taken chunk counts its bytes; a refused one reopens its frame, which is then the first
        // to go again.
        if (taken)
          it->second->CommitFrame(index);
        else
          it->second->ReleaseFrame(index);
        info = it->second->Info();
      }
    }
    if (!taken || !exists) return false;
    // Any taken chunk restarts the stall timer and ends a stall that was already reported.
    FLastFrameTick = FClock->ElapsedMs();
    if (FStallReported) {
      FStallReported = false;
      if (ACallbacks.OnLog) ACallbacks.OnLog("Der Dateiversand läuft wieder.");
    }
    if (ACallbacks.OnProgress) ACallbacks.OnProgress(info);
  }
}

void TqxTransferSender::EndFailedJob(const std::string& AID, TqxSendJobInfo AInfo, const std::string& AReason,
                                     const TCallbacks& ACallbacks) {
  // The job is removed before the callbacks run, so OnFailed already sees it gone.
  Remove(AID);
  AInfo.State = tfAborted;
  if (ACallbacks.OnProgress) ACallbacks.OnProgress(AInfo);
  if (ACallbacks.OnLog) ACallbacks.OnLog(Format("Der Versand von \"%s\" ist gescheitert: %s", AInfo.Name, AReason));
  if (ACallbacks.OnFailed) ACallbacks.OnFailed(AID, AReason);
}

void TqxTransferSender::CheckStall(bool AHasJobs, const TqxSendCreditFunc& AOnCredit, const TqxSendLogProc& AOnLog) {
  // With no jobs, stall tracking resets, so the next job starts with a fresh timer.
  if (!AHasJobs) {
    FLastFrameTick = -1;
    FStallReported = false;
    return;
  }
  const int64_t now = FClock->ElapsedMs();
  // The first pass that has jobs only starts the timer.
  if (FLastFrameTick < 0) {
    FLastFrameTick = now;
    return;
  }
  // Reported once per stall, after kStallMs (30 s) without a taken chunk.
  if (FStallReported || now - FLastFrameTick < kStallMs) return;
  // Jobs that wait for "accept" are no stall.
  int64_t open = 0;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(FLock);
    for (const auto& [id, job] : FJobs) {
      if (!job->Accepted() || job->State() != tfRunning) continue;
      if (name.empty()) name = job->Name();
      open += job->OpenFrameCount();
    }
  }
  // Only accepted, running jobs with open frames count, so a job whose frames are all in flight
  // does not cause a report.
  if (open == 0) return;
  FStallReported = true;
  // -1 in the log when there is no credit callback.
  const int credit = AOnCredit ? AOnCredit() : -1;
  if (AOnLog)
    AOnLog(Format("Der Dateiversand steht seit %.0f s (\"%s\", %d Rahmen offen, Kredit %d).",
                  static_cast<double>(now - FLastFrameTick) / 1000.0, name, open, credit));
}

std::string TqxTransferSender::ThroughputText(int64_t ABytes, int64_t AStartedMs) {
  // The build and send totals are appended and then reset, so they cover everything since the last
  // report, not just this file.
  std::string r = TransferThroughputText(ABytes, FClock->ElapsedMs() - AStartedMs, FChunkSize);
  if (FBuildMs > 0 || FSendMs > 0) {
    r += Format(", davon Block lesen/Base64 %.1f s, Senden %.1f s", static_cast<double>(FBuildMs) / 1000.0,
                static_cast<double>(FSendMs) / 1000.0);
    FBuildMs = 0;
    FSendMs = 0;
  }
  return r;
}

void TqxTransferSender::ThreadMain() {
  SetCurrentThreadName("qxTransferSender");
  // The lock is held only while waiting; it is released around Pump so that Wake and the
  // destructor can run meanwhile.
  std::unique_lock<std::mutex> lock(FSignalLock);
  while (!FTerminated) {
    // Wakes on a signal or every kWakeIntervalMs (1 s), so credit that frees up without a Wake is
    // still used within a second.
    FSignalChanged.wait_for(lock, std::chrono::milliseconds(kWakeIntervalMs), [&] { return FSignal || FTerminated; });
    FSignal = false;
    // Checked after the wait, so a shutdown that arrives then does not start another pass.
    if (FTerminated) break;
    lock.unlock();
    try {
      Pump();
    } catch (const std::exception&) {
      // The next pass starts afresh.
    }
    lock.lock();
  }
}

}  // namespace qx
