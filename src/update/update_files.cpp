/*
 * Carries a self-update through program restarts using files beside the program.
 * ReplaceProgramFile copies the new file in and keeps the previous one as ".old", or as a
 * time-stamped ".old". WriteUpdateMarker records the old path, both versions and a start count in
 * the marker file. At each start RunPendingUpdateStep waits for the updating process, then
 * CheckUpdateMarker either counts the start or puts the old file back once the count passes two.
 * ConfirmUpdate deletes the marker and cleans up leftover ".old", ".new" and ".failed" files, and
 * RestartArguments builds the command line for the next start.
 */
#include "update/update_files.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "host/command_line.h"
#include "update/update_info.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/json.h"
#include "utils/unicode.h"

namespace qx {

namespace fs = std::filesystem;

namespace {

// Only regular files count, so a directory with the marker's name reads as absent; file system
// errors read as false instead of throwing.
bool Exists(const std::string& APath) {
  std::error_code ec;
  return fs::is_regular_file(PathFromUtf8(APath), ec);
}

// The error_code overload swallows every failure, including a file that is already gone.
void DeleteQuietly(const std::string& APath) {
  std::error_code ec;
  fs::remove(PathFromUtf8(APath), ec);
}

// On failure AError gets the system message; nothing is retried or cleaned up here.
bool RenameFile(const std::string& AFrom, const std::string& ATo, std::string& AError) {
  std::error_code ec;
  fs::rename(PathFromUtf8(AFrom), PathFromUtf8(ATo), ec);
  if (ec) AError = ec.message();
  return !ec;
}

// Year down to second as fourteen digits, giving a second ".old" name that does not clash when the
// plain one cannot be removed.
std::string LocalTimeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char text[32];
  std::strftime(text, sizeof(text), "%Y%m%d%H%M%S", &local);
  return text;
}

// Only spaces and tabs are trimmed; an all-blank text gives an empty string.
std::string TrimBlanks(std::string_view AText) {
  size_t b = 0, e = AText.size();
  while (b < e && (AText[b] == ' ' || AText[b] == '\t')) ++b;
  while (e > b && (AText[e - 1] == ' ' || AText[e - 1] == '\t')) --e;
  return std::string(AText.substr(b, e - b));
}

// Matches "-name" or "/name", optionally followed by ":value" or "=value", and compares the name
// to the three switches without ASCII case; e.g. "/Updated=1234" is dropped, while "updated" with
// no leading sign is kept.
bool IsDroppedSwitch(std::string_view AArgument) {
  if (AArgument.empty() || (AArgument[0] != '-' && AArgument[0] != '/')) return false;
  std::string_view name = AArgument.substr(1);
  const size_t end = name.find_first_of(":=");
  if (end != std::string_view::npos) name = name.substr(0, end);
  return SameTextAscii(name, kSwitchUpdated) || SameTextAscii(name, kSwitchResume) ||
         SameTextAscii(name, kSwitchResumePipe);
}

}  // namespace

std::string UpdateMarkerFile(const std::string& AProgramFile) { return AProgramFile + ".update"; }

