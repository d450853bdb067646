/*
 * Turns viewer script steps into input events and host-control payloads, and checks step values
 * before a run. Pointer verbs first map a pixel of the last received picture to a normalised
 * position with TryPictureToNormalised. Key verbs resolve names with TryKeyCode and build press
 * and release sequences with TryKeyComboEvents. TryStepInputEvents dispatches on the verb, and
 * InputMessagePayload packs the events into one message. TryCheckStepValues reuses the same
 * helpers, so a script fails at parse time for most values a run would refuse.
 */
#include "steering.h"

#include <climits>
#include <map>

#include "annotating.h"
#include "utils/format.h"
#include "utils/json.h"
#include "utils/unicode.h"

namespace qx {

namespace {

// A named key. Name is compared with the lowered name from a combo, Code is its Windows
// virtual-key code, and Extended tells whether it is sent as an extended key.
struct TKeyName {
  std::string_view Name;
  uint16_t Code;
  bool Extended;
};

// Named keys; letters, digits and F1-F12 are computed.
const TKeyName kKeys[] = {
    {"enter", 0x0D, false}, {"return", 0x0D, false},  {"esc", 0x1B, false},       {"escape", 0x1B, false},
    {"tab", 0x09, false},   {"space", 0x20, false},   {"backspace", 0x08, false}, {"delete", 0x2E, true},
    {"del", 0x2E, true},    {"insert", 0x2D, true},   {"home", 0x24, true},       {"end", 0x23, true},
    {"pageup", 0x21, true}, {"pagedown", 0x22, true}, {"left", 0x25, true},       {"up", 0x26, true},
    {"right", 0x27, true},  {"down", 0x28, true},     {"ctrl", 0x11, false},      {"control", 0x11, false},
    {"alt", 0x12, false},   {"shift", 0x10, false},   {"win", 0x5B, true},
};

const std::pair<std::string_view, TqxPointerButton> kButtons[] = {
    {"left", pbLeft}, {"right", pbRight}, {"middle", pbMiddle}, {"x1", pbX1}, {"x2", pbX2}};

// A step without button= gets "left", so only an unknown name that is actually given fails.
// AButton is left unchanged on failure.
bool TryButton(const TqxScriptStep& AStep, TqxPointerButton& AButton, std::string& AError) {
  const std::string name = AStep.Text("button", "left");
  for (const auto& [n, b] : kButtons)
    if (n == name) {
      AButton = b;
      return true;
    }
  AError = Format("button=%s: erwartet left, right, middle, x1 oder x2", name);
  return false;
}

TqxInputEvent Pointer(TqxInputAction AAction, double AX, double AY, TqxPointerButton AButton = pbLeft) {
  TqxInputEvent e;
  e.Action = AAction;
  e.X = AX;
  e.Y = AY;
  e.Button = AButton;
  return e;
}

// Both the run (TryStepInputEvents) and the parse-time check (TryCheckStepValues) use this, so a
// type step fails for the same reasons in both. A missing text= reads as "" and counts as empty.
bool TryText(const TqxScriptStep& AStep, std::string& AError) {
  const std::string text = AStep.Text("text");
  if (text.empty()) {
    AError = "text= ist leer";
    return false;
  }
  if (!IsValidUtf8(text)) {
    AError = "text= ist kein gültiges UTF-8";
    return false;
  }
  return true;
}

// A missing delta= gives 0. The range check comes before the narrowing cast, so delta=3000000000
// fails instead of wrapping to a negative 32-bit value.
bool TryWheelDelta(const TqxScriptStep& AStep, int32_t& ADelta, std::string& AError) {
  const int64_t delta = AStep.Number("delta", 0);
  if (delta < INT32_MIN || delta > INT32_MAX) {
    AError = Format("delta=%d liegt außerhalb des Wertebereichs", delta);
    return false;
  }
  ADelta = static_cast<int32_t>(delta);
  return true;
}

constexpr int64_t kMaxDragSteps = 1000;

bool TryDragSteps(const TqxScriptStep& AStep, int64_t& ASteps, std::string& AError) {
  ASteps = AStep.Number("steps", 10);
  if (ASteps < 1 || ASteps > kMaxDragSteps) {
    AError = Format("steps=%d: erwartet 1 bis %d", ASteps, kMaxDragSteps);
    return false;
  }
  return true;
}

}  // namespace

// A zero or negative size is checked first, because it means no frame has been decoded yet.
// Coordinates must lie in 0..Width-1 and 0..Height-1. TryStepInputEvents passes -1 for a missing
// x= or y=, which lands in the outside-the-picture error.
bool TryPictureToNormalised(const TSize& APicture, int64_t AX, int64_t AY, double& ANormX, double& ANormY,
                            std::string& AError) {
  if (APicture.Width <= 0 || APicture.Height <= 0) {
    AError = "Noch kein Bild des Hosts: Zeigerschritte brauchen seine Größe (vorher screenshot oder wait-frame)";
    return false;
  }
  if (AX < 0 || AY < 0 || AX >= APicture.Width || AY >= APicture.Height) {
    AError = Format("Punkt (%d/%d) liegt außerhalb des Bildes %d x %d", AX, AY, APicture.Width, APicture.Height);
    return false;
  }
  // A quarter pixel into the pixel: the desktop point then stays inside it whether the
  // system rounds or truncates the absolute coordinate, and with a shrunk picture it lies
  // inside the desktop pixels the picture pixel stands for.
  ANormX = (static_cast<double>(AX) + 0.25) / APicture.Width;
  // For an 800 x 500 picture, pixel (799/0) gives ANormX = 799.25 / 800 ≈ 0.99906 and ANormY =
  // 0.25 / 500 = 0.0005, so no pixel maps to 1.0.
  ANormY = (static_cast<double>(AY) + 0.25) / APicture.Height;
  return true;
}

// The name is lowered on a copy, so "CTRL" and "ctrl" are equal. Single letters and digits, then
// "f" with a number, are computed before the table is searched. AExtended is reset so that only
// table entries can set it. A lone "f" is the letter F, not a function key.
bool TryKeyCode(std::string_view AName, uint16_t& ACode, bool& AExtended) {
  std::string name = AsciiLower(std::string(AName));
  AExtended = false;
  if (name.size() == 1 && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= '0' && name[0] <= '9'))) {
    // Letters map to their upper-case ASCII code, which is also their virtual-key code ("a" →
    // 0x41). Digits keep their own code ("5" → 0x35).
    ACode = static_cast<uint16_t>(name[0] >= 'a' ? name[0] - 'a' + 'A' : name[0]);
    return true;
  }
  // Two or three characters starting with "f" are only ever read as function keys. Any non-digit
  // after the "f" returns false without trying the table.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f') {
    int n = 0;
    for (size_t i = 1; i < name.size(); ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
      n = n * 10 + (name[i] - '0');
    }
    if (n < 1 || n > 12) return false;
    // Function keys are consecutive from 0x70: "f1" → 0x70, "f4" → 0x73, "f12" → 0x7B. "f0" and
    // "f13" fail the range check above.
    ACode = static_cast<uint16_t>(0x70 + n - 1);
    return true;
  }
  for (const auto& k : kKeys)
    if (k.Name == name) {
      ACode = k.Code;
      AExtended = k.Extended;
      return true;
    }
  return false;
}

