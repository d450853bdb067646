// In the page: a poll answer that carries one sealed keyframe envelope, taken as the console
// takes it (JSON, Base64, envelope, signature, decryption, JPEG tiles onto the canvas).
import { base64, fromBase64 } from "../src/bytes.js";
import { GroupKeys, Identity, randomBytes } from "../src/crypto.js";
import { ChannelKind, createEnvelope, envelopeFromBytes, envelopeToBytes, Flag } from "../src/envelope.js";
import { open, seal } from "../src/sealer.js";
import { ScreenPainter } from "../src/tiles.js";

declare global {
  interface Window {
    prepare(frameBase64: string): Promise<number>;
    receive(): Promise<{ totalMs: number; paintMs: number }>;
  }
}

let answer = "";
let hostKey = new Uint8Array(0);
const keys = new GroupKeys();
const canvas = document.createElement("canvas");
document.body.appendChild(canvas);
const painter = new ScreenPainter(canvas, () => {});

window.prepare = async (frameBase64: string) => {
  const host = await Identity.create("host-bench");
  hostKey = host.publicBlob;
  keys.set(1, randomBytes(32));
  const e = createEnvelope("rc", "123456789", "desktop", ChannelKind.Conflated, host.peerId, fromBase64(frameBase64));
  e.flags = Flag.Keyframe;
  const sealed = await seal(e, host, keys);
  answer = JSON.stringify({ envelopes: [{ e: base64(envelopeToBytes(sealed), true) }] });
  return answer.length;
};

window.receive = async () => {
  const start = performance.now();
  const list = (JSON.parse(answer) as { envelopes: { e: string }[] }).envelopes;
  const opened = await open(envelopeFromBytes(fromBase64(list[0].e)), hostKey, keys);
  if (!opened.envelope) throw new Error(opened.error);
  const paintStart = performance.now();
  painter.offer(opened.envelope.payload);
  await painter.idle();
  // The picture counts as shown once the browser has composed it.
  await new Promise((r) => requestAnimationFrame(() => r(undefined)));
  const end = performance.now();
  return { totalMs: end - start, paintMs: end - paintStart };
};
