/*
 * Turns input messages from the remote side into TqxInputEvent values, hands them to an injector
 * and builds the German diagnostics lines written after a monitor switch. HandleInputPayload
 * splits a payload into event objects with InputMessageObjects. HandleInputJSON parses each object
 * with FromJSON, pushes the current frame geometry into the injector and injects the event.
 * Coordinates arrive as fractions of the captured picture; MapToAbsolute and WantedPoint convert
 * them against the geometry into absolute or desktop coordinates. FDiagnosticsLeft is shared
 * between threads and counts down how many clicks still get a diagnostics line.
 */
#include "input/input_event.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "utils/format.h"

namespace qx {

PJSON TqxInputEvent::ToJSON() const {
  auto o = NewJSONObject();
  o->PutI("a", Action).PutD("x", X).PutD("y", Y).PutI("b", Button).PutI("w", WheelDelta).PutI("k", KeyCode);
  // Scan code, extended flag and text are only written when set; FromJSON's defaults restore the
  // same values, so omitting them round-trips.
  if (ScanCode != 0) o->PutI("sc", ScanCode);
  if (Extended) o->PutB("ext", true);
  o->PutI("sh", ShiftState);
  if (!Text.empty()) o->PutS("t", Text);
  return o;
}

TqxInputEvent TqxInputEvent::FromJSON(const IJSONObject& AJSON) {
  TqxInputEvent e;
  const int64_t action = AJSON.GetIDefault("a", 0);
  // A missing "a" reads as 0, a mouse move; a value outside 0..7 aborts the whole event with an
  // exception.
  if (action < iaMouseMove || action > iaSecureAttention) throw EqxRemoteProtocol("Unbekannte Eingabeaktion.");
  e.Action = static_cast<TqxInputAction>(action);
  e.X = AJSON.GetDDefault("x", 0);
  e.Y = AJSON.GetDDefault("y", 0);
  const int64_t button = AJSON.GetIDefault("b", 0);
  // An unknown button number keeps the default left button instead of failing.
  if (button >= pbLeft && button <= pbX2) e.Button = static_cast<TqxPointerButton>(button);
  const int64_t wheel = AJSON.GetIDefault("w", 0);
  // The wheel value is clamped, not wrapped: 3000000000 becomes 2147483647.
  e.WheelDelta = static_cast<int32_t>(
      std::clamp<int64_t>(wheel, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  // Only the low 16 bits are kept: 0x10041 becomes 0x41, and -1 becomes 0xFFFF.
  e.KeyCode = static_cast<uint16_t>(static_cast<uint64_t>(AJSON.GetIDefault("k", 0)) & 0xFFFF);
  e.ScanCode = static_cast<uint16_t>(static_cast<uint64_t>(AJSON.GetIDefault("sc", 0)) & 0xFFFF);
  e.Extended = AJSON.GetBDefault("ext", false);
  e.ShiftState = static_cast<uint16_t>(static_cast<uint64_t>(AJSON.GetIDefault("sh", 0)) & 0xFFFF);
  e.Text = AJSON.GetSDefault("t", "");
  return e;
}

bool InputMessageObjects(const TBytes& APayload, std::vector<PJSON>& AObjects) {
  AObjects.clear();
  bool ok = false;
  PJSON root = ParseJSONText(TextOf(APayload), ok);
  if (!ok || !root || !root->IsObject()) return false;
  PJSON events = root->GetN("events");
  if (events && events->IsArray()) {
    // Array items are passed on as they are, even non-objects; the caller logs those one by one.
    for (size_t i = 0; i < events->Length(); i++) AObjects.push_back(events->Item(i));
  } else {
    AObjects.push_back(root);
  }
  return true;
}

bool MapToAbsolute(double ANormX, double ANormY, const TqxFrameGeometry& AGeometry, const TRect& ADesktop, int32_t& AX,
                   int32_t& AY) {
  AX = 0;
  AY = 0;
  // An empty geometry or a desktop without area cannot be mapped; the outputs stay 0 and false
  // tells the caller to reject the event.
  if (AGeometry.IsEmpty() || ADesktop.Width() <= 0 || ADesktop.Height() <= 0) return false;
  if (!std::isfinite(ANormX) || !std::isfinite(ANormY)) return false;
  // Positions outside the picture are pinned to its edge before mapping.
  const double nx = std::clamp(ANormX, 0.0, 1.0);
  const double ny = std::clamp(ANormY, 0.0, 1.0);
  // Example: desktop Left -1920 and Width 3840, picture origin 0 and width 1920, nx 0.5: (0 + 960
  // + 1920) * 65535 / 3840 = 49151.25, rounded to 49151.
  const double x = (AGeometry.OriginX + nx * AGeometry.Width - ADesktop.Left) * 65535.0 / ADesktop.Width();
  const double y = (AGeometry.OriginY + ny * AGeometry.Height - ADesktop.Top) * 65535.0 / ADesktop.Height();
  AX = static_cast<int32_t>(std::clamp(std::round(x), 0.0, 65535.0));
  AY = static_cast<int32_t>(std::clamp(std::round(y), 0.0, 65535.0));
  return true;
}

// True for the listed key codes, false for any other; SendKey consults this only when the event
// brings no scan code.
bool IsImplicitExtendedKey(uint16_t AKeyCode) {
  switch (AKeyCode) {
    case 0x21:
    case 0x22:
    case 0x23:
    case 0x24:
    case 0x25:
    case 0x26:
    case 0x27:
    case 0x28:
    case 0x2C:
    case 0x2D:
    case 0x2E:
    case 0x5B:
    case 0x5C:
    case 0x5D:
    case 0x6F:
    case 0x90:
    case 0xA3:
    case 0xA5: return true;
    default: return false;
  }
}

void WantedPoint(const TqxInputEvent& AEvent, const TqxFrameGeometry& AGeometry, int32_t& AX, int32_t& AY) {
  const double x = std::isfinite(AEvent.X) ? AEvent.X : 0.0;
  const double y = std::isfinite(AEvent.Y) ? AEvent.Y : 0.0;
  // Unlike MapToAbsolute, a non-finite value becomes 0 and the range -2..2 lets the point lie
  // outside the picture: x 0.5 with origin 1920 and width 1920 gives 2880.
  AX = AGeometry.OriginX + static_cast<int32_t>(std::round(std::clamp(x, -2.0, 2.0) * AGeometry.Width));
  AY = AGeometry.OriginY + static_cast<int32_t>(std::round(std::clamp(y, -2.0, 2.0) * AGeometry.Height));
}

std::string InputDiagnosticsLine(const TqxInputEvent& AEvent, const TqxFrameGeometry& AGeometry,
                                 const TqxInputDiagnosis& ADiagnosis) {
  const std::string first = Format(
      "Eingabe nach Bildschirmwechsel: Art %d, normiert (%.3f/%.3f) - Aufnahme Ursprung (%d/%d) Größe %d x %d "
      "(Bildschirm %d) - virtueller Desktop (%d/%d) %d x %d - absolut (%d/%d) - angenommen: %s, Fehler %d",
      static_cast<int>(AEvent.Action), AEvent.X, AEvent.Y, AGeometry.OriginX, AGeometry.OriginY, AGeometry.Width,
      AGeometry.Height, AGeometry.MonitorIndex + 1, ADiagnosis.Desktop.Left, ADiagnosis.Desktop.Top,
      ADiagnosis.Desktop.Width(), ADiagnosis.Desktop.Height(), ADiagnosis.AbsX, ADiagnosis.AbsY,
      ADiagnosis.Accepted ? "-1" : "0", ADiagnosis.LastError);
  return first + " - " + ADiagnosis.WindowText + " - " + ADiagnosis.PointerText;
}

std::string WindowDescriptionText(bool AHasWindow, const std::string& AClassName, const std::string& AProgram,
                                  TqxReachability AReach) {
  if (!AHasWindow) return "kein Fenster unter dem Klick";
  const char* reach = AReach == rbSameRights ? "erreichbar (gleiche Rechte)"
                      : AReach == rbHigherRights
                          ? "NICHT erreichbar - läuft mit höheren Rechten (UIPI verwirft die Eingabe)"
                          : "Rechte unbekannt";
  return Format("Fenster: Klasse %s, Programm %s, %s", AClassName, AProgram.empty() ? std::string("?") : AProgram,
                reach);
}

std::string PointerCheckText(int32_t APointerX, int32_t APointerY, int32_t AWantedX, int32_t AWantedY,
                             const TRect& AClip, const TRect& ADesktop) {
  const bool clipped = AClip.Left > ADesktop.Left || AClip.Top > ADesktop.Top || AClip.Right < ADesktop.Right ||
                       AClip.Bottom < ADesktop.Bottom;
  if (clipped)
    return Format(
        "Zeiger steht bei (%d/%d), gewollt (%d/%d) - EINGESPERRT auf (%d/%d)-(%d/%d) durch ein anderes Programm "
        "(ClipCursor); Klicks außerhalb landen am Rand",
        APointerX, APointerY, AWantedX, AWantedY, AClip.Left, AClip.Top, AClip.Right, AClip.Bottom);
  return Format("Zeiger steht bei (%d/%d), gewollt (%d/%d), nicht eingesperrt", APointerX, APointerY, AWantedX,
                AWantedY);
}

TqxInputDispatcher::TqxInputDispatcher(std::shared_ptr<IqxInputInjector> AInjector,
                                       std::function<TqxFrameGeometry()> AGeometry, std::shared_ptr<IqxRemoteLog> ALog,
                                       IqxMainThreadQueue* AQueue)
    : FInjector(std::move(AInjector)), FGeometry(std::move(AGeometry)), FLog(std::move(ALog)), FQueue(AQueue) {}

void TqxInputDispatcher::LogOnMain(std::string AText) {
  // The lambda holds its own copy of the shared pointer, so the log stays alive while the line
  // waits in the queue; without a queue the line is written at once on the calling thread.
  auto log = FLog;
  if (FQueue)
    FQueue->Queue([log, text = std::move(AText)] { log->Write(text); });
  else
    log->Write(AText);
}

void TqxInputDispatcher::HandleInputPayload(const TBytes& APayload) {
  // Parsing and injection happen only while the injector exists and is enabled; an unparsable
  // payload is dropped without a log line.
  if (FInjector && FInjector->GetEnabled()) {
    std::vector<PJSON> objects;
    if (!InputMessageObjects(APayload, objects)) return;
    for (const auto& o : objects) {
      if (o && o->IsObject())
        HandleInputJSON(*o);
      else
        LogOnMain(Format("Eine Eingabe konnte nicht ausgeführt werden: %s", "Unbekannte Eingabeaktion."));
    }
    return;
  }
  // exchange(0) both tests and disarms: a payload rejected while diagnostics are armed logs one
  // line and cancels all remaining diagnosed clicks.
  if (FDiagnosticsLeft.exchange(0) > 0)
    LogOnMain("Eingabe nach Bildschirmwechsel verworfen: die Steuerung ist am Host nicht freigegeben.");
}

void TqxInputDispatcher::HandleInputJSON(const IJSONObject& AObject) {
  try {
    const TqxInputEvent event = TqxInputEvent::FromJSON(AObject);
    // Without a geometry source an empty geometry is used, which makes MapToAbsolute reject every
    // mouse event.
    const TqxFrameGeometry geometry = FGeometry ? FGeometry() : TqxFrameGeometry();
    FInjector->SetGeometry(geometry);
    const bool injected = FInjector->Inject(event);
    if ((event.Action == iaMouseDown || event.Action == iaMouseUp) && FDiagnoser) {
      int32_t left = FDiagnosticsLeft.load();
      // The compare-exchange loop takes one slot only while the counter is above 0, so with 6
      // armed clicks exactly six lines are written even when threads race, and the counter never
      // drops below 0.
      while (left >= 1 && !FDiagnosticsLeft.compare_exchange_weak(left, left - 1)) {
      }
      if (left >= 1) LogOnMain(InputDiagnosticsLine(event, geometry, FDiagnoser(event, geometry, injected)));
    }
    if (event.Action == iaSecureAttention)
      LogOnMain(
          "Strg+Alt+Entf wurde per SendSAS angefordert. Ob es wirkt, entscheidet die Richtlinie "
          "\"Software-SAS\".");
  } catch (const std::exception& e) {
    // A std::exception from parsing or injection ends only this event; the next object of the
    // payload is still handled.
    LogOnMain(Format("Eine Eingabe konnte nicht ausgeführt werden: %s", e.what()));
  }
}

void TqxInputDispatcher::SetAllowInput(bool AValue) {
  if (FInjector) FInjector->SetEnabled(AValue);
  // Written directly rather than through LogOnMain, so this relies on being called on the main
  // thread.
  FLog->Write(AValue ? "Die Steuerung durch den Service ist erlaubt."
                     : "Die Steuerung durch den Service ist gesperrt. Der Bildschirm wird weiterhin übertragen.");
}

}  // namespace qx
