#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "update/update_platform.h"

namespace qx {

// The files next to the running program that carry an update through its restarts.
std::string UpdateMarkerFile(const std::string& AProgramFile);

// Puts ANewFile in AProgramFile's place; the previous file stays under AOldPath.
bool ReplaceProgramFile(const std::string& AProgramFile, const std::string& ANewFile, std::string& AOldPath,
                        std::string& AError);
// Puts the kept previous file back; the rejected one becomes AProgramFile + ".failed".
void RestoreOldVersion(const std::string& AProgramFile, const std::string& AOldPath);

struct TqxUpdateMarker {
  std::string Old;
  std::string From;
  std::string To;
  int64_t Starts = 0;
};
bool WriteUpdateMarker(const std::string& AProgramFile, const TqxUpdateMarker& AMarker, std::string& AError);

enum TqxMarkerResult { mrNothing = 0, mrCounted = 1, mrRolledBack = 2 };
// Counts a start of a fresh update and rolls it back on the third unconfirmed one.
// AFileVersion is the program file's own version.
TqxMarkerResult CheckUpdateMarker(const std::string& AProgramFile, const std::string& AFileVersion,
                                  std::string& AMessage);
void ConfirmUpdate(const std::string& AProgramFile);
void CleanUpUpdateFiles(const std::string& AProgramFile);

// The arguments for the next start of the program: the current ones without "updated",
// "RESUME" and "RESUMEPIPE", quoted where needed, then AExtra and AUpdatedSuffix.
std::string RestartArguments(const std::vector<std::string>& AArguments, std::string_view AExtra,
                             std::string_view AUpdatedSuffix);

// The start-up step: waits for the updating process, counts, confirms or rolls back,
// cleans up. True means "end this process now"; ANotice is the line for the window log.
bool RunPendingUpdateStep(IqxUpdatePlatform& APlatform, std::string& ANotice);

}  // namespace qx
