// The main window's calls into the services of a session. The connection lifecycle calls
// each of these at its place; watching and steering live in TqxHostStreaming, drawing,
// pointing and showing in TqxHostAnnotation. A service that is not part of the program yet
// does nothing here; its own glue class replaces it.
#include "app/frm_remote_host.h"

#include <filesystem>
#include <system_error>

#include "app/frm_remote_host_look.h"
#include "clipboard/clipboard_content.h"
#include "core/win/win_text.h"
#include "files/desktop_user_folders.h"
#include "files/win/desktop_user.h"
#include "host/win/brand_resource.h"
#include "host/win/elevation.h"
#include "host/win/system_info.h"
#include "protocol/session.h"
#include "transport/transport_relay.h"
#include "utils/file_io.h"
#include "utils/unicode.h"

namespace qx {

// Every topic of a new session and where its payloads go.
void TfrmCustomRemoteHostForm::WireChannels() {
  // Both glue objects are unwired first, then each adds its handlers to a fresh handler set; the
  // form adds its own handlers for drag capture, diagnostics, restart, exit and system info.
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
  // The handler set is moved into a new channels object that replaces the previous one; the glue
  // objects can only be wired after this, since each takes the new channels. Files is wired before
  // Clipboard because Clipboard takes FFiles->Service().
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
  // The flag is stored even when no annotation object exists yet.
  FAnnotEnabled = AAllowed;
  // Box and tray item follow without the box's click handler running again.
  FAnnotSyncing = true;
  host_look::SetChecked(chkAllowDrawing, AAllowed);
  FAnnotSyncing = false;
  // Each annotation wrapper below does nothing while FAnnotation is null.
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
  // The diagnostics object is built on the first request and reused afterwards. Its links are
  // lambdas that read the form's fields when they are called, so they see the current session and
  // channels, not those present when the object was built.
  if (!FDiagnostics) {
    TqxHostDiagnostics::TLinks links;
    links.Log = [this](const std::string& AText) { Log(AText); };
    links.Session = [this] { return FSession; };
    links.Channels = [this] { return FChannels.get(); };
    links.Files = [this] { return FFiles ? FFiles->Service() : nullptr; };
    // The running flag also feeds OfferUpdate's state and the technician display; a starting run
    // brings the main window forward.
    links.SetRunning = [this](bool ARunning) {
      FDiagRunning = ARunning;
      UpdateTechnicians();
      if (ARunning) ShowMainWindow();
    };
    links.GatewayUrl = [this] { return FGatewayUrl; };
    FDiagnostics = std::make_unique<TqxHostDiagnostics>(FInstance, FHandle, FQueue, std::move(links));
  }
  // Settings are read from the configuration again on every call, so changes apply to the next
  // run.
  TqxDiagSettings settings;
  settings.Enabled = FConfig.DiagEnabled();
  settings.AllowRequest = FConfig.DiagAllowRequest();
  settings.CatalogFile = DiagCatalogFileName(TqxHostDiagnostics::ProgramFolder(), FConfig.DiagCatalogFile());
  FDiagnostics->Start(settings, ARequestId, ASender);
}

// Restart with handover: the decisions and the Windows side live in TqxHostRestart.
void TfrmCustomRemoteHostForm::StartRestart(const std::string& AMode, const TqxPeerID& ASender) {
  FRestart->StartRestart(AMode, ASender);
}

// The technician pulled the pointer out of the picture while the user's Explorer drags.
void TfrmCustomRemoteHostForm::CaptureExplorerDrag() {
  // Nothing happens without a catcher and a streaming object, or while remote input is off.
  if (!FDragCatcher || !FStreaming || !FStreaming->InputEnabled()) return;
  // Reset before each attempt; ForwardCaughtDrag passes it to ForwardedDragReason to say which
  // path caught the drag.
  FDragByHelper = false;
  if (FDragHelper) {
    std::vector<std::string> files;
    std::string reason;
    // If the helper catches the drag, it is forwarded at once. Otherwise its error is logged and
    // the catcher is armed, and the catcher calls ForwardCaughtDrag later with its own result.
    if (FDragHelper->Catch(files, reason)) {
      FDragByHelper = true;
      return ForwardCaughtDrag(files, reason);
    }
    Log("Ziehen aus dem Explorer: " + FDragHelper->LastError());
  }
  FDragCatcher->Arm([this](const std::vector<std::string>& AFiles, const std::string& AReason) {
    ForwardCaughtDrag(AFiles, AReason);
  });
}

void TfrmCustomRemoteHostForm::ForwardCaughtDrag(const std::vector<std::string>& AFiles, const std::string& AReason) {
  const auto service = FFiles ? FFiles->Service() : nullptr;
  // Without a file service the caught drag is dropped without a log line.
  if (!service) return;
  const std::string reason = ForwardedDragReason(FElevated, FDragByHelper, AFiles.size(), AReason);
  if (!reason.empty()) Log(Format("Ziehen aus dem Explorer: %s", reason));
  int64_t count = 0, bytes = 0;
  // count and bytes are filled by AnnounceDragFiles and then used to plan the transfer batch; the
  // closing log line counts the paths in AFiles, not count.
  service->AnnounceDragFiles(AFiles, reason, count, bytes);
  FFiles->Status().PlanBatch(static_cast<int32_t>(count), bytes);
  Log(Format("%d Datei(en) aus dem Explorer an den Service übergeben.", AFiles.size()));
}

// Share view of a technician's screen.
void TfrmCustomRemoteHostForm::CloseShareView() {
  if (FAnnotation) FAnnotation->CloseShareView();
}

// Elevation and reboot handover.
void TfrmCustomRemoteHostForm::ResumeOnStartup() { FRestart->ResumeOnStartup(); }

void TfrmCustomRemoteHostForm::ResumeFromPipeOnStartup(const std::string& APipeName) {
  FRestart->ResumeFromPipeOnStartup(APipeName);
}

// False when there is no restart object.
bool TfrmCustomRemoteHostForm::ResumePipeHeld() { return FRestart && FRestart->ResumePipeHeld(); }
void TfrmCustomRemoteHostForm::ReportResumeResult(bool ASuccess) {
  if (FRestart) FRestart->ReportResumeResult(ASuccess);
}
void TfrmCustomRemoteHostForm::PrepareElevatedStart() {
  // Only when the administrator is another account does the plan get the desktop user's folders;
  // otherwise it gets an empty folder set.
  const bool other = AdminIsOtherAccount();
  const TqxElevatedFolderPlan plan = PlanElevatedFolders(other, other ? DesktopUserFolders() : TqxDesktopUserFolders{});
  // The file configuration changes only when the plan names shares or an incoming folder. Shares
  // are joined with ';', so {"C:\A", "D:\B"} becomes "C:\A;D:\B".
  if (!plan.Shares.empty() || !plan.Incoming.empty()) {
    std::string shares;
    for (const auto& folder : plan.Shares) shares += (shares.empty() ? "" : ";") + folder;
    FConfig.ConfigureFiles(shares, plan.Incoming, 0);
  }
  if (!plan.ClipboardRoot.empty()) SetClipboardRoot(plan.ClipboardRoot);
  if (!plan.LogLine.empty()) Log(plan.LogLine);
}
// An empty peer id is passed as the sender, as in StartDiagnosticsByUser.
void TfrmCustomRemoteHostForm::RequestRestartByUser(const std::string& AKind) { StartRestart(AKind, TqxPeerID()); }

// Every callback captures this, so the returned bundle must not be used after the form is gone.
TqxRestartWindow TfrmCustomRemoteHostForm::RestartWindow() {
  TqxRestartWindow w;
  w.Session = [this]() -> std::shared_ptr<IqxRemoteSession> { return FSession; };
  w.Elevated = [this] { return FElevated; };
  w.IniFileName = [this] { return FConfig.IniFileName(); };
  // SelectedSite may throw; the callback then returns a default-constructed site instead.
  w.SelectedSite = [this] {
    try {
      return SelectedSite();
    } catch (const std::exception&) {
      return TqxGatewaySite{};
    }
  };
  w.Log = [this](const std::string& AText) { Log(AText); };
  w.SendHostEvent = [this](const std::string& AEvent, const std::string& AKind, const std::string& AInfo,
                           int32_t AExpires) { SendHostEvent(AEvent, AKind, AInfo, AExpires); };
  w.BringToFront = [this] { ShowMainWindow(); };
  w.HideToTray = [this] { HideToTray(); };
  w.ShowError = [this](const std::string& AText) { ShowError(AText); };
  w.ShowInfo = [this](const std::string& AText) {
    MessageBoxW(FHandle, WideFromUtf8(AText).c_str(), WideFromUtf8(BrandProductName()).c_str(),
                MB_OK | MB_ICONINFORMATION);
  };
  w.EndForSuccessor = [this] { EndForSuccessor(); };
  w.ResumeSession = [this](const TqxResumeTicket& ATicket) { ResumeSessionFromTicket(ATicket); };
  return w;
}

// The successor owns the session now: no goodbye to the gateway, only this process ends.
void TfrmCustomRemoteHostForm::EndForSuccessor() {
  // Quitting is marked before anything stops. The pump stops before the source, then the clipboard
  // bridge, then the session is released and the window destroyed.
  FQuit.Begin();
  FStreaming->StopPump();
  FStreaming->StopSource();
  StopClipboardBridge();
  ReleaseSession();
  DestroyWindow(FHandle);
}

void TfrmCustomRemoteHostForm::ResumeSessionFromTicket(const TqxResumeTicket& ATicket) {
  const auto& sites = FConfig.Sites();
  // The first site whose URL and name both match case-insensitively (ASCII) is picked; the loop
  // stops there, so later duplicates are ignored.
  int found = -1;
  for (size_t i = 0; i < sites.size() && found < 0; ++i)
    if (SameTextAscii(sites[i].Url, ATicket.GatewayUrl) && SameTextAscii(sites[i].Name, ATicket.SiteName))
      found = static_cast<int>(i);
  if (found >= 0)
    SendMessageW(cboGatewaySite, CB_SETCURSEL, static_cast<WPARAM>(found), 0);
  else
    Log("Der Standort der Fortsetzung ist nicht mehr konfiguriert - die Fortsetzung wird trotzdem versucht.");
  // The generation snapshot lets the catch block tell whether BuildSession made a new session. If
  // the generation did not change, the failure came earlier and the existing session is left
  // alone.
  const uint64_t before = FSessionGeneration;
  try {
    const TqxGatewaySite site = SelectedSite();
    BuildSession(site, EnsureGatewayKey(site));
    FResumeHidePending = true;
    FSession->Activate();
    FSession->Resume(FGatewayUrl, ATicket.SessionID, ATicket.Ticket);
    // The user sees the number he gave the technician; a resume may not pass "registered".
    SetControlText(edtSession, ATicket.SessionID);
    // After the resume call: the source starts, a keyframe is requested, then the pump starts.
    FStreaming->StartSource();
    FStreaming->RequestKeyframe();
    FStreaming->StartPump();
    StartClipboardBridge();
    LogFmt("Die Fernwartung wird fortgesetzt (Sitzung %s).", ATicket.SessionID);
    HideToTray();
  } catch (const std::exception&) {
    FResumeHidePending = false;
    if (FSession && FSessionGeneration != before) {
      // Deactivate only a session that is not already closed; the rest of the teardown mirrors
      // EndForSuccessor without destroying the window.
      if (FSession->GetState() != ssClosed) FSession->Deactivate();
      FStreaming->StopPump();
      FStreaming->StopSource();
      StopClipboardBridge();
      if (FTransport) FTransport->Close();
      ReleaseSession();
    }
    UpdateStatusTexts();
    // The exception reaches the caller after cleanup; the status texts are refreshed on both
    // paths.
    throw;
  }
  UpdateStatusTexts();
}

// Diagnostics on the user's own initiative, and its working folder.
void TfrmCustomRemoteHostForm::StartDiagnosticsByUser() { StartDiagnostics(std::string(), TqxPeerID()); }
void TfrmCustomRemoteHostForm::DeleteDiagnosticsFolder() {
  const std::string folder = TqxHostDiagnostics::WorkFolder();
  std::error_code ignored;
  // An empty work folder is skipped, and errors from remove_all are dropped into ignored instead
  // of being thrown.
  if (!folder.empty()) std::filesystem::remove_all(PathFromUtf8(folder), ignored);
}

// File drops.
void TfrmCustomRemoteHostForm::ExpireDropGroups() { FFiles->ExpireDropGroups(); }

}  // namespace qx
