import { test } from "node:test";
import assert from "node:assert/strict";
import { fromBase64, fromHex, toHex, utf8, base64 } from "../src/bytes.js";
import { claimFromJson, claimSigningBytes, verifyClaim } from "../src/claim.js";
import { AgreementKey, agreementSecretFromSharedX, GroupKeys, Identity, unwrapGroupKey, wrapGroupKey } from "../src/crypto.js";
import { ChannelKind, createEnvelope, envelopeFromBytes, envelopeToBytes, signingBytes } from "../src/envelope.js";
import { open, seal } from "../src/sealer.js";
import { vectors } from "./vectors.js";

test("envelope encodes to the shared bytes and decodes back", () => {
  const v = vectors.envelope;
  const e = createEnvelope(v.service, v.session, v.topic, v.channel, v.sender, fromHex(v.payloadHex));
  e.sequence = BigInt(v.sequence);
  e.epoch = v.epoch;
  e.flags = v.flags;
  e.signature = fromHex(v.signatureHex);
  assert.equal(toHex(envelopeToBytes(e)), v.bytesHex);
  assert.equal(toHex(signingBytes(e)), v.signingBytesHex);
  const back = envelopeFromBytes(fromHex(v.bytesHex));
  assert.deepEqual(back, e);
});

test("envelope decoder refuses broken input with the peers' texts", () => {
  const good = fromHex(vectors.envelope.bytesHex);
  const withByte = (pos: number, value: number): Uint8Array => {
    const b = Uint8Array.from(good);
    b[pos] = value;
    return b;
  };
  const tooLong = Uint8Array.from(good);
  // payload length field of 64 MiB + 1 (the field sits before the payload's 23 bytes)
  new DataView(tooLong.buffer).setUint32(good.length - 23 - 4, 0x4000001, true);
  const cases: [string, Uint8Array, string][] = [
    ["19 bytes", good.subarray(0, 19), "Envelope ist zu kurz."],
    ["25 bytes", good.subarray(0, 25), "Envelope ist unvollständig (Word)."],
    ["cut in the payload", good.subarray(0, good.length - 1), "Envelope ist unvollständig (Block)."],
    ["extra byte", Uint8Array.from([...good, 0]), "Envelope enthält überzählige Daten."],
    ["magic", withByte(0, 0x41), "Envelope-Magic stimmt nicht."],
    ["version 2", withByte(4, 2), "Envelope-Version 2 wird nicht unterstuetzt."],
    ["channel 3", withByte(5, 3), "Envelope enthält einen unbekannten Kanaltyp."],
    ["payload over 64 MiB", tooLong, "Envelope-Payload ist mit 67108865 Byte zu groß."],
  ];
  for (const [name, bytes, text] of cases) assert.throws(() => envelopeFromBytes(bytes), { message: text }, name);
  const empty = createEnvelope("", "", "", ChannelKind.Control, "", new Uint8Array(0));
  assert.equal(envelopeToBytes(empty).length, 34);
  const reserved = { ...empty, flags: 0x20 | 0x04 };
  assert.equal(envelopeFromBytes(envelopeToBytes(reserved)).flags, 0x04);
  assert.throws(() => envelopeToBytes({ ...empty, topic: "x".repeat(4097) }), { message: "Envelope-Textfeld ist mit 4097 Byte zu lang." });
  assert.doesNotThrow(() => envelopeToBytes({ ...empty, topic: "x".repeat(4096) }));
});

