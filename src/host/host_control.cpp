/*
 * Parses host commands from JSON payloads, decides which roles may send them, and builds the JSON
 * the host sends back (host events and the screen list). ParseHostCommand fills every field for
 * each known command with a value or a default, and the kind tells the caller which fields count.
 * TqxScreenSwitches applies monitor and transfer-scale changes to a frame source, logs them and
 * calls FAnnounce so that the new state can be announced.
 */
#include "host/host_control.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "utils/format.h"

namespace qx {

namespace {

// The first ACount characters (code points) of UTF-8 text.
std::string FirstCharacters(const std::string& AText, size_t ACount) {
  size_t chars = 0;
  for (size_t i = 0; i < AText.size(); i++) {
    // Counts only bytes that are not UTF-8 continuation bytes (10xxxxxx), so a multi-byte
    // character is never cut. For example, ACount 2 on "aéb" stops at the index of "b" and returns
    // "aé".
    if ((static_cast<uint8_t>(AText[i]) & 0xC0) != 0x80) {
      if (chars == ACount) return AText.substr(0, i);
      chars++;
    }
  }
  // Text with ACount characters or fewer comes back whole.
  return AText;
}

int32_t ClampedInt(const IJSONObject& AJSON, const char* AKey, int32_t ADefault) {
  const int64_t v = AJSON.GetIDefault(AKey, ADefault);
  // Clamps a 64-bit JSON integer into int32 range; for example, 5000000000 becomes 2147483647
  // instead of wrapping.
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

std::optional<TqxHostCommand> ParseHostCommand(const TBytes& APayload) {
  bool ok = false;
  PJSON o = ParseJSONText(TextOf(APayload), ok);
  // Invalid JSON, null, or a non-object such as an array all give nullopt.
  if (!ok || !o || !o->IsObject()) return std::nullopt;
  const std::string cmd = o->GetSDefault("cmd", "");
  static const std::pair<const char*, TqxHostCommandKind> names[] = {{"wallpaper", hcWallpaper},
                                                                     {"sysinfo", hcSysInfo},
                                                                     {"scale", hcScale},
                                                                     {"monitor", hcMonitor},
                                                                     {"capturedrag", hcCaptureDrag},
                                                                     {"diag-request", hcDiagRequest},
                                                                     {"restart-request", hcRestartRequest},
                                                                     {"exit", hcExit}};
  for (const auto& [name, kind] : names) {
    // Matching is exact and case-sensitive; an unknown or missing cmd falls through to nullopt.
    if (cmd != name) continue;
    TqxHostCommand c;
    c.Kind = kind;
    // Missing fields take their defaults: hide false, percent 0, index -1, and an empty request ID
    // and mode.
    c.Hide = o->GetBDefault("hide", false);
    c.Percent = ClampedInt(*o, "percent", 0);
    c.Index = ClampedInt(*o, "index", -1);
    c.RequestId = FirstCharacters(o->GetSDefault("requestId", ""), 64);
    c.Mode = o->GetSDefault("mode", "");
    return c;
  }
  return std::nullopt;
}

bool RoleMayCommand(TqxRemoteRole ARole, TqxHostCommandKind AKind) {
  if (ARole == rrController) return true;
  // Controllers may send any command, viewers only sysinfo, and any other role nothing.
  return ARole == rrViewer && AKind == hcSysInfo;
}

PJSON BuildHostEvent(const std::string& AEvent, const std::string& AKind, const std::string& AInfo,
                     int32_t AExpiresSeconds) {
  auto o = NewJSONObject();
  o->PutS("event", AEvent);
  // An empty text or a non-positive expiry is left out of the object rather than sent as empty or
  // zero.
  if (!AKind.empty()) o->PutS("kind", AKind);
  if (!AInfo.empty()) o->PutS("info", AInfo);
  if (AExpiresSeconds > 0) o->PutI("expiresSeconds", AExpiresSeconds);
  return o;
}

PJSON BuildScreenList(const TqxScreenListInput& AInput) {
  auto o = NewJSONObject();
  auto screens = NewJSONArray();
  for (const auto& m : AInput.Monitors) {
    auto s = NewJSONObject();
    s->PutI("index", m.Index)
        .PutI("width", m.Bounds.Width())
        .PutI("height", m.Bounds.Height())
        .PutB("primary", m.IsPrimary)
        .PutB("active", m.Index == AInput.ActiveIndex)
        .PutS("device", m.DeviceName);
    screens->Add(s);
  }
  o->PutO("screens", screens);
  o->PutI("transferScale", AInput.TransferScale);
  o->PutS("keyboardLayout", AInput.KeyboardLayout);
  o->PutB("elevated", AInput.Elevated);
  auto features = NewJSONObject();
  features->PutB("folderDrop", true).PutB("nativeDrop", true).PutB("inputBatch", true).PutB("unelevate", true);
  // elevatedDrag is advertised only when both flags are set; the other four features always are.
  if (AInput.Elevated && AInput.ElevatedDrag) features->PutB("elevatedDrag", true);
  o->PutO("features", features);
  // Frame and screen sizes are added only when the geometry is known.
  if (!AInput.Geometry.IsEmpty()) {
    o->PutI("frameWidth", AInput.Geometry.EncodedWidth()).PutI("frameHeight", AInput.Geometry.EncodedHeight());
    o->PutI("screenWidth", AInput.Geometry.Width).PutI("screenHeight", AInput.Geometry.Height);
  }
  return o;
}

int32_t DisplayNumber(const std::string& ADeviceName, int32_t AIndex) {
  size_t start = ADeviceName.size();
  while (start > 0 && std::isdigit(static_cast<unsigned char>(ADeviceName[start - 1]))) start--;
  const std::string digits = ADeviceName.substr(start);
  // At most nine digits keeps stoi within int range. No digits, or a value of 0, falls back to the
  // one-based index, so index 0 gives 1.
  if (!digits.empty() && digits.size() <= 9) {
    const int32_t n = std::stoi(digits);
    if (n > 0) return n;
  }
  return AIndex + 1;
}

std::string TransferScaleLogLine(int32_t APercent, const TqxFrameGeometry& AGeometry) {
  // 0 reads as automatic. For example, 75 with a geometry that encodes 1440 x 810 of 1920 x 1080
  // gives "Übertragungsgröße: 75 % (1440 x 810 von 1920 x 1080)."
  const std::string text = APercent == 0 ? std::string("automatisch") : std::to_string(APercent) + " %";
  if (AGeometry.IsEmpty()) return "Übertragungsgröße: " + text + ".";
  return Format("Übertragungsgröße: %s (%d x %d von %d x %d).", text, AGeometry.EncodedWidth(),
                AGeometry.EncodedHeight(), AGeometry.Width, AGeometry.Height);
}

bool TqxScreenSwitches::SwitchMonitor(const std::shared_ptr<IqxEncodedFrameSource>& ASource, int32_t AIndex) {
  auto selectable = std::dynamic_pointer_cast<IqxMonitorSelectable>(ASource);
  // Only a source that can select monitors, together with a non-negative index, gets past this
  // point.
  if (!ASource || !selectable || AIndex < 0) return false;
  const auto monitors = FEnumerate ? FEnumerate() : std::vector<TqxMonitorInfo>();
  // The index must exist in the current enumeration; without an enumerator the list is empty and
  // every switch fails.
  if (static_cast<size_t>(AIndex) >= monitors.size()) return false;
  const TqxMonitorInfo& m = monitors[static_cast<size_t>(AIndex)];
  selectable->SelectMonitor(AIndex);
  if (FInput) FInput->ArmDiagnostics();
  FLog->Write("Übertragung auf Bildschirm %d umgeschaltet (%d x %d).", DisplayNumber(m.DeviceName, AIndex),
              m.Bounds.Width(), m.Bounds.Height());
  if (FAnnounce) FAnnounce();
  return true;
}

void TqxScreenSwitches::ApplyTransferScale(const std::shared_ptr<IqxEncodedFrameSource>& ASource, int32_t APercent) {
  const int32_t value = ClampTransferScale(APercent);
  // Only a changed value reaches the source, the cursor and the log. FAnnounce runs either way, so
  // a repeated request still announces the state again.
  if (value != FTransferScale) {
    FTransferScale = value;
    if (auto scalable = std::dynamic_pointer_cast<IqxTransferScalable>(ASource)) scalable->SetTransferScale(value);
    if (FCursor) FCursor->ForceShape();
    FLog->Write(TransferScaleLogLine(value, ASource ? ASource->GetGeometry() : TqxFrameGeometry()));
  }
  if (FAnnounce) FAnnounce();
}

}  // namespace qx
