/*
 * Turns the gateway's command-line arguments into a TqxGatewayConfig, returning false with a
 * German message in AError at the first problem. One pass sets fields per option, and a later
 * option overrides an earlier one. Defaults are then derived and files are loaded in a fixed
 * order: help and secret hashing return before any check, key printing returns once the key path
 * is known, and only a normal start needs an API file (or --no-auth) and loads the API and
 * operator files.
 */
#include "gateway_config.h"

#include <charconv>

#include "core/platform.h"
#include "gateway_files.h"
#include "utils/format.h"

namespace qx {

namespace {
// from_chars must consume the whole text, so "12 ", "+5", "1e3" and an empty text fail, while "08"
// reads as 8. The bounds are inclusive.
bool TryNumber(const std::string& AText, int64_t AMin, int64_t AMax, int64_t& AValue) {
  const char* end = AText.data() + AText.size();
  auto [ptr, ec] = std::from_chars(AText.data(), end, AValue);
  return ec == std::errc() && ptr == end && AValue >= AMin && AValue <= AMax;
}
}  // namespace

std::string GatewayUsage() {
  return "qxgateway - Relay-Gateway der Fernwartung\n"
         "\n"
         "  --address ADRESSE          lauscht auf dieser Adresse (Vorgabe 127.0.0.1)\n"
         "  --port N                   Port (Vorgabe 8780; 0 wählt einen freien Port)\n"
         "  --port-file DATEI          schreibt den tatsächlich belegten Port in die Datei\n"
         "  --state-dir ORDNER         Zustandsordner (Vorgabe: $XDG_STATE_HOME/qxgateway, sonst\n"
         "                             ~/.local/state/qxgateway)\n"
         "  --key-file DATEI           ECDSA-P-256-Schlüssel des Gateways (Vorgabe ORDNER/gateway.key;\n"
         "                             wird angelegt, wenn er fehlt)\n"
         "  --api-file DATEI           API-Schlüssel der Kunden: {\"apiKeys\": {\"schlüssel\": \"secret\"}}\n"
         "  --operators-file DATEI     Servicemitarbeiter: {\"operators\": {\"name\": \"pbkdf2-sha256$...\"}}\n"
         "  --require-operator         Beitritt nur mit Benutzer und Kennwort eines Servicemitarbeiters\n"
         "  --no-auth                  nimmt auch unsignierte Anfragen an (nur für abgeschottete Tests)\n"
         "  --lease-seconds N          Lease eines Teilnehmers ohne Poll (Vorgabe 90)\n"
         "  --handover-seconds N       Gültigkeit eines Wiederaufnahme-Tickets (Vorgabe 180)\n"
         "  --queue-mb N               Warteschlange je Empfänger, danach wird er getrennt (Vorgabe 64)\n"
         "  --lossy-queue N            Bilder je Empfänger, ältere werden verworfen (Vorgabe 32)\n"
         "  --no-state                 Sitzungen nicht im Zustandsordner sichern\n"
         "  --cert DATEI --cert-key DATEI   TLS mit diesem Zertifikat und Schlüssel (PEM)\n"
         "  --update-dir ORDNER        bietet Updates an: qxRemoteHost.exe (und host.json) im Ordner\n"
         "  --console-dir ORDNER       Technikerkonsole unter /console/ (Vorgabe: die gebaute Konsole;\n"
         "                             leer: keine Konsole)\n"
         "  --log-file DATEI           schreibt das Protokoll zusätzlich in die Datei\n"
         "  --events-file DATEI        hängt je Sitzungsereignis eine JSON-Zeile an (\"registered\",\n"
         "                             \"joined\", \"left\", \"ended\", jeweils mit \"session\")\n"
         "  --threads N                Threads für alle Verbindungen (Vorgabe 2; wartende Polls\n"
         "                             belegen keinen)\n"
         "  --publish-delay-ms N       hält jede publish-Antwort so lange zurück (langsame Leitung)\n"
         "  --clock-offset-seconds N   verstellt die Uhr des Gateways (Tests der Uhrzeitdiagnose)\n"
         "  --print-key                gibt den öffentlichen Schlüssel aus und endet\n"
         "  --hash-secret              liest ein Kennwort von der Standardeingabe und gibt den Hash aus\n";
}

bool TryParseGatewayCommandLine(const std::vector<std::string>& AArgs, TqxGatewayConfig& AConfig, std::string& AError) {
  // Set before the loop so --state-dir replaces it; the file names derived from the folder are
  // built only after the loop, so the order of --state-dir and the other options does not matter.
  AConfig.StateFolder = LocalAppDataFolder() + "/qxgateway";
  for (size_t i = 0; i < AArgs.size(); ++i) {
    const std::string& a = AArgs[i];
    // Takes the next argument as the value and advances i past it. An empty next argument counts
    // as missing, but a following option such as "--port" would be taken as the value.
    auto value = [&](std::string& AValue) {
      if (i + 1 >= AArgs.size() || AArgs[i + 1].empty()) {
        AError = Format("Nach %s fehlt der Wert.", a);
        return false;
      }
      AValue = AArgs[++i];
      return true;
    };
    // The range check happens after the value is consumed, so an out-of-range value like "--port
    // 70000" stops parsing with a message naming both bounds.
    auto number = [&](int64_t AMin, int64_t AMax, int64_t& AValue) {
      std::string text;
      if (!value(text)) return false;
      if (!TryNumber(text, AMin, AMax, AValue)) {
        AError = Format("%s erwartet eine Zahl von %d bis %d, nicht \"%s\".", a, AMin, AMax, text);
        return false;
      }
      return true;
    };
    int64_t n = 0;
    if (a == "--help" || a == "-h") {
      AConfig.ShowHelp = true;
    } else if (a == "--address") {
      if (!value(AConfig.Server.Address)) return false;
    } else if (a == "--port") {
      if (!number(0, 65535, n)) return false;
      AConfig.Server.Port = static_cast<int>(n);
    } else if (a == "--port-file") {
      if (!value(AConfig.PortFile)) return false;
    } else if (a == "--state-dir") {
      if (!value(AConfig.StateFolder)) return false;
    } else if (a == "--key-file") {
      if (!value(AConfig.KeyFile)) return false;
    } else if (a == "--api-file") {
      if (!value(AConfig.ApiFile)) return false;
    } else if (a == "--operators-file") {
      if (!value(AConfig.OperatorsFile)) return false;
    } else if (a == "--require-operator") {
      AConfig.Core.RequireOperator = true;
    } else if (a == "--no-auth") {
      AConfig.Server.AllowUnsigned = true;
    } else if (a == "--lease-seconds") {
      if (!number(5, 86400, n)) return false;
      AConfig.Core.LeaseSeconds = static_cast<int>(n);
    } else if (a == "--handover-seconds") {
      if (!number(5, 86400, n)) return false;
      AConfig.Core.HandoverSeconds = static_cast<int>(n);
    } else if (a == "--queue-mb") {
      if (!number(1, 4096, n)) return false;
      // Megabytes become bytes: 64 << 20 = 67,108,864. The cap of 4096 keeps the shifted value at
      // 4 GiB.
      AConfig.Core.QueueByteLimit = static_cast<size_t>(n) << 20;
    } else if (a == "--lossy-queue") {
      if (!number(1, 100000, n)) return false;
      AConfig.Core.LossyQueueLimit = static_cast<size_t>(n);
    } else if (a == "--no-state") {
      AConfig.KeepState = false;
    } else if (a == "--cert") {
      if (!value(AConfig.Server.CertificateFile)) return false;
    } else if (a == "--cert-key") {
      if (!value(AConfig.Server.CertificateKeyFile)) return false;
    } else if (a == "--update-dir") {
      if (!value(AConfig.Server.UpdateFolder)) return false;
    } else if (a == "--console-dir") {
      if (!value(AConfig.Server.ConsoleFolder)) return false;
    } else if (a == "--log-file") {
      if (!value(AConfig.LogFile)) return false;
    } else if (a == "--events-file") {
      if (!value(AConfig.EventsFile)) return false;
    } else if (a == "--threads") {
      if (!number(1, 64, n)) return false;
      AConfig.Server.Threads = static_cast<int>(n);
    } else if (a == "--publish-delay-ms") {
      if (!number(0, 600000, n)) return false;
      AConfig.Server.PublishDelayMs = static_cast<int>(n);
    } else if (a == "--clock-offset-seconds") {
      // A hundred years in seconds is 3,153,600,000, beyond 32 bits, so the value goes straight
      // into the 64-bit field with no narrowing.
      if (!number(-100LL * 365 * 86400, 100LL * 365 * 86400, AConfig.ClockOffsetSeconds)) return false;
    } else if (a == "--print-key") {
      AConfig.PrintKeyOnly = true;
    } else if (a == "--hash-secret") {
      AConfig.HashSecretOnly = true;
    } else {
      AError = Format("Unbekannte Option \"%s\" (--help zeigt alle).", a);
      return false;
    }
  }
  // Help and secret hashing need no key, certificate or API file, so they skip every check below.
  if (AConfig.ShowHelp || AConfig.HashSecretOnly) return true;
  // Either both TLS files are given or neither is.
  if (AConfig.Server.CertificateFile.empty() != AConfig.Server.CertificateKeyFile.empty()) {
    AError = "Für TLS werden --cert und --cert-key gemeinsam gebraucht.";
    return false;
  }
  // Derived here, not before the loop, so a later --state-dir still moves the default key file.
  if (AConfig.KeyFile.empty()) AConfig.KeyFile = AConfig.StateFolder + "/gateway.key";
  if (AConfig.KeepState) AConfig.Server.StateFile = AConfig.StateFolder + "/sessions.json";
  // Printing the public key needs only the key path, so it returns before the API file is
  // required.
  if (AConfig.PrintKeyOnly) return true;
  if (AConfig.ApiFile.empty() && !AConfig.Server.AllowUnsigned) {
    AError = "Ohne --api-file nimmt das Gateway keine Anfrage an; für abgeschottete Tests gibt es --no-auth.";
    return false;
  }
  // LoadApiKeys and LoadOperators fill AError themselves; the operator check below runs after
  // loading, so an operators file that lists nobody also fails.
  if (!AConfig.ApiFile.empty() && !LoadApiKeys(AConfig.ApiFile, AConfig.Server.ApiKeys, AError)) return false;
  if (!AConfig.OperatorsFile.empty() && !LoadOperators(AConfig.OperatorsFile, AConfig.Core.Operators, AError))
    return false;
  // Joining would otherwise be impossible, since every join would need credentials that no
  // operator has.
  if (AConfig.Core.RequireOperator && AConfig.Core.Operators.empty()) {
    AError = "--require-operator braucht eine --operators-file mit mindestens einem Servicemitarbeiter.";
    return false;
  }
  return true;
}

}  // namespace qx
