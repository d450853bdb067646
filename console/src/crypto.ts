// The session's cryptography through WebCrypto, in the byte formats every peer uses: P-256 key
// blobs with an 8-byte header (magic and key length, little-endian) and big-endian X, Y (and d);
// ECDSA signatures as r || s; sealed data as nonce (12) | tag (16) | ciphertext.
import { concat, equalBytes, readLE, utf8 } from "./bytes.js";

export const ECDSA_PUBLIC_MAGIC = 0x31534345; // "ECS1"
export const ECDSA_PRIVATE_MAGIC = 0x32534345; // "ECS2"
export const ECDH_PUBLIC_MAGIC = 0x314b4345; // "ECK1"
const FIELD = 32;
export const AGREEMENT_LABEL = "quandor.remote.dh.v1";
export const WRAP_LABEL = "quandor.remote.wrap.v1";

const subtle = (): SubtleCrypto => {
  const s = globalThis.crypto?.subtle;
  if (!s) throw new Error("Dieser Browser stellt keine WebCrypto-Schnittstelle bereit (nur über HTTPS oder 127.0.0.1).");
  return s;
};

export class SecurityError extends Error {}

export function buildBlob(magic: number, x: Uint8Array, y: Uint8Array, d?: Uint8Array): Uint8Array {
  const head = new Uint8Array(8);
  const view = new DataView(head.buffer);
  view.setUint32(0, magic, true);
  view.setUint32(4, FIELD, true);
  return concat(head, x, y, d ?? new Uint8Array(0));
}

export interface BlobParts {
  x: Uint8Array;
  y: Uint8Array;
  d?: Uint8Array;
}

export function parseBlob(blob: Uint8Array, magic: number): BlobParts | undefined {
  const isPrivate = magic === ECDSA_PRIVATE_MAGIC;
  if (blob.length !== 8 + (isPrivate ? 3 : 2) * FIELD) return undefined;
  if (readLE(blob, 0, 4) !== magic || readLE(blob, 4, 4) !== FIELD) return undefined;
  return {
    x: blob.slice(8, 8 + FIELD),
    y: blob.slice(8 + FIELD, 8 + 2 * FIELD),
    d: isPrivate ? blob.slice(8 + 2 * FIELD) : undefined,
  };
}

