// Writes the fixed protocol vectors that the console's and the host's tests both check.
// Run once when the formats change: node build.mjs --vectors
import { writeFileSync } from "node:fs";
import { base64, toHex, utf8 } from "../src/bytes.js";
import { claimSigningBytes, RoleClaim } from "../src/claim.js";
import { buildClipMessage } from "../src/clipboard.js";
import {
  AgreementKey,
  agreementSecretFromSharedX,
  buildBlob,
  ECDH_PUBLIC_MAGIC,
  GroupKeys,
  Identity,
  privateBlobFromJwk,
  wrapGroupKey,
} from "../src/crypto.js";
import { ChannelKind, createEnvelope, envelopeToBytes, signingBytes } from "../src/envelope.js";
import { seal } from "../src/sealer.js";

const subtle = globalThis.crypto.subtle;
const hex = (b: Uint8Array): string => toHex(b);

async function privateBlob(name: "ECDSA" | "ECDH"): Promise<{ blob: Uint8Array; jwk: JsonWebKey }> {
  const pair = (await subtle.generateKey({ name, namedCurve: "P-256" }, true, name === "ECDSA" ? ["sign", "verify"] : ["deriveBits"])) as CryptoKeyPair;
  const jwk = await subtle.exportKey("jwk", pair.privateKey);
  return { blob: privateBlobFromJwk(jwk), jwk };
}

const out = process.argv[2];
const plain = createEnvelope("rc", "483920", "chat", ChannelKind.Reliable, "5A1C2F0E-9B7D-4E21-8C3A-1F2E3D4C5B6A", utf8("Grüße aus der Konsole"));
plain.sequence = 0x0102030405060708n;
plain.epoch = 7;
plain.flags = 0x01;
const unsigned = { ...plain };
plain.signature = Uint8Array.from({ length: 64 }, (_, i) => i);

const identityKey = await privateBlob("ECDSA");
const identity = await Identity.fromPrivateBlob("5A1C2F0E-9B7D-4E21-8C3A-1F2E3D4C5B6A", identityKey.blob);
const groupKey = Uint8Array.from({ length: 32 }, (_, i) => 0xa0 + i);
const keys = new GroupKeys();
keys.set(3, groupKey);
const nonce = Uint8Array.from({ length: 12 }, (_, i) => 0x10 + i);
const sealed = await seal({ ...unsigned, topic: "input", epoch: 0, flags: 0 }, identity, keys, nonce);

const gatewayKey = await privateBlob("ECDSA");
const gateway = await Identity.fromPrivateBlob("gateway", gatewayKey.blob);
const claim: RoleClaim = {
  session: "483920",
  peer: "5A1C2F0E-9B7D-4E21-8C3A-1F2E3D4C5B6A",
  role: "controller",
  notBefore: Date.parse("2026-12-14T03:00:00Z"),
  notAfter: Date.parse("2126-12-14T05:30:00.250Z"),
  signature: new Uint8Array(0),
};
const claimSig = await gateway.sign(claimSigningBytes(claim));

const a = await privateBlob("ECDH");
const b = await privateBlob("ECDH");
const fromB64u = (t: string): Uint8Array => Uint8Array.from(atob(t.replace(/-/g, "+").replace(/_/g, "/")), (c) => c.charCodeAt(0));
const agreeA = await AgreementKey.fromPrivate(fromB64u(a.jwk.d!), fromB64u(a.jwk.x!), fromB64u(a.jwk.y!));
const bPublic = buildBlob(ECDH_PUBLIC_MAGIC, fromB64u(b.jwk.x!), fromB64u(b.jwk.y!));
const sharedX = await agreeA.sharedX(bPublic);
const secret = await agreementSecretFromSharedX(sharedX);
const wrapNonce = Uint8Array.from({ length: 12 }, (_, i) => 0xf0 - i);
const wrapped = await wrapGroupKey(secret, groupKey, wrapNonce);

// Escapes, a control character, a character beyond the basic plane and an HTML form.
const clipText = 'Grüße a/b "x"\tEnde ✓ 😀\u0001';
const clipHtml = utf8("<b>fett</b>");

const vectors = {
  envelope: {
    service: plain.service,
    session: plain.sessionId,
    topic: plain.topic,
    channel: plain.channel,
    sender: plain.senderId,
    sequence: plain.sequence.toString(),
    epoch: plain.epoch,
    flags: plain.flags,
    payloadHex: hex(plain.payload),
    signatureHex: hex(plain.signature),
    bytesHex: hex(envelopeToBytes(plain)),
    signingBytesHex: hex(signingBytes(plain)),
  },
  sealed: {
    identityPrivateBlobHex: hex(identityKey.blob),
    identityPublicBlobHex: hex(identity.publicBlob),
    groupKeyHex: hex(groupKey),
    epoch: 3,
    nonceHex: hex(nonce),
    plainPayloadHex: hex(unsigned.payload),
    bytesHex: hex(envelopeToBytes(sealed)),
  },
  claim: {
    gatewayPrivateBlobHex: hex(gatewayKey.blob),
    gatewayPublicBlobHex: hex(gateway.publicBlob),
    json: { session: claim.session, peer: claim.peer, role: "controller", nbf: "2026-12-14T03:00:00Z", exp: "2126-12-14T05:30:00.250Z", sig: base64(claimSig, true) },
    signingText: new TextDecoder().decode(claimSigningBytes(claim)),
  },
  keyWrap: {
    privateDHex: hex(fromB64u(a.jwk.d!)),
    privateXHex: hex(fromB64u(a.jwk.x!)),
    privateYHex: hex(fromB64u(a.jwk.y!)),
    peerPublicBlobHex: hex(bPublic),
    sharedXHex: hex(sharedX),
    secretHex: hex(secret),
    groupKeyHex: hex(groupKey),
    nonceHex: hex(wrapNonce),
    wrappedHex: hex(wrapped),
  },
  clipboard: {
    text: clipText,
    htmlHex: hex(clipHtml),
    messageHex: hex(buildClipMessage({ text: clipText, html: clipHtml })),
  },
};
writeFileSync(out, JSON.stringify(vectors, null, 2) + "\n");
