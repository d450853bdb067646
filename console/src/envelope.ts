import { ByteWriter, fromUtf8, utf8 } from "./bytes.js";

export const enum ChannelKind {
  Control = 0,
  Conflated = 1,
  Reliable = 2,
}

export const Flag = {
  Keyframe: 1,
  ResyncRequest: 2,
  Encrypted: 4,
  Fragment: 8,
  FragmentLast: 16,
} as const;

const MAGIC = [0x51, 0x58, 0x52, 0x45]; // "QXRE"
const FLAG_MASK = 0x1f;
export const MAX_TEXT = 4096;
export const MAX_PAYLOAD = 0x4000000;
const MAX_SIGNATURE = 65535;

export class ProtocolError extends Error {}

export interface Envelope {
  version: number;
  channel: ChannelKind;
  flags: number;
  sequence: bigint;
  epoch: number;
  service: string;
  sessionId: string;
  topic: string;
  senderId: string;
  signature: Uint8Array;
  payload: Uint8Array;
}

export function createEnvelope(
  service: string,
  sessionId: string,
  topic: string,
  channel: ChannelKind,
  senderId: string,
  payload: Uint8Array,
): Envelope {
  return {
    version: 1,
    channel,
    flags: 0,
    sequence: 0n,
    epoch: 0,
    service,
    sessionId,
    topic,
    senderId,
    signature: new Uint8Array(0),
    payload,
  };
}

function text(w: ByteWriter, value: string): void {
  const b = utf8(value);
  if (b.length > MAX_TEXT) throw new ProtocolError(`Envelope-Textfeld ist mit ${b.length} Byte zu lang.`);
  w.le(b.length, 2).block(b);
}

function encode(e: Envelope, withSignature: boolean): Uint8Array {
  if (withSignature && e.signature.length > MAX_SIGNATURE)
    throw new ProtocolError(`Envelope-Signatur ist mit ${e.signature.length} Byte zu lang.`);
  if (e.payload.length > MAX_PAYLOAD)
    throw new ProtocolError(`Envelope-Payload ist mit ${e.payload.length} Byte zu groß.`);
  const w = new ByteWriter();
  for (const m of MAGIC) w.u8(m);
  w.u8(e.version === 0 ? 1 : e.version)
    .u8(e.channel)
    .u8(e.flags & FLAG_MASK)
    .u8(0)
    .le(e.sequence, 8)
    .le(e.epoch, 4);
  text(w, e.service);
  text(w, e.sessionId);
  text(w, e.topic);
  text(w, e.senderId);
  if (withSignature) w.le(e.signature.length, 2).block(e.signature);
  else w.le(0, 2);
  w.le(e.payload.length, 4).block(e.payload);
  return w.bytes();
}

export function envelopeToBytes(e: Envelope): Uint8Array {
  return encode(e, true);
}

// What the sender's signature covers: the encoding with an empty signature.
export function signingBytes(e: Envelope): Uint8Array {
  return encode(e, false);
}

export function envelopeFromBytes(b: Uint8Array): Envelope {
  let pos = 0;
  const need = (n: number, unit: string): void => {
    if (b.length - pos < n) throw new ProtocolError(`Envelope ist unvollständig (${unit}).`);
  };
  const u8 = (): number => {
    need(1, "Byte");
    return b[pos++];
  };
  const le = (size: number, unit: string): bigint => {
    need(size, unit);
    let v = 0n;
    for (let i = size - 1; i >= 0; i--) v = (v << 8n) | BigInt(b[pos + i]);
    pos += size;
    return v;
  };
  const block = (n: number): Uint8Array => {
    need(n, "Block");
    const out = b.slice(pos, pos + n);
    pos += n;
    return out;
  };
  if (b.length < 20) throw new ProtocolError("Envelope ist zu kurz.");
  for (const m of MAGIC) if (u8() !== m) throw new ProtocolError("Envelope-Magic stimmt nicht.");
  const version = u8();
  if (version !== 1) throw new ProtocolError(`Envelope-Version ${version} wird nicht unterstuetzt.`);
  const channel = u8();
  if (channel > 2) throw new ProtocolError("Envelope enthält einen unbekannten Kanaltyp.");
  const flags = u8() & FLAG_MASK;
  u8();
  const sequence = le(8, "UInt64");
  const epoch = Number(le(4, "Cardinal"));
  const readText = (): string => fromUtf8(block(Number(le(2, "Word"))));
  const service = readText();
  const sessionId = readText();
  const topic = readText();
  const senderId = readText();
  const signature = block(Number(le(2, "Word")));
  const payloadLength = Number(le(4, "Cardinal"));
  if (payloadLength > MAX_PAYLOAD) throw new ProtocolError(`Envelope-Payload ist mit ${payloadLength} Byte zu groß.`);
  const payload = block(payloadLength);
  if (pos !== b.length) throw new ProtocolError("Envelope enthält überzählige Daten.");
  return {
    version,
    channel: channel as ChannelKind,
    flags,
    sequence,
    epoch,
    service,
    sessionId,
    topic,
    senderId,
    signature,
    payload,
  };
}

export function describeEnvelope(e: Envelope): string {
  const kind = ["control", "conflated", "reliable"][e.channel];
  return `${e.sessionId}/${e.topic}#${e.sequence} [${kind}] ${e.senderId} ${e.payload.length} Byte`;
}
