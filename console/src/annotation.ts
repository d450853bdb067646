import { base64, fromBase64, fromUtf8, hostJson, jsonObject, utf8 } from "./bytes.js";

// Drawing and pointing on the user's screen: the "annot" and "laser" messages as the host
// writes and reads them, the host's palette and a board of what is drawn.

export type AnnotTool = "pen" | "arrow" | "rect" | "marker" | "text";
export type AnnotOp = "begin" | "pts" | "end" | "shape" | "undo" | "clear" | "color" | "colors" | "state";
const TOOLS: AnnotTool[] = ["pen", "arrow", "rect", "marker", "text"];
const OPS: AnnotOp[] = ["begin", "pts", "end", "shape", "undo", "clear", "color", "colors", "state"];

export interface AnnotPoint {
  x: number;
  y: number;
}

// COLORREF values (0x00BBGGRR); -1 on the wire and NO_COLOR here mean "no colour".
export const NO_COLOR = 0xffffffff;
export const PALETTE = [
  0x000000, 0x003399, 0x003333, 0x003300, 0x336600, 0x800000, 0x993333, 0x333333, 0x000080, 0x0066ff, 0x008080,
  0x008000, 0x808000, 0xff0000, 0x996666, 0x808080, 0x0000ff, 0x0099ff, 0x00cc99, 0x669933, 0xcccc33, 0xff6633,
  0x800080, 0x999999, 0xff00ff, 0x00ccff, 0x00ffff, 0x00ff00, 0xffff00, 0xffcc00, 0x663399, 0xcccccc, 0xcc99ff,
  0x99ccff, 0x99ffff, 0xccffcc, 0xffffcc, 0xffcccc, 0xff99cc, 0xffffff,
];
// Palette indices in the order the host hands colours out; the first is everyone's default.
export const ASSIGNMENT_ORDER = [
  16, 13, 11, 17, 24, 20, 22, 26, 9, 21, 18, 19, 25, 27, 28, 29, 30, 12, 10, 8, 5, 6, 14, 1, 2, 3, 4, 15, 23, 7, 31,
  32, 33, 34, 35, 36, 37, 38, 0, 39,
];
export const DEFAULT_COLOR = PALETTE[ASSIGNMENT_ORDER[0]];

export const MAX_POINTS = 10000;
export const MAX_TEXT_CHARS = 200;
const MAX_ID_BYTES = 128;
const MAX_SCREEN_BYTES = 128;
const MAX_COLOR_ENTRIES = 256;

// "#RRGGBB" of a COLORREF.
export function cssColor(colorRef: number): string {
  const rgb = ((colorRef & 0xff) << 16) | (colorRef & 0xff00) | ((colorRef >> 16) & 0xff);
  return `#${rgb.toString(16).padStart(6, "0")}`;
}

// 0..1 to 0..65535; anything not a number or at most 0 is 0.
export function normalisedCoord(v: number): number {
  if (Number.isNaN(v) || v <= 0) return 0;
  if (v >= 1) return 65535;
  return Math.round(v * 65535);
}

export function annotPoint(x: number, y: number): AnnotPoint {
  return { x: normalisedCoord(x), y: normalisedCoord(y) };
}

export function pointBytes(points: AnnotPoint[]): Uint8Array {
  const out = new Uint8Array(points.length * 4);
  points.forEach((p, i) => {
    out[i * 4] = p.x & 0xff;
    out[i * 4 + 1] = (p.x >> 8) & 0xff;
    out[i * 4 + 2] = p.y & 0xff;
    out[i * 4 + 3] = (p.y >> 8) & 0xff;
  });
  return out;
}

export function pointsFromBytes(b: Uint8Array): AnnotPoint[] {
  const count = Math.min(Math.floor(b.length / 4), MAX_POINTS);
  const out: AnnotPoint[] = [];
  for (let i = 0; i < count; i++) out.push({ x: b[i * 4] | (b[i * 4 + 1] << 8), y: b[i * 4 + 2] | (b[i * 4 + 3] << 8) });
  return out;
}

export interface ColorEntry {
  peer: string;
  color: number;
  name: string;
}

export interface AnnotMessage {
  op: AnnotOp;
  id?: string;
  tool?: AnnotTool;
  width?: number;
  fade?: number;
  screen?: string;
  points?: AnnotPoint[];
  text?: string;
  all?: boolean;
  color?: number;
  colors?: ColorEntry[];
  enabled?: boolean;
  exclude?: boolean;
}

