#pragma once
#include <string>
#include <vector>

#include "files/drop_placement.h"

namespace qx {

// The shell's side of placing a drop (main thread, COM initialised as apartment).
std::string DesktopFolder();
std::string FolderUnderPoint(TqxScreenPoint APoint);
bool ShellMoveItem(const std::string& ASource, const std::string& ATargetFolder, int32_t& ACode, bool& AAborted);
bool PositionOnDesktop(const std::vector<std::string>& APaths, TqxScreenPoint APoint);

// The real shell for TqxDropPlacement; AScreenPoint maps normalised points to the screen.
TqxDropShell WindowsDropShell(std::function<bool(double, double, TqxScreenPoint&)> AScreenPoint);

}  // namespace qx
