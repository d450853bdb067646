#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// Text rules shared by the configuration readers. Trimming removes every character up
// to and including the blank (control characters too), as configuration files and
// hand-written JSON may carry stray tabs or line ends.
std::string TrimConfigText(std::string_view AText);
// Splits at ";" and drops empty entries; the entries themselves are kept as they are.
std::vector<std::string> SplitConfigList(std::string_view AText);
// Windows path rules, applied to texts so that they hold on every build: a drive
// ("C:"), a UNC or root-relative name ("\\server", "\x", "/x") counts as absolute.
bool IsAbsolutePathText(std::string_view APath);
std::string ExtractFolderText(std::string_view APath);
std::string CombinePathText(std::string_view AFolder, std::string_view AName);
// Replaces the extension of the last path component (or appends one).
std::string ChangeFileExtText(std::string_view APath, std::string_view AExt);

}  // namespace qx
