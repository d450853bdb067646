// The main window's calls into the services of a session. The connection lifecycle calls
// each of these at its place; watching and steering live in TqxHostStreaming, drawing,
// pointing and showing in TqxHostAnnotation. A service that is not part of the program yet
// does nothing here; its own glue class replaces it.
#include "app/frm_remote_host.h"

#include <filesystem>
#include <system_error>

#include "app/frm_remote_host_look.h"
#include "host/win/brand_resource.h"
#include "host/win/system_info.h"
#include "protocol/session.h"
#include "utils/file_io.h"

namespace qx {

// Every topic of a new session and where its payloads go.
void TfrmCustomRemoteHostForm::WireChannels() {
  FStreaming->Unwire();
  FAnnotation->Unwire();
  TqxHostChannelHandlers h;
  FStreaming->AddHandlers(h);
  FAnnotation->AddHandlers(h);
  h.CaptureDrag = [this] { CaptureExplorerDrag(); };
  h.DiagRequest = [this](const std::string& AId, const TqxPeerID& ASender) { StartDiagnostics(AId, ASender); };
  h.RestartRequest = [this](const std::string& AMode, const TqxPeerID& ASender) { StartRestart(AMode, ASender); };
  h.Exit = [this] { QuitByOperator(); };
  h.SystemInfo = [] { return qxCollectSystemInfo(AppVersion("0.0.0.0")); };
  FChannels = std::make_unique<TqxHostChannels>(FSession, std::move(h), FWindowLog, FQueue);
  FStreaming->Wire(FSession, FChannels.get());
  FFiles->Wire(FSession, *FChannels, FConfig, FSessionFileLog);
  FAnnotation->Wire(FSession, *FChannels);
  FClipboard->Wire(FSession, *FChannels, FFiles->Service(), FConfig.ClipboardMaxBytes());
}

// Clipboard synchronisation.
void TfrmCustomRemoteHostForm::StartClipboardBridge() { FClipboard->Start(); }
void TfrmCustomRemoteHostForm::StopClipboardBridge() { FClipboard->Stop(); }
void TfrmCustomRemoteHostForm::EnableClipboardBridge(bool AEnabled) { FClipboard->SetEnabled(AEnabled); }

// Drawing, pointing and showing live in TqxHostAnnotation.
void TfrmCustomRemoteHostForm::SetDrawingAllowed(bool AAllowed) {
  FAnnotEnabled = AAllowed;
  // Box and tray item follow without the box's click handler running again.
  FAnnotSyncing = true;
  host_look::SetChecked(chkAllowDrawing, AAllowed);
  FAnnotSyncing = false;
  if (FAnnotation) FAnnotation->SetAllowed(AAllowed);
}
void TfrmCustomRemoteHostForm::ClearDrawings() {
  if (FAnnotation) FAnnotation->ClearDrawings();
}
void TfrmCustomRemoteHostForm::ClearAnnotationBoard() {
  if (FAnnotation) FAnnotation->ClearBoard();
}
void TfrmCustomRemoteHostForm::AnnotationMemberJoined(const TqxPeerID& APeer) {
  if (FAnnotation) FAnnotation->MemberJoined(APeer);
}
void TfrmCustomRemoteHostForm::AnnotationMemberLeft(const TqxPeerID& APeer) {
  if (FAnnotation) FAnnotation->MemberLeft(APeer);
}
void TfrmCustomRemoteHostForm::AnnounceDrawingState() {
  if (FAnnotation) FAnnotation->Announce();
}
void TfrmCustomRemoteHostForm::RebuildOverlay() {
  if (FAnnotation) FAnnotation->RebuildOverlay();
}

// Host events.
void TfrmCustomRemoteHostForm::SendHostEvent(const std::string& AEvent, const std::string& AKind,
                                             const std::string& AInfo, int32_t AExpiresSeconds) {
  if (FChannels) FChannels->SendHostEvent(AEvent, AKind, AInfo, AExpiresSeconds);
}

// A diagnostics package with the user's consent, from the tray or a technician's request.
void TfrmCustomRemoteHostForm::StartDiagnostics(const std::string& ARequestId, const TqxPeerID& ASender) {
  if (!FDiagnostics) {
    TqxHostDiagnostics::TLinks links;
    links.Log = [this](const std::string& AText) { Log(AText); };
    links.Session = [this] { return FSession; };
    links.Channels = [this] { return FChannels.get(); };
    links.Files = [this] { return FFiles ? FFiles->Service() : nullptr; };
    links.SetRunning = [this](bool ARunning) {
      FDiagRunning = ARunning;
      UpdateTechnicians();
      if (ARunning) ShowMainWindow();
    };
    links.GatewayUrl = [this] { return FGatewayUrl; };
    FDiagnostics = std::make_unique<TqxHostDiagnostics>(FInstance, FHandle, FQueue, std::move(links));
  }
  TqxDiagSettings settings;
  settings.Enabled = FConfig.DiagEnabled();
  settings.AllowRequest = FConfig.DiagAllowRequest();
  settings.CatalogFile = DiagCatalogFileName(TqxHostDiagnostics::ProgramFolder(), FConfig.DiagCatalogFile());
  FDiagnostics->Start(settings, ARequestId, ASender);
}

// The checks that come before the user is asked; the restart itself is not part of this
// program yet and is declined with its reason.
void TfrmCustomRemoteHostForm::StartRestart(const std::string& AMode, const TqxPeerID&) {
  if (AMode != "reboot" && AMode != "elevate" && AMode != "unelevate") return;
  if (FHandingOver) {
    Log("Ein Neustart mit Fortsetzung läuft bereits.");
    return;
  }
  const TqxSessionState state = FSession ? FSession->GetState() : ssClosed;
  const PJSON members = FSession ? FSession->GetMembers() : nullptr;
  if ((state != ssRegistered && state != ssRunning) || !members || members->Length() == 0) {
    Log("Ein Neustart mit Fortsetzung ist nur möglich, solange ein Servicemitarbeiter verbunden ist.");
    SendHostEvent("handover-declined", AMode, "Kein Servicemitarbeiter verbunden.");
    return;
  }
  std::string refusal;
  if (AMode == "elevate" && FElevated) refusal = "Die Fernwartung läuft bereits mit Administratorrechten.";
  if (AMode == "unelevate" && !FElevated) refusal = "Die Fernwartung läuft bereits mit Standardrechten.";
  if (refusal.empty()) refusal = "Ein Neustart mit Fortsetzung ist in diesem Programm nicht verfügbar.";
  Log(refusal);
  SendHostEvent("handover-declined", AMode, refusal);
}

// Picking up a drag from Explorer comes with the file drops.
void TfrmCustomRemoteHostForm::CaptureExplorerDrag() {}

// Share view of a technician's screen.
void TfrmCustomRemoteHostForm::CloseShareView() {
  if (FAnnotation) FAnnotation->CloseShareView();
}

// Elevation and reboot handover.
void TfrmCustomRemoteHostForm::ResumeOnStartup() {
  FQueue->Queue(
      [this] { Log("Die Fortsetzung nach einem Neustart steht in dieser Fassung noch nicht zur Verfügung."); });
}

void TfrmCustomRemoteHostForm::ResumeFromPipeOnStartup(const std::string& APipeName) {
  FQueue->Queue([this, APipeName] {
    Log("Die Übernahme einer Sitzung über die Übergabe (" + APipeName +
        ") steht in dieser Fassung noch nicht zur Verfügung.");
  });
}

bool TfrmCustomRemoteHostForm::ResumePipeHeld() { return false; }
void TfrmCustomRemoteHostForm::ReportResumeResult(bool) {}
void TfrmCustomRemoteHostForm::PrepareElevatedStart() {}
void TfrmCustomRemoteHostForm::RequestRestartByUser(const std::string&) {}

// Diagnostics on the user's own initiative, and its working folder.
void TfrmCustomRemoteHostForm::StartDiagnosticsByUser() { StartDiagnostics(std::string(), TqxPeerID()); }
void TfrmCustomRemoteHostForm::DeleteDiagnosticsFolder() {
  const std::string folder = TqxHostDiagnostics::WorkFolder();
  std::error_code ignored;
  if (!folder.empty()) std::filesystem::remove_all(PathFromUtf8(folder), ignored);
}

// File drops.
void TfrmCustomRemoteHostForm::ExpireDropGroups() { FFiles->ExpireDropGroups(); }

}  // namespace qx
