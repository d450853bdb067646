import { hostJson } from "./bytes.js";

// Host events as lines a technician reads, and the host commands the console sends.

// What a restart of each mode is called; every name takes "Der".
const RESTART: Record<string, string> = {
  reboot: "Neustart des PCs",
  elevate: "Neustart mit Administratorrechten",
  unelevate: "Wechsel zu Standardrechten",
};

// The host names the keys: "constructor" or "toString" must not reach Object's members.
function entry<T>(table: Record<string, T>, key: string): T | undefined {
  return Object.hasOwn(table, key) ? table[key] : undefined;
}

export function restartName(mode: string): string {
  return entry(RESTART, mode) ?? "Neustart";
}

const TEXTS: Record<string, string> = {
  elevated: "Die Fernwartung läuft mit Administratorrechten.",
  "handover-requested": "Der %k wurde beim Kunden angefragt.",
  "handover-declined": "Der %k wurde abgelehnt.",
  "handover-started": "Der %k beginnt.",
  "handover-manual": "Der Kunde muss den PC selbst neu starten.",
  "handover-failed": "Der %k ist fehlgeschlagen.",
  "uac-declined": "Die Windows-Abfrage nach Administratorrechten wurde abgelehnt.",
  "share-keyframe": "Die geteilte Ansicht braucht ein vollständiges Bild.",
  "share-closed": "Der Kunde hat die geteilte Ansicht geschlossen.",
};

// The steps of a diagnostics package, with the event's info.
const DIAG: Record<string, (info: string) => string> = {
  pending: () => "Diagnosepaket: Die Anfrage wird dem Kunden angezeigt.",
  collecting: (i) =>
    `Diagnosepaket: Der Kunde hat zugestimmt, die Daten werden gesammelt${i ? ` (${i} ${i === "1" ? "Bereich" : "Bereiche"})` : ""}.`,
  progress: (i) => `Diagnosepaket: Bereich ${i || "?"}`,
  review: () => "Diagnosepaket: Gesammelt, der Kunde prüft es vor dem Senden.",
  summary: () => "Diagnosepaket: Der Kunde hat es freigegeben.",
  sent: (i) => (i ? `Diagnosepaket: „${i}“ wird gesendet.` : "Diagnosepaket: Es wird gesendet."),
  declined: (i) => `Diagnosepaket abgelehnt${i ? `: ${i}` : "."}`,
  failed: (i) => `Diagnosepaket fehlgeschlagen${i ? `: ${i}` : "."}`,
};

function diagLine(state: string, info: string): string {
  const text = entry(DIAG, state);
  return text ? text(info) : `Diagnosepaket: Schritt „${state || "?"}“${info ? ` ${info}` : ""}`;
}

export function hostEventLine(o: Record<string, unknown>): string {
  const name = typeof o.event === "string" ? o.event : "";
  const kind = typeof o.kind === "string" ? o.kind : "";
  const info = typeof o.info === "string" ? o.info : "";
  if (name === "diag") return diagLine(typeof o.state === "string" ? o.state : "", info);
  let line = entry(TEXTS, name) ?? `Ereignis „${name || "?"}“`;
  line = line.replace("%k", restartName(kind));
  if (info && info !== line) line += ` ${info}`;
  if (typeof o.expiresSeconds === "number" && o.expiresSeconds > 0) line += ` (noch ${o.expiresSeconds} s)`;
  return line;
}

export type RestartMode = "reboot" | "elevate" | "unelevate";

// Host commands in the keys and order the host's own peers write them.
export const hostCommands = {
  diagRequest: (requestId: string): Uint8Array => hostJson({ cmd: "diag-request", requestId }),
  restartRequest: (mode: RestartMode): Uint8Array => hostJson({ cmd: "restart-request", mode }),
};
