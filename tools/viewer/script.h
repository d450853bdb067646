#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "utils/bytes.h"

namespace qx {

// One step of a viewer script: a line "verb name=value name="quoted value" flag".
struct TqxScriptStep {
  int Line = 0;
  std::string Verb;
  std::map<std::string, std::string> Args;  // a bare flag has the value "true"

  bool Has(const std::string& AName) const { return Args.count(AName) > 0; }
  std::string Text(const std::string& AName, const std::string& ADefault = "") const;
  int64_t Number(const std::string& AName, int64_t ADefault) const;  // valid after TryParseScript
};

// What a verb takes; new verbs are one entry of the table in script.cpp plus their runner.
struct TqxStepForm {
  std::string_view Verb;
  std::vector<std::string_view> Required;
  std::vector<std::string_view> Optional;
  std::vector<std::string_view> Numbers;  // arguments that must be whole numbers
  std::vector<std::string_view> Signed;   // whole numbers that may be negative
};
const std::vector<TqxStepForm>& ScriptStepForms();

// Parses a whole script: blank lines and lines starting with "#" are skipped; values may
// be quoted with "..." and the escapes \" \\ \n \t \xHH. False with "Zeile %d: ..." for
// an unknown verb, an unknown or missing argument, a bad number, bad quoting or a value the
// verb cannot use (TryCheckStepValues).
bool TryParseScript(std::string_view AText, std::vector<TqxScriptStep>& ASteps, std::string& AError);

// The payload a step names by text= (with %d replaced by AIndex), hex=, base64=, size=
// (a pattern that depends on AIndex) or file=. False with a reason when none fits.
bool TryStepPayload(const TqxScriptStep& AStep, int64_t AIndex, TBytes& APayload, std::string& AError);
// The pattern behind size=.
TBytes PatternPayload(size_t ASize, int64_t AIndex);

}  // namespace qx
