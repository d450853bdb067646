#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/intf.h"
#include "core/main_queue.h"
#include "diagnostics/diag_catalog.h"
#include "diagnostics/diag_runner.h"

namespace qx {

// (event name, info text) for every step of the consent dialog: "collecting", "progress",
// "review", "failed".
using TqxDiagConsentProgress = std::function<void(const std::string& AEvent, const std::string& AInfo)>;

// The "diag" host event: event, state, info, requestId and summary, the last three only
// when given.
PJSON DiagEventObject(const std::string& AState, const std::string& AInfo, const std::string& ARequestID,
                      const PJSON& ASummary = nullptr);

// "OK", "Warnung", "Fehler", "übersprungen".
std::string DiagLevelText(TqxDiagLevel ALevel);

// The catalog file: the configured name (relative names beside the program), else
// qxRemoteDiag.json beside the program.
std::string DiagCatalogFileName(const std::string& AProgramFolder, const std::string& AConfigured);

// The values of the catalog's placeholders; GATEWAY only for a gateway URL with a host.
TqxDiagPlaceholders DiagPlaceholderValues(const std::string& AProgramFolder, const std::string& ALocalAppData,
                                          const std::string& AAppData, const std::string& AProgramData,
                                          const std::string& ATemp, const std::string& AGatewayUrl);

// Who receives a package: the requesting technician alone when it controls, else every
// controller.
std::vector<TqxPeerID> DiagRecipients(const TqxPeerID& ASender, const PJSON& AMembers);

// The dialog's decisions: which stage it is in, what it shows and says, and the run of the
// collectors. Its window only shows what this says and reports the user's clicks. Main
// thread; the runner's progress and completion arrive through AQueue.
class TqxDiagConsent {
 public:
  enum TStage { stSelect, stCollect, stReview, stFailed };
  struct TView {
    bool CollectorsVisible = false;
    bool ProgressVisible = false;
    bool ReviewVisible = false;
    bool ViewVisible = false;  // "Inhalt ansehen"
    bool PrimaryVisible = false;
    std::string Primary;
    std::string Secondary;
  };
  struct TReviewRow {
    std::string Title;
    std::string Level;
    std::string Summary;
  };

  TqxDiagConsent(std::string ARequester, TqxDiagCatalog ACatalog, std::string AFolder, std::string AHostName,
                 TqxDiagPlaceholders APlaceholders, TqxDiagConsentProgress AOnProgress,
                 std::shared_ptr<IqxMainThreadQueue> AQueue);
  // Stops a running collection; its queued calls are dropped.
  ~TqxDiagConsent();
  TqxDiagConsent(const TqxDiagConsent&) = delete;
  TqxDiagConsent& operator=(const TqxDiagConsent&) = delete;

  static TView ViewOf(TStage AStage);
  TStage Stage() const { return FStage; }
  const TqxDiagCatalog& Catalog() const { return FCatalog; }
  const std::string& Text() const { return FText; }
  int ProgressMax() const { return FProgressMax; }
  int ProgressPosition() const { return FProgressPosition; }
  const std::string& ProgressText() const { return FProgressText; }
  const std::vector<TReviewRow>& ReviewRows() const { return FReviewRows; }
  const TqxDiagRunResult& Result() const { return FResult; }
  bool UserCancelled() const { return FUserCancelled; }
  // Called after every change the window shows.
  std::function<void()> OnChanged;

  // The primary button in stSelect: false with the text of the information box when no
  // area is ticked.
  bool StartCollecting(const std::vector<std::string>& ATickedIDs, std::string& AInfo);
  // The secondary button or the window's close: a running collection ends without result.
  void Cancel();
  // The zip to show in Explorer, empty when there is none.
  std::string ZipToShow() const;

  // The runner's reports, on the main thread.
  void HandleProgress(int AIndex, int ACount, const std::string& ATitle);
  void HandleDone(const TqxDiagRunResult& AResult);

 private:
  void SetStage(TStage AStage);
  void Notify(const std::string& AEvent, const std::string& AInfo);
  void Changed();
  void StopRunner();

  const TqxDiagCatalog FCatalog;
  const std::string FFolder;
  const std::string FHostName;
  const TqxDiagPlaceholders FPlaceholders;
  const TqxDiagConsentProgress FOnProgress;
  const std::shared_ptr<IqxMainThreadQueue> FQueue;
  std::unique_ptr<TqxDiagRunner> FRunner;
  // Queued calls of a runner hold this; once it is gone they do nothing.
  std::shared_ptr<TqxDiagConsent*> FAlive;
  TqxDiagRunResult FResult;
  TStage FStage = stSelect;
  bool FUserCancelled = false;
  std::string FText;
  int FProgressMax = 0;
  int FProgressPosition = 0;
  std::string FProgressText;
  std::vector<TReviewRow> FReviewRows;
};

// What the request flow needs of the program around it.
class IqxDiagHost {
 public:
  virtual ~IqxDiagHost() = default;
  virtual void Log(const std::string& AText) = 0;
  // On the host-event channel; nothing without it.
  virtual void SendEvent(const PJSON& AEvent) = 0;
  // A session (registered or running) with its file transfer service.
  virtual bool SessionUsable() = 0;
  virtual PJSON Members() = 0;
  virtual std::string PeerName(const TqxPeerID& APeer) = 0;
  // The main window's running flag, the technician display and tray; true also shows the
  // main window.
  virtual void SetRunning(bool ARunning) = 0;
  virtual bool CatalogFileExists(const std::string& AFileName) = 0;
  // The consent dialog, modal: true when the user pressed "Senden" (AResult then holds the
  // run's result).
  virtual bool RunConsent(const std::string& ARequester, const TqxDiagCatalog& ACatalog,
                          const TqxDiagConsentProgress& AOnProgress, TqxDiagRunResult& AResult) = 0;
  // Offers the file through file transfer to one peer; raises on failure.
  virtual void SendFile(const std::string& AFileName, const PJSON& AMeta, const TqxPeerID& ATo) = 0;
};

struct TqxDiagSettings {
  bool Enabled = true;
  bool AllowRequest = true;
  std::string CatalogFile;  // resolved (DiagCatalogFileName)
};

// A diagnostics package from the request (the user's own through the tray, or a
// technician's) to its delivery, with a "diag" event for every step. Main thread.
class TqxDiagRequestFlow {
 public:
  explicit TqxDiagRequestFlow(IqxDiagHost& AHost) : FHost(AHost) {}
  bool Running() const { return FRunning; }
  // ASender empty for the user's own request.
  void Start(const TqxDiagSettings& ASettings, const std::string& ARequestID, const TqxPeerID& ASender);

 private:
  void Event(const std::string& AState, const std::string& AInfo, const std::string& ARequestID,
             const PJSON& ASummary = nullptr);
  void Deliver(const TqxDiagRunResult& AResult, const std::string& ARequestID, const TqxPeerID& ASender);

  IqxDiagHost& FHost;
  bool FRunning = false;
};

}  // namespace qx
