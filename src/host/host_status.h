#pragma once
#include <string>
#include <vector>

#include "core/types.h"
#include "utils/json.h"

namespace qx {

// What the main window shows about its connection. The window fills the input from its
// session and applies the result to its controls.
struct TqxStatusInput {
  bool HasSession = false;
  bool Connecting = false;  // before a session exists: the gateway's key is being fetched
  TqxSessionState State = ssIdle;
  bool Active = false;  // the session exists and reports itself activated
  std::string LastError;
  int LeaseSeconds = 0;  // remaining seconds of the reconnect lease
  // Technicians in the session's member directory; -1 when unknown. A running session
  // without any (say restored after a gateway outage) reads as waiting for the service.
  int Technicians = -1;
  bool HasSessionNumber = false;
  std::string ProductName;
  std::string WelcomeTitle;
};

struct TqxStatusTexts {
  std::string PrimaryCaption;
  bool AllowInputEnabled = false;
  bool CopyEnabled = false;
  bool SiteChooserEnabled = true;
  std::string State;
  std::string WelcomeTitle;
  std::string WelcomeSubtitle;
  bool LeaseVisible = false;
  std::string Lease;
};

TqxStatusTexts StatusTexts(const TqxStatusInput& AInput);

// The log line the window writes for a session state it is told about; empty for none.
std::string SessionStateLogText(TqxSessionState AState, TqxCloseReason AReason);

// The connected technicians from the session's member directory, in its order: the name,
// else "Servicemitarbeiter " and the first 8 characters of the peer identifier; viewers
// get " (sieht zu)".
std::vector<std::string> TechnicianEntries(const PJSON& AMembers);
std::string TechnicianList(const PJSON& AMembers);
int ControllerCount(const PJSON& AMembers);

struct TqxTechnicianInput {
  std::string List;  // TechnicianList
  int Controllers = 0;
  bool Elevated = false;
  bool DiagEnabled = true;
  bool DiagRunning = false;
  std::string ProductName;
};

// Everything that follows who is connected: label, tray submenu and tip, clipboard and
// the tray items that need a technician.
struct TqxTechnicianView {
  std::string Label;
  std::vector<std::string> MenuEntries;  // disabled items of the technicians submenu
  std::string TrayTip;
  bool ClipboardEnabled = false;
  bool RestartEnabled = false;
  bool ElevateEnabled = false;
  std::string ElevateCaption;
  bool DiagnosticsVisible = false;
  bool DiagnosticsEnabled = false;
};

TqxTechnicianView TechnicianView(const TqxTechnicianInput& AInput);

// Log line and balloon text for a technician who joined or left.
struct TqxMembershipTexts {
  std::string Log;
  std::string Balloon;
};

// ADisplayName empty gives "Ein Servicemitarbeiter".
TqxMembershipTexts MembershipTexts(const std::string& ADisplayName, TqxRemoteRole ARole, bool AJoined);

// The automatic reconnect after a session ended: armed for five seconds unless the user
// ended it, the box is off or a restart handover runs.
class TqxReconnectCountdown {
 public:
  static constexpr int kSeconds = 5;

  // True when the countdown was armed.
  bool SessionClosed(TqxCloseReason AReason, bool AAutoReconnect, bool AHandingOver);
  void Cancel() { FRemaining = 0; }
  // One second passed; true exactly when the countdown runs out now (time to connect).
  bool Tick();
  int Remaining() const { return FRemaining; }

 private:
  int FRemaining = 0;
};

// The message box text after a session ended without automatic reconnect; empty when the
// end needs none (only a failed handshake is shown).
std::string CloseErrorMessage(TqxCloseReason AReason, const std::string& AInfo);

// What a user reads about a failed connection: a German sentence that says what to do
// instead of a gateway's answer (English text, raw JSON); the detail belongs in the log.
// Texts that are already meant for the user pass unchanged.
std::string ConnectErrorForUser(const std::string& ADetail);

// An operator's request to end the program is honoured once; later ones change nothing.
class TqxQuitRequest {
 public:
  bool Begin();
  bool Quitting() const { return FQuitting; }

 private:
  bool FQuitting = false;
};

// A window's place on the screen, in pixels.
struct TqxWindowBox {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  bool operator==(const TqxWindowBox&) const = default;
};

// Keeps a window that wants AWanted's size inside the work area (the screen without the
// task bar): moved up and left as far as needed, and no taller or wider than the area.
TqxWindowBox FitIntoWorkArea(const TqxWindowBox& AWanted, const TqxWindowBox& AWorkArea);

// One line of the window's log: "hh:nn:ss", two blanks, the text.
std::string WindowLogLine(int AHour, int AMinute, int ASecond, const std::string& AText);

}  // namespace qx
