/*
 * Parses the line-based test script into steps and builds the bytes a step sends. Each line that
 * is neither blank nor a comment is split by TryTokens. The first token is the verb, looked up in
 * the ScriptStepForms table, and the rest are name=value arguments. These are checked against that
 * verb's lists for allowed and required names and numbers, then for duplicates and the one-payload
 * rule, and finally by TryCheckStepValues. Text and Number read the arguments later.
 * TryStepPayload turns the chosen payload argument into bytes, using PatternPayload for size=.
 */
#include "script.h"

#include <charconv>

#include "steering.h"
#include "utils/base64.h"
#include "utils/file_io.h"
#include "utils/format.h"

namespace qx {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Accepts only a whole decimal integer: empty text, a leading '+', trailing characters as in "12a"
// or a value beyond int64 all fail.
bool TryInteger(std::string_view AText, int64_t& AValue) {
  const char* end = AText.data() + AText.size();
  auto [ptr, ec] = std::from_chars(AText.data(), end, AValue);
  return !AText.empty() && ec == std::errc() && ptr == end;
}

int HexDigit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// Splits one line into tokens; a token may contain quoted parts.
bool TryTokens(std::string_view ALine, std::vector<std::string>& ATokens, std::string& AError) {
  size_t i = 0;
  while (i < ALine.size()) {
    while (i < ALine.size() && IsBlank(ALine[i])) ++i;
    if (i >= ALine.size()) break;
    std::string token;
    while (i < ALine.size() && !IsBlank(ALine[i])) {
      if (ALine[i] != '"') {
        token += ALine[i++];
        continue;
      }
      ++i;
      bool closed = false;
      while (i < ALine.size()) {
        char c = ALine[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c != '\\') {
          token += c;
          continue;
        }
        if (i >= ALine.size()) break;
        char e = ALine[i++];
        if (e == 'n') {
          token += '\n';
        } else if (e == 't') {
          token += '\t';
        } else if (e == '"' || e == '\\') {
          token += e;
        } else if (e == 'x' && i + 1 < ALine.size() && HexDigit(ALine[i]) >= 0 && HexDigit(ALine[i + 1]) >= 0) {
          token += static_cast<char>(HexDigit(ALine[i]) * 16 + HexDigit(ALine[i + 1]));
          i += 2;
        } else {
          AError = Format("unbekannte Escape-Folge \\%s", std::string(1, e));
          return false;
        }
      }
      if (!closed) {
        AError = "Anführungszeichen ist nicht geschlossen";
        return false;
      }
    }
    ATokens.push_back(std::move(token));
  }
  return true;
}

bool Contains(const std::vector<std::string_view>& AList, std::string_view AName) {
  for (auto n : AList)
    if (n == AName) return true;
  return false;
}

// The payload arguments: TryParseScript allows at most one of them per step, and TryStepPayload
// looks for them in this order.
const std::vector<std::string_view> kPayload = {"text", "hex", "base64", "size", "file"};

std::vector<std::string_view> Join(std::vector<std::string_view> A, const std::vector<std::string_view>& B) {
  A.insert(A.end(), B.begin(), B.end());
  return A;
}
}  // namespace

// A present but empty argument returns the empty text, not the default.
std::string TqxScriptStep::Text(const std::string& AName, const std::string& ADefault) const {
  auto it = Args.find(AName);
  return it == Args.end() ? ADefault : it->second;
}

// A missing or non-integer value gives ADefault.
int64_t TqxScriptStep::Number(const std::string& AName, int64_t ADefault) const {
  int64_t v = 0;
  auto it = Args.find(AName);
  return it != Args.end() && TryInteger(it->second, v) ? v : ADefault;
}

