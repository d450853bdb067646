#include "app/host_files.h"

#include <filesystem>
#include <system_error>

#include "app/frm_transfer_status.h"
#include "utils/file_io.h"
#include "utils/format.h"

namespace qx {

TqxHostFiles::TqxHostFiles(std::shared_ptr<IqxRemoteLog> AWindowLog, std::shared_ptr<TqxClosureQueue> AQueue,
                           std::function<void(bool ARunning)> AStatusTimer)
    : FWindowLog(std::move(AWindowLog)), FQueue(AQueue) {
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
  Unwire();
  auto service = std::make_shared<TqxFileTransferService>(AChannels.Reliable(std::string(TopicFile)), true);
  ConnectFileTransferService(service, ASession);
  std::vector<std::string> roots;
  for (const auto& folder : AConfig.ShareFolders())
    if (std::error_code error; !folder.empty() && std::filesystem::is_directory(PathFromUtf8(folder), error))
      roots.push_back(folder);
  service->SetRoots(roots);
  service->SetDownloadFolder(AConfig.IncomingFolder());
  // The service logs on its threads: into the log file while it is on, else the window.
  service->SetOnLog([queue = FQueue, log = FWindowLog, fileLog = std::move(AFileLog)](const std::string& AText) {
    if (fileLog && fileLog->GetEnabled() && !fileLog->GetFileName().empty()) return fileLog->Write("Dateien: " + AText);
    if (auto q = queue.lock()) q->Queue([log, AText] { log->Write(AText); });
  });
  service->SetOnProgress(
      [status = std::weak_ptr<TqxTransferStatusPresenter>(FStatus)](
          const std::string& AID, const std::string& AName, int64_t ABytes, int64_t ATotal, TqxTransferState AState) {
        if (auto s = status.lock()) s->HandleProgress(AID, AName, ABytes, ATotal, AState);
      });
  FService = std::move(service);
}

void TqxHostFiles::Unwire() { FService.reset(); }

void TqxHostFiles::ShareFolder(const std::string& APath) {
  if (FService) FService->Policy().AddRoot(APath);
}

}  // namespace qx
