import { readLE } from "./bytes.js";

export interface TileFrame {
  keyframe: boolean;
  tileSize: number;
  width: number;
  height: number;
  columns: number;
  rows: number;
  tiles: { index: number; data: Uint8Array }[];
}

// Reads a tile frame container; undefined for anything malformed.
export function readTileFrame(b: Uint8Array): TileFrame | undefined {
  if (b.length < 24) return undefined;
  if (b[0] !== 0x51 || b[1] !== 0x58 || b[2] !== 0x54 || b[3] !== 0x46 || b[4] !== 1) return undefined;
  const f: TileFrame = {
    keyframe: (b[5] & 1) !== 0,
    tileSize: readLE(b, 6, 2),
    width: readLE(b, 8, 4) | 0,
    height: readLE(b, 12, 4) | 0,
    columns: readLE(b, 16, 2),
    rows: readLE(b, 18, 2),
    tiles: [],
  };
  const count = readLE(b, 20, 4);
  if (f.columns > 4096 || f.rows > 4096 || count > f.columns * f.rows) return undefined;
  let pos = 24;
  for (let i = 0; i < count; i++) {
    if (b.length - pos < 8) return undefined;
    const index = readLE(b, pos, 4) | 0;
    const length = readLE(b, pos + 4, 4);
    pos += 8;
    if (b.length - pos < length) return undefined;
    f.tiles.push({ index, data: b.subarray(pos, pos + length) });
    pos += length;
  }
  return f;
}

export function tileRect(f: TileFrame, index: number): { x: number; y: number; w: number; h: number } | undefined {
  if (f.columns <= 0 || f.tileSize <= 0 || index < 0) return undefined;
  const x = (index % f.columns) * f.tileSize;
  const y = Math.floor(index / f.columns) * f.tileSize;
  if (x >= f.width || y >= f.height) return undefined;
  return { x, y, w: Math.min(f.tileSize, f.width - x), h: Math.min(f.tileSize, f.height - y) };
}

// WebCodecs' ImageDecoder reads a tile's bytes as they are; createImageBitmap (where there is
// no ImageDecoder) needs a Blob per tile.
type Picture = CanvasImageSource & { close(): void };
interface TileDecoder {
  decode(): Promise<{ image: Picture }>;
  close(): void;
}
const ImageDecoderClass = (globalThis as { ImageDecoder?: new (init: { data: Uint8Array; type: string }) => TileDecoder })
  .ImageDecoder;

async function decodeTile(data: Uint8Array): Promise<Picture> {
  if (!ImageDecoderClass) return createImageBitmap(new Blob([data], { type: "image/jpeg" }));
  const decoder = new ImageDecoderClass({ data, type: "image/jpeg" });
  try {
    return (await decoder.decode()).image;
  } finally {
    decoder.close();
  }
}

// Keeps the user's picture: a keyframe sizes it, deltas paint over it. A delta before any
// keyframe, or after a lost frame, cannot be painted correctly and asks for a keyframe.
export class ScreenPainter {
  private hasPicture = false;
  private busy: Promise<void> = Promise.resolve();
  framesDrawn = 0;
  lastDrawMs = 0;

  constructor(
    private readonly canvas: HTMLCanvasElement,
    private readonly wantKeyframe: (reason: string) => void,
  ) {}

  // Settles when every frame offered so far is on the canvas (or failed).
  idle(): Promise<void> {
    return this.busy;
  }

  invalidate(reason: string): void {
    this.hasPicture = false;
    this.wantKeyframe(reason);
  }

  offer(payload: Uint8Array): void {
    const f = readTileFrame(payload);
    if (!f) return;
    if (!f.keyframe && !this.hasPicture) {
      this.wantKeyframe("noKeyframe");
      return;
    }
    if (f.keyframe) this.hasPicture = true;
    this.busy = this.busy.then(() => this.draw(f)).catch(() => this.invalidate("decode"));
  }

  private async draw(f: TileFrame): Promise<void> {
    const start = performance.now();
    if (f.keyframe && (this.canvas.width !== f.width || this.canvas.height !== f.height)) {
      this.canvas.width = f.width;
      this.canvas.height = f.height;
    }
    const ctx = this.canvas.getContext("2d");
    if (!ctx) return;
    const pictures = await Promise.all(
      f.tiles.map(async (t) => {
        const r = tileRect(f, t.index);
        if (!r || t.data.length === 0) return undefined;
        const bitmap = await decodeTile(t.data);
        return { r, bitmap };
      }),
    );
    for (const p of pictures) {
      if (!p) continue;
      ctx.drawImage(p.bitmap, p.r.x, p.r.y, p.r.w, p.r.h);
      p.bitmap.close();
    }
    this.framesDrawn++;
    this.lastDrawMs = performance.now() - start;
    this.canvas.dataset.frames = String(this.framesDrawn);
  }
}