function b64url(b: Uint8Array): string {
  let s = "";
  for (const x of b) s += String.fromCharCode(x);
  return btoa(s).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

function fromB64url(t: string): Uint8Array {
  const s = atob(t.replace(/-/g, "+").replace(/_/g, "/"));
  return Uint8Array.from(s, (c) => c.charCodeAt(0));
}

async function pointOf(key: CryptoKey): Promise<{ x: Uint8Array; y: Uint8Array }> {
  const raw = new Uint8Array(await subtle().exportKey("raw", key));
  return { x: raw.slice(1, 1 + FIELD), y: raw.slice(1 + FIELD) };
}

function rawPoint(p: BlobParts): Uint8Array {
  return concat(Uint8Array.of(4), p.x, p.y);
}

// The peer's signing identity. The console makes a new one per page; nothing is stored.
export class Identity {
  private constructor(
    readonly peerId: string,
    readonly publicBlob: Uint8Array,
    private readonly privateKey: CryptoKey,
  ) {}

  static async create(peerId: string): Promise<Identity> {
    const pair = (await subtle().generateKey({ name: "ECDSA", namedCurve: "P-256" }, false, [
      "sign",
      "verify",
    ])) as CryptoKeyPair;
    const p = await pointOf(pair.publicKey);
    return new Identity(peerId, buildBlob(ECDSA_PUBLIC_MAGIC, p.x, p.y), pair.privateKey);
  }

  // From a private blob (fixed test vectors).
  static async fromPrivateBlob(peerId: string, blob: Uint8Array): Promise<Identity> {
    const p = parseBlob(blob, ECDSA_PRIVATE_MAGIC);
    if (!p || !p.d) throw new SecurityError("Der private Schlüssel ist unlesbar.");
    const key = await subtle().importKey(
      "jwk",
      { kty: "EC", crv: "P-256", x: b64url(p.x), y: b64url(p.y), d: b64url(p.d), ext: true },
      { name: "ECDSA", namedCurve: "P-256" },
      false,
      ["sign"],
    );
    return new Identity(peerId, buildBlob(ECDSA_PUBLIC_MAGIC, p.x, p.y), key);
  }

  async sign(data: Uint8Array): Promise<Uint8Array> {
    return new Uint8Array(await subtle().sign({ name: "ECDSA", hash: "SHA-256" }, this.privateKey, data));
  }
}

const verifyKeys = new Map<string, Promise<CryptoKey | undefined>>();

export async function verifySignature(publicBlob: Uint8Array, data: Uint8Array, sig: Uint8Array): Promise<boolean> {
  if (publicBlob.length === 0 || sig.length !== 64) return false;
  const id = Array.from(publicBlob).join(",");
  let key = verifyKeys.get(id);
  if (!key) {
    const p = parseBlob(publicBlob, ECDSA_PUBLIC_MAGIC);
    key = p
      ? subtle()
          .importKey("raw", rawPoint(p), { name: "ECDSA", namedCurve: "P-256" }, false, ["verify"])
          .catch(() => undefined)
      : Promise.resolve(undefined);
    verifyKeys.set(id, key);
  }
  const k = await key;
  if (!k) return false;
  return subtle().verify({ name: "ECDSA", hash: "SHA-256" }, k, sig, data);
}

export async function sha256(data: Uint8Array): Promise<Uint8Array> {
  return new Uint8Array(await subtle().digest("SHA-256", data));
}

export async function hkdf(ikm: Uint8Array, info: string, size: number): Promise<Uint8Array> {
  const key = await subtle().importKey("raw", ikm, "HKDF", false, ["deriveBits"]);
  const bits = await subtle().deriveBits(
    { name: "HKDF", hash: "SHA-256", salt: new Uint8Array(0), info: utf8(info) },
    key,
    size * 8,
  );
  return new Uint8Array(bits);
}

export function randomBytes(n: number): Uint8Array {
  const b = new Uint8Array(n);
  globalThis.crypto.getRandomValues(b);
  return b;
}

export async function gcmSeal(key: Uint8Array, plain: Uint8Array, nonce = randomBytes(12)): Promise<Uint8Array> {
  const k = await subtle().importKey("raw", key, "AES-GCM", false, ["encrypt"]);
  const out = new Uint8Array(await subtle().encrypt({ name: "AES-GCM", iv: nonce, tagLength: 128 }, k, plain));
  const cipher = out.subarray(0, out.length - 16);
  const tag = out.subarray(out.length - 16);
  return concat(nonce, tag, cipher);
}

export async function gcmOpen(key: Uint8Array, sealed: Uint8Array): Promise<Uint8Array | undefined> {
  if (sealed.length < 28 || key.length !== 32) return undefined;
  const k = await subtle().importKey("raw", key, "AES-GCM", false, ["decrypt"]);
  const nonce = sealed.subarray(0, 12);
  const tag = sealed.subarray(12, 28);
  const cipher = sealed.subarray(28);
  try {
    return new Uint8Array(
      await subtle().decrypt({ name: "AES-GCM", iv: nonce, tagLength: 128 }, k, concat(cipher, tag)),
    );
  } catch {
    return undefined;
  }
}

// One ephemeral key-agreement pair of the session.
export class AgreementKey {
  private constructor(
    readonly publicBlob: Uint8Array,
    private readonly privateKey: CryptoKey,
  ) {}

  static async create(): Promise<AgreementKey> {
    const pair = (await subtle().generateKey({ name: "ECDH", namedCurve: "P-256" }, false, [
      "deriveBits",
    ])) as CryptoKeyPair;
    const p = await pointOf(pair.publicKey);
    return new AgreementKey(buildBlob(ECDH_PUBLIC_MAGIC, p.x, p.y), pair.privateKey);
  }

  static async fromPrivate(d: Uint8Array, x: Uint8Array, y: Uint8Array): Promise<AgreementKey> {
    const key = await subtle().importKey(
      "jwk",
      { kty: "EC", crv: "P-256", x: b64url(x), y: b64url(y), d: b64url(d), ext: true },
      { name: "ECDH", namedCurve: "P-256" },
      false,
      ["deriveBits"],
    );
    return new AgreementKey(buildBlob(ECDH_PUBLIC_MAGIC, x, y), key);
  }

  // The shared X coordinate, big-endian as the curve gives it.
  async sharedX(peerBlob: Uint8Array): Promise<Uint8Array> {
    const p = parseBlob(peerBlob, ECDH_PUBLIC_MAGIC);
    if (!p) throw new SecurityError("Importieren des fremden öffentlichen Schlüssels ist fehlgeschlagen.");
    let peer: CryptoKey;
    try {
      peer = await subtle().importKey("raw", rawPoint(p), { name: "ECDH", namedCurve: "P-256" }, false, []);
    } catch {
      throw new SecurityError("Importieren des fremden öffentlichen Schlüssels ist fehlgeschlagen.");
    }
    return new Uint8Array(await subtle().deriveBits({ name: "ECDH", public: peer }, this.privateKey, 256));
  }

  async deriveSecret(peerBlob: Uint8Array): Promise<Uint8Array> {
    return agreementSecretFromSharedX(await this.sharedX(peerBlob));
  }
}

// The hosts' first suite fed the shared X little-endian into the derivation; every peer keeps that.
export async function agreementSecretFromSharedX(x: Uint8Array): Promise<Uint8Array> {
  return hkdf(Uint8Array.from(x).reverse(), AGREEMENT_LABEL, 32);
}

export async function wrapGroupKey(secret: Uint8Array, groupKey: Uint8Array, nonce?: Uint8Array): Promise<Uint8Array> {
  return gcmSeal(await hkdf(secret, WRAP_LABEL, 32), groupKey, nonce);
}

export async function unwrapGroupKey(secret: Uint8Array, wrapped: Uint8Array): Promise<Uint8Array | undefined> {
  return gcmOpen(await hkdf(secret, WRAP_LABEL, 32), wrapped);
}

export function privateBlobFromJwk(jwk: JsonWebKey): Uint8Array {
  return buildBlob(ECDSA_PRIVATE_MAGIC, fromB64url(jwk.x!), fromB64url(jwk.y!), fromB64url(jwk.d!));
}

// Group keys by epoch: the current one and the one before (for envelopes sealed just before a change).
export class GroupKeys {
  private keys = new Map<number, Uint8Array>();
  private epoch = 0;

  set(epoch: number, key: Uint8Array): void {
    if (key.length === 0) return;
    this.keys.set(epoch, key);
    if (epoch > this.epoch) this.epoch = epoch;
    for (const e of [...this.keys.keys()]) if (this.epoch >= 1 && e < this.epoch - 1) this.keys.delete(e);
  }
  has(epoch: number): boolean {
    return this.keys.has(epoch);
  }
  get current(): number {
    return this.epoch;
  }
  raiseFloor(epoch: number): void {
    if (epoch > this.epoch) this.epoch = epoch;
  }
  currentKey(): Uint8Array {
    const k = this.keys.get(this.epoch);
    if (!k) throw new SecurityError("Es liegt kein Gruppenschlüssel vor. Die Schlüsseleinigung ist noch nicht abgeschlossen.");
    return k;
  }
  key(epoch: number): Uint8Array | undefined {
    return this.keys.get(epoch);
  }
  clear(): void {
    this.keys.clear();
  }
}

export { equalBytes };
