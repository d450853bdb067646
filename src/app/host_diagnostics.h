#pragma once
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "core/intf.h"
#include "core/main_queue.h"
#include "diagnostics/diag_consent.h"
#include "files/file_transfer.h"
#include "host/host_channels.h"

namespace qx {

class TqxRemoteSession;

// The glue between the main window and a diagnostics package: the request's checks and
// events (TqxDiagRequestFlow), the consent dialog, and delivery through file transfer.
// Main thread only.
class TqxHostDiagnostics : private IqxDiagHost {
 public:
  // What the main window lends: its log, its current session, channels and transfer
  // service (any may be gone), and its reaction to a package being made.
  struct TLinks {
    std::function<void(const std::string&)> Log;
    std::function<std::shared_ptr<TqxRemoteSession>()> Session;
    std::function<TqxHostChannels*()> Channels;
    std::function<std::shared_ptr<TqxFileTransferService>()> Files;
    std::function<void(bool)> SetRunning;
    std::function<std::string()> GatewayUrl;
  };
  TqxHostDiagnostics(HINSTANCE AInstance, HWND AOwner, std::shared_ptr<IqxMainThreadQueue> AQueue, TLinks ALinks);

  void Start(const TqxDiagSettings& ASettings, const std::string& ARequestID, const TqxPeerID& ASender) {
    FFlow.Start(ASettings, ARequestID, ASender);
  }
  bool Running() const { return FFlow.Running(); }

  // The program's folder (the catalog's default place) and the working folder.
  static std::string ProgramFolder();
  static std::string WorkFolder();

 private:
  void Log(const std::string& AText) override;
  void SendEvent(const PJSON& AEvent) override;
  bool SessionUsable() override;
  PJSON Members() override;
  std::string PeerName(const TqxPeerID& APeer) override;
  void SetRunning(bool ARunning) override;
  bool CatalogFileExists(const std::string& AFileName) override;
  bool RunConsent(const std::string& ARequester, const TqxDiagCatalog& ACatalog,
                  const TqxDiagConsentProgress& AOnProgress, TqxDiagRunResult& AResult) override;
  void SendFile(const std::string& AFileName, const PJSON& AMeta, const TqxPeerID& ATo) override;

  HINSTANCE FInstance;
  HWND FOwner;
  std::shared_ptr<IqxMainThreadQueue> FQueue;
  TLinks FLinks;
  TqxDiagRequestFlow FFlow;
};

}  // namespace qx
