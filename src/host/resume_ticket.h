#pragma once
#include <cstdint>
#include <string>

#include "utils/datetime.h"

namespace qx {

// What a successor process needs to take over a session: handed through the private pipe
// or kept in the protected resume file across a reboot. Holds a key to the session.
struct TqxResumeTicket {
  std::string SessionID;
  std::string Ticket;
  std::string Kind;
  std::string SiteName;
  std::string GatewayUrl;
  std::string IniFileName;
  std::string MachineName;
  TDateTime ExpiresUtc;

  bool operator==(const TqxResumeTicket&) const = default;
};

std::string ResumeTicketToJSON(const TqxResumeTicket& ATicket);
// Missing keys read as empty; false (and an empty ticket) when AText is no JSON object.
bool ResumeTicketFromJSON(std::string_view AText, TqxResumeTicket& ATicket);
// Overwrites the secret parts and forgets the rest.
void WipeResumeTicket(TqxResumeTicket& ATicket);
// Overwrites a buffer that held a ticket's text before it goes.
void WipeSecret(std::string& AText);

// AMachineName is this computer's name (COMPUTERNAME).
bool ValidateResumeTicket(const TqxResumeTicket& ATicket, TDateTime ANowUtc, const std::string& AMachineName,
                          std::string& AError);

inline constexpr const char* kResumePipePrefix = "\\\\.\\pipe\\quandor.Fernwartung.";
inline constexpr const char* kResumeAutostartValue = "quandor Fernwartung fortsetzen";
inline constexpr const char* kResumeFileName = "resume.dat";
// Same in every build that must read files of an older one.
inline constexpr const char* kResumeEntropy = "quandor-Fernwartung-Resume-v1";
inline constexpr uint32_t kResumePipeTimeoutMs = 60000;
inline constexpr uint32_t kResumeReceiveTimeoutMs = 30000;
inline constexpr size_t kResumeAnswerMax = 64;
inline constexpr size_t kResumeMessageMax = 8192;

bool IsResumePipeName(const std::string& AName);
// The pipe's SDDL: owner, administrators and SYSTEM, plus AAllowedSid when it is one; false
// when AAllowedSid is given but no SID (it could smuggle in further access entries).
bool ResumePipeSddl(const std::string& AAllowedSid, std::string& ASddl);
// The one answer that means the successor took the session over.
bool IsResumeSuccessAnswer(std::string_view AAnswer);

// The program as a command line: quoted when it contains a blank and is not quoted yet.
std::string QuoteProgram(const std::string& AProgram);
// The autostart's command line after a reboot.
std::string ResumeAutostartCommandLine(const std::string& AProgram, const std::string& AIniFile);
// The successor's arguments after an elevate or unelevate.
std::string ResumePipeArguments(const std::string& APipeName, const std::string& AIniFile);

// Whole seconds from ANowUtc until the ticket expires (negative once expired).
int32_t ResumeRemainingSeconds(const TqxResumeTicket& ATicket, TDateTime ANowUtc);

// The checks of a restart request before the user is asked.
struct TqxRestartCheck {
  bool Ignore = false;      // unknown mode, or a handover already runs (then Log is set)
  std::string Log;          // line for the window's log
  std::string DeclineInfo;  // non-empty: send "handover-declined" with this info
};
TqxRestartCheck CheckRestartRequest(const std::string& AMode, bool AHandingOver, bool ASessionUsable, int ATechnicians,
                                    bool AElevated);

// The prompt for "reboot" and "elevate"; ASender empty for a request from the tray.
struct TqxRestartPrompt {
  std::string Text;
  std::string YesCaption;
};
TqxRestartPrompt RestartPrompt(const std::string& AMode, const std::string& ASenderName, bool AHasSender);

// The gateway knows only "reboot" and "elevate".
std::string GatewayHandoverKind(const std::string& AMode);

// What follows a granted handover for the local mode.
enum class TqxHandoverStep { hsNone, hsStartElevated, hsStartUnelevated, hsPrepareReboot, hsPrepareRebootForShellUser };
TqxHandoverStep HandoverStepFor(const std::string& AMode, bool AElevated);

}  // namespace qx