test("sealed envelope opens with the shared key and reseals to the same ciphertext", async () => {
  const v = vectors.sealed;
  const keys = new GroupKeys();
  keys.set(v.epoch, fromHex(v.groupKeyHex));
  const sealed = envelopeFromBytes(fromHex(v.bytesHex));
  const opened = await open(sealed, fromHex(v.identityPublicBlobHex), keys);
  assert.equal(opened.error, undefined);
  assert.equal(toHex(opened.envelope!.payload), v.plainPayloadHex);
  assert.equal(sealed.epoch, v.epoch);
  const identity = await Identity.fromPrivateBlob(sealed.senderId, fromHex(v.identityPrivateBlobHex));
  const again = await seal({ ...opened.envelope!, signature: new Uint8Array(0) }, identity, keys, fromHex(v.nonceHex));
  assert.equal(toHex(again.payload), toHex(sealed.payload));
  assert.ok((await open(again, identity.publicBlob, keys)).envelope);

  const tampered = { ...sealed, payload: Uint8Array.from(sealed.payload) };
  tampered.payload[40] ^= 1;
  assert.equal((await open(tampered, identity.publicBlob, keys)).error, "Signatur des Absenders ist ungültig.");
  const otherKeys = new GroupKeys();
  otherKeys.set(v.epoch + 5, fromHex(v.groupKeyHex));
  assert.equal((await open(sealed, identity.publicBlob, otherKeys)).error, `Payload der Epoche ${v.epoch} konnte nicht entschluesselt werden.`);
});

test("role claim: the shared signature verifies, changed or expired claims do not", async () => {
  const v = vectors.claim;
  const gatewayKey = fromHex(v.gatewayPublicBlobHex);
  const claim = claimFromJson(v.json);
  assert.equal(new TextDecoder().decode(claimSigningBytes(claim)), v.signingText);
  assert.ok(v.signingText.includes("|2026-12-14T03:00:00.000Z|"), "dates are signed in their canonical form");
  const now = Date.parse("2026-12-14T04:00:00Z");
  assert.equal(await verifyClaim(claim, gatewayKey, now), true);
  const cases: [string, Record<string, unknown>, number][] = [
    ["other role", { ...v.json, role: "viewer" }, now],
    ["other peer", { ...v.json, peer: "X" }, now],
    ["unknown role", { ...v.json, role: "operator" }, now],
    ["not yet valid", v.json, Date.parse("2026-12-14T02:59:59Z")],
    ["expired", v.json, Date.parse("2126-12-14T05:30:01Z")],
  ];
  for (const [name, json, at] of cases) assert.equal(await verifyClaim(claimFromJson(json), gatewayKey, at), false, name);
  assert.equal(await verifyClaim(claim, new Uint8Array(0), now), false);
});

test("key wrap: agreement and wrapping match the shared bytes", async () => {
  const v = vectors.keyWrap;
  const a = await AgreementKey.fromPrivate(fromHex(v.privateDHex), fromHex(v.privateXHex), fromHex(v.privateYHex));
  const x = await a.sharedX(fromHex(v.peerPublicBlobHex));
  assert.equal(toHex(x), v.sharedXHex);
  const secret = await agreementSecretFromSharedX(x);
  assert.equal(toHex(secret), v.secretHex);
  assert.equal(toHex(await wrapGroupKey(secret, fromHex(v.groupKeyHex), fromHex(v.nonceHex))), v.wrappedHex);
  assert.equal(toHex((await unwrapGroupKey(secret, fromHex(v.wrappedHex)))!), v.groupKeyHex);
  const wrong = Uint8Array.from(secret);
  wrong[0] ^= 1;
  assert.equal(await unwrapGroupKey(wrong, fromHex(v.wrappedHex)), undefined);
  await assert.rejects(a.sharedX(fromHex(v.peerPublicBlobHex).subarray(1)), /Importieren/);
});

test("Base64 with line breaks round-trips and rejects stray characters", () => {
  const data = Uint8Array.from({ length: 200 }, (_, i) => i);
  const text = base64(data, true);
  assert.ok(text.includes("\r\n") && text.split("\r\n")[0].length === 76);
  assert.deepEqual(fromBase64(text), data);
  assert.throws(() => fromBase64("ab$d"));
  assert.deepEqual(fromBase64(""), new Uint8Array(0));
  assert.equal(base64(utf8("ä")), "w6Q=");
  // Every length's padding and line break placement, against Node's own codec.
  for (let n = 0; n <= 230; n++) {
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 151 + n) & 0xff);
    const plain = Buffer.from(bytes).toString("base64");
    assert.equal(base64(bytes), plain, `length ${n}`);
    assert.equal(base64(bytes, true), plain.replace(/(.{76})(?=.)/g, "$1\r\n"), `length ${n}, lines`);
    assert.deepEqual(fromBase64(base64(bytes, true)), bytes, `length ${n}, back`);
  }
});