bool ReplaceProgramFile(const std::string& AProgramFile, const std::string& ANewFile, std::string& AOldPath,
                        std::string& AError) {
  // Cleared first so a failed call never hands back a stale path.
  AOldPath.clear();
  const std::string newPath = AProgramFile + ".new";
  // The new file is staged as a copy in the program's own folder, so the renames below stay within
  // one folder; a failed copy is reported as that folder not being writable.
  DeleteQuietly(newPath);
  std::error_code ec;
  fs::copy_file(PathFromUtf8(ANewFile), PathFromUtf8(newPath), fs::copy_options::overwrite_existing, ec);
  if (ec) {
    AError = Format("Der Programmordner %s ist nicht beschreibbar (%s).",
                    Utf8FromPath(PathFromUtf8(AProgramFile).parent_path()), ec.message());
    DeleteQuietly(newPath);
    return false;
  }
  // If an earlier ".old" exists and cannot be removed, a time-stamped name is used so the rename
  // below does not meet an existing file.
  std::string oldPath = AProgramFile + ".old";
  std::error_code existsError;
  if (fs::exists(PathFromUtf8(oldPath), existsError)) {
    std::error_code removeError;
    if (!fs::remove(PathFromUtf8(oldPath), removeError) || removeError)
      oldPath = AProgramFile + "." + LocalTimeStamp() + ".old";
  }
  std::string error;
  // The running file is renamed aside rather than overwritten, and the staged copy is deleted if
  // that fails.
  if (!RenameFile(AProgramFile, oldPath, error)) {
    AError = "Die laufende Fassung ließ sich nicht umbenennen: " + error;
    DeleteQuietly(newPath);
    return false;
  }
  // If the new file cannot take its place, the old one is renamed back so the program path is not
  // left empty; the outcome of that attempt is ignored.
  if (!RenameFile(newPath, AProgramFile, error)) {
    AError = "Die neue Fassung ließ sich nicht an ihren Platz legen: " + error;
    std::string ignored;
    RenameFile(oldPath, AProgramFile, ignored);
    DeleteQuietly(newPath);
    return false;
  }
  AOldPath = oldPath;
  return true;
}

// Does nothing without a kept old file; otherwise the current file replaces any earlier ".failed"
// before the old one is moved back.
void RestoreOldVersion(const std::string& AProgramFile, const std::string& AOldPath) {
  if (AOldPath.empty() || !Exists(AOldPath)) return;
  const std::string failed = AProgramFile + ".failed";
  std::string ignored;
  DeleteQuietly(failed);
  if (Exists(AProgramFile)) RenameFile(AProgramFile, failed, ignored);
  RenameFile(AOldPath, AProgramFile, ignored);
}

// The marker is a JSON object with old, from, to and starts, rewritten whole on every counted
// start.
bool WriteUpdateMarker(const std::string& AProgramFile, const TqxUpdateMarker& AMarker, std::string& AError) {
  PJSON json = NewJSONObject();
  json->PutS("old", AMarker.Old).PutS("from", AMarker.From).PutS("to", AMarker.To).PutI("starts", AMarker.Starts);
  if (WriteFileBytes(UpdateMarkerFile(AProgramFile), BytesOf(json->AsJSON()))) return true;
  AError = Format("%s lässt sich nicht schreiben.", UpdateMarkerFile(AProgramFile));
  return false;
}

TqxMarkerResult CheckUpdateMarker(const std::string& AProgramFile, const std::string& AFileVersion,
                                  std::string& AMessage) {
  AMessage.clear();
  const std::string markerFile = UpdateMarkerFile(AProgramFile);
  if (!Exists(markerFile)) return mrNothing;
  TBytes bytes;
  // An unreadable marker is reported but left in place and treated as nothing to do.
  if (!ReadFileBytes(markerFile, bytes)) {
    AMessage = "Update-Marke nicht lesbar: " + Format("%s lässt sich nicht lesen.", markerFile);
    return mrNothing;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool ok = false;
  PJSON json = ParseJSONText(text, ok);
  if (!ok || !json || !json->IsObject() || CompareVersions(json->GetSDefault("to", ""), AFileVersion) != 0) {
    DeleteQuietly(markerFile);
    return mrNothing;
  }
  // The stored count plus one is this start: with 2 on disk this start is the third and triggers
  // the rollback below.
  TqxUpdateMarker marker{json->GetSDefault("old", ""), json->GetSDefault("from", ""), json->GetSDefault("to", ""),
                         json->GetIDefault("starts", 0) + 1};
  // Rollback needs the recorded old file to still exist; without it counting simply goes on.
  if (marker.Starts > 2 && !marker.Old.empty() && Exists(marker.Old)) {
    RestoreOldVersion(AProgramFile, marker.Old);
    DeleteQuietly(markerFile);
    AMessage = Format("Update auf %s hat sich nach %d Starts nicht bestätigt - Version %s wiederhergestellt.",
                      marker.To, marker.Starts, marker.From);
    return mrRolledBack;
  }
  std::string error;
  // The raised count is written back before reporting, so a start that later crashes has still
  // been counted.
  if (!WriteUpdateMarker(AProgramFile, marker, error)) {
    AMessage = "Update-Marke nicht lesbar: " + error;
    return mrNothing;
  }
  AMessage = Format("Aktualisiert von %s auf %s (Start %d).", marker.From, marker.To, marker.Starts);
  return mrCounted;
}

// Removing the marker stops the counting, and the kept old files go with the cleanup.
void ConfirmUpdate(const std::string& AProgramFile) {
  DeleteQuietly(UpdateMarkerFile(AProgramFile));
  CleanUpUpdateFiles(AProgramFile);
}

// Names are compared in ASCII lower case against the program's file name, so
// "qxRemoteHost.exe.old" and "qxremotehost.exe.<stamp>.old" both match.
void CleanUpUpdateFiles(const std::string& AProgramFile) {
  const fs::path program = PathFromUtf8(AProgramFile);
  const std::string prefix = AsciiLower(Utf8FromPath(program.filename()));
  std::error_code ec;
  // A program path without a folder searches the current directory; the loop stops at the first
  // iteration error.
  for (fs::directory_iterator it(program.parent_path().empty() ? fs::path(".") : program.parent_path(), ec), end;
       !ec && it != end; it.increment(ec)) {
    const std::string name = AsciiLower(Utf8FromPath(it->path().filename()));
    if (name.size() >= prefix.size() + 4 && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - 4, 4, ".old") == 0)
      DeleteQuietly(Utf8FromPath(it->path()));
  }
  DeleteQuietly(AProgramFile + ".new");
  DeleteQuietly(AProgramFile + ".failed");
}

