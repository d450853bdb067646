// Host events as lines a technician reads.
const TEXTS: Record<string, string> = {
  elevated: "Die Fernwartung läuft mit Administratorrechten.",
  "handover-requested": "Der Neustart (%s) wurde beim Kunden angefragt.",
  "handover-declined": "Der Neustart (%s) wurde abgelehnt.",
  "handover-started": "Der Neustart (%s) beginnt.",
  "handover-manual": "Der Kunde muss den PC selbst neu starten.",
  "handover-failed": "Der Neustart (%s) ist fehlgeschlagen.",
  "uac-declined": "Die Windows-Abfrage nach Administratorrechten wurde abgelehnt.",
  "share-keyframe": "Die geteilte Ansicht braucht ein vollständiges Bild.",
  "share-closed": "Der Kunde hat die geteilte Ansicht geschlossen.",
  diag: "Diagnose: %s",
};

export function hostEventLine(o: Record<string, unknown>): string {
  const name = typeof o.event === "string" ? o.event : "";
  const kind = typeof o.kind === "string" ? o.kind : "";
  const info = typeof o.info === "string" ? o.info : "";
  const state = typeof o.state === "string" ? o.state : "";
  let line = TEXTS[name];
  if (!line) line = `Ereignis „${name || "?"}“`;
  line = line.replace("%s", name === "diag" ? state || "?" : kind || "?");
  if (info && info !== line) line += ` ${info}`;
  if (typeof o.expiresSeconds === "number" && o.expiresSeconds > 0) line += ` (noch ${o.expiresSeconds} s)`;
  return line;
}