const std::vector<TqxStepForm>& ScriptStepForms() {
  // One row per verb. Each row holds its required names, optional names and names that must be
  // non-negative integers. Where a fifth list is given, it holds names that may be negative, such
  // as wheel's delta. The table is built once, on the first call.
  static const std::vector<TqxStepForm> forms = {
      {"wait",
       {},
       {"state", "members", "secure", "epoch", "acked", "topic", "timeout"},
       {"members", "epoch", "timeout"}},
      {"wait-message", {"topic"}, Join({"from", "timeout"}, kPayload), {"size", "timeout"}},
      {"expect",
       {"topic"},
       Join({"from", "count", "start", "timeout"}, kPayload),
       {"size", "count", "start", "timeout"}},
      {"expect-none", {"topic", "ms"}, {}, {"ms"}},
      {"send",
       {"topic", "channel"},
       Join({"count", "start", "interval", "keyframe", "timeout"}, kPayload),
       {"size", "count", "start", "interval", "timeout"}},
      {"resync", {"topic"}, {}, {}},
      {"sleep", {"ms"}, {}, {"ms"}},
      {"close", {}, {"code"}, {"code"}},
      {"handover", {"kind"}, {"timeout"}, {"timeout"}},
      {"resume", {}, {"timeout"}, {"timeout"}},
      {"receive-delay", {"ms"}, {}, {"ms"}},
      {"spoof", {"topic", "as"}, Join({"header"}, kPayload), {"size"}},
      {"stats", {}, {}, {}},
      {"sessions", {}, {}, {}},
      {"quit-host", {}, {"session"}, {}},
      {"mark", {"text"}, {}, {}},
      // The technician's own work: the host's picture, pointer, keyboard and commands.
      {"screenshot", {"file"}, {"fresh", "timeout"}, {"fresh", "timeout"}},
      {"wait-file", {"file", "line"}, {"count", "timeout"}, {"count", "timeout"}},
      {"wait-frame", {}, {"width", "height", "fresh", "timeout"}, {"width", "height", "fresh", "timeout"}},
      {"pixel", {"x", "y", "rgb"}, {"tolerance", "timeout"}, {"x", "y", "tolerance", "timeout"}},
      {"wait-screens",
       {},
       {"active", "count", "frameWidth", "frameHeight", "transferScale", "timeout"},
       {"count", "frameWidth", "frameHeight", "transferScale", "timeout"},
       {"active"}},
      {"move", {"x", "y"}, {"expect-refused"}, {"x", "y"}},
      {"click", {"x", "y"}, {"button", "double", "expect-refused"}, {"x", "y"}},
      {"drag", {"x", "y", "tox", "toy"}, {"steps", "button", "expect-refused"}, {"x", "y", "tox", "toy", "steps"}},
      {"wheel", {"x", "y", "delta"}, {"expect-refused"}, {"x", "y"}, {"delta"}},
      {"type", {"text"}, {"expect-refused"}, {}},
      {"keys", {"combo"}, {"expect-refused"}, {}},
      {"sas", {}, {"expect-refused"}, {}},
      {"hostctl",
       {"cmd"},
       {"hide", "percent", "index", "mode", "requestId", "expect-refused", "timeout"},
       {"timeout"},
       {"percent", "index"}},
      // Files on the host, through the same service the host runs.
      {"roots", {}, {"expect-refused", "timeout"}, {"timeout"}},
      {"list", {"path"}, {"expect-refused", "timeout"}, {"timeout"}},
      {"download", {"file", "to"}, {"expect-refused", "timeout"}, {"timeout"}},
      {"upload", {"file"}, {"name", "nowait", "expect-refused", "timeout"}, {"timeout"}},
      {"drop", {"file"}, {"x", "y", "native", "expect-refused", "timeout"}, {"timeout"}},
      {"abort", {}, {"after", "timeout"}, {"after", "timeout"}},
      {"capturedrag", {}, {"to", "reason", "timeout"}, {"timeout"}},
      // Drawing, pointing and showing; positions in pixels of the host's picture (or of the
      // shared one with screen=share).
      {"draw",
       {"shape", "points"},
       {"color", "width", "fade", "text", "screen", "id", "timeout"},
       {"width", "fade", "timeout"}},
      {"laser", {}, {"x", "y", "hide", "screen"}, {"x", "y"}},
      {"clear", {}, {"all"}, {}},
      {"undo", {}, {}, {}},
      {"wait-drawing", {}, {"enabled", "exclude", "timeout"}, {"timeout"}},
      {"share", {}, {"file", "fps", "seconds", "width", "height"}, {"fps", "seconds", "width", "height"}},
      {"share-stop", {}, {}, {}},
      // A diagnostics package: the request, the host's "diag" events, the zip.
      {"diag-request", {}, {"requestId", "expect", "areas", "to", "timeout"}, {"timeout"}},
      // The clipboard: what the technician copies, and what the host's user copied.
      {"clip-send", {"text"}, {"rtf", "html", "expect-refused", "timeout"}, {"timeout"}},
      {"clip-send-image", {"file"}, {"timeout"}, {"timeout"}},
      {"clip-send-files", {"files"}, {"timeout"}, {"timeout"}},
      {"expect-clip", {}, {"text", "image", "files", "timeout"}, {"files", "timeout"}},
  };
  return forms;
}

