#pragma once
#include <string>

#include "host/resume_ticket.h"

namespace qx {

// LOCALAPPDATA\quandor\Fernwartung\resume.dat; empty when LOCALAPPDATA is not set.
std::string DefaultResumeTicketPath();
// This computer's name as the ticket records it (COMPUTERNAME).
std::string ResumeMachineName();

// The ticket, protected for the current user, in the resume file.
bool SaveResumeTicket(const TqxResumeTicket& ATicket, std::string& AError, const std::string& APath = {});
// Reads and deletes the file (a ticket is used once) and validates the ticket; an invalid
// one comes back empty.
bool LoadResumeTicket(TqxResumeTicket& ATicket, std::string& AError, const std::string& APath = {});
void DeleteResumeTicket(const std::string& APath = {});

// The one-time autostart after the next log-on of this user.
bool WriteResumeAutostart(const std::string& ACommandLine, std::string& AError);
void RemoveResumeAutostart();
// The autostart's command line; false when there is none.
bool ReadResumeAutostart(std::string& ACommandLine);

}  // namespace qx
