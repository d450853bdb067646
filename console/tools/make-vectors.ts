// Writes the fixed protocol vectors that the console's and the host's tests both check.
// Run once when the formats change: node build.mjs --vectors
import { writeFileSync } from "node:fs";
import { base64, toHex, utf8 } from "../src/bytes.js";
import { AnnotMessage, annotPoint, buildAnnotMessage, buildLaserMessage, pointBytes, strokeMessages } from "../src/annotation.js";
import { claimSigningBytes, RoleClaim } from "../src/claim.js";
import { buildClipMessage } from "../src/clipboard.js";
import {
  sha256,
  AgreementKey,
  agreementSecretFromSharedX,
  buildBlob,
  ECDH_PUBLIC_MAGIC,
  GroupKeys,
  Identity,
  privateBlobFromJwk,
  wrapGroupKey,
} from "../src/crypto.js";
import { fileMessages } from "../src/files.js";
import { hostCommands } from "../src/hostevents.js";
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

// A pen stroke long enough for line breaks in its points, a screen name with backslashes and
// an id with a slash (both escaped by the host), every operation the console sends.
const screen = "\\\\.\\DISPLAY1";
const wave = Array.from({ length: 40 }, (_, i) => annotPoint(0.1 + i / 100, 0.5 + Math.sin(i / 4) / 5));
const annotMessages: AnnotMessage[] = [
  ...strokeMessages("pen", "k7/1", screen, wave, 6),
  ...strokeMessages("rect", "k7/2", screen, [annotPoint(0.25, 0.3), annotPoint(0.5, 0.5), annotPoint(0.6875, 0.7)], 4, 5000),
  ...strokeMessages("arrow", "k7/3", "*", [annotPoint(0, 0), annotPoint(1, 1)], 100),
  { op: "undo" },
  { op: "clear", all: false },
  { op: "clear", all: true },
  { op: "color", color: 0x00ff00 },
];

// An upload in three chunks (the console's chunks are larger; the host takes any size) and
// every other message the console sends on "file".
const hostPeer = "HOST-7F3A";
const uploadId = "0B5E8C21-6F4D-4A9B-9C1E-2D3F4A5B6C7D";
const uploadName = "Bericht für Müller.txt";
const uploadContent = utf8("Zeile über den Drucker / Ende\r\n".repeat(18));
const uploadModified = Date.parse("2026-12-01T08:30:00Z");
const uploadMessages = [
  fileMessages.offer({ id: uploadId, name: uploadName, size: uploadContent.length, hash: hex(await sha256(uploadContent)), modified: uploadModified, to: hostPeer }),
  ...[0, 1, 2].map((i) => fileMessages.chunk(uploadId, hostPeer, i, uploadContent.subarray(i * 256, (i + 1) * 256))),
  fileMessages.done(uploadId, hostPeer),
];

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
  files: {
    host: hostPeer,
    upload: { id: uploadId, name: uploadName, contentHex: hex(uploadContent), messagesHex: uploadMessages.map(hex) },
    roots: { bytesHex: hex(fileMessages.roots()) },
    list: { path: "C:\\Users\\Kunde\\Desktop", bytesHex: hex(fileMessages.list("C:\\Users\\Kunde\\Desktop")) },
    request: { file: "C:\\Users\\Kunde\\Desktop\\a/b.txt", bytesHex: hex(fileMessages.request("C:\\Users\\Kunde\\Desktop\\a/b.txt")) },
    accept: { id: "T-1", bytesHex: hex(fileMessages.accept("T-1", hostPeer)) },
    abort: { id: "T-2", reason: "Abgebrochen.", bytesHex: hex(fileMessages.abort("T-2", "Abgebrochen.", hostPeer)) },
  },
  hostctl: {
    // A request id with a slash: the host escapes it.
    diag: { requestId: "diag-7c1/ä", bytesHex: hex(hostCommands.diagRequest("diag-7c1/ä")) },
    restart: (["reboot", "elevate", "unelevate"] as const).map((mode) => ({ mode, bytesHex: hex(hostCommands.restartRequest(mode)) })),
  },
  annotation: {
    messages: annotMessages.map((m) => ({
      op: m.op,
      id: m.id ?? "",
      tool: m.tool ?? "",
      width: m.width ?? 0,
      fade: m.fade ?? 0,
      screen: m.screen ?? "",
      pointsHex: hex(pointBytes(m.points ?? [])),
      all: m.all ?? false,
      color: m.color ?? -1,
      bytesHex: hex(buildAnnotMessage(m)),
    })),
    laser: [
      { screen, x: 12345, y: 65535, visible: true, bytesHex: hex(buildLaserMessage({ screen, x: 12345, y: 65535, visible: true })) },
      { screen: "*", x: 0, y: 0, visible: false, bytesHex: hex(buildLaserMessage({ screen: "*", x: 0, y: 0, visible: false })) },
    ],
  },
};
writeFileSync(out, JSON.stringify(vectors, null, 2) + "\n");
