#pragma once
#include <windows.h>
// After windows.h, which it needs.
#include <oleidl.h>

#include <string>
#include <vector>

#include "files/drop_placement.h"

namespace qx {

// The shell's side of placing a drop (main thread, COM initialised as apartment).
std::string DesktopFolder();
std::string FolderUnderPoint(TqxScreenPoint APoint);
bool ShellMoveItem(const std::string& ASource, const std::string& ATargetFolder, int32_t& ACode, bool& AAborted);
bool PositionOnDesktop(const std::vector<std::string>& APaths, TqxScreenPoint APoint);
// Hands the data to a drop target as a user's drop with the left button would (copy); the
// shell copies inside Drop and returns when the copy has ended.
bool DropOnTarget(IDropTarget* ATarget, IDataObject* AData, TqxScreenPoint APoint, std::string& AError);
// The same onto the drop target of the folder itself, as the shell gives it.
bool DropOnShellFolder(const std::string& AFolder, IDataObject* AData, TqxScreenPoint APoint, std::string& AError);

// The real shell for TqxDropPlacement; AScreenPoint maps normalised points to the screen.
TqxDropShell WindowsDropShell(std::function<bool(double, double, TqxScreenPoint&)> AScreenPoint);

}  // namespace qx
