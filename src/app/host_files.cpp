/*
 * Gives each session one file transfer service on the channels' file topic and routes that
 * service's callbacks, which arrive on its own threads, into the window. Log lines go to the log
 * file or are queued to the window log, and progress goes to the status presenter. Completed files
 * are left to the shell, grouped, or placed where the technician dropped them. Wire tears down the
 * previous service through Unwire, then builds the drop helpers around the new one. FStatus is
 * made once in the constructor and kept across every Wire and Unwire.
 */
#include "app/host_files.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include "app/frm_transfer_status.h"
#include "clipboard/clipboard_content.h"
#include "core/platform.h"
#include "files/win/shell_ops.h"
#include "files/win/virtual_files_data_object.h"
#include "utils/file_io.h"
#include "utils/format.h"

namespace qx {

TqxHostFiles::TqxHostFiles(std::shared_ptr<IqxRemoteLog> AWindowLog, std::shared_ptr<TqxClosureQueue> AQueue,
                           std::function<void(bool ARunning)> AStatusTimer)
    : FWindowLog(std::move(AWindowLog)), FQueue(AQueue) {
  // The presenter gets a factory rather than a form, so the status window is built only when the
  // presenter calls it. A creation error comes back through ACreateError.
  FStatus = std::make_shared<TqxTransferStatusPresenter>(
      AQueue, [](std::function<void()> AOnCancelClick, std::string& ACreateError) {
        auto form = std::make_unique<TfrmTransferStatus>(GetModuleHandleW(nullptr), std::move(AOnCancelClick));
        ACreateError = form->CreateError();
        return form;
      });
  FStatus->OnLog = [log = FWindowLog](const std::string& AText) { log->Write(AText); };
  FStatus->OnTimer = std::move(AStatusTimer);
  FStatus->OnCancel = [this](const std::vector<std::string>& AIds) {
    if (FService)
      for (const auto& id : AIds) FService->AbortTransfer(id);
    FWindowLog->Write(Format("Dateiübertragung vom Benutzer abgebrochen (%d Datei(en)).", AIds.size()));
  };
}

TqxHostFiles::~TqxHostFiles() { Unwire(); }

void TqxHostFiles::Wire(const std::shared_ptr<IqxRemoteSession>& ASession, TqxHostChannels& AChannels,
                        const TqxHostConfiguration& AConfig, std::shared_ptr<TqxFileLog> AFileLog) {
  // Unwire releases the previous service and its drop helpers before the new ones are built, so
  // each Wire holds none of the previous session's objects here.
  Unwire();
  auto service = std::make_shared<TqxFileTransferService>(AChannels.Reliable(std::string(TopicFile)), true);
  ConnectFileTransferService(service, ASession);
  // Only configured folders that exist as directories become roots. An empty entry, or one whose
  // check fails, is skipped without an error.
  std::vector<std::string> roots;
  for (const auto& folder : AConfig.ShareFolders())
    if (std::error_code error; !folder.empty() && std::filesystem::is_directory(PathFromUtf8(folder), error))
      roots.push_back(folder);
  service->SetRoots(roots);
  service->SetDownloadFolder(AConfig.IncomingFolder());
  // The service logs on its threads: into the log file while it is on, else the window.
  service->SetOnLog([queue = FQueue, log = FWindowLog, fileLog = std::move(AFileLog)](const std::string& AText) {
    // This runs on a service thread. An enabled log file with a name gets the line directly;
    // otherwise the line is queued to the main thread, and it is dropped if the queue is gone.
    if (fileLog && fileLog->GetEnabled() && !fileLog->GetFileName().empty()) return fileLog->Write("Dateien: " + AText);
    if (auto q = queue.lock()) q->Queue([log, AText] { log->Write(AText); });
  });
  service->SetOnProgress(
      [status = std::weak_ptr<TqxTransferStatusPresenter>(FStatus)](
          const std::string& AID, const std::string& AName, int64_t ABytes, int64_t ATotal, TqxTransferState AState) {
        if (auto s = status.lock()) s->HandleProgress(AID, AName, ABytes, ATotal, AState);
      });
  // Drops arrive in a folder of this process and are then put where they were dropped.
  const std::string dropFolder = ClipboardDropFolder(GetCurrentProcessId());
  service->SetDropFolder(dropFolder);
  // FPlacement must exist before FDropGroups, because the groups' settle callback places each item
  // through it.
  FPlacement = std::make_unique<TqxDropPlacement>(
      WindowsDropShell([this](double AX, double AY, TqxScreenPoint& APoint) { return ScreenPoint(AX, AY, APoint); }),
      AConfig.IncomingFolder(), [log = FWindowLog](const std::string& AText) { log->Write(AText); });
  FDropGroups = std::make_unique<TqxDropGroups>(
      dropFolder,
      [this](const std::string& APath, double AX, double AY) { FPlacement->PlaceDroppedItem(APath, AX, AY); },
      [log = FWindowLog](const std::string& AText) { log->Write(AText); });
  FSession = ASession;
  TqxNativeDropEnv env;
  env.Shell =
      WindowsDropShell([this](double AX, double AY, TqxScreenPoint& APoint) { return ScreenPoint(AX, AY, APoint); });
  env.DropOnFolder = [](const std::string& AFolder, std::vector<TqxVirtualFile> AEntries, TqxFetchFileProc AFetch,
                        TqxScreenPoint APoint, std::string& AError) {
    // The data object made by new is released right after DropOnShellFolder returns, whether the
    // drop succeeded or not.
    auto* data = new TqxVirtualFilesDataObject(std::move(AEntries), std::move(AFetch));
    const bool ok = DropOnShellFolder(AFolder, data, APoint, AError);
    data->Release();
    return ok;
  };
  env.PlanBatch = [status = FStatus](int32_t AFiles, int64_t ABytes) { status->PlanBatch(AFiles, ABytes); };
  env.EndBatch = [status = FStatus] { status->EndBatch(); };
  env.SessionRunning = [session = FSession] {
    auto s = session.lock();
    return s && s->GetState() == ssRunning;
  };
  // The shell's copy blocks the main thread, so this keeps the session ticking and pumps window
  // messages meanwhile. A failing Tick is ignored.
  env.KeepAlive = [session = FSession] {
    if (auto s = session.lock()) try {
        s->Tick();
      } catch (...) {
        // The session reports its own trouble; the copy goes on.
      }
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // Leave it for the main loop once the shell is done.
        PostQuitMessage(static_cast<int>(msg.wParam));
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  };
  FNativeDrop = std::make_shared<TqxNativeDrop>(service, dropFolder, AConfig.IncomingFolder(), std::move(env),
                                                [log = FWindowLog](const std::string& AText) { log->Write(AText); });
  std::weak_ptr<TqxNativeDrop> nativeDrop = FNativeDrop;
  service->SetOnDropList([nativeDrop, queue = FQueue](const TqxPeerID&, const PJSON& ABody) {
    auto drop = nativeDrop.lock();
    // Acceptance is checked on the delivery thread. Only accepted lists are queued for
    // ProcessDropList on the main thread, and the drop is looked up again there because it may be
    // gone by then.
    if (!drop || !drop->AcceptDropList(ABody)) return;
    if (auto q = queue.lock())
      q->Queue([nativeDrop, ABody] {
        if (auto d = nativeDrop.lock()) d->ProcessDropList(ABody);
      });
  });
  // Delivered on the files channel's thread; everything else happens on the main thread.
  service->SetOnCompleted(
      [this, nativeDrop, queue = FQueue](const std::string& AID, const std::string& AFileName, const PJSON& AMeta) {
        if (FOnCompletedFirst) FOnCompletedFirst(AID, AFileName, AMeta);
        const std::string group = AMeta ? AMeta->GetSDefault("group", "") : std::string();
        bool finished = false;
        if (auto drop = nativeDrop.lock(); drop && AMeta && AMeta->GetSDefault("purpose", "") == "drop" &&
                                           drop->Groups().IsNativeDropGroup(group, finished)) {
          // The shell reads the file itself; one that comes after its drop ended is not wanted.
          if (finished) {
            std::error_code ec;
            std::filesystem::remove(PathFromUtf8(AFileName), ec);
          }
          return;
        }
        if (auto q = queue.lock()) q->Queue([this, AFileName, AMeta] { RouteCompleted(AFileName, AMeta); });
      });
  FService = std::move(service);
}

void TqxHostFiles::Unwire() {
  FService.reset();
  FNativeDrop.reset();
  FDropGroups.reset();
  FPlacement.reset();
}

void TqxHostFiles::RouteCompleted(const std::string& AFileName, const PJSON& AMeta) {
  const std::string purpose = AMeta ? AMeta->GetSDefault("purpose", "") : std::string();
  if (purpose == "clipboard") return;
  // Clipboard files return at once. Any other file without the drop purpose, or a drop arriving
  // while no drop helpers exist, is only logged.
  if (purpose != "drop" || !FPlacement || !FDropGroups)
    return FWindowLog->Write(Format("Datei vom Service erhalten: %s", AFileName));
  // A file with a group waits in FDropGroups under the current tick count. One without a group is
  // placed alone, at -1, -1 when x or y is missing.
  if (!AMeta->GetSDefault("group", "").empty())
    return FDropGroups->TrackFile(AMeta, static_cast<int64_t>(GetTickCount64()));
  FPlacement->PlaceDroppedItem(AFileName, AMeta->GetDDefault("x", -1), AMeta->GetDDefault("y", -1));
}

void TqxHostFiles::ExpireDropGroups() {
  if (!FDropGroups || !FService) return;
  FDropGroups->Expire(static_cast<int64_t>(GetTickCount64()),
                      [service = FService](const std::string& AGroup) { return service->HasIncomingInGroup(AGroup); });
}

bool TqxHostFiles::ScreenPoint(double ANormX, double ANormY, TqxScreenPoint& APoint) {
  const TqxFrameGeometry g = FFrameGeometry ? FFrameGeometry() : TqxFrameGeometry();
  // Normalized coordinates scale by the frame size and shift by its origin: 0.5 across a frame
  // 1921 wide at origin 100 gives nearbyint(960.5) = 960, plus 100 = 1060. An empty geometry gives
  // no point.
  if (g.IsEmpty()) return false;
  // Halves to even, as the technician's side rounds.
  APoint.X = static_cast<int32_t>(std::nearbyint(ANormX * g.Width)) + g.OriginX;
  APoint.Y = static_cast<int32_t>(std::nearbyint(ANormY * g.Height)) + g.OriginY;
  return true;
}

void TqxHostFiles::ShareFolder(const std::string& APath) {
  if (FService) FService->Policy().AddRoot(APath);
}

}  // namespace qx