// The keys the host writes for each operation, in its order.
export function buildAnnotMessage(m: AnnotMessage): Uint8Array {
  const o: Record<string, unknown> = { op: m.op };
  switch (m.op) {
    case "begin":
    case "shape":
      o.id = m.id ?? "";
      o.tool = m.tool ?? "pen";
      o.w = m.width ?? 4;
      o.fade = m.fade ?? 0;
      o.scr = m.screen ?? "";
      o.pts = base64(pointBytes(m.points ?? []), true);
      if (m.text) o.text = m.text;
      break;
    case "pts":
      o.id = m.id ?? "";
      o.pts = base64(pointBytes(m.points ?? []), true);
      break;
    case "end":
      o.id = m.id ?? "";
      break;
    case "clear":
      o.all = m.all === true;
      break;
    case "color":
      o.c = m.color === undefined || m.color === NO_COLOR ? -1 : m.color;
      break;
    case "colors":
      o.colors = (m.colors ?? []).map((e) => ({ peer: e.peer, c: e.color === NO_COLOR ? -1 : e.color, name: e.name }));
      break;
    case "state":
      o.enabled = m.enabled !== false;
      o.exclude = m.exclude === true;
      break;
    case "undo":
      break;
  }
  return hostJson(o);
}

function cutBytes(text: string, max: number): string {
  const b = utf8(text);
  if (b.length <= max) return text;
  let n = max;
  while (n > 0 && (b[n] & 0xc0) === 0x80) n--;
  return fromUtf8(b.subarray(0, n));
}

export function cutChars(text: string, max: number): string {
  return [...text].slice(0, max).join("");
}

const s = (o: Record<string, unknown>, k: string, d = ""): string => (typeof o[k] === "string" ? (o[k] as string) : d);
const n = (o: Record<string, unknown>, k: string, d: number): number =>
  typeof o[k] === "number" && Number.isFinite(o[k]) ? Math.trunc(o[k] as number) : d;
const b = (o: Record<string, unknown>, k: string, d: boolean): boolean => (typeof o[k] === "boolean" ? (o[k] as boolean) : d);
const clamp = (v: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, v));
const colorFrom = (v: number): number => (v < 0 || v > 0xffffffff ? NO_COLOR : v);

function readPoints(o: Record<string, unknown>): AnnotPoint[] {
  const p = o.pts;
  if (typeof p !== "string") return [];
  try {
    return pointsFromBytes(fromBase64(p));
  } catch {
    return [];
  }
}

// As the host reads a message: undefined for one it would refuse, values clamped and cut.
export function parseAnnotMessage(payload: Uint8Array): AnnotMessage | undefined {
  const o = jsonObject(payload);
  if (!o) return undefined;
  const opName = s(o, "op").toLowerCase();
  const op = OPS.find((x) => x === opName);
  if (!op) return undefined;
  const m: AnnotMessage = { op };
  switch (op) {
    case "begin":
    case "shape": {
      m.id = cutBytes(s(o, "id"), MAX_ID_BYTES);
      if (!m.id) return undefined;
      const tool = s(o, "tool", "pen").toLowerCase();
      m.tool = TOOLS.find((t) => t === tool);
      if (!m.tool) return undefined;
      m.width = clamp(n(o, "w", 4), 1, 100);
      m.fade = clamp(n(o, "fade", 0), 0, 0x7fffffff);
      m.screen = cutBytes(s(o, "scr"), MAX_SCREEN_BYTES);
      m.text = cutChars(s(o, "text"), MAX_TEXT_CHARS);
      m.points = readPoints(o);
      break;
    }
    case "pts":
    case "end":
      m.id = cutBytes(s(o, "id"), MAX_ID_BYTES);
      if (!m.id) return undefined;
      if (op === "pts") m.points = readPoints(o);
      break;
    case "clear":
      m.all = b(o, "all", false);
      break;
    case "color":
      m.color = colorFrom(n(o, "c", -1));
      break;
    case "colors":
      m.colors = [];
      if (Array.isArray(o.colors))
        for (const item of o.colors) {
          if (m.colors.length >= MAX_COLOR_ENTRIES) break;
          if (!item || typeof item !== "object" || Array.isArray(item)) continue;
          const e = item as Record<string, unknown>;
          const peer = cutBytes(s(e, "peer"), MAX_ID_BYTES);
          if (!peer) continue;
          m.colors.push({ peer, color: colorFrom(n(e, "c", -1)), name: cutChars(s(e, "name"), MAX_TEXT_CHARS) });
        }
      break;
    case "state":
      m.enabled = b(o, "enabled", true);
      m.exclude = b(o, "exclude", false);
      break;
    case "undo":
      break;
  }
  return m;
}

