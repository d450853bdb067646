#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qx {

// The program's switches: an argument starting with "-" or "/", its name compared
// without regard to letter case.
class TqxCommandLine {
 public:
  TqxCommandLine() = default;
  // The arguments after the program name.
  explicit TqxCommandLine(std::vector<std::string> AArguments) : FArguments(std::move(AArguments)) {}

  // A value switch: the first argument that starts with the name; the value follows the
  // name, optionally after one ":". AStrip also removes further leading ":" and "=".
  bool FindValueSwitch(std::string_view AName, bool AStrip, std::string& AValue) const;
  std::string ValueSwitch(std::string_view AName, bool AStrip) const;
  // An exact switch must be the whole argument.
  bool HasExactSwitch(std::string_view AName) const;
  const std::vector<std::string>& Arguments() const { return FArguments; }

 private:
  std::vector<std::string> FArguments;
};

inline constexpr std::string_view kSwitchDragHelper = "DRAGHELPER";
inline constexpr std::string_view kSwitchSaveResume = "SAVERESUME";
inline constexpr std::string_view kSwitchUpdated = "updated";
inline constexpr std::string_view kSwitchResumePipe = "RESUMEPIPE";
inline constexpr std::string_view kSwitchIni = "ini";
inline constexpr std::string_view kSwitchResume = "RESUME";
inline constexpr std::string_view kSwitchAutoRun = "AUTORUN";

// The "ini" switch's value without one pair of surrounding double quotes, trimmed; when
// that is empty, the program's own path with the extension ".ini".
std::string ResolveIniFileName(const TqxCommandLine& ACommandLine, const std::string& AProgramPath);

enum TqxStartMode { smWait, smResumeFromPipe, smResumeAfterReboot, smConnect };

// What a start decides from its switches.
struct TqxStartupSwitches {
  std::string DragHelperPipe;  // helper modes run only with a name
  std::string SaveResumePipe;
  bool ResumePipeGiven = false;  // lets a second process start beside a running one
  std::string ResumePipe;
  bool AutoRun = false;
  TqxStartMode Mode = smWait;
};
TqxStartupSwitches ReadStartupSwitches(const TqxCommandLine& ACommandLine);

}  // namespace qx