std::string RestartArguments(const std::vector<std::string>& AArguments, std::string_view AExtra,
                             std::string_view AUpdatedSuffix) {
  std::string result;
  for (const std::string& argument : AArguments) {
    if (IsDroppedSwitch(argument)) continue;
    std::string kept = argument;
    // Empty arguments and ones with blanks are wrapped in quotes after every quote inside is
    // removed; e.g. `a "b` becomes `"a b"`, and an empty one becomes `""`.
    if (kept.empty() || kept.find_first_of(" \t") != std::string::npos) {
      std::string bare;
      for (char c : kept)
        if (c != '"') bare += c;
      kept = "\"" + bare + "\"";
    }
    if (!result.empty()) result += ' ';
    result += kept;
  }
  if (!AExtra.empty()) {
    result += ' ';
    result += AExtra;
  }
  // The suffix is appended with no blank added before it; the trim then drops a leading blank,
  // e.g. when no argument was kept and AExtra starts the text.
  result += AUpdatedSuffix;
  return TrimBlanks(result);
}

bool RunPendingUpdateStep(IqxUpdatePlatform& APlatform, std::string& ANotice) {
  ANotice.clear();
  const TqxCommandLine commandLine(APlatform.Arguments());
  std::string updatedBy;
  // The updating process's id is the value of the updated switch; only a whole decimal from 1 to
  // 0xFFFFFFFF is waited for, at most 30 seconds, before the marker is read.
  if (commandLine.FindValueSwitch(kSwitchUpdated, true, updatedBy)) {
    char* end = nullptr;
    const long long pid = std::strtoll(updatedBy.c_str(), &end, 10);
    if (end && *end == 0 && pid > 0 && pid <= 0xFFFFFFFFLL)
      APlatform.WaitForProcessEnd(static_cast<uint32_t>(pid), 30000);
  }
  const std::string program = APlatform.ProgramFile();
  std::string message;
  // A counted start returns before cleanup, so the kept old file stays available for a rollback;
  // after a rollback the restored program is started without the dropped switches, and true tells
  // the caller to end.
  switch (CheckUpdateMarker(program, APlatform.FileVersion(program), message)) {
    case mrCounted: ANotice = message; return false;
    case mrRolledBack: {
      ANotice = message;
      std::string error;
      return APlatform.StartProgram(program, RestartArguments(commandLine.Arguments(), "", ""), error);
    }
    case mrNothing: break;
  }
  // For mrNothing any message from the marker check is passed on, and leftover update files are
  // removed.
  ANotice = message;
  CleanUpUpdateFiles(program);
  return false;
}

}  // namespace qx
