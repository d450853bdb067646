import { equalBytes } from "./bytes.js";
import { gcmOpen, gcmSeal, GroupKeys, Identity, verifySignature } from "./crypto.js";
import { ChannelKind, Envelope, Flag, signingBytes } from "./envelope.js";

// Signs every envelope and encrypts data payloads under the current group key.
export async function seal(e: Envelope, identity: Identity, keys: GroupKeys, nonce?: Uint8Array): Promise<Envelope> {
  const out: Envelope = { ...e, senderId: identity.peerId, epoch: keys.current, flags: e.flags & ~Flag.Encrypted };
  if (out.channel !== ChannelKind.Control && out.payload.length > 0) {
    const cipher = await gcmSeal(keys.currentKey(), out.payload, nonce);
    if (!equalBytes(cipher, out.payload)) out.flags |= Flag.Encrypted;
    out.payload = cipher;
  }
  out.signature = new Uint8Array(0);
  out.signature = await identity.sign(signingBytes(out));
  return out;
}

export const undecryptable = (epoch: number): string => `Payload der Epoche ${epoch} konnte nicht entschluesselt werden.`;

// Verifies the sender's signature and decrypts; the error text says why an envelope was refused.
export async function open(
  e: Envelope,
  senderKey: Uint8Array,
  keys: GroupKeys,
): Promise<{ envelope?: Envelope; error?: string }> {
  let valid = false;
  try {
    valid = await verifySignature(senderKey, signingBytes(e), e.signature);
  } catch {
    valid = false;
  }
  if (!valid) return { error: "Signatur des Absenders ist ungültig." };
  if ((e.flags & Flag.Encrypted) === 0) return { envelope: e };
  const key = keys.key(e.epoch);
  const plain = key ? await gcmOpen(key, e.payload) : undefined;
  if (!plain) return { error: undecryptable(e.epoch) };
  return { envelope: { ...e, payload: plain, flags: e.flags & ~Flag.Encrypted } };
}

// Whether the envelope is the sender's, sealed under an epoch newer than every key held: its
// key is on its way (the grant was sent after the data, or the two were reordered).
export async function awaitsKey(e: Envelope, senderKey: Uint8Array, keys: GroupKeys): Promise<boolean> {
  if ((e.flags & Flag.Encrypted) === 0 || e.epoch === 0 || e.epoch <= keys.current || keys.has(e.epoch)) return false;
  try {
    return await verifySignature(senderKey, signingBytes(e), e.signature);
  } catch {
    return false;
  }
}
