// The main window's part of the self-update.
#include "app/frm_remote_host.h"
#include "core/win/win_text.h"
#include "host/win/brand_resource.h"
#include "protocol/session.h"
#include "update/update_files.h"

namespace qx {

void TfrmCustomRemoteHostForm::UpdateTick() {
  // The schedule decides from the update setting and the agent's ready state which of the four
  // actions are due on this tick.
  const TqxUpdateTickActions actions = FUpdate->Schedule().Tick(FConfig.UpdateEnabled(), FUpdate->Agent().Ready());
  if (actions.LogBrand && !CurrentBrand().CustomerId.empty())
    LogFmt("Kundenkonfiguration: %s (%s), %d Gateway-Standort(e).", CurrentBrand().CustomerId,
           CurrentBrand().CustomerName, CurrentBrand().Sites.size());
  if (actions.Confirm) ConfirmUpdate(FUpdate->ProgramFile());
  if (actions.Check) {
    const auto& sites = FConfig.Sites();
    // A check runs only when at least one site is configured, against the site currently selected.
    if (!sites.empty()) FUpdate->Agent().Check(SelectedSite().Url);
  }
  if (actions.Offer) OfferUpdate();
}

// Records the ready version and offers it right away; OfferUpdate may still decline.
void TfrmCustomRemoteHostForm::UpdateReady() {
  FUpdateReady = true;
  FUpdateVersion = FUpdate->Agent().ReadyInfo().Version;
  OfferUpdate();
}

void TfrmCustomRemoteHostForm::OfferUpdate() {
  const TqxOfferState state{FUpdate->Agent().Ready(), !TechnicianList().empty(), FHandingOver, FDiagRunning,
                            FQuit.Quitting()};
  // TakeOffer weighs the ready state, connected technicians, handover, a running diagnostics
  // package and quitting; false means no prompt this time.
  if (!FUpdate->Schedule().TakeOffer(state)) return;
  ShowMainWindow();
  const std::string version = FUpdate->Agent().ReadyInfo().Version;
  if (ConfirmWithButtons(FHandle, BrandProductName(),
                         Format("Eine neue Version der Fernwartung (%s) ist bereit.\r\n\r\nJetzt neu starten? Das "
                                "dauert nur wenige Sekunden.",
                                version),
                         "Jetzt neu starten", "Später"))
    ApplyUpdate();
  else
    Log("Update auf später verschoben - über das Symbol der Fernwartung jederzeit möglich.");
}

// The tray item.
void TfrmCustomRemoteHostForm::InstallUpdate() { TrayUpdateClick(); }

void TfrmCustomRemoteHostForm::TrayUpdateClick() {
  // A tray click does nothing until an update is ready; with technicians connected the user must
  // first confirm that the connection will be cut.
  if (!FUpdate->Agent().Ready()) return;
  if (!TechnicianList().empty()) {
    ShowMainWindow();
    if (!ConfirmWithButtons(FHandle, BrandProductName(),
                            "Für das Update startet die Fernwartung neu; die laufende Verbindung zum "
                            "Servicemitarbeiter wird dabei getrennt.\r\n\r\nTrotzdem jetzt aktualisieren?",
                            "Jetzt aktualisieren", "Abbrechen"))
      return;
  }
  ApplyUpdate();
}

void TfrmCustomRemoteHostForm::ApplyUpdate() {
  const TqxSessionState state = FSession ? FSession->GetState() : ssIdle;
  const std::string extra =
      UpdateRestartExtra(state == ssRegistered || state == ssRunning, FUpdate->StartedWithAutoRun());
  std::string error;
  // On failure the program keeps running: the error is logged and shown in a warning box over the
  // main window.
  if (!FUpdate->Agent().Apply(extra, error)) {
    Log("Update nicht möglich: " + error);
    ShowMainWindow();
    MessageBoxW(FHandle, WideFromUtf8("Das Update konnte nicht installiert werden:\r\n\r\n" + error).c_str(),
                WideFromUtf8(BrandProductName()).c_str(), MB_OK | MB_ICONWARNING);
    return;
  }
  LogFmt("Update auf %s: die neue Fassung startet.", FUpdate->Agent().ReadyInfo().Version);
  // After a successful Apply, quitting is marked and an open session is closed as requested by the
  // user; an exception from that close is ignored before the window is destroyed.
  FQuit.Begin();
  if (FSession && FSession->GetState() != ssClosed) {
    try {
      FSession->CloseSession(crUserRequested);
    } catch (const std::exception&) {
      // The program ends either way.
    }
  }
  DestroyWindow(FHandle);
}

}  // namespace qx
