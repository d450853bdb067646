/*
 * Shared helpers for the core: random version-4 GUID text, names and display texts for roles,
 * channel kinds, states and close reasons, parsing of role names, the rule for which role may
 * publish on which topic, and a short class name for exceptions. Unknown enum values give an empty
 * text or a default label instead of raising.
 */
#include "core/types.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "utils/format.h"
#include "utils/hash.h"
#include "utils/unicode.h"

namespace qx {

std::string NewGuidText() {
  TBytes b;
  try {
    b = RandomBytes(16);
  } catch (const std::exception&) {
    // Any failure of the random source surfaces as EqxRemote, so callers deal with one exception
    // type.
    throw EqxRemote("GUID konnte nicht erzeugt werden.");
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Upper-case hex in 8-4-4-4-12 groups: 16 bytes give 32 digits plus four hyphens, 36 characters.
  return Format("%.2X%.2X%.2X%.2X-%.2X%.2X-%.2X%.2X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X", b[0], b[1], b[2], b[3], b[4],
                b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

std::string RoleName(TqxRemoteRole ARole) {
  switch (ARole) {
    case rrHost: return "host";
    case rrController: return "controller";
    case rrViewer: return "viewer";
    default: return std::string();
  }
}

TqxRemoteRole ParseRole(std::string_view AText) {
  // Compared case-insensitively in ASCII, so "HOST" parses; any other text, empty included, gives
  // rrUnknown.
  if (SameTextAscii(AText, "host")) return rrHost;
  if (SameTextAscii(AText, "controller")) return rrController;
  if (SameTextAscii(AText, "viewer")) return rrViewer;
  return rrUnknown;
}

std::string ChannelKindName(TqxChannelKind AKind) {
  switch (AKind) {
    case ckConflated: return "conflated";
    case ckReliable: return "reliable";
    // Every kind other than conflated and reliable reads as control.
    default: return "control";
  }
}

std::string TransportStateText(TqxTransportState AState) {
  switch (AState) {
    case tsConnecting: return "verbinde";
    case tsOpen: return "offen";
    case tsReconnecting: return "verbinde neu";
    case tsFaulted: return "gestört";
    default: return "geschlossen";
  }
}

std::string SessionStateText(TqxSessionState AState) {
  switch (AState) {
    case ssActivated: return "freigegeben";
    case ssRegistered: return "angemeldet";
    case ssRunning: return "verbunden";
    case ssLeasePending: return "Wiederverbindung";
    case ssHostHandover: return "Neustart beim Kunden";
    case ssClosed: return "beendet";
    default: return "bereit";
  }
}

std::string CloseReasonText(TqxCloseReason AReason) {
  switch (AReason) {
    case crUserRequested: return "Beendet durch Benutzer";
    case crLeaseExpired: return "Reconnect-Zeitfenster abgelaufen";
    case crProtocolViolation: return "Protokollverletzung";
    case crAuthorizationFailed: return "Berechtigung verweigert";
    case crBackPressure: return "Empfänger zu langsam (Queue-Überlauf)";
    case crGatewayShutdown: return "Gateway wird beendet";
    case crHandshakeFailed: return "Anmeldung am Gateway fehlgeschlagen";
    case crHandoverExpired: return "Fernwartung kam nach dem Neustart nicht rechtzeitig zurück";
    default: return std::string();
  }
}

bool RoleMayPublish(TqxRemoteRole ARole, std::string_view ATopic) {
  // Lists are tried in order and a topic in none of them is refused for every role; for example,
  // rrViewer gets true for TopicShare and false for TopicClip.
  if (ARole == rrUnknown) return false;
  auto in = [&](std::initializer_list<std::string_view> ATopics) {
    for (auto t : ATopics)
      if (t == ATopic) return true;
    return false;
  };
  if (in({TopicDesktop, TopicCursor, TopicScreens, TopicSysInfo, TopicHostEvent})) return ARole == rrHost;
  if (in({TopicInput, TopicHostCtl})) return ARole == rrController;
  if (in({TopicShare})) return ARole == rrController || ARole == rrViewer;
  if (in({TopicAnnot, TopicLaser})) return true;
  if (in({TopicClip})) return ARole == rrHost || ARole == rrController;
  if (in({TopicChat, TopicFile, TopicControl})) return true;
  return false;
}

std::string ExceptionClassName(const std::exception& AException) {
  // typeid on a reference to a polymorphic class gives the most derived type, not std::exception.
  const char* raw = typeid(AException).name();
  std::string name = raw;
#if defined(__GNUC__)
  int status = 0;
  // __cxa_demangle allocates with malloc, hence the free; on failure the mangled name is kept.
  if (char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status)) {
    if (status == 0) name = demangled;
    std::free(demangled);
  }
#endif
  // Only the part after the last "::" is kept, so "qx::EqxRemote" becomes "EqxRemote".
  if (size_t at = name.rfind("::"); at != std::string::npos) name.erase(0, at + 2);
  return name;
}

}  // namespace qx
