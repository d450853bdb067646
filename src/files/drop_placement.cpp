/*
 * Puts a received item where it was dropped. PlaceDroppedItem maps the normalised point to the
 * screen and picks the folder under it, or else the incoming folder. MoveIntoFolder lets the shell
 * move the item and judges the outcome by whether the source still exists. MoveWithFreeName is the
 * plain fallback. Each shell callback is checked before use.
 */
#include "files/drop_placement.h"

#include <filesystem>
#include <system_error>

#include "files/file_platform.h"
#include "utils/error_text.h"
#include "utils/file_io.h"
#include "utils/format.h"
#include "utils/unicode.h"

namespace qx {

namespace fs = std::filesystem;

namespace {

std::string WithoutTrailingDelimiters(std::string APath) {
  while (APath.size() > 1 && (APath.back() == '\\' || APath.back() == '/')) APath.pop_back();
  return APath;
}

}  // namespace

bool SameFolderPath(const std::string& A, const std::string& B) {
  const std::string a = WithoutTrailingDelimiters(A), b = WithoutTrailingDelimiters(B);
  return kPlatformPathsIgnoreCase ? SameTextAscii(a, b) : a == b;
}

std::string NumberedName(const std::string& AName, int32_t ANumber, bool AIsFolder) {
  if (AIsFolder) return Format("%s (%d)", AName, ANumber);
  const size_t dot = AName.rfind('.');
  // A leading dot names the file, it is no extension.
  if (dot == std::string::npos || dot == 0) return Format("%s (%d)", AName, ANumber);
  // Only the last dot counts, so "a.tar.gz" with 2 gives "a.tar (2).gz".
  return Format("%s (%d)%s", AName.substr(0, dot), ANumber, AName.substr(dot));
}

TqxDropPlacement::TqxDropPlacement(TqxDropShell AShell, std::string AIncomingFolder, TqxLogEvent ALog)
    : FShell(std::move(AShell)), FIncomingFolder(std::move(AIncomingFolder)), FLog(std::move(ALog)) {}

void TqxDropPlacement::Log(const std::string& AText) {
  if (FLog) FLog(AText);
}

void TqxDropPlacement::PlaceDroppedItem(const std::string& APath, double ANormX, double ANormY) {
  TqxScreenPoint point;
  // A negative coordinate means the point is unknown. Like a missing or failed mapping, it sends
  // the item to the incoming folder with no point, so no desktop positioning follows.
  if (ANormX < 0 || ANormY < 0 || !FShell.ScreenPoint || !FShell.ScreenPoint(ANormX, ANormY, point))
    return MoveIntoFolder(APath, FIncomingFolder, TqxScreenPoint());
  std::string target = FShell.FolderUnderPoint ? FShell.FolderUnderPoint(point) : std::string();
  if (target.empty()) target = FIncomingFolder;
  MoveIntoFolder(APath, target, point);
}

void TqxDropPlacement::MoveIntoFolder(const std::string& APath, const std::string& AFolder, TqxScreenPoint APoint) {
  std::error_code ec;
  const fs::path source = PathFromUtf8(APath);
  const std::string name = Utf8FromPath(source.filename());
  const fs::path dest = PathFromUtf8(AFolder) / source.filename();
  const bool isFolder = fs::is_directory(source, ec);
  // This is checked before the move so that an item whose name was already taken is not
  // repositioned on the desktop afterwards.
  const bool existed = fs::exists(dest, ec);
  if (!isFolder) Log(Format("Datei \"%s\" empfangen, wird nach %s verschoben.", name, AFolder));
  int32_t code = 0;
  bool aborted = false;
  try {
    if (!FShell.Move) throw EqxRemote("kein Dateidienst der Oberfläche");
    FShell.Move(APath, AFolder, code, aborted);
  } catch (const std::exception& e) {
    // An exception from Move counts as a failed move with code -1, which leads to the plain
    // fallback while the source remains.
    code = -1;
    Log(Format("Datei vom Service erhalten (%s); Ablage in %s nicht möglich: %s", APath, AFolder, e.what()));
  }
  // The outcome is judged by the source: gone means it was moved; still there after a shell error
  // that was not the user's abort means a plain move is tried.
  const bool stillThere = fs::exists(source, ec);
  if (code != 0 && !aborted && stillThere) {
    Log(Format("Windows konnte \"%s\" nicht nach %s verschieben (Code %d) - wird ohne Windows-Dialog abgelegt.", name,
               AFolder, code));
    MoveWithFreeName(APath, AFolder);
    return;
  }
  // The source is still there with no failure to retry (code 0 or user abort), so the received
  // copy is discarded.
  if (stillThere) {
    fs::remove_all(source, ec);
    Log(isFolder ? Format("Ordner \"%s\" nicht oder nicht vollständig nach %s übernommen - übersprungen oder "
                          "abgebrochen.",
                          name, AFolder)
                 : Format("Datei \"%s\" nicht nach %s übernommen - übersprungen oder abgebrochen.", name, AFolder));
    return;
  }
  Log(isFolder ? Format("Ordner \"%s\" vom Service in %s abgelegt.", name, AFolder)
               : Format("Datei vom Service in den Ordner %s abgelegt: %s", AFolder, name));
  // Only new items dropped on the desktop at a known point are positioned; a false result from
  // PositionOnDesktop is ignored.
  if (!existed && APoint.Known() && FShell.DesktopFolder && FShell.PositionOnDesktop) {
    const std::string desktop = FShell.DesktopFolder();
    if (!desktop.empty() && SameFolderPath(AFolder, desktop)) FShell.PositionOnDesktop({Utf8FromPath(dest)}, APoint);
  }
}

bool TqxDropPlacement::MoveWithFreeName(const std::string& APath, const std::string& AFolder) {
  std::error_code ec;
  const fs::path source = PathFromUtf8(APath);
  const std::string name = Utf8FromPath(source.filename());
  const bool isFolder = fs::is_directory(source, ec);
  fs::path candidate = PathFromUtf8(AFolder) / source.filename();
  // Tries "name (1)", "name (2)" and so on until the name neither exists nor is a symlink, since
  // exists follows links and misses dangling ones.
  for (int32_t n = 1; fs::exists(candidate, ec) || fs::is_symlink(candidate, ec); ++n)
    candidate = PathFromUtf8(AFolder) / PathFromUtf8(NumberedName(name, n, isFolder));
  fs::create_directories(PathFromUtf8(AFolder), ec);
  // The code is cleared so that only the rename and the copy fallback decide success.
  ec.clear();
  fs::rename(source, candidate, ec);
  if (ec == std::errc::cross_device_link) {
    // Another drive: copy, then remove the received copy.
    ec.clear();
    fs::copy(source, candidate, fs::copy_options::recursive, ec);
    if (!ec) fs::remove_all(source, ec);
  }
  if (ec) {
    Log(Format("Datei vom Service erhalten (%s); Ablage in %s nicht möglich: %s", APath, AFolder, ErrorCodeText(ec)));
    return false;
  }
  Log(Format("Datei vom Service in den Ordner %s abgelegt: %s", AFolder, Utf8FromPath(candidate.filename())));
  return true;
}

}  // namespace qx