export interface LaserMessage {
  screen: string;
  x: number;
  y: number;
  visible: boolean;
}

export function buildLaserMessage(m: LaserMessage): Uint8Array {
  return hostJson({ scr: m.screen, x: m.x, y: m.y, v: m.visible });
}

export function parseLaserMessage(payload: Uint8Array): LaserMessage | undefined {
  const o = jsonObject(payload);
  if (!o) return undefined;
  return {
    screen: cutBytes(s(o, "scr"), MAX_SCREEN_BYTES),
    x: clamp(n(o, "x", 0), 0, 65535),
    y: clamp(n(o, "y", 0), 0, 65535),
    visible: b(o, "v", false),
  };
}

// The device name of the captured screen in a screen list; "*" when none is marked.
export function activeScreen(list: Record<string, unknown>): string {
  const screens = Array.isArray(list.screens) ? (list.screens as Record<string, unknown>[]) : [];
  for (const sc of screens) if (sc && sc.active === true && typeof sc.device === "string" && sc.device) return sc.device;
  return "*";
}

const POINTS_PER_MESSAGE = 1000;

// The messages of one finished drawing: a pen or marker stroke as begin, its points in
// batches and end; a rectangle or arrow as one shape from its first to its last point.
export function strokeMessages(
  tool: AnnotTool,
  id: string,
  screen: string,
  points: AnnotPoint[],
  width = 4,
  fade = 0,
): AnnotMessage[] {
  if (points.length === 0) return [];
  const pts = points.slice(0, MAX_POINTS);
  if (tool === "rect" || tool === "arrow") {
    const last = pts.length > 1 ? pts[pts.length - 1] : pts[0];
    return [{ op: "shape", id, tool, width, fade, screen, points: [pts[0], last] }];
  }
  const out: AnnotMessage[] = [{ op: "begin", id, tool, width, fade, screen, points: [pts[0]] }];
  for (let i = 1; i < pts.length; i += POINTS_PER_MESSAGE) out.push({ op: "pts", id, points: pts.slice(i, i + POINTS_PER_MESSAGE) });
  out.push({ op: "end", id });
  return out;
}

export interface Stroke {
  author: string;
  id: string;
  tool: AnnotTool;
  width: number;
  screen: string;
  points: AnnotPoint[];
  text: string;
  color: number;
  fade: number;
}

// What everybody drew, as the host keeps it: for the console's own picture when the host
// keeps drawings out of the transferred picture.
export class AnnotBoard {
  strokes: Stroke[] = [];

  // False when nothing visible changed.
  apply(author: string, m: AnnotMessage, color: number, mayClearAll: boolean): boolean {
    switch (m.op) {
      case "begin":
      case "shape": {
        this.strokes = this.strokes.filter((x) => !(x.author === author && x.id === m.id));
        this.strokes.push({
          author,
          id: m.id ?? "",
          tool: m.tool ?? "pen",
          width: m.width ?? 4,
          screen: m.screen ?? "",
          points: [...(m.points ?? [])],
          text: m.text ?? "",
          color,
          fade: m.fade ?? 0,
        });
        if (this.strokes.length > 500) this.strokes.shift();
        return true;
      }
      case "pts": {
        const st = this.strokes.find((x) => x.author === author && x.id === m.id);
        if (!st || !m.points?.length) return false;
        st.points.push(...m.points.slice(0, Math.max(0, MAX_POINTS - st.points.length)));
        return true;
      }
      case "undo":
        for (let i = this.strokes.length - 1; i >= 0; i--)
          if (this.strokes[i].author === author) {
            this.strokes.splice(i, 1);
            return true;
          }
        return false;
      case "clear": {
        const before = this.strokes.length;
        this.strokes = mayClearAll && m.all ? [] : this.strokes.filter((x) => x.author !== author);
        return this.strokes.length !== before;
      }
      default:
        return false;
    }
  }

  // The stroke that fades once finished, or undefined.
  fading(author: string, m: AnnotMessage): Stroke | undefined {
    if (m.op !== "shape" && m.op !== "end") return undefined;
    const st = this.strokes.find((x) => x.author === author && x.id === m.id);
    return st && st.fade > 0 ? st : undefined;
  }

  remove(stroke: Stroke): void {
    this.strokes = this.strokes.filter((x) => x !== stroke);
  }

  removeAuthor(author: string): void {
    this.strokes = this.strokes.filter((x) => x.author !== author);
  }
}
