// Byte helpers shared by the protocol code; everything little-endian unless named otherwise.

const encoder = new TextEncoder();
const decoder = new TextDecoder("utf-8", { fatal: false });

export function utf8(text: string): Uint8Array {
  return encoder.encode(text);
}

export function fromUtf8(bytes: Uint8Array): string {
  return decoder.decode(bytes);
}

// JSON as the host writes it: compact, keys in the caller's order, "/" escaped, other characters as they are.
export function hostJson(o: unknown): Uint8Array {
  return utf8(JSON.stringify(o).replaceAll("/", "\\/"));
}

// A JSON object's fields; undefined for anything else.
export function jsonObject(payload: Uint8Array): Record<string, unknown> | undefined {
  try {
    const o: unknown = JSON.parse(fromUtf8(payload));
    return o && typeof o === "object" && !Array.isArray(o) ? (o as Record<string, unknown>) : undefined;
  } catch {
    return undefined;
  }
}

export function concat(...parts: Uint8Array[]): Uint8Array {
  let size = 0;
  for (const p of parts) size += p.length;
  const out = new Uint8Array(size);
  let pos = 0;
  for (const p of parts) {
    out.set(p, pos);
    pos += p.length;
  }
  return out;
}

export function equalBytes(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  let diff = 0;
  for (let i = 0; i < a.length; i++) diff |= a[i] ^ b[i];
  return diff === 0;
}

export function toHex(bytes: Uint8Array): string {
  let s = "";
  for (const b of bytes) s += b.toString(16).padStart(2, "0");
  return s;
}

export function fromHex(text: string): Uint8Array {
  if (text.length % 2 !== 0 || /[^0-9a-fA-F]/.test(text)) throw new Error("Keine gültige Hexadezimalzahl.");
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(text.substr(i * 2, 2), 16);
  return out;
}

const B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard Base64; the peers put CR LF after every 76 characters in JSON.
const B64_CODES = Uint8Array.from(B64, (c) => c.charCodeAt(0));
const B64_INDEX = (() => {
  const t = new Int8Array(128).fill(-1);
  for (let i = 0; i < 64; i++) t[B64_CODES[i]] = i;
  return t;
})();
const latin1 = new TextDecoder("latin1");

// With lineBreaks, CR LF after every 76 characters (not after the last), as the host writes it.
// Written into bytes and decoded once: a frame or file chunk is hundreds of kilobytes.
export function base64(bytes: Uint8Array, lineBreaks = false): string {
  const chars = Math.ceil(bytes.length / 3) * 4;
  const out = new Uint8Array(chars + (lineBreaks && chars > 0 ? Math.floor((chars - 1) / 76) * 2 : 0));
  let o = 0;
  let line = 0;
  const put = (code: number) => {
    if (lineBreaks && line === 76) {
      out[o++] = 13;
      out[o++] = 10;
      line = 0;
    }
    out[o++] = code;
    line++;
  };
  for (let i = 0; i < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | ((bytes[i + 1] ?? 0) << 8) | (bytes[i + 2] ?? 0);
    put(B64_CODES[(n >> 18) & 63]);
    put(B64_CODES[(n >> 12) & 63]);
    put(i + 1 < bytes.length ? B64_CODES[(n >> 6) & 63] : 61);
    put(i + 2 < bytes.length ? B64_CODES[n & 63] : 61);
  }
  return latin1.decode(out.subarray(0, o));
}

// Whitespace (the line breaks) is ignored; any other stray character makes the text unreadable.
export function fromBase64(text: string): Uint8Array {
  const clean = text.replace(/[\s]/g, "").replace(/=+$/, "");
  if (/[^A-Za-z0-9+/]/.test(clean) || clean.length % 4 === 1) throw new Error("Base64-Text ist unlesbar.");
  const out = new Uint8Array(Math.floor((clean.length * 3) / 4));
  let bits = 0;
  let value = 0;
  let pos = 0;
  for (let i = 0; i < clean.length; i++) {
    value = (value << 6) | B64_INDEX[clean.charCodeAt(i)];
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[pos++] = (value >> bits) & 0xff;
    }
  }
  return out.subarray(0, pos);
}

export class ByteWriter {
  private parts: number[] = [];
  u8(v: number): this {
    this.parts.push(v & 0xff);
    return this;
  }
  le(v: number | bigint, size: number): this {
    let n = BigInt(v);
    for (let i = 0; i < size; i++) {
      this.parts.push(Number(n & 0xffn));
      n >>= 8n;
    }
    return this;
  }
  block(b: Uint8Array): this {
    for (const x of b) this.parts.push(x);
    return this;
  }
  bytes(): Uint8Array {
    return Uint8Array.from(this.parts);
  }
}

export function readLE(b: Uint8Array, pos: number, size: number): number {
  let v = 0;
  for (let i = size - 1; i >= 0; i--) v = v * 256 + b[pos + i];
  return v;
}