// AEvents is cleared first and filled only on success, so a failed combo leaves it empty. An empty
// piece, as in "ctrl++a" or a trailing "+", fails as an empty key name. Keys are compared by code,
// so "ctrl+control" is a duplicate. "ctrl+shift+esc" gives ctrl, shift, esc down, then esc, shift,
// ctrl up.
bool TryKeyComboEvents(std::string_view ACombo, std::vector<TqxInputEvent>& AEvents, std::string& AError) {
  AEvents.clear();
  std::vector<TqxInputEvent> downs;
  size_t start = 0;
  for (;;) {
    const size_t plus = ACombo.find('+', start);
    const std::string_view name = ACombo.substr(start, plus == std::string_view::npos ? plus : plus - start);
    TqxInputEvent e;
    e.Action = iaKeyDown;
    if (!TryKeyCode(name, e.KeyCode, e.Extended)) {
      AError = name.empty() ? Format("combo=%s: leerer Tastenname", std::string(ACombo))
                            : Format("combo=%s: unbekannte Taste \"%s\"", std::string(ACombo), std::string(name));
      return false;
    }
    for (const auto& d : downs)
      if (d.KeyCode == e.KeyCode) {
        AError = Format("combo=%s: \"%s\" steht doppelt", std::string(ACombo), std::string(name));
        return false;
      }
    downs.push_back(e);
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  AEvents = downs;
  for (auto it = downs.rbegin(); it != downs.rend(); ++it) {
    TqxInputEvent up = *it;
    up.Action = iaKeyUp;
    AEvents.push_back(up);
  }
  return true;
}

bool IsPointerStep(std::string_view AVerb) {
  return AVerb == "move" || AVerb == "click" || AVerb == "drag" || AVerb == "wheel";
}

bool IsInputStep(std::string_view AVerb) {
  return IsPointerStep(AVerb) || AVerb == "type" || AVerb == "keys" || AVerb == "sas";
}

// Verbs that need no picture are handled first, so type, keys and sas work before any frame
// arrives. For pointer verbs the start position is checked before button=, delta= or steps=, so a
// missing picture is the error reported.
bool TryStepInputEvents(const TqxScriptStep& AStep, const TSize& APicture, std::vector<TqxInputEvent>& AEvents,
                        std::string& AError) {
  AEvents.clear();
  const std::string& v = AStep.Verb;
  if (v == "type") {
    if (!TryText(AStep, AError)) return false;
    TqxInputEvent e;
    e.Action = iaText;
    e.Text = AStep.Text("text");
    AEvents.push_back(e);
    return true;
  }
  if (v == "keys") return TryKeyComboEvents(AStep.Text("combo"), AEvents, AError);
  if (v == "sas") {
    TqxInputEvent e;
    e.Action = iaSecureAttention;
    AEvents.push_back(e);
    return true;
  }
  if (!IsPointerStep(v)) {
    AError = Format("\"%s\" ist kein Eingabeschritt", v);
    return false;
  }
  double x = 0, y = 0;
  if (!TryPictureToNormalised(APicture, AStep.Number("x", -1), AStep.Number("y", -1), x, y, AError)) return false;
  if (v == "move") {
    AEvents.push_back(Pointer(iaMouseMove, x, y));
    return true;
  }
  if (v == "wheel") {
    int32_t delta = 0;
    if (!TryWheelDelta(AStep, delta, AError)) return false;
    // The wheel turns where the pointer is: move it there first.
    AEvents.push_back(Pointer(iaMouseMove, x, y));
    TqxInputEvent e = Pointer(iaMouseWheel, x, y);
    e.WheelDelta = delta;
    AEvents.push_back(e);
    return true;
  }
  TqxPointerButton button = pbLeft;
  if (!TryButton(AStep, button, AError)) return false;
  if (v == "click") {
    // A bare double flag gives two press-release pairs at the same point.
    for (int i = AStep.Has("double") ? 2 : 1; i > 0; --i) {
      AEvents.push_back(Pointer(iaMouseDown, x, y, button));
      AEvents.push_back(Pointer(iaMouseUp, x, y, button));
    }
    return true;
  }
  // drag: press at the start, move in equal steps, release at the target.
  double toX = 0, toY = 0;
  int64_t steps = 0;
  if (!TryPictureToNormalised(APicture, AStep.Number("tox", -1), AStep.Number("toy", -1), toX, toY, AError) ||
      !TryDragSteps(AStep, steps, AError))
    return false;
  AEvents.push_back(Pointer(iaMouseDown, x, y, button));
  // Moves go i/steps of the way, and the last one lands exactly on the target. With steps=4 from x
  // 0.1 to 0.5, the moves are at 0.2, 0.3, 0.4 and 0.5.
  for (int64_t i = 1; i <= steps; ++i) {
    const double f = static_cast<double>(i) / static_cast<double>(steps);
    AEvents.push_back(Pointer(iaMouseMove, x + (toX - x) * f, y + (toY - y) * f));
  }
  AEvents.push_back(Pointer(iaMouseUp, toX, toY, button));
  return true;
}

// A single event goes out as the bare event object. Any other count, zero included, is wrapped as
// {"events":[...]}.
TBytes InputMessagePayload(const std::vector<TqxInputEvent>& AEvents) {
  if (AEvents.size() == 1) return AEvents.front().ToJSON()->AsJSONBytes();
  PJSON list = NewJSONArray();
  for (const auto& e : AEvents) list->Add(e.ToJSON());
  PJSON o = NewJSONObject();
  o->PutO("events", list);
  return o->AsJSONBytes();
}

// cmd is always written, as "" when missing. hide= must be exactly "true" or "false"; a bare hide
// flag reads as "true".
bool TryHostControlPayload(const TqxScriptStep& AStep, TBytes& APayload, std::string& AError) {
  PJSON o = NewJSONObject();
  o->PutS("cmd", AStep.Text("cmd"));
  if (AStep.Has("hide")) {
    const std::string hide = AStep.Text("hide");
    if (hide != "true" && hide != "false") {
      AError = Format("hide=%s: erwartet true oder false", hide);
      return false;
    }
    o->PutB("hide", hide == "true");
  }
  for (const char* name : {"percent", "index"})
    if (AStep.Has(name)) o->PutI(name, AStep.Number(name, 0));
  for (const char* name : {"mode", "requestId"})
    if (AStep.Has(name)) o->PutS(name, AStep.Text(name));
  APayload = o->AsJSONBytes();
  return true;
}

bool TryParseRgb(std::string_view AText, uint32_t& ARgb) {
  // Takes exactly six hex digits of either case with no prefix: "ff8000" → 0xFF8000. "#ff8000" or
  // "fff" fail and leave ARgb unchanged.
  if (AText.size() != 6) return false;
  uint32_t v = 0;
  for (char c : AText) {
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<uint32_t>(d);
  }
  ARgb = v;
  return true;
}

// Only the low 24 bits count, always printed as six upper-case digits: 0xFF00 → "00FF00".
std::string RgbText(uint32_t ARgb) { return Format("%.6X", ARgb & 0xFFFFFFu); }

// Returns true for every verb it does not know, and for move and sas, whose positions can only be
// judged against a received picture. The values computed below are thrown away; only the error
// matters.
bool TryCheckStepValues(const TqxScriptStep& AStep, std::string& AError) {
  const std::string& v = AStep.Verb;
  if (v == "pixel") {
    uint32_t rgb = 0;
    if (TryParseRgb(AStep.Text("rgb"), rgb)) return true;
    AError = Format("rgb=%s: erwartet sechs Hex-Ziffern RRGGBB", AStep.Text("rgb"));
    return false;
  }
  if (v == "upload" && AStep.Has("name")) {
    // Only a name: the host decides the folder.
    const std::string name = AStep.Text("name");
    // Refuses an empty name, "." and "..", and any name with a forward or back slash, so the name
    // cannot point outside the folder the host picks.
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
      AError = Format("name=%s: erwartet einen Dateinamen ohne Ordner", name);
      return false;
    }
    return true;
  }
  if (v == "hostctl") {
    TBytes payload;
    return TryHostControlPayload(AStep, payload, AError);
  }
  if (v == "draw" || v == "laser" || v == "wait-drawing" || v == "share") return TryCheckAnnotationStep(AStep, AError);
  if (!IsInputStep(v)) return true;
  if (v == "type") return TryText(AStep, AError);
  std::vector<TqxInputEvent> events;
  if (v == "keys") return TryKeyComboEvents(AStep.Text("combo"), events, AError);
  TqxPointerButton button = pbLeft;
  int32_t delta = 0;
  int64_t steps = 0;
  if ((v == "click" || v == "drag") && !TryButton(AStep, button, AError)) return false;
  if (v == "wheel" && !TryWheelDelta(AStep, delta, AError)) return false;
  if (v == "drag" && !TryDragSteps(AStep, steps, AError)) return false;
  return true;
}

}  // namespace qx
