// Browser input to the host's input events: pointer as fractions of the picture, keys as
// Windows virtual-key codes, printable characters as text (so umlauts and AltGr characters
// arrive whatever the keyboard layouts on both sides).

export const Action = { Move: 0, Down: 1, Up: 2, Wheel: 3, KeyDown: 4, KeyUp: 5, Text: 6, SecureAttention: 7 } as const;

export interface InputEvent {
  a: number;
  x: number;
  y: number;
  b: number;
  w: number;
  k: number;
  ext?: boolean;
  sh: number;
  t?: string;
}

export function event(a: number, fields: Partial<InputEvent> = {}): InputEvent {
  const e: InputEvent = { a, x: fields.x ?? 0, y: fields.y ?? 0, b: fields.b ?? 0, w: fields.w ?? 0, k: fields.k ?? 0, sh: fields.sh ?? 0 };
  if (fields.ext) e.ext = true;
  if (fields.t) e.t = fields.t;
  return e;
}

export function payloadOf(events: InputEvent[]): string {
  return events.length === 1 ? JSON.stringify(events[0]) : JSON.stringify({ events });
}

// Browser button numbers: 0 left, 1 middle, 2 right, 3 back, 4 forward.
export function buttonOf(browserButton: number): number {
  return [0, 2, 1, 3, 4][browserButton] ?? 0;
}

export function wheelDelta(deltaY: number): number {
  if (deltaY === 0) return 0;
  return deltaY < 0 ? 120 : -120;
}

const NAMED: Record<string, number> = {
  Backspace: 0x08, Tab: 0x09, Enter: 0x0d, NumpadEnter: 0x0d, Pause: 0x13, CapsLock: 0x14, Escape: 0x1b, Space: 0x20,
  PageUp: 0x21, PageDown: 0x22, End: 0x23, Home: 0x24, ArrowLeft: 0x25, ArrowUp: 0x26, ArrowRight: 0x27,
  ArrowDown: 0x28, PrintScreen: 0x2c, Insert: 0x2d, Delete: 0x2e, MetaLeft: 0x5b, MetaRight: 0x5c, ContextMenu: 0x5d,
  NumpadMultiply: 0x6a, NumpadAdd: 0x6b, NumpadSubtract: 0x6d, NumpadDecimal: 0x6e, NumpadDivide: 0x6f,
  NumLock: 0x90, ScrollLock: 0x91, ShiftLeft: 0xa0, ShiftRight: 0xa1, ControlLeft: 0xa2, ControlRight: 0xa3,
  AltLeft: 0xa4, AltRight: 0xa5,
};
// Keys Windows marks as extended when they come from the arrow and editing block.
const EXTENDED = new Set(["PageUp", "PageDown", "End", "Home", "ArrowLeft", "ArrowUp", "ArrowRight", "ArrowDown",
  "Insert", "Delete", "MetaLeft", "MetaRight", "ContextMenu", "NumpadDivide", "NumpadEnter", "ControlRight", "AltRight", "PrintScreen"]);

export function virtualKey(code: string, key: string): number {
  if (NAMED[code] !== undefined) return NAMED[code];
  const f = /^F(\d{1,2})$/.exec(code);
  if (f && +f[1] >= 1 && +f[1] <= 24) return 0x6f + +f[1];
  const n = /^Numpad(\d)$/.exec(code);
  if (n) return 0x60 + +n[1];
  // Letters and digits by the character, so Ctrl+Z is Z on a German keyboard too.
  if (key.length === 1) {
    const c = key.toUpperCase();
    if (/^[A-Z0-9]$/.test(c)) return c.charCodeAt(0);
  }
  const d = /^(Key|Digit)([A-Z0-9])$/.exec(code);
  if (d) return d[2].charCodeAt(0);
  return 0;
}

export interface KeyInfo {
  code: string;
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
}

const MODIFIERS = new Set(["ShiftLeft", "ShiftRight", "ControlLeft", "ControlRight", "AltLeft", "AltRight", "MetaLeft", "MetaRight"]);

function shiftState(k: KeyInfo): number {
  return (k.shiftKey ? 1 : 0) | (k.ctrlKey ? 2 : 0) | (k.altKey ? 4 : 0);
}

// The events for one key press; empty for a bare modifier (it goes along with the key it modifies).
export function keyEvents(k: KeyInfo): InputEvent[] {
  if (MODIFIERS.has(k.code)) return [];
  const sh = shiftState(k);
  // A character typed alone, with Shift or with AltGr (Ctrl+Alt on Windows) goes as text.
  const shortcut = (k.ctrlKey && !k.altKey) || (k.altKey && !k.ctrlKey) || k.metaKey;
  if (k.key.length === 1 && !shortcut) return [event(Action.Text, { t: k.key, sh })];
  const vk = virtualKey(k.code, k.key);
  if (vk === 0) return [];
  const held: number[] = [];
  if (k.ctrlKey) held.push(0xa2);
  if (k.altKey) held.push(0xa4);
  if (k.shiftKey) held.push(0xa0);
  if (k.metaKey) held.push(0x5b);
  const out: InputEvent[] = [];
  for (const m of held) out.push(event(Action.KeyDown, { k: m, sh, ext: m === 0x5b }));
  out.push(event(Action.KeyDown, { k: vk, sh, ext: EXTENDED.has(k.code) }));
  out.push(event(Action.KeyUp, { k: vk, sh, ext: EXTENDED.has(k.code) }));
  for (const m of held.reverse()) out.push(event(Action.KeyUp, { k: m, sh, ext: m === 0x5b }));
  return out;
}
