#pragma once
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/intf.h"
#include "core/main_queue.h"
#include "files/drop_groups.h"
#include "files/drop_placement.h"
#include "files/file_transfer.h"
#include "files/native_drop.h"
#include "files/transfer_status_presenter.h"
#include "host/host_channels.h"
#include "host/host_config.h"
#include "screen/frames.h"

namespace qx {

// The glue between the main window and file transfer: one transfer service per session on
// its "file" channel, with the configured shared and incoming folders. Main thread only.
class TqxHostFiles {
 public:
  // AStatusTimer starts (true) or stops the window's 500 ms timer that calls StatusTimer.
  TqxHostFiles(std::shared_ptr<IqxRemoteLog> AWindowLog, std::shared_ptr<TqxClosureQueue> AQueue,
               std::function<void(bool ARunning)> AStatusTimer);
  ~TqxHostFiles();
  TqxHostFiles(const TqxHostFiles&) = delete;
  TqxHostFiles& operator=(const TqxHostFiles&) = delete;

  // A new session: a new service. AFileLog takes the service's lines while it writes a file.
  void Wire(const std::shared_ptr<IqxRemoteSession>& ASession, TqxHostChannels& AChannels,
            const TqxHostConfiguration& AConfig, std::shared_ptr<TqxFileLog> AFileLog);
  // Ends the service (its sender thread, unfinished files) before its session goes.
  void Unwire();
  // One more folder the technician may browse, for the rest of this session.
  void ShareFolder(const std::string& APath);
  const std::shared_ptr<TqxFileTransferService>& Service() const { return FService; }
  // Sees each completed transfer first, on the delivery thread (the clipboard's files).
  void SetOnCompletedFirst(TqxTransferCompletedEvent AValue) { FOnCompletedFirst = std::move(AValue); }
  // What the screen shows now: where a drop point lies on it.
  void SetFrameGeometry(std::function<TqxFrameGeometry()> AValue) { FFrameGeometry = std::move(AValue); }
  // Once a second: folder drops that settled are placed.
  void ExpireDropGroups();
  // The progress window's timer fired.
  void StatusTimer() { FStatus->UpdateProgress(); }
  TqxTransferStatusPresenter& Status() { return *FStatus; }

 private:
  std::shared_ptr<IqxRemoteLog> FWindowLog;
  std::weak_ptr<TqxClosureQueue> FQueue;
  std::shared_ptr<TqxFileTransferService> FService;
  // Main thread: a received file of a drop goes where the technician dropped it.
  void RouteCompleted(const std::string& AFileName, const PJSON& AMeta);
  bool ScreenPoint(double ANormX, double ANormY, TqxScreenPoint& APoint);

  std::function<TqxFrameGeometry()> FFrameGeometry;
  TqxTransferCompletedEvent FOnCompletedFirst;
  std::unique_ptr<TqxDropGroups> FDropGroups;
  std::unique_ptr<TqxDropPlacement> FPlacement;
  // Shared: a drop that runs while the session ends keeps itself alive until the shell is done.
  std::shared_ptr<TqxNativeDrop> FNativeDrop;
  std::weak_ptr<IqxRemoteSession> FSession;
  // Outlives the sessions: one progress window for the program.
  std::shared_ptr<TqxTransferStatusPresenter> FStatus;
};

}  // namespace qx
