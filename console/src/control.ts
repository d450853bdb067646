import { base64, fromBase64, fromUtf8, utf8 } from "./bytes.js";
import { ChannelKind, createEnvelope, Envelope } from "./envelope.js";

export const CONTROL_KINDS = [
  "",
  "register",
  "registered",
  "join",
  "joined",
  "membership",
  "close",
  "closed",
  "resync",
  "ping",
  "pong",
  "ack",
  "key-offer",
  "key-grant",
  "quit-host",
  "handover",
  "handover-granted",
  "handover-cancel",
  "error",
] as const;

export type ControlKind = (typeof CONTROL_KINDS)[number];
export type Body = Record<string, unknown>;

export function parseControlKind(text: string): ControlKind {
  const t = text.toLowerCase();
  for (let i = 1; i < CONTROL_KINDS.length; i++) if (CONTROL_KINDS[i] === t) return CONTROL_KINDS[i];
  return "";
}

export function controlEnvelope(body: Body, service: string, sessionId: string, senderId: string): Envelope {
  return createEnvelope(service, sessionId, "ctl", ChannelKind.Control, senderId, utf8(JSON.stringify(body)));
}

// An invalid message (not JSON, no or unknown "type") comes back as undefined.
export function controlFromEnvelope(e: Envelope): { kind: ControlKind; body: Body } | undefined {
  if (e.payload.length === 0) return undefined;
  let body: unknown;
  try {
    body = JSON.parse(fromUtf8(e.payload));
  } catch {
    return undefined;
  }
  if (!body || typeof body !== "object" || Array.isArray(body)) return undefined;
  const type = (body as Body).type;
  const kind = parseControlKind(typeof type === "string" ? type : "");
  return kind ? { kind, body: body as Body } : undefined;
}

export function str(body: Body, name: string, fallback = ""): string {
  const v = body[name];
  return typeof v === "string" ? v : fallback;
}

export function int(body: Body, name: string, fallback = 0): number {
  const v = body[name];
  return typeof v === "number" && Number.isFinite(v) ? Math.trunc(v) : fallback;
}

export function bool(body: Body, name: string): boolean {
  return body[name] === true;
}

export function bytes(body: Body, name: string): Uint8Array {
  const v = body[name];
  if (typeof v !== "string") return new Uint8Array(0);
  try {
    return fromBase64(v);
  } catch {
    return new Uint8Array(0);
  }
}

export function putBytes(b: Uint8Array): string {
  return base64(b, true);
}
