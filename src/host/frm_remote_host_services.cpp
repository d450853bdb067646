// The main window's calls into the services of a session. The connection lifecycle calls
// each of these at its place; a service that is not part of the program yet does
// nothing here, and its own work fills in its operations.
#include "host/frm_remote_host.h"

namespace qx {

// Channel wiring and host-control commands: opens every topic channel of the new session.
void TfrmCustomRemoteHostForm::WireChannels() {}

// Screen frames: the source is made by BuildSession; the pump captures and sends.
void TfrmCustomRemoteHostForm::StartFrameSource() {
  if (FSource) FSource->Start();
}
void TfrmCustomRemoteHostForm::StopFrameSource() {
  if (FSource) FSource->Stop();
}
void TfrmCustomRemoteHostForm::RequestKeyframe() {
  if (FSource) FSource->RequestKeyframe();
}
void TfrmCustomRemoteHostForm::StartFramePump() {}
void TfrmCustomRemoteHostForm::StopFramePump() {}
void TfrmCustomRemoteHostForm::AdaptFrameQuality() {}

// Clipboard synchronisation.
void TfrmCustomRemoteHostForm::StartClipboardBridge() {}
void TfrmCustomRemoteHostForm::StopClipboardBridge() {}
void TfrmCustomRemoteHostForm::EnableClipboardBridge(bool) {}

// Input injection: the technician's mouse and keyboard.
void TfrmCustomRemoteHostForm::SetInputAllowed(bool) {}

// Annotation board and overlay.
void TfrmCustomRemoteHostForm::SetDrawingAllowed(bool AAllowed) { FAnnotEnabled = AAllowed; }
void TfrmCustomRemoteHostForm::ClearDrawings() {}
void TfrmCustomRemoteHostForm::ClearAnnotationBoard() {}
void TfrmCustomRemoteHostForm::AnnotationMemberJoined(const TqxPeerID&) {}
void TfrmCustomRemoteHostForm::AnnotationMemberLeft(const TqxPeerID&) {}
void TfrmCustomRemoteHostForm::AnnounceDrawingState() {}
void TfrmCustomRemoteHostForm::RebuildOverlay() {}

// Host-control commands: wallpaper, screen list, host events.
bool TfrmCustomRemoteHostForm::WallpaperHidden() { return false; }
void TfrmCustomRemoteHostForm::RestoreWallpaper() {}
void TfrmCustomRemoteHostForm::SendScreenList() {}
void TfrmCustomRemoteHostForm::SendHostEvent(const std::string&, const std::string&) {}

// Share view of a technician's screen.
void TfrmCustomRemoteHostForm::CloseShareView() {}

// Elevation and reboot handover.
bool TfrmCustomRemoteHostForm::ResumePipeHeld() { return false; }
void TfrmCustomRemoteHostForm::ReportResumeResult(bool) {}
void TfrmCustomRemoteHostForm::PrepareElevatedStart() {}
void TfrmCustomRemoteHostForm::RequestRestartByUser(const std::string&) {}

// Diagnostics on the user's own initiative.
void TfrmCustomRemoteHostForm::StartDiagnosticsByUser() {}

// Self-update and file drops.
void TfrmCustomRemoteHostForm::InstallUpdate() {}
void TfrmCustomRemoteHostForm::UpdateTick() {}
void TfrmCustomRemoteHostForm::ExpireDropGroups() {}

}  // namespace qx
