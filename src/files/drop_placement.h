#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/intf.h"

namespace qx {

struct TqxScreenPoint {
  int32_t X = -1, Y = -1;
  bool Known() const { return X != -1; }
};

// What placing a dropped item needs of the shell; the Windows build gives the real ones.
struct TqxDropShell {
  // Moves with the shell's own progress and conflict questions; ACode 0 and not aborted is success.
  std::function<bool(const std::string& ASource, const std::string& AFolder, int32_t& ACode, bool& AAborted)> Move;
  // The folder an Explorer window or the desktop shows at the point; empty if none.
  std::function<std::string(TqxScreenPoint APoint)> FolderUnderPoint;
  std::function<std::string()> DesktopFolder;
  // Puts the new desktop icons at the point; false when the desktop cannot (auto-arrange).
  std::function<bool(const std::vector<std::string>& APaths, TqxScreenPoint APoint)> PositionOnDesktop;
  // The screen point of a point normalised to the shared screen; false without a picture.
  std::function<bool(double ANormX, double ANormY, TqxScreenPoint& APoint)> ScreenPoint;
};

// Puts a received file or assembled folder where the technician dropped it: into the folder
// window or onto the desktop under the drop point, else into the incoming folder; through the
// shell so the user sees its usual questions, and by a plain move under a free name when the
// shell fails for another reason than the user's choice. Main thread.
class TqxDropPlacement {
 public:
  TqxDropPlacement(TqxDropShell AShell, std::string AIncomingFolder, TqxLogEvent ALog);

  void PlaceDroppedItem(const std::string& APath, double ANormX, double ANormY);
  void MoveIntoFolder(const std::string& APath, const std::string& AFolder, TqxScreenPoint APoint);
  // A plain move under "name (n).ext" when the name is taken; false when even that fails.
  bool MoveWithFreeName(const std::string& APath, const std::string& AFolder);

 private:
  void Log(const std::string& AText);

  TqxDropShell FShell;
  std::string FIncomingFolder;
  TqxLogEvent FLog;
};

// Same folder, trailing delimiters aside (letter case ignored where the platform does).
bool SameFolderPath(const std::string& A, const std::string& B);

// "name (n).ext" for a file, "name (n)" for a folder.
std::string NumberedName(const std::string& AName, int32_t ANumber, bool AIsFolder);

}  // namespace qx
