// The main window's calls into the services of a session. The connection lifecycle calls
// each of these at its place; a service that is not part of the program yet does
// nothing here, and its own work fills in its operations.
#include "host/frm_remote_host.h"

#include <filesystem>
#include <system_error>

#include "remote/session.h"
#include "windows/gdi_capture.h"
#include "windows/send_input_injector.h"
#include "windows/wallpaper.h"

namespace qx {

// Every topic of a new session and where its payloads go.
void TfrmCustomRemoteHostForm::WireChannels() {
  // The pump reads the stream's channel and readiness; both change here.
  StopFramePump();
  TqxHostChannelHandlers h;
  h.Wallpaper = [this](bool AHide) { WallpaperCommand(AHide); };
  h.Scale = [this](int32_t APercent) { ApplyTransferScale(APercent); };
  h.Monitor = [this](int32_t AIndex) { SwitchMonitor(AIndex); };
  h.CaptureDrag = [this] { CaptureExplorerDrag(); };
  h.DiagRequest = [this](const std::string& AId, const TqxPeerID& ASender) { StartDiagnostics(AId, ASender); };
  h.RestartRequest = [this](const std::string& AMode, const TqxPeerID& ASender) { StartRestart(AMode, ASender); };
  h.Exit = [this] { QuitByOperator(); };
  h.Input = [input = FInput.get()](const TBytes& APayload) { input->HandleInputPayload(APayload); };
  h.DesktopResync = [video = FVideo.get()] { video->RequestKeyframe(); };
  h.CursorResync = [cursor = FCursor.get()] { cursor->ForceShape(); };
  FChannels = std::make_unique<TqxHostChannels>(FSession, std::move(h), FWindowLog, FQueue);

  FVideo->SetChannel(FChannels->Desktop());
  std::weak_ptr<TqxRemoteSession> session = FSession;
  FVideo->SetIsReady([session] {
    auto s = session.lock();
    return s && s->GetState() == ssRunning && s->GetIsSecure();
  });
  FVideo->SetOnAfterFrame([video = FVideo.get(), cursor = FCursor.get(), channel = FChannels->Cursor()] {
    SendCursor(*cursor, video->Source().get(), channel.get());
  });
  ClearAnnotationBoard();
}

// Screen frames: the source is made by BuildSession; the stream's pump captures and sends.
void TfrmCustomRemoteHostForm::StartFrameSource() {
  if (auto source = FVideo->Source()) source->Start();
}
void TfrmCustomRemoteHostForm::StopFrameSource() {
  if (auto source = FVideo->Source()) source->Stop();
}
void TfrmCustomRemoteHostForm::RequestKeyframe() { FVideo->RequestKeyframe(); }
void TfrmCustomRemoteHostForm::StartFramePump() { FVideo->StartPump(); }
void TfrmCustomRemoteHostForm::StopFramePump() { FVideo->StopPump(); }
void TfrmCustomRemoteHostForm::AdaptFrameQuality() {
  FVideo->AdaptJpegQuality(GetTickCount64());
  FVideo->LogVideoStatistics();
}
TqxFrameGeometry TfrmCustomRemoteHostForm::FrameGeometry() {
  auto source = FVideo->Source();
  return source ? source->GetGeometry() : TqxFrameGeometry();
}

// Clipboard synchronisation.
void TfrmCustomRemoteHostForm::StartClipboardBridge() {}
void TfrmCustomRemoteHostForm::StopClipboardBridge() {}
void TfrmCustomRemoteHostForm::EnableClipboardBridge(bool) {}

// Input injection: the technician's mouse and keyboard.
void TfrmCustomRemoteHostForm::SetInputAllowed(bool AAllowed) { FInput->SetAllowInput(AAllowed); }

// Annotation board and overlay.
void TfrmCustomRemoteHostForm::SetDrawingAllowed(bool AAllowed) { FAnnotEnabled = AAllowed; }
void TfrmCustomRemoteHostForm::ClearDrawings() {}
void TfrmCustomRemoteHostForm::ClearAnnotationBoard() {}
void TfrmCustomRemoteHostForm::AnnotationMemberJoined(const TqxPeerID&) {}
void TfrmCustomRemoteHostForm::AnnotationMemberLeft(const TqxPeerID&) {}
void TfrmCustomRemoteHostForm::AnnounceDrawingState() {}
void TfrmCustomRemoteHostForm::RebuildOverlay() {}

// Host-control commands, host events and the screen list.
void TfrmCustomRemoteHostForm::AnnounceScreens() {
  auto source = FVideo->Source();
  if (!FChannels || !source || !FChannels->ReadyForScreens()) return;
  TqxScreenListInput in;
  in.Monitors = EnumerateMonitors();
  auto selectable = std::dynamic_pointer_cast<IqxMonitorSelectable>(source);
  in.ActiveIndex = selectable ? selectable->GetMonitorIndex() : -1;
  in.TransferScale = FSwitches->TransferScale();
  in.KeyboardLayout = CurrentKeyboardLayout();
  in.Elevated = FElevated;
  in.Geometry = source->GetGeometry();
  FChannels->SendScreens(in);
}

void TfrmCustomRemoteHostForm::SwitchMonitor(int32_t AIndex) {
  if (FSwitches->SwitchMonitor(FVideo->Source(), AIndex)) RequestKeyframe();
}

void TfrmCustomRemoteHostForm::ApplyTransferScale(int32_t APercent) {
  FSwitches->ApplyTransferScale(FVideo->Source(), APercent);
}

void TfrmCustomRemoteHostForm::WallpaperCommand(bool AHide) {
  if (!AHide) {
    RestoreWallpaper();
  } else if (HideWallpaper()) {
    Log("Hintergrundbild für die Dauer der Fernwartung ausgeblendet.");
  }
}

void TfrmCustomRemoteHostForm::SendHostEvent(const std::string& AEvent, const std::string& AKind,
                                             const std::string& AInfo, int32_t AExpiresSeconds) {
  if (FChannels) FChannels->SendHostEvent(AEvent, AKind, AInfo, AExpiresSeconds);
}

// Diagnostics packages are not part of this program yet: a technician's request gets the
// answer of a host where they are switched off.
void TfrmCustomRemoteHostForm::StartDiagnostics(const std::string& ARequestId, const TqxPeerID&) {
  Log("Diagnosepakete sind ausgeschaltet.");
  PJSON event = NewJSONObject();
  event->PutS("event", "diag").PutS("state", "declined").PutS("info", "Diagnosepakete sind beim Kunden ausgeschaltet.");
  if (!ARequestId.empty()) event->PutS("requestId", ARequestId);
  if (FChannels) FChannels->SendEvent(event);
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
void TfrmCustomRemoteHostForm::CloseShareView() {}

// Elevation and reboot handover.
bool TfrmCustomRemoteHostForm::ResumePipeHeld() { return false; }
void TfrmCustomRemoteHostForm::ReportResumeResult(bool) {}
void TfrmCustomRemoteHostForm::PrepareElevatedStart() {}
void TfrmCustomRemoteHostForm::RequestRestartByUser(const std::string&) {}

// Diagnostics on the user's own initiative, and its working folder.
void TfrmCustomRemoteHostForm::StartDiagnosticsByUser() {}
void TfrmCustomRemoteHostForm::DeleteDiagnosticsFolder() {
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  if (n == 0 || n > MAX_PATH) return;
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(temp) / L"Fernwartung-Diagnose", ignored);
}

// Self-update and file drops.
void TfrmCustomRemoteHostForm::InstallUpdate() {}
void TfrmCustomRemoteHostForm::UpdateTick() {}
void TfrmCustomRemoteHostForm::ExpireDropGroups() {}

}  // namespace qx
