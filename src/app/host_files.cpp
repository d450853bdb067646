#include "app/host_files.h"

#include <filesystem>
#include <system_error>

#include "utils/file_io.h"

namespace qx {

TqxHostFiles::TqxHostFiles(std::shared_ptr<IqxRemoteLog> AWindowLog, std::shared_ptr<TqxClosureQueue> AQueue)
    : FWindowLog(std::move(AWindowLog)), FQueue(AQueue) {}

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
  FService = std::move(service);
}

void TqxHostFiles::Unwire() { FService.reset(); }

void TqxHostFiles::ShareFolder(const std::string& APath) {
  if (FService) FService->Policy().AddRoot(APath);
}

}  // namespace qx
