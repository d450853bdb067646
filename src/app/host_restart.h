#pragma once
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "core/intf.h"
#include "core/main_queue.h"
#include "host/host_config.h"
#include "host/resume_ticket.h"
#include "host/win/resume_pipe.h"

namespace qx {

// The Windows calls of a handover that tests must not make for real (the reboot) or that
// wine cannot make (elevation and the desktop shell's automation).
class IqxRestartPlatform {
 public:
  virtual ~IqxRestartPlatform() = default;
  virtual bool StartElevated(const std::string& AProgram, const std::string& AArguments, bool& AUserCancelled,
                             std::string& AError) = 0;
  virtual bool StartAsShellUser(const std::string& AProgram, const std::string& AArguments, std::string& AError) = 0;
  virtual std::string ShellUserSid() = 0;
  virtual bool RestartComputer(const std::string& AReason, std::string& AError) = 0;
};
std::unique_ptr<IqxRestartPlatform> NewWindowsRestartPlatform();

// What the handover needs of the main window.
struct TqxRestartWindow {
  std::function<std::shared_ptr<IqxRemoteSession>()> Session;
  std::function<bool()> Elevated;
  std::function<std::string()> IniFileName;
  std::function<TqxGatewaySite()> SelectedSite;
  std::function<void(const std::string&)> Log;
  std::function<void(const std::string& AEvent, const std::string& AKind, const std::string& AInfo, int32_t AExpires)>
      SendHostEvent;
  std::function<void()> BringToFront;
  std::function<void()> HideToTray;
  std::function<void(const std::string&)> ShowError;
  std::function<void(const std::string&)> ShowInfo;
  // The successor owns the session now: end without closing it.
  std::function<void()> EndForSuccessor;
  // Takes the session up again at the gateway with the ticket; throws on failure.
  std::function<void(const TqxResumeTicket&)> ResumeSession;
};

// The restart with handover: the user's consent, the ticket, the successor's start, the
// reboot, and the successor's resume. Main thread only; the pipe and the session call in
// through the queue.
class TqxHostRestart {
 public:
  TqxHostRestart(TqxRestartWindow AWindow, std::shared_ptr<TqxClosureQueue> AQueue,
                 std::unique_ptr<IqxRestartPlatform> APlatform);
  ~TqxHostRestart();
  TqxHostRestart(const TqxHostRestart&) = delete;
  TqxHostRestart& operator=(const TqxHostRestart&) = delete;

  bool HandingOver() const { return FHandingOver; }
  void StartRestart(const std::string& AMode, const TqxPeerID& ASender);
  void ResumeOnStartup();
  void ResumeFromPipeOnStartup(const std::string& APipeName);
  bool ResumePipeHeld() const { return FResumePipe != INVALID_HANDLE_VALUE; }
  void ReportResumeResult(bool ASuccess);

 private:
  void HandleHandoverQueued(bool AGranted, const std::string& AKind, const std::string& ATicket, int AExpiresSeconds,
                            const std::string& AError);
  void ApplyHandover(bool AGranted, const std::string& AKind, const std::string& ATicket, int AExpiresSeconds,
                     const std::string& AError);
  void AbortHandover(const std::string& AEvent, const std::string& AMessage);
  void PrepareReboot(const TqxResumeTicket& ATicket);
  void PrepareRebootForShellUser(const TqxResumeTicket& ATicket);
  void Reboot(const TqxResumeTicket& ATicket);
  void StartElevated(const TqxResumeTicket& ATicket);
  void StartUnelevated(const TqxResumeTicket& ATicket);
  void NewPipeServer(const TqxResumeTicket& ATicket, const std::string& AAllowedSid);
  void HandlePipeResultQueued(bool ASuccess, const std::string& AInfo);
  void ApplyPipeResult(bool ASuccess, const std::string& AInfo);
  void ResumeSession(const TqxResumeTicket& ATicket);
  int32_t Remaining(const TqxResumeTicket& ATicket) const;

  TqxRestartWindow FWindow;
  std::weak_ptr<TqxClosureQueue> FQueue;
  std::unique_ptr<IqxRestartPlatform> FPlatform;
  std::shared_ptr<bool> FAlive = std::make_shared<bool>(true);
  bool FHandingOver = false;
  std::string FHandoverKind;
  std::unique_ptr<TqxResumePipeServer> FPipeServer;
  TqxResumeTicket FRebootTicket;
  HANDLE FResumePipe = INVALID_HANDLE_VALUE;
};

}  // namespace qx
