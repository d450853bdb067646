// The user's pointer shape as a CSS cursor over the picture: the technician's own pointer
// takes the shape, so it stays crisp and moves without waiting for the host.
import { fromBase64 } from "./bytes.js";

export interface CursorMessage {
  visible: boolean;
  id: string;
  width: number;
  height: number;
  hotX: number;
  hotY: number;
  pixels: Uint8Array; // blue, green, red, straight alpha
}

export function parseCursor(o: Record<string, unknown>): CursorMessage {
  const n = (k: string): number => (typeof o[k] === "number" ? Math.trunc(o[k] as number) : 0);
  let pixels = new Uint8Array(0);
  if (typeof o.px === "string") {
    try {
      pixels = fromBase64(o.px);
    } catch {
      pixels = new Uint8Array(0);
    }
  }
  return { visible: o.v === true, id: typeof o.id === "string" ? o.id : "", width: n("w"), height: n("h"), hotX: n("hx"), hotY: n("hy"), pixels };
}

// RGBA for ImageData; undefined when the pixels do not fit the size (or the size is absurd).
export function shapeRgba(c: CursorMessage): Uint8ClampedArray | undefined {
  if (c.width <= 0 || c.height <= 0 || c.width > 256 || c.height > 256) return undefined;
  if (c.pixels.length !== c.width * c.height * 4) return undefined;
  const out = new Uint8ClampedArray(c.pixels.length);
  for (let i = 0; i < c.pixels.length; i += 4) {
    out[i] = c.pixels[i + 2];
    out[i + 1] = c.pixels[i + 1];
    out[i + 2] = c.pixels[i];
    out[i + 3] = c.pixels[i + 3];
  }
  return out;
}

export class CursorShapes {
  private urls = new Map<string, string>();
  private current?: { id: string; hotX: number; hotY: number };

  // The CSS cursor for a message: "none" while the user's pointer is hidden.
  apply(c: CursorMessage): string {
    if (c.pixels.length > 0 && c.id && !this.urls.has(c.id)) {
      const rgba = shapeRgba(c);
      if (rgba) {
        const canvas = document.createElement("canvas");
        canvas.width = c.width;
        canvas.height = c.height;
        canvas.getContext("2d")?.putImageData(new ImageData(rgba, c.width, c.height), 0, 0);
        this.urls.set(c.id, canvas.toDataURL("image/png"));
      }
    }
    if (c.id && this.urls.has(c.id)) this.current = { id: c.id, hotX: c.hotX, hotY: c.hotY };
    if (!c.visible) return "none";
    if (!this.current) return "default";
    const hx = Math.max(0, Math.min(this.current.hotX, 255));
    const hy = Math.max(0, Math.min(this.current.hotY, 255));
    return `url(${this.urls.get(this.current.id)}) ${hx} ${hy}, default`;
  }
}
