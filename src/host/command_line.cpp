/*
 * Reads program switches from the argument list and turns them into start-up decisions.
 * FindValueSwitch matches by prefix and HasExactSwitch matches the whole argument; both ignore
 * letter case and accept '-' or '/'. ResolveIniFileName and ReadStartupSwitches build on these two
 * matchers. The start mode follows a fixed precedence: a resume pipe name first, then RESUME, then
 * AUTORUN, and otherwise waiting.
 */
#include "host/command_line.h"

#include "host/config_text.h"
#include "utils/unicode.h"

namespace qx {

namespace {
bool IsSwitchChar(char c) { return c == '-' || c == '/'; }
}  // namespace

// Matches by prefix, so the first argument that starts with the name wins even when more letters
// follow. With the name "ini", "/ini:C:\x.ini" gives "C:\x.ini" and "-INIfoo" gives "foo". Only
// one ':' is removed unless AStrip is set: "/ini:=x" gives "=x" without AStrip and "x" with it.
bool TqxCommandLine::FindValueSwitch(std::string_view AName, bool AStrip, std::string& AValue) const {
  for (const auto& arg : FArguments) {
    if (arg.size() < 1 + AName.size() || !IsSwitchChar(arg[0])) continue;
    if (!SameTextAscii(std::string_view(arg).substr(1, AName.size()), AName)) continue;
    std::string_view value = std::string_view(arg).substr(1 + AName.size());
    if (!value.empty() && value[0] == ':') value.remove_prefix(1);
    if (AStrip)
      while (!value.empty() && (value[0] == ':' || value[0] == '=')) value.remove_prefix(1);
    AValue = std::string(value);
    return true;
  }
  // A miss clears AValue, so callers never see a value left over from earlier.
  AValue.clear();
  return false;
}

std::string TqxCommandLine::ValueSwitch(std::string_view AName, bool AStrip) const {
  std::string v;
  FindValueSwitch(AName, AStrip, v);
  return v;
}

// The length must match exactly, so "/RESUMEPIPE" does not count as "/RESUME" here, although a
// prefix match would accept it.
bool TqxCommandLine::HasExactSwitch(std::string_view AName) const {
  for (const auto& arg : FArguments)
    if (arg.size() == 1 + AName.size() && IsSwitchChar(arg[0]) && SameTextAscii(std::string_view(arg).substr(1), AName))
      return true;
  return false;
}

std::string ResolveIniFileName(const TqxCommandLine& ACommandLine, const std::string& AProgramPath) {
  std::string value = ACommandLine.ValueSwitch(kSwitchIni, false);
  // One pair of quotes is removed before trimming, so /ini:"C:\a b.ini" yields C:\a b.ini. Without
  // AStrip, "/ini=x" keeps "=x".
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  value = TrimConfigText(value);
  return value.empty() ? ChangeFileExtText(AProgramPath, ".ini") : value;
}

TqxStartupSwitches ReadStartupSwitches(const TqxCommandLine& ACommandLine) {
  TqxStartupSwitches s;
  s.DragHelperPipe = ACommandLine.ValueSwitch(kSwitchDragHelper, true);
  s.SaveResumePipe = ACommandLine.ValueSwitch(kSwitchSaveResume, true);
  // ResumePipeGiven records that the switch appeared, even with an empty name. Only a non-empty
  // name selects smResumeFromPipe.
  s.ResumePipeGiven = ACommandLine.FindValueSwitch(kSwitchResumePipe, true, s.ResumePipe);
  s.AutoRun = ACommandLine.HasExactSwitch(kSwitchAutoRun);
  // The precedence means a pipe name outranks RESUME, and RESUME outranks AUTORUN. AutoRun is
  // still recorded when a resume mode wins.
  if (!s.ResumePipe.empty())
    s.Mode = smResumeFromPipe;
  else if (ACommandLine.HasExactSwitch(kSwitchResume))
    s.Mode = smResumeAfterReboot;
  else if (s.AutoRun)
    s.Mode = smConnect;
  return s;
}

}  // namespace qx
