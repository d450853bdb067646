import { base64, fromBase64, hostJson, jsonObject } from "./bytes.js";

// A text on the clipboard channel. Html is the raw bytes of the user's HTML clipboard format.
export interface ClipText {
  text: string;
  html?: Uint8Array;
  rtf?: Uint8Array;
}

// Larger messages go through file transfer on the host's side; the host drops bigger ones.
export const CLIP_MESSAGE_LIMIT = 262144;

// The same bytes the host writes: keys in its order and "/" escaped as it escapes it.
export function buildClipMessage(c: ClipText): Uint8Array {
  const m: Record<string, string> = { kind: "text", t: c.text };
  if (c.rtf && c.rtf.length > 0) m.rtf = base64(c.rtf);
  if (c.html && c.html.length > 0) m.html = base64(c.html);
  return hostJson(m);
}

// Undefined for anything that is not an object with a non-empty text or whose rich parts are not Base64.
export function parseClipMessage(payload: Uint8Array): ClipText | undefined {
  const o = jsonObject(payload);
  if (!o) return undefined;
  if (typeof o.t !== "string" || o.t === "") return undefined;
  const out: ClipText = { text: o.t };
  for (const key of ["rtf", "html"] as const) {
    const v = o[key];
    if (v === undefined || v === "") continue;
    if (typeof v !== "string" || v.length % 4 !== 0 || /\s/.test(v)) return undefined;
    try {
      out[key] = fromBase64(v);
    } catch {
      return undefined;
    }
  }
  return out;
}

// Why a text cannot be sent, or undefined when it can.
export function clipSendProblem(text: string): string | undefined {
  if (text === "") return "Bitte einen Text eingeben.";
  if (buildClipMessage({ text }).length > CLIP_MESSAGE_LIMIT)
    return "Der Text ist zu lang für die Zwischenablage (höchstens 256 KB).";
  return undefined;
}

// What the clipboard area needs of a session.
export interface ClipChannel {
  readonly role: string;
  readonly secure: boolean;
  sendReliable(topic: string, payload: Uint8Array): Promise<boolean>;
}

// The technician's half of the text clipboard: sends a text to the user's clipboard and keeps
// the last text that arrived from it.
export class ClipboardSync {
  last?: ClipText;
  lastFrom = "";

  constructor(
    private readonly channel: ClipChannel,
    private readonly arrived: (c: ClipText, from: string) => void,
  ) {}

  // Undefined when sent, otherwise the reason in words for the technician.
  async send(text: string): Promise<string | undefined> {
    if (this.channel.role !== "controller") return "Nur wer den PC steuert, kann Text an den Kunden senden.";
    const problem = clipSendProblem(text);
    if (problem) return problem;
    if (!this.channel.secure) return "Die Verbindung ist noch nicht verschlüsselt. Bitte einen Moment warten.";
    const ok = await this.channel.sendReliable("clip", buildClipMessage({ text }));
    return ok ? undefined : "Der Text konnte noch nicht gesendet werden, der PC des Kunden antwortet langsam.";
  }

  // False for a message that is not a readable text; what was shown stays.
  offer(from: string, payload: Uint8Array): boolean {
    const c = parseClipMessage(payload);
    if (!c) return false;
    this.last = c;
    this.lastFrom = from;
    this.arrived(c, from);
    return true;
  }
}
