#pragma once
#include <cstdint>
#include <memory>
#include <mutex>

#include "clipboard/clipboard_bridge.h"
#include "core/intf.h"
#include "core/main_queue.h"
#include "files/file_transfer.h"
#include "host/host_channels.h"

namespace qx {

// The glue between the main window and clipboard synchronisation: one bridge per session
// on its "clip" channel, with the session's file transfer for what is too big for one
// message. Lives as long as the window; main thread only.
class TqxHostClipboard {
 public:
  TqxHostClipboard(std::shared_ptr<IqxRemoteLog> AWindowLog, std::shared_ptr<IqxMainThreadQueue> AQueue);
  ~TqxHostClipboard();
  TqxHostClipboard(const TqxHostClipboard&) = delete;
  TqxHostClipboard& operator=(const TqxHostClipboard&) = delete;

  // A new session: a new bridge; the file service gets the clipboard and drop folders of
  // this process and hands its completed files to the bridge.
  void Wire(const std::shared_ptr<IqxRemoteSession>& ASession, TqxHostChannels& AChannels,
            const std::shared_ptr<TqxFileTransferService>& AFiles, int64_t AMaxBytes);
  void Unwire();
  // The bridge's look at every completed transfer (delivery thread), before anything else.
  void NotifyTransferCompleted(const std::string& AID, const std::string& AFile, const PJSON& AMeta);
  void Start();
  void Stop();
  void SetEnabled(bool AEnabled);

 private:
  std::shared_ptr<IqxRemoteLog> FWindowLog;
  std::shared_ptr<IqxMainThreadQueue> FQueue;
  // What the file service's thread reaches: the bridge while it lives, then nothing.
  struct TTarget {
    std::mutex Lock;
    TqxClipboardBridge* Bridge = nullptr;
  };
  std::shared_ptr<TTarget> FTarget = std::make_shared<TTarget>();
  std::weak_ptr<TqxFileTransferService> FFiles;
  std::unique_ptr<TqxClipboardBridge> FBridge;
  bool FEnabled = false;
  bool FStarted = false;
};

}  // namespace qx