bool TryParseScript(std::string_view AText, std::vector<TqxScriptStep>& ASteps, std::string& AError) {
  ASteps.clear();
  std::vector<TqxScriptStep> parsed;
  int lineNo = 0;
  size_t start = 0;
  // start <= size lets the text after the last newline be read as a line; a trailing newline gives
  // an empty last line, which is skipped.
  while (start <= AText.size()) {
    size_t end = AText.find('\n', start);
    std::string_view line = AText.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? AText.size() + 1 : end + 1;
    // lineNo counts blank and comment lines too, so error messages name the real line.
    ++lineNo;
    size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    // Only a '#' as the first non-blank character makes a comment line; later '#' signs belong to
    // tokens.
    if (first >= line.size() || line[first] == '#') continue;
    std::vector<std::string> tokens;
    std::string error;
    if (!TryTokens(line, tokens, error)) {
      AError = Format("Zeile %d: %s.", lineNo, error);
      return false;
    }
    TqxScriptStep step;
    step.Line = lineNo;
    // A line with any non-blank character yields at least one token, so tokens[0] exists.
    step.Verb = tokens[0];
    const TqxStepForm* form = nullptr;
    for (const auto& s : ScriptStepForms())
      if (s.Verb == step.Verb) form = &s;
    if (!form) {
      AError = Format("Zeile %d: unbekannter Schritt \"%s\".", lineNo, step.Verb);
      return false;
    }
    for (size_t i = 1; i < tokens.size(); ++i) {
      size_t eq = tokens[i].find('=');
      std::string name = eq == std::string::npos ? tokens[i] : tokens[i].substr(0, eq);
      // A token without '=' is a flag with the value "true", e.g. expect-refused; such a flag on a
      // number argument fails the number check below.
      std::string value = eq == std::string::npos ? "true" : tokens[i].substr(eq + 1);
      if (!Contains(form->Required, name) && !Contains(form->Optional, name)) {
        AError = Format("Zeile %d: \"%s\" kennt kein Argument \"%s\".", lineNo, step.Verb, name);
        return false;
      }
      int64_t n = 0;
      // Numbers must parse whole and be at least 0; signed names only need to parse, so delta=-120
      // is accepted for wheel.
      if ((Contains(form->Numbers, name) && (!TryInteger(value, n) || n < 0)) ||
          (Contains(form->Signed, name) && !TryInteger(value, n))) {
        AError = Format("Zeile %d: %s erwartet eine Zahl, nicht \"%s\".", lineNo, name, value);
        return false;
      }
      if (step.Args.count(name)) {
        AError = Format("Zeile %d: %s steht doppelt.", lineNo, name);
        return false;
      }
      step.Args[name] = value;
    }
    for (auto r : form->Required)
      if (!step.Has(std::string(r))) {
        AError = Format("Zeile %d: \"%s\" braucht %s=.", lineNo, step.Verb, r);
        return false;
      }
    int payloads = 0;
    for (auto p : kPayload) payloads += step.Has(std::string(p)) ? 1 : 0;
    if (payloads > 1) {
      AError = Format("Zeile %d: höchstens eines von text=, hex=, base64=, size=, file=.", lineNo);
      return false;
    }
    // The verb-specific value checks run last, after all of the table's checks passed.
    if (!TryCheckStepValues(step, error)) {
      AError = Format("Zeile %d: %s.", lineNo, error);
      return false;
    }
    parsed.push_back(std::move(step));
  }
  // ASteps was cleared at the start and is filled only when every line passed, so a failed parse
  // leaves it empty.
  ASteps = std::move(parsed);
  return true;
}

// The index is scrambled into a seed, then one linear congruential step runs per byte and its top
// byte is taken. For index 0 the seed is 1, and the first byte is (1 * 1664525 + 1013904223) >> 24
// = 1015568748 >> 24 = 60. The same size and index always give the same bytes.
TBytes PatternPayload(size_t ASize, int64_t AIndex) {
  TBytes r(ASize);
  uint32_t x = static_cast<uint32_t>(AIndex) * 2654435761u + 1;
  for (size_t i = 0; i < ASize; ++i) {
    x = x * 1664525u + 1013904223u;
    r[i] = static_cast<uint8_t>(x >> 24);
  }
  return r;
}

bool TryStepPayload(const TqxScriptStep& AStep, int64_t AIndex, TBytes& APayload, std::string& AError) {
  if (AStep.Has("text")) {
    std::string text = AStep.Text("text");
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      // Each %d becomes the index: text="msg %d" with index 3 gives "msg 3", and a % not followed
      // by d stays as it is.
      if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 'd') {
        out += std::to_string(AIndex);
        ++i;
      } else {
        out += text[i];
      }
    }
    APayload = BytesOf(out);
    return true;
  }
  if (AStep.Has("hex")) {
    if (TryHexDecode(AStep.Text("hex"), APayload)) return true;
    AError = "hex= enthält keine Hex-Ziffern in Paaren";
    return false;
  }
  if (AStep.Has("base64")) {
    if (TryBase64DecodeStrict(AStep.Text("base64"), APayload)) return true;
    AError = "base64= ist kein gültiges Base64";
    return false;
  }
  if (AStep.Has("size")) {
    // size= was checked as a non-negative integer when the script was parsed.
    APayload = PatternPayload(static_cast<size_t>(AStep.Number("size", 0)), AIndex);
    return true;
  }
  if (AStep.Has("file")) {
    if (ReadFileBytes(AStep.Text("file"), APayload)) return true;
    AError = Format("%s lässt sich nicht lesen", AStep.Text("file"));
    return false;
  }
  AError = "es fehlt text=, hex=, base64=, size= oder file=";
  return false;
}

}  // namespace qx
