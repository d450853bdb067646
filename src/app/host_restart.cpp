/*
 * Carries the session across a restart of the program or the computer. StartRestart checks and
 * confirms a technician's request, marks a handover as running and asks the gateway, through the
 * session, for a resume ticket. ApplyHandover fills a TqxResumeTicket from the grant. Depending on
 * the requested mode and current elevation, it starts an elevated copy, starts a standard-rights
 * copy as the shell user, or prepares a reboot directly or through a helper run as the shell user.
 * The gateway's answer and the pipe server's result both arrive on other threads and are queued
 * onto the main thread behind a weak check of FAlive. On startup, ResumeOnStartup or
 * ResumeFromPipeOnStartup loads the ticket and reconnects.
 */
#include "app/host_restart.h"

#include "app/frm_resume_prompt.h"
#include "core/platform.h"
#include "host/win/brand_resource.h"
#include "host/win/elevation.h"
#include "host/win/resume_store.h"
#include "utils/format.h"
#include "utils/unicode.h"

namespace qx {

namespace {

// Forwards each call to the platform functions. Where a free function shares a member's name, the
// qx:: prefix is required because the member would otherwise hide it.
class TWindowsRestartPlatform : public IqxRestartPlatform {
 public:
  bool StartElevated(const std::string& AProgram, const std::string& AArguments, bool& AUserCancelled,
                     std::string& AError) override {
    return StartElevatedProcess(AProgram, AArguments, AUserCancelled, AError);
  }
  bool StartAsShellUser(const std::string& AProgram, const std::string& AArguments, std::string& AError) override {
    return qx::StartAsShellUser(AProgram, AArguments, AError);
  }
  std::string ShellUserSid() override { return qx::ShellUserSid(); }
  bool RestartComputer(const std::string& AReason, std::string& AError) override {
    return qx::RestartComputer(AReason, AError);
  }
};

// Ends with a line break, so the error detail appended to it shows on the next line of the
// message.
constexpr const char* kPrepareFailed = "Der Neustart mit Fortsetzung konnte nicht vorbereitet werden.\r\n";

}  // namespace

std::unique_ptr<IqxRestartPlatform> NewWindowsRestartPlatform() { return std::make_unique<TWindowsRestartPlatform>(); }

TqxHostRestart::TqxHostRestart(TqxRestartWindow AWindow, std::shared_ptr<TqxClosureQueue> AQueue,
                               std::unique_ptr<IqxRestartPlatform> APlatform)
    : FWindow(std::move(AWindow)), FQueue(AQueue), FPlatform(std::move(APlatform)) {}

// The pipe server goes first. Then the reboot ticket kept for the shell-user helper is wiped, and
// a false result is reported through FResumePipe.
TqxHostRestart::~TqxHostRestart() {
  *FAlive = false;
  FPipeServer.reset();
  WipeResumeTicket(FRebootTicket);
  ReportResumeResult(false);
}

int32_t TqxHostRestart::Remaining(const TqxResumeTicket& ATicket) const {
  return ResumeRemainingSeconds(ATicket, NowUtcDateTime());
}

void TqxHostRestart::StartRestart(const std::string& AMode, const TqxPeerID& ASender) {
  auto session = FWindow.Session();
  const TqxSessionState state = session ? session->GetState() : ssClosed;
  const PJSON members = session ? session->GetMembers() : nullptr;
  const TqxRestartCheck check =
      CheckRestartRequest(AMode, FHandingOver, state == ssRegistered || state == ssRunning,
                          members ? static_cast<int>(members->Length()) : 0, FWindow.Elevated());
  if (!check.Log.empty()) FWindow.Log(check.Log);
  // The check's log line is written even when the request is then ignored. A decline reason is
  // sent to the technician, and nothing else happens.
  if (check.Ignore) return;
  if (!check.DeclineInfo.empty()) return FWindow.SendHostEvent("handover-declined", AMode, check.DeclineInfo, 0);

  const bool hasSender = !ASender.empty();
  std::string name;
  if (hasSender) {
    name = session->PeerName(ASender);
    if (name.empty()) name = "Der Servicemitarbeiter";
    FWindow.SendHostEvent("handover-requested", AMode, "", 0);
  }
  // Returning to standard rights asks the user nothing. Every other mode needs a yes in the
  // prompt, and a no is reported as handover-declined.
  if (AMode == "unelevate") {
    FWindow.Log("Die Fernwartung wechselt zurück zu Standardrechten.");
  } else {
    const TqxRestartPrompt prompt = RestartPrompt(AMode, name, hasSender);
    FWindow.BringToFront();
    if (!TfrmResumePrompt::Confirm(BrandProductName(), prompt.Text, prompt.YesCaption, "Nein")) {
      FWindow.Log("Neustart vom Benutzer abgelehnt.");
      FWindow.SendHostEvent("handover-declined", AMode, "Der Kunde hat abgelehnt.", 0);
      return;
    }
  }
  if (AMode == "elevate") FWindow.HideToTray();

  // FHandingOver is passed to CheckRestartRequest for later requests and stays set until
  // AbortHandover clears it.
  FHandingOver = true;
  FHandoverKind = AMode;
  session = FWindow.Session();  // the prompt ran the message loop
  try {
    if (!session) throw std::runtime_error("Die Sitzung besteht nicht mehr.");
    // The gateway's answer may arrive on another thread, so the callback only queues it. Any
    // exception up to RequestHandover, a vanished session included, aborts the handover.
    session->SetOnHandover([this, alive = std::weak_ptr<bool>(FAlive)](bool AGranted, const std::string& AKind,
                                                                       const std::string& ATicket, int AExpires,
                                                                       const std::string& AError) {
      if (alive.lock()) HandleHandoverQueued(AGranted, AKind, ATicket, AExpires, AError);
    });
    FWindow.Log("Neustart mit Fortsetzung wird vorbereitet ...");
    session->RequestHandover(GatewayHandoverKind(AMode));
  } catch (const std::exception& e) {
    AbortHandover("handover-failed", e.what());
  }
}

void TqxHostRestart::HandleHandoverQueued(bool AGranted, const std::string& AKind, const std::string& ATicket,
                                          int AExpiresSeconds, const std::string& AError) {
  auto queue = FQueue.lock();
  if (!queue) return;
  // Arguments are captured by value because the call runs later on the main thread. Without a
  // queue the answer is dropped.
  queue->Queue([this, alive = std::weak_ptr<bool>(FAlive), AGranted, AKind, ATicket, AExpiresSeconds, AError] {
    if (alive.lock()) ApplyHandover(AGranted, AKind, ATicket, AExpiresSeconds, AError);
  });
}

void TqxHostRestart::ApplyHandover(bool AGranted, const std::string& AKind, const std::string& ATicket,
                                   int AExpiresSeconds, const std::string& AError) {
  // The callback is removed first. An answer that arrives after AbortHandover cleared FHandingOver
  // is then ignored.
  if (auto session = FWindow.Session()) session->SetOnHandover(nullptr);
  if (!FHandingOver) return;
  if (!AGranted) return AbortHandover("handover-failed", "Das Gateway hat den Neustart abgelehnt: " + AError);
  auto session = FWindow.Session();
  const TqxGatewaySite site = FWindow.SelectedSite();
  TqxResumeTicket ticket;
  ticket.SessionID = session ? session->GetSessionID() : std::string();
  ticket.Ticket = ATicket;
  ticket.Kind = AKind;
  ticket.SiteName = site.Name;
  ticket.GatewayUrl = site.Url;
  ticket.IniFileName = FWindow.IniFileName();
  ticket.MachineName = ResumeMachineName();
  // Expiry is now plus the gateway's seconds: 300 seconds granted at 10:00:00 UTC gives 10:05:00.
  ticket.ExpiresUtc = NowUtcDateTime().AddSeconds(AExpiresSeconds);
  // The step follows the mode the user agreed to (FHandoverKind) and whether this process is
  // elevated. The gateway's AKind is only stored on the ticket.
  switch (HandoverStepFor(FHandoverKind, FWindow.Elevated())) {
    case TqxHandoverStep::hsStartElevated: StartElevated(ticket); break;
    case TqxHandoverStep::hsStartUnelevated: StartUnelevated(ticket); break;
    case TqxHandoverStep::hsPrepareReboot: PrepareReboot(ticket); break;
    case TqxHandoverStep::hsPrepareRebootForShellUser: PrepareRebootForShellUser(ticket); break;
    case TqxHandoverStep::hsNone: break;
  }
  // This local copy is wiped once the step has used it. The shell-user reboot keeps its own copy
  // in FRebootTicket.
  WipeResumeTicket(ticket);
}

void TqxHostRestart::AbortHandover(const std::string& AEvent, const std::string& AMessage) {
  const std::string mode = FHandoverKind;
  FHandingOver = false;
  FHandoverKind.clear();
  if (auto session = FWindow.Session()) {
    session->SetOnHandover(nullptr);
    // A failing CancelHandover is only logged, so the log line and the event below are still
    // written.
    try {
      session->CancelHandover();
    } catch (const std::exception& e) {
      FWindow.Log(e.what());
    }
  }
  FWindow.Log("Neustart mit Fortsetzung abgebrochen: " + AMessage);
  FWindow.SendHostEvent(AEvent, mode, AMessage, 0);
}

void TqxHostRestart::PrepareReboot(const TqxResumeTicket& ATicket) {
  std::string error;
  // The ticket is stored before the autostart entry. If the entry fails, the stored ticket is
  // deleted again. Each failure aborts the handover first, then shows the error.
  if (!SaveResumeTicket(ATicket, error)) {
    AbortHandover("handover-failed", "Die Fortsetzung konnte nicht vorbereitet werden: " + error);
    return FWindow.ShowError(kPrepareFailed + error);
  }
  if (!WriteResumeAutostart(ResumeAutostartCommandLine(ProgramFilePath(), FWindow.IniFileName()), error)) {
    DeleteResumeTicket();
    AbortHandover("handover-failed", "Der Autostart für die Fortsetzung konnte nicht eingetragen werden: " + error);
    return FWindow.ShowError(kPrepareFailed + error);
  }
  Reboot(ATicket);
}

void TqxHostRestart::NewPipeServer(const TqxResumeTicket& ATicket, const std::string& AAllowedSid) {
  FPipeServer.reset();
  // Any previous server is destroyed before the new one is made. An empty SID is passed for the
  // elevated copy, and the shell user's SID otherwise.
  FPipeServer = std::make_unique<TqxResumePipeServer>(ATicket, kResumePipeTimeoutMs, AAllowedSid);
  FPipeServer->SetOnResult([this, alive = std::weak_ptr<bool>(FAlive)](bool ASuccess, const std::string& AInfo) {
    if (alive.lock()) HandlePipeResultQueued(ASuccess, AInfo);
  });
  FPipeServer->Start();
}

void TqxHostRestart::PrepareRebootForShellUser(const TqxResumeTicket& ATicket) {
  // The ticket waits in FRebootTicket while the helper, started as the shell user with -SAVERESUME
  // and the pipe name, saves it. ApplyPipeResult then reboots or aborts.
  FRebootTicket = ATicket;
  NewPipeServer(ATicket, FPlatform->ShellUserSid());
  std::string error;
  if (FPlatform->StartAsShellUser(ProgramFilePath(), "-SAVERESUME:" + FPipeServer->PipeName(), error)) {
    FWindow.Log("Die Fortsetzung nach dem Neustart wird für den angemeldeten Benutzer vorbereitet ...");
    return;
  }
  FPipeServer->Cancel();
  AbortHandover("handover-failed",
                "Die Fortsetzung konnte nicht für den angemeldeten Benutzer vorbereitet werden: " + error);
  FWindow.ShowError(kPrepareFailed + error);
}

void TqxHostRestart::Reboot(const TqxResumeTicket& ATicket) {
  const int32_t remaining = Remaining(ATicket);
  // handover-started goes out before the restart is tried. If RestartComputer fails, the
  // technician gets handover-manual with the error, the user is asked to restart by hand, and
  // FHandingOver stays set.
  FWindow.SendHostEvent("handover-started", ATicket.Kind, "", remaining);
  FWindow.Log("Der Computer wird neu gestartet; die Fernwartung setzt nach der Anmeldung fort.");
  std::string error;
  if (FPlatform->RestartComputer(
          Format("Neustart für die %s. Die Fernwartung wird nach der Anmeldung fortgesetzt.", BrandProductName()),
          error))
    return;
  FWindow.Log("Automatischer Neustart nicht möglich: " + error);
  FWindow.SendHostEvent("handover-manual", ATicket.Kind, error, remaining);
  FWindow.ShowInfo("Der Computer konnte nicht automatisch neu gestartet werden (" + error +
                   ").\r\n\r\nBitte starten Sie ihn jetzt selbst neu. Die Fernwartung wird nach der Anmeldung "
                   "fortgesetzt.");
}

void TqxHostRestart::StartElevated(const TqxResumeTicket& ATicket) {
  NewPipeServer(ATicket, std::string());
  bool cancelled = false;
  std::string error;
  // cancelled separates a declined Windows elevation prompt (uac-declined) from other start
  // failures (handover-failed). In either case the pipe server is cancelled first.
  if (FPlatform->StartElevated(ProgramFilePath(), ResumePipeArguments(FPipeServer->PipeName(), FWindow.IniFileName()),
                               cancelled, error)) {
    FWindow.SendHostEvent("handover-started", ATicket.Kind, "", Remaining(ATicket));
    FWindow.Log("Die Fernwartung wird mit Administratorrechten gestartet ...");
    return;
  }
  FPipeServer->Cancel();
  if (cancelled)
    AbortHandover("uac-declined", "Die Windows-Abfrage nach Administratorrechten wurde abgelehnt.");
  else
    AbortHandover("handover-failed",
                  "Die Fernwartung konnte nicht mit Administratorrechten gestartet werden: " + error);
}

void TqxHostRestart::StartUnelevated(const TqxResumeTicket& ATicket) {
  NewPipeServer(ATicket, FPlatform->ShellUserSid());
  std::string error;
  if (!FPlatform->StartAsShellUser(ProgramFilePath(),
                                   ResumePipeArguments(FPipeServer->PipeName(), FWindow.IniFileName()), error)) {
    FPipeServer->Cancel();
    return AbortHandover("handover-failed",
                         "Die Fernwartung konnte nicht mit Standardrechten gestartet werden: " + error);
  }
  FWindow.SendHostEvent("handover-started", "unelevate", "", Remaining(ATicket));
  FWindow.Log("Die Fernwartung wird mit Standardrechten fortgesetzt ...");
}

void TqxHostRestart::HandlePipeResultQueued(bool ASuccess, const std::string& AInfo) {
  auto queue = FQueue.lock();
  if (!queue) return;
  queue->Queue([this, alive = std::weak_ptr<bool>(FAlive), ASuccess, AInfo] {
    if (alive.lock()) ApplyPipeResult(ASuccess, AInfo);
  });
}

void TqxHostRestart::ApplyPipeResult(bool ASuccess, const std::string& AInfo) {
  if (!FHandingOver) return;
  // For reboot, the pipe reports on the helper that saves the ticket: success wipes FRebootTicket
  // and reboots with a copy, and failure aborts and shows the error. For the other modes it
  // reports the started copy's result, and success ends this instance through EndForSuccessor.
  if (FHandoverKind == "reboot") {
    if (ASuccess) {
      const TqxResumeTicket ticket = FRebootTicket;
      WipeResumeTicket(FRebootTicket);
      return Reboot(ticket);
    }
    WipeResumeTicket(FRebootTicket);
    const std::string text =
        "Die Fortsetzung konnte nicht für den angemeldeten Benutzer vorbereitet werden (" + AInfo + ").";
    AbortHandover("handover-failed", text);
    return FWindow.ShowError(kPrepareFailed + text);
  }
  if (!ASuccess) return AbortHandover("handover-failed", AInfo);
  FWindow.Log(AInfo);
  FWindow.EndForSuccessor();
}

void TqxHostRestart::ResumeOnStartup() {
  auto queue = FQueue.lock();
  if (!queue) return;
  queue->Queue([this, alive = std::weak_ptr<bool>(FAlive)] {
    if (!alive.lock()) return;
    // The autostart entry is removed before the ticket is loaded, so it goes even when no ticket
    // can be read. A 15-second countdown then resumes the session unless the user cancels.
    RemoveResumeAutostart();
    TqxResumeTicket ticket;
    std::string error;
    if (!LoadResumeTicket(ticket, error)) return FWindow.Log("Keine Fortsetzung nach dem Neustart: " + error);
    if (TfrmResumePrompt::Countdown(BrandProductName(),
                                    "Ihr Computer wurde für die Fernwartung neu gestartet. Die Verbindung zum "
                                    "Servicemitarbeiter wird gleich wiederhergestellt.",
                                    "Fortsetzung in %d Sekunden ...", "Jetzt fortsetzen", "Abbrechen", 15))
      ResumeSession(ticket);
    else
      FWindow.Log("Die Fortsetzung nach dem Neustart wurde abgebrochen.");
    WipeResumeTicket(ticket);
  });
}

void TqxHostRestart::ResumeFromPipeOnStartup(const std::string& APipeName) {
  auto queue = FQueue.lock();
  if (!queue) return;
  queue->Queue([this, alive = std::weak_ptr<bool>(FAlive), APipeName] {
    if (!alive.lock()) return;
    TqxResumeTicket ticket;
    std::string error;
    HANDLE pipe = INVALID_HANDLE_VALUE;
    // The pipe handle stays in FResumePipe, so ReportResumeResult can later send the outcome to
    // the other end.
    if (!ReceiveResumeTicket(APipeName, kResumeReceiveTimeoutMs, ticket, pipe, error)) {
      FWindow.Log("Keine Fortsetzung über die Übergabe: " + error);
      return FWindow.ShowError("Die Fernwartung konnte nicht fortgesetzt werden.\r\n" + error);
    }
    FResumePipe = pipe;
    ResumeSession(ticket);
    WipeResumeTicket(ticket);
  });
}

void TqxHostRestart::ResumeSession(const TqxResumeTicket& ATicket) {
  try {
    FWindow.ResumeSession(ATicket);
  } catch (const std::exception& e) {
    FWindow.Log(Format("Die Verbindung ist fehlgeschlagen: %s", e.what()));
    // A failed reconnect is reported as false through FResumePipe before the error is shown.
    ReportResumeResult(false);
    FWindow.ShowError(std::string("Die Fernwartung konnte nicht fortgesetzt werden.\r\n") + e.what());
  }
}

void TqxHostRestart::ReportResumeResult(bool ASuccess) { qx::ReportResumeResult(FResumePipe, ASuccess); }

}  // namespace qx
