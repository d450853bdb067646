/*
 * Serializes resume tickets to and from JSON, wipes their secret strings, checks them before use,
 * and builds the pipe name test, pipe security descriptor and command lines a successor process is
 * started with. It also decides how a restart request of mode "reboot", "elevate" or "unelevate"
 * is handled. CheckRestartRequest filters the request, RestartPrompt words the question for the
 * user, GatewayHandoverKind maps the mode for the gateway and HandoverStepFor picks the local next
 * step. All functions are free and keep no state; the ticket struct is the only data passed
 * between them.
 */
#include "host/resume_ticket.h"

#include <cmath>

#include "utils/json.h"
#include "utils/unicode.h"

namespace qx {

std::string ResumeTicketToJSON(const TqxResumeTicket& ATicket) {
  PJSON o = NewJSONObject();
  // A zero ExpiresUtc is written as an empty string, which ResumeTicketFromJSON reads back as a
  // zero TDateTime, so an unset expiry survives a round trip; ValidateResumeTicket then rejects it
  // as expired.
  o->PutS("session", ATicket.SessionID)
      .PutS("ticket", ATicket.Ticket)
      .PutS("kind", ATicket.Kind)
      .PutS("site", ATicket.SiteName)
      .PutS("url", ATicket.GatewayUrl)
      .PutS("ini", ATicket.IniFileName)
      .PutS("machine", ATicket.MachineName)
      .PutS("expiresUtc", ATicket.ExpiresUtc.IsZero() ? std::string() : FormatIsoUtc(ATicket.ExpiresUtc));
  return o->AsJSON();
}

bool ResumeTicketFromJSON(std::string_view AText, TqxResumeTicket& ATicket) {
  // The ticket is reset before parsing, so a false return leaves it empty, as the header promises.
  ATicket = {};
  bool ok = false;
  PJSON o = ParseJSONText(AText, ok);
  if (!ok || !o || !o->IsObject()) return false;
  ATicket.SessionID = o->GetSDefault("session", "");
  ATicket.Ticket = o->GetSDefault("ticket", "");
  ATicket.Kind = o->GetSDefault("kind", "");
  ATicket.SiteName = o->GetSDefault("site", "");
  ATicket.GatewayUrl = o->GetSDefault("url", "");
  ATicket.IniFileName = o->GetSDefault("ini", "");
  ATicket.MachineName = o->GetSDefault("machine", "");
  const std::string expires = o->GetSDefault("expiresUtc", "");
  // An empty value maps back to the zero date that ResumeTicketToJSON writes for an unset expiry.
  ATicket.ExpiresUtc = expires.empty() ? TDateTime() : ParseISODateTime(expires, true);
  return true;
}

void WipeSecret(std::string& AText) {
  // Writing through a volatile pointer keeps the compiler from dropping the zeroing stores as dead
  // just before clear().
  volatile char* p = AText.data();
  for (size_t i = 0; i < AText.size(); ++i) p[i] = 0;
  AText.clear();
}

void WipeResumeTicket(TqxResumeTicket& ATicket) {
  // Only Ticket and SessionID are zeroed in place; the assignment then resets every field to its
  // default.
  WipeSecret(ATicket.Ticket);
  WipeSecret(ATicket.SessionID);
  ATicket = {};
}

bool ValidateResumeTicket(const TqxResumeTicket& ATicket, TDateTime ANowUtc, const std::string& AMachineName,
                          std::string& AError) {
  AError.clear();
  // Checks run in order and only the first failing one sets AError: missing secrets, then expiry,
  // then machine. Expiry is strict, so a ticket expiring exactly at ANowUtc is already expired. An
  // empty MachineName is accepted on any computer, and the names are compared case-insensitively
  // in ASCII.
  if (ATicket.SessionID.empty() || ATicket.Ticket.empty())
    AError = "Die abgelegte Wiederaufnahme ist unvollständig.";
  else if (ATicket.ExpiresUtc.IsZero() || !(ATicket.ExpiresUtc > ANowUtc))
    AError = "Die Frist für die Wiederaufnahme ist abgelaufen.";
  else if (!ATicket.MachineName.empty() && !SameTextAscii(ATicket.MachineName, AMachineName))
    AError = "Die abgelegte Wiederaufnahme stammt von einem anderen Rechner.";
  return AError.empty();
}

bool IsResumePipeName(const std::string& AName) {
  const std::string prefix = kResumePipePrefix;
  // The name must be strictly longer than the prefix, so the bare prefix with no suffix is
  // rejected; the prefix is compared case-insensitively.
  return AName.size() > prefix.size() && SameTextAscii(std::string_view(AName).substr(0, prefix.size()), prefix);
}

bool ResumePipeSddl(const std::string& AAllowedSid, std::string& ASddl) {
  // The base DACL is protected and grants generic all to owner rights, built-in administrators and
  // SYSTEM.
  ASddl = "D:P(A;;GA;;;OW)(A;;GA;;;BA)(A;;GA;;;SY)";
  if (AAllowedSid.empty()) return true;
  // The SID must start with "S-1-", have more after it, and contain none of the characters that
  // delimit ACE strings, so it cannot close this entry and open another.
  if (AAllowedSid.size() <= 4 || !SameTextAscii(std::string_view(AAllowedSid).substr(0, 4), "S-1-") ||
      AAllowedSid.find_first_of("();") != std::string::npos)
    return false;
  ASddl += "(A;;GA;;;" + AAllowedSid + ")";
  return true;
}

bool IsResumeSuccessAnswer(std::string_view AAnswer) { return AAnswer == "ok"; }

std::string QuoteProgram(const std::string& AProgram) {
  // For example, C:\Program Files\h.exe comes back wrapped in double quotes. A path without a
  // blank, or one already starting with a quote, is returned unchanged.
  if (AProgram.find(' ') != std::string::npos && (AProgram.empty() || AProgram.front() != '"'))
    return "\"" + AProgram + "\"";
  return AProgram;
}

std::string ResumeAutostartCommandLine(const std::string& AProgram, const std::string& AIniFile) {
  std::string r = QuoteProgram(AProgram) + " -RESUME";
  // The ini path is always quoted, e.g. "C:\Program Files\h.exe" -RESUME /ini:"C:\cfg\h.ini".
  if (!AIniFile.empty()) r += " /ini:\"" + AIniFile + "\"";
  return r;
}

std::string ResumePipeArguments(const std::string& APipeName, const std::string& AIniFile) {
  // The pipe name follows the colon directly and is not quoted.
  std::string r = "-RESUMEPIPE:" + APipeName;
  if (!AIniFile.empty()) r += " /ini:\"" + AIniFile + "\"";
  return r;
}

int32_t ResumeRemainingSeconds(const TqxResumeTicket& ATicket, TDateTime ANowUtc) {
  // Integer division drops the fraction, e.g. 59 999 ms gives 59.
  return static_cast<int32_t>(MillisecondsBetween(ANowUtc, ATicket.ExpiresUtc) / 1000);
}

TqxRestartCheck CheckRestartRequest(const std::string& AMode, bool AHandingOver, bool ASessionUsable, int ATechnicians,
                                    bool AElevated) {
  TqxRestartCheck r;
  // Order matters. An unknown mode is ignored without a log line. A running handover is ignored
  // but logged. A missing session or technician, or an elevation state that already matches the
  // mode, yields both Log and DeclineInfo. Passing every check returns the default struct, meaning
  // the user is asked. For "reboot" the elevation state is not checked.
  if (AMode != "reboot" && AMode != "elevate" && AMode != "unelevate") {
    r.Ignore = true;
  } else if (AHandingOver) {
    r.Ignore = true;
    r.Log = "Ein Neustart mit Fortsetzung läuft bereits.";
  } else if (!ASessionUsable || ATechnicians <= 0) {
    r.Log = "Ein Neustart mit Fortsetzung ist nur möglich, solange ein Servicemitarbeiter verbunden ist.";
    r.DeclineInfo = "Kein Servicemitarbeiter verbunden.";
  } else if (AMode == "elevate" && AElevated) {
    r.Log = r.DeclineInfo = "Die Fernwartung läuft bereits mit Administratorrechten.";
  } else if (AMode == "unelevate" && !AElevated) {
    r.Log = r.DeclineInfo = "Die Fernwartung läuft bereits mit Standardrechten.";
  }
  return r;
}

TqxRestartPrompt RestartPrompt(const std::string& AMode, const std::string& ASenderName, bool AHasSender) {
  TqxRestartPrompt r;
  // Any mode other than "reboot" gets the administrator-rights wording.
  if (AMode == "reboot") {
    r.Text = (AHasSender ? ASenderName + " möchte Ihren Computer neu starten." : "Ihr Computer wird neu gestartet.") +
             " Nach dem Neustart und Ihrer Anmeldung an Windows wird die Fernwartung automatisch fortgesetzt.\r\n\r\n"
             "Bitte speichern Sie vorher Ihre offenen Dokumente.";
    r.YesCaption = "Jetzt neu starten";
  } else {
    r.Text = (AHasSender ? ASenderName + " möchte die Fernwartung mit Administratorrechten neu starten."
                         : "Die Fernwartung wird mit Administratorrechten neu gestartet.") +
             " Windows fragt dazu gleich nach der Berechtigung. Die Verbindung bleibt bestehen.\r\n\r\n"
             "Mit Administratorrechten kann der Servicemitarbeiter auch Programme bedienen, "
             "die Administratorrechte brauchen.";
    r.YesCaption = "Einverstanden";
  }
  return r;
}

// For example, "unelevate" goes to the gateway as "elevate", and "reboot" passes through
// unchanged.
std::string GatewayHandoverKind(const std::string& AMode) { return AMode == "unelevate" ? "elevate" : AMode; }

TqxHandoverStep HandoverStepFor(const std::string& AMode, bool AElevated) {
  if (AMode == "elevate") return TqxHandoverStep::hsStartElevated;
  if (AMode == "unelevate") return TqxHandoverStep::hsStartUnelevated;
  // Only "reboot" consults AElevated; unknown modes give hsNone.
  if (AMode == "reboot")
    return AElevated ? TqxHandoverStep::hsPrepareRebootForShellUser : TqxHandoverStep::hsPrepareReboot;
  return TqxHandoverStep::hsNone;
}

}  // namespace qx
