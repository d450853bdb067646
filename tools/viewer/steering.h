#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "input/input_event.h"
#include "screen/frames.h"
#include "script.h"
#include "utils/bytes.h"

namespace qx {

// A pixel of the transmitted picture (APicture = its size) as the normalised position of an
// input event. False with a reason when there is no picture or the pixel lies outside it.
bool TryPictureToNormalised(const TSize& APicture, int64_t AX, int64_t AY, double& ANormX, double& ANormY,
                            std::string& AError);

// A key name of a combination ("ctrl", "f4", "a", "left", ...; letter case ignored) as its
// Windows virtual-key code and whether Windows sends it as an extended key.
bool TryKeyCode(std::string_view AName, uint16_t& ACode, bool& AExtended);
// "ctrl+shift+esc": every key down in order, then up in reverse order.
bool TryKeyComboEvents(std::string_view ACombo, std::vector<TqxInputEvent>& AEvents, std::string& AError);

// The input events of a move, click, drag, wheel, type, keys or sas step on a picture of
// APicture's size.
bool TryStepInputEvents(const TqxScriptStep& AStep, const TSize& APicture, std::vector<TqxInputEvent>& AEvents,
                        std::string& AError);
// True for the verbs TryStepInputEvents builds.
bool IsInputStep(std::string_view AVerb);
// Whether the step's events depend on the picture (pointer steps).
bool IsPointerStep(std::string_view AVerb);

// One input message: a single event object, or {"events":[...]} for several.
TBytes InputMessagePayload(const std::vector<TqxInputEvent>& AEvents);

// The "hostctl" command of a hostctl step: "hide" as Boolean, "percent" and "index" as
// integers, "mode" and "requestId" as strings.
bool TryHostControlPayload(const TqxScriptStep& AStep, TBytes& APayload, std::string& AError);

// "RRGGBB" as 0xRRGGBB.
bool TryParseRgb(std::string_view AText, uint32_t& ARgb);
std::string RgbText(uint32_t ARgb);

// Checks the values of the steps above that do not depend on the session (buttons, key
// names, colours, text); every other step passes.
bool TryCheckStepValues(const TqxScriptStep& AStep, std::string& AError);

}  // namespace qx
