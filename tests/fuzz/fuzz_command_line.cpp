// libFuzzer target: any command line (one argument per line, the first line the program's
// own path) is read without a crash, and what the start decides agrees with the switches
// that are really there.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_line.h"

namespace {

void Check(bool ACondition) {
  if (!ACondition) __builtin_trap();
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The argument names the switch: "-" or "/", then the name in any letter case.
bool StartsWithSwitch(const std::string& AArg, std::string_view AName) {
  if (AArg.size() < 1 + AName.size() || (AArg[0] != '-' && AArg[0] != '/')) return false;
  for (size_t i = 0; i < AName.size(); ++i)
    if (Lower(AArg[1 + i]) != Lower(AName[i])) return false;
  return true;
}

bool EndsWith(const std::string& AText, std::string_view AEnd) {
  return AText.size() >= AEnd.size() && AText.compare(AText.size() - AEnd.size(), AEnd.size(), AEnd) == 0;
}

bool Blank(char c) { return static_cast<unsigned char>(c) <= ' '; }

void CheckSwitch(const qx::TqxCommandLine& ALine, std::string_view AName) {
  const std::string* first = nullptr;
  for (const auto& arg : ALine.Arguments())
    if (StartsWithSwitch(arg, AName)) {
      first = &arg;
      break;
    }
  for (bool strip : {false, true}) {
    std::string value = "vorher";
    const bool found = ALine.FindValueSwitch(AName, strip, value);
    Check(found == (first != nullptr));
    Check(value == ALine.ValueSwitch(AName, strip));
    if (!found) {
      Check(value.empty());
      continue;
    }
    // The value is what follows the name (after one ":", with AStrip after all of them
    // and "=" too).
    Check(EndsWith(*first, value));
    Check(value.size() <= first->size() - 1 - AName.size());
    if (strip) Check(value.empty() || (value[0] != ':' && value[0] != '='));
  }
  if (ALine.HasExactSwitch(AName)) Check(first != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < ASize; ++i) {
    if (AData[i] == '\n')
      lines.emplace_back();
    else
      lines.back().push_back(static_cast<char>(AData[i]));
  }
  const std::string program = lines.front();
  const qx::TqxCommandLine line(std::vector<std::string>(lines.begin() + 1, lines.end()));

  for (std::string_view name : {qx::kSwitchDragHelper, qx::kSwitchSaveResume, qx::kSwitchUpdated, qx::kSwitchResumePipe,
                                qx::kSwitchIni, qx::kSwitchResume, qx::kSwitchAutoRun})
    CheckSwitch(line, name);
  // A name from the input itself: whatever the program may ask for.
  if (!line.Arguments().empty() && line.Arguments()[0].size() > 1)
    CheckSwitch(line, std::string_view(line.Arguments()[0]).substr(1));

  const std::string ini = qx::ResolveIniFileName(line, program);
  // Either the program's own name with ".ini" or the named file, trimmed.
  Check(!ini.empty());
  Check(EndsWith(ini, ".ini") || (!Blank(ini.front()) && !Blank(ini.back())));
  if (line.ValueSwitch(qx::kSwitchIni, false).empty()) Check(EndsWith(ini, ".ini"));

  const qx::TqxStartupSwitches s = qx::ReadStartupSwitches(line);
  Check((s.Mode == qx::smResumeFromPipe) == !s.ResumePipe.empty());
  if (!s.ResumePipe.empty()) Check(s.ResumePipeGiven);
  Check(s.AutoRun == line.HasExactSwitch(qx::kSwitchAutoRun));
  if (s.Mode == qx::smConnect) Check(s.AutoRun && !line.HasExactSwitch(qx::kSwitchResume));
  if (s.Mode == qx::smResumeAfterReboot) Check(line.HasExactSwitch(qx::kSwitchResume));
  if (s.Mode == qx::smWait) Check(!s.AutoRun && !line.HasExactSwitch(qx::kSwitchResume) && s.ResumePipe.empty());
  for (const std::string* pipe : {&s.DragHelperPipe, &s.SaveResumePipe, &s.ResumePipe})
    Check(pipe->empty() || ((*pipe)[0] != ':' && (*pipe)[0] != '='));
  return 0;
}
