/*
 * Connects clipboard synchronisation to one session at a time: Wire builds a bridge on the
 * session's clip channel, and Unwire drops it. The enabled and started states are kept here and
 * re-applied to each new bridge. Finished file transfers come in on another thread and reach the
 * bridge through a mutex-guarded pointer that Unwire clears before the bridge is destroyed.
 */
#include "app/host_clipboard.h"

#include <windows.h>

#include "clipboard/win/clipboard_sync.h"

namespace qx {

TqxHostClipboard::TqxHostClipboard(std::shared_ptr<IqxRemoteLog> AWindowLog, std::shared_ptr<IqxMainThreadQueue> AQueue)
    : FWindowLog(std::move(AWindowLog)), FQueue(std::move(AQueue)) {}

TqxHostClipboard::~TqxHostClipboard() { Unwire(); }

void TqxHostClipboard::Wire(const std::shared_ptr<IqxRemoteSession>& ASession, TqxHostChannels& AChannels,
                            const std::shared_ptr<TqxFileTransferService>& AFiles, int64_t AMaxBytes) {
  // A rewire always starts from no bridge, so two sessions never share one.
  Unwire();
  if (AFiles) {
    const uint32_t pid = GetCurrentProcessId();
    AFiles->SetClipboardFolder(ClipboardProcessFolder(pid));
    AFiles->SetDropFolder(ClipboardDropFolder(pid));
  }
  try {
    FBridge = std::make_unique<TqxClipboardBridge>(std::make_unique<TqxClipboardSync>(),
                                                   AChannels.Reliable(std::string(TopicClip)), AFiles, FQueue);
  } catch (const std::exception& e) {
    // A bridge that cannot be built only logs; the session goes on without clipboard sync.
    if (FWindowLog) FWindowLog->Write(std::string("Zwischenablage: ") + e.what());
    return;
  }
  // Only a controlling technician writes the user's clipboard, whatever the gateway let through.
  FBridge->SetMayWrite([session = std::weak_ptr<IqxRemoteSession>(ASession)](const TqxPeerID& ASender) {
    const auto s = session.lock();
    return s && s->PeerRole(ASender) == rrController;
  });
  FBridge->SetMaxBytes(AMaxBytes);
  // The stored flags let a bridge built mid-session pick up the current state.
  FBridge->SetEnabled(FEnabled);
  FBridge->SetOnNotice([log = FWindowLog](const std::string& AText) {
    if (log) log->Write(AText);
  });
  if (AFiles) {
    {
      std::lock_guard<std::mutex> lock(FTarget->Lock);
      // Published only with a file service, since only that service's delivery thread calls
      // NotifyTransferCompleted.
      FTarget->Bridge = FBridge.get();
    }
    FFiles = AFiles;
  }
  if (FStarted) FBridge->Start();
}

void TqxHostClipboard::Unwire() {
  FFiles.reset();
  {
    std::lock_guard<std::mutex> lock(FTarget->Lock);
    // Cleared under the lock before the bridge is freed, so a delivery running concurrently either
    // finishes first or finds nothing.
    FTarget->Bridge = nullptr;
  }
  FBridge.reset();
}

void TqxHostClipboard::NotifyTransferCompleted(const std::string& AID, const std::string& AFile, const PJSON& AMeta) {
  std::lock_guard<std::mutex> lock(FTarget->Lock);
  if (FTarget->Bridge) FTarget->Bridge->NotifyTransferCompleted(AID, AFile, AMeta);
}

void TqxHostClipboard::Start() {
  FStarted = true;
  if (FBridge) FBridge->Start();
}

void TqxHostClipboard::Stop() {
  FStarted = false;
  if (FBridge) FBridge->Stop();
}

void TqxHostClipboard::SetEnabled(bool AEnabled) {
  FEnabled = AEnabled;
  if (FBridge) FBridge->SetEnabled(AEnabled);
}

}  // namespace qx
