#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clipboard/clipboard_content.h"
#include "core/intf.h"
#include "core/main_queue.h"
#include "files/file_transfer.h"

namespace qx {

// The system clipboard as the bridge uses it (Windows: TqxClipboardSync). Main thread only.
class IqxClipboardSync {
 public:
  virtual ~IqxClipboardSync() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  // Writes remote content; the change it causes must not come back as local content.
  // Raises EqxRemote (German) when it cannot.
  virtual void ApplyRemote(const TqxClipboardContent& AContent) = 0;
  virtual void SetOnLocalContent(TqxClipboardContentEvent AEvent) = 0;
  // The most bytes a received picture may take once unpacked (4 per pixel).
  virtual void SetPictureLimit(int64_t) {}
};

using TqxClipboardNoticeEvent = std::function<void(const std::string& AText)>;

// Decides how clipboard content travels and applies what arrives: short texts as one
// message on the clipboard channel, long texts, pictures and files through file transfer
// (purpose "clipboard"). The outgoing path and everything touching the clipboard run on
// the main thread; channel payloads and completed files arrive on other threads and are
// handed over through AQueue.
class TqxClipboardBridge {
 public:
  static constexpr int64_t kDefaultMaxBytes = 10485760;
  // A received picture may unpack to more than the limit on what travels (a 4K screenshot is
  // 32 MB unpacked from a PNG of a few), but never to more than this or the limit.
  static constexpr int64_t kMinUnpackedPictureBytes = 64 << 20;
  int64_t UnpackedPictureLimit() const { return std::max(FMaxBytes, kMinUnpackedPictureBytes); }
  static constexpr int64_t kMessageLimit = 262144;

  // Registers itself as the channel's payload handler. ATransfer may be null (short texts only).
  TqxClipboardBridge(std::unique_ptr<IqxClipboardSync> ASync, std::shared_ptr<IqxReliableChannel> AChannel,
                     std::shared_ptr<TqxFileTransferService> ATransfer, std::shared_ptr<IqxMainThreadQueue> AQueue);
  // Disconnects from the channel and deletes the folder of outgoing files.
  ~TqxClipboardBridge();
  TqxClipboardBridge(const TqxClipboardBridge&) = delete;
  TqxClipboardBridge& operator=(const TqxClipboardBridge&) = delete;

  void Start();
  void Stop();
  // Any thread: a completed incoming file; acts only on purpose "clipboard".
  void NotifyTransferCompleted(const std::string& ATransferID, const std::string& AFileName, const PJSON& AMeta);
  // Main thread: what the local clipboard now holds (the sync's event); true when it went out.
  bool SendLocal(const TqxClipboardContent& AContent);

  int64_t MaxBytes() const { return FMaxBytes; }
  // Values of 0 or below keep the default. The limit also bounds a received picture's
  // unpacked size.
  void SetMaxBytes(int64_t AValue);
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool AValue) { FEnabled = AValue; }
  void SetOnNotice(TqxClipboardNoticeEvent AValue) { FOnNotice = std::move(AValue); }
  // Whose texts may be written into the clipboard (any thread; the host lets only a
  // controlling technician). Without it every sender is taken.
  void SetMayWrite(std::function<bool(const TqxPeerID& ASender)> AValue);
  // Empty until the first outgoing file.
  std::string TempFolder() const { return FTempFolder; }
  // Groups of received files still waiting for members.
  size_t OpenGroupCount();

 private:
  void Notice(const std::string& AText);
  // False with the German reason when the clipboard could not take it.
  bool Apply(const TqxClipboardContent& AContent, std::string& AError);
  std::string NewTempFile(const std::string& AExtension);
  void ApplyReceivedFiles(const std::vector<std::string>& AFiles);
  void ApplyReceivedFile(const std::string& AKind, const std::string& AFileName);
  bool SendFiles(const std::vector<std::string>& AFiles);

  std::unique_ptr<IqxClipboardSync> FSync;
  std::shared_ptr<IqxReliableChannel> FChannel;
  std::shared_ptr<TqxFileTransferService> FTransfer;
  std::shared_ptr<IqxMainThreadQueue> FQueue;
  int64_t FMaxBytes = kDefaultMaxBytes;
  bool FEnabled = true;
  TqxClipboardNoticeEvent FOnNotice;
  std::string FTempFolder;
  std::mutex FLock;
  std::map<std::string, std::vector<std::string>> FGroups;
  std::map<std::string, int64_t> FGroupCounts;
  // Closures queued for the main thread run only while this lives.
  std::shared_ptr<TqxClipboardBridge*> FAlive;
  struct TWriteCheck {
    std::mutex Lock;
    std::function<bool(const TqxPeerID&)> Check;
  };
  std::shared_ptr<TWriteCheck> FMayWrite = std::make_shared<TWriteCheck>();
};

}  // namespace qx
