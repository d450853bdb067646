/*
 * Turns session, member-directory and window facts into the German texts and switch states of the
 * main window, without calling any window function itself. The window fills TqxStatusInput or
 * TqxTechnicianInput and applies the returned structs. TechnicianList feeds
 * TqxTechnicianInput::List, and TechnicianView splits that list again at ", ".
 * TqxReconnectCountdown is armed by SessionClosed and driven by one Tick per second, and the
 * connect-error helpers turn gateway details into sentences for the user.
 */
#include "host/host_status.h"

#include <algorithm>

#include "utils/format.h"
#include "utils/unicode.h"

namespace qx {

namespace {

// The first ACount characters (code points) of a UTF-8 text.
std::string FirstCharacters(const std::string& AText, size_t ACount) {
  std::u16string wide = Utf8ToUtf16(AText);
  size_t units = 0;
  for (size_t n = 0; n < ACount && units < wide.size(); ++n) {
    // A high surrogate followed by another unit counts as one character of two units; a lone one
    // at the end counts as one. Example: "ab", one emoji and "c" with ACount 3 keeps 4 units and
    // drops the "c".
    const bool pair = wide[units] >= 0xD800 && wide[units] <= 0xDBFF && units + 1 < wide.size();
    units += pair ? 2 : 1;
  }
  return Utf16ToUtf8(std::u16string_view(wide).substr(0, units));
}

std::string Join(const std::vector<std::string>& AItems, const std::string& ASeparator) {
  std::string r;
  for (size_t i = 0; i < AItems.size(); ++i) {
    if (i > 0) r += ASeparator;
    r += AItems[i];
  }
  return r;
}

// Every occurrence of the separator makes a cut, so text without one gives a single item and empty
// text gives one empty item.
std::vector<std::string> SplitAt(const std::string& AText, const std::string& ASeparator) {
  std::vector<std::string> r;
  size_t start = 0;
  for (;;) {
    size_t at = AText.find(ASeparator, start);
    r.push_back(AText.substr(start, at - start));
    if (at == std::string::npos) return r;
    start = at + ASeparator.size();
  }
}

}  // namespace

TqxStatusTexts StatusTexts(const TqxStatusInput& AInput) {
  TqxStatusTexts r;
  r.PrimaryCaption = AInput.Active ? "Verbindung trennen" : "Verbindung herstellen";
  r.AllowInputEnabled = AInput.Active;
  r.CopyEnabled = AInput.HasSessionNumber;
  r.SiteChooserEnabled = !AInput.Active;
  r.WelcomeTitle = AInput.WelcomeTitle;
  // Connecting is checked before HasSession and returns early, so while the key is fetched there
  // is no lease line and no state-specific text.
  if (AInput.Connecting) {
    r.SiteChooserEnabled = false;
    r.State = "Status: Verbindung wird aufgebaut...";
    r.WelcomeSubtitle = "Die Verbindung wird gerade aufgebaut...";
    return r;
  }
  if (!AInput.HasSession) {
    r.State = "Status: bereit";
    r.WelcomeSubtitle = Format(
        "Die %s ist aktuell nicht aktiv. Um die Verbindung herzustellen, klicken Sie einfach auf \"Verbindung "
        "herstellen\".",
        AInput.ProductName);
    return r;
  }
  // Only a known count of zero turns a running session into the waiting texts; an unknown count
  // (-1) keeps it running.
  const TqxSessionState state = AInput.State == ssRunning && AInput.Technicians == 0 ? ssRegistered : AInput.State;
  switch (state) {
    case ssActivated:
      r.State = "Status: Anmeldung am Gateway läuft...";
      r.WelcomeSubtitle = "Die Verbindung wird gerade aufgebaut...";
      break;
    case ssRegistered:
      r.State = "Status: angemeldet, warte auf den Service";
      r.WelcomeSubtitle =
          "Die Verbindung ist hergestellt. Bitte warten Sie, bis sich ein Servicemitarbeiter verbindet.";
      break;
    case ssRunning:
      r.State = "Status: Servicemitarbeiter ist verbunden";
      r.WelcomeSubtitle = "Ein Servicemitarbeiter ist verbunden und unterstützt Sie gerade.";
      break;
    default:
      // Any other state shows its own name together with the not-active subtitle.
      r.State = "Status: " + SessionStateText(AInput.State);
      r.WelcomeSubtitle = Format("Die %s ist aktuell nicht aktiv.", AInput.ProductName);
      break;
  }
  // A closed session with a recorded error shows that error instead of the state name. The lease
  // line is added for any session state that still has seconds left.
  if (AInput.State == ssClosed && !AInput.LastError.empty()) r.State = "Status: " + AInput.LastError;
  if (AInput.LeaseSeconds > 0) {
    r.LeaseVisible = true;
    r.Lease = Format("Verbindung unterbrochen - Wiederaufnahme möglich für noch %d Sekunden", AInput.LeaseSeconds);
  }
  return r;
}

std::string SessionStateLogText(TqxSessionState AState, TqxCloseReason AReason) {
  switch (AState) {
    case ssRegistered: return "Am Gateway angemeldet. Warte auf den Service.";
    case ssLeasePending: return "Die Verbindung ist unterbrochen. Es wird versucht, sie wieder aufzunehmen.";
    case ssClosed: return Format("Sitzung beendet: %s", CloseReasonText(AReason));
    default: return std::string();
  }
}

std::vector<std::string> TechnicianEntries(const PJSON& AMembers) {
  std::vector<std::string> r;
  if (!AMembers || !AMembers->IsArray()) return r;
  AMembers->ForEachInArray([&](const PJSON& AMember) {
    if (!AMember || !AMember->IsObject()) return;
    std::string entry = AMember->GetSDefault("name", "");
    // An entry without a name falls back to the first 8 characters of the peer identifier.
    if (entry.empty()) entry = "Servicemitarbeiter " + FirstCharacters(AMember->GetSDefault("peer", ""), 8);
    if (ParseRole(AMember->GetSDefault("role", "")) == rrViewer) entry += " (sieht zu)";
    r.push_back(std::move(entry));
  });
  return r;
}

std::string TechnicianList(const PJSON& AMembers) { return Join(TechnicianEntries(AMembers), ", "); }

int ControllerCount(const PJSON& AMembers) {
  int n = 0;
  if (!AMembers || !AMembers->IsArray()) return n;
  AMembers->ForEachInArray([&](const PJSON& AMember) {
    if (AMember && AMember->IsObject() && ParseRole(AMember->GetSDefault("role", "")) == rrController) ++n;
  });
  return n;
}

TqxTechnicianView TechnicianView(const TqxTechnicianInput& AInput) {
  TqxTechnicianView r;
  const bool anyone = !AInput.List.empty();
  r.Label = "Verbundene Servicemitarbeiter: " + (anyone ? AInput.List : std::string("keine"));
  // Splitting the joined list again at ", " rebuilds one entry per technician for the submenu.
  r.MenuEntries = anyone ? SplitAt(AInput.List, ", ") : std::vector<std::string>{"(niemand verbunden)"};
  r.TrayTip = anyone ? Format("%s - verbunden: %s", AInput.ProductName, AInput.List)
                     : Format("%s - warte auf den Servicemitarbeiter", AInput.ProductName);
  r.ClipboardEnabled = anyone;
  r.RestartEnabled = anyone;
  r.ElevateEnabled = anyone;
  r.ElevateCaption = AInput.Elevated ? "Fernwartung mit Standardrechten fortsetzen"
                                     : "Fernwartung mit Administratorrechten neu starten";
  r.DiagnosticsVisible = AInput.DiagEnabled;
  // The item is shown whenever diagnostics are enabled, but it can be used only while at least one
  // controller is connected and no run is in progress.
  r.DiagnosticsEnabled = AInput.Controllers > 0 && !AInput.DiagRunning;
  return r;
}

TqxMembershipTexts MembershipTexts(const std::string& ADisplayName, TqxRemoteRole ARole, bool AJoined) {
  const std::string name = ADisplayName.empty() ? std::string("Ein Servicemitarbeiter") : ADisplayName;
  TqxMembershipTexts r;
  if (AJoined) {
    r.Log = Format("%s ist der Sitzung beigetreten (%s).", name, RoleName(ARole));
    r.Balloon = name + (ARole == rrController ? " hat sich verbunden und kann Ihren Rechner steuern."
                                              : " hat sich verbunden und sieht zu.");
  } else {
    r.Log = Format("%s hat die Sitzung verlassen.", name);
    r.Balloon = name + " hat die Verbindung getrennt.";
  }
  return r;
}

bool TqxReconnectCountdown::SessionClosed(TqxCloseReason AReason, bool AAutoReconnect, bool AHandingOver) {
  // A disconnect by the user, the auto-reconnect box turned off, or a running handover returns
  // false and leaves any earlier countdown as it is.
  if (AReason == crUserRequested || !AAutoReconnect || AHandingOver) return false;
  FRemaining = kSeconds;
  return true;
}

bool TqxReconnectCountdown::Tick() {
  if (FRemaining <= 0) return false;
  // Starting from kSeconds, four ticks return false and the fifth returns true as the count
  // reaches zero; later ticks return false until the countdown is armed again.
  return --FRemaining == 0;
}

std::string CloseErrorMessage(TqxCloseReason AReason, const std::string& AInfo) {
  if (AReason != crHandshakeFailed) return std::string();
  return "Die Verbindung konnte nicht hergestellt werden.\r\n\r\n" +
         (AInfo.empty() ? std::string("Das Gateway war nicht erreichbar.") : ConnectErrorForUser(AInfo));
}

std::string ConnectErrorForUser(const std::string& ADetail) {
  auto has = [&](const char* APart) { return ADetail.find(APart) != std::string::npos; };
  // The order matters: "HTTP 401" also contains "HTTP ", so this check must come before the
  // generic one. For example, "HTTP 500" or a JSON body gives the generic rejection text, and any
  // other non-empty detail passes unchanged.
  if (has("HTTP 401") || has("HTTP 403") || has("Authorization failed"))
    return "Das Gateway hat den Zugang dieser Installation abgelehnt: API-Schlüssel oder API-Geheimnis stimmen "
           "nicht. Bitte wenden Sie sich an Ihren Dienstleister.";
  if (has("WinHTTP-Fehler"))
    return "Das Gateway ist nicht erreichbar. Bitte prüfen Sie die Internetverbindung und versuchen Sie es später "
           "erneut.";
  if (has("{") || has("HTTP ") || ADetail.empty())
    return "Das Gateway hat die Verbindung abgelehnt. Bitte versuchen Sie es später erneut oder wenden Sie sich an "
           "Ihren Dienstleister.";
  return ADetail;
}

bool TqxQuitRequest::Begin() {
  // Returns true only on the first call; nothing resets the flag.
  if (FQuitting) return false;
  FQuitting = true;
  return true;
}

TqxWindowBox FitIntoWorkArea(const TqxWindowBox& AWanted, const TqxWindowBox& AWorkArea) {
  TqxWindowBox r = AWanted;
  r.Width = std::min(r.Width, AWorkArea.Width);
  r.Height = std::min(r.Height, AWorkArea.Height);
  // Width and height are capped first, so the upper bound is never below the lower one. Example:
  // in a work area at Left 0 with Width 1920, a 400-wide window at Left 1800 moves to Left 1520.
  r.Left = std::clamp(r.Left, AWorkArea.Left, AWorkArea.Left + AWorkArea.Width - r.Width);
  r.Top = std::clamp(r.Top, AWorkArea.Top, AWorkArea.Top + AWorkArea.Height - r.Height);
  return r;
}

std::string WindowLogLine(int AHour, int AMinute, int ASecond, const std::string& AText) {
  // "%.2d" gives at least two digits per part, so 9, 5, 3 becomes "09:05:03".
  return Format("%.2d:%.2d:%.2d  %s", AHour, AMinute, ASecond, AText);
}

}  // namespace qx
