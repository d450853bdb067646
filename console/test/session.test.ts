import { test } from "node:test";
import assert from "node:assert/strict";
import { fromUtf8, utf8 } from "../src/bytes.js";
import { canonicalDate } from "../src/claim.js";
import { Body, controlEnvelope, controlFromEnvelope, bytes, putBytes } from "../src/control.js";
import { AgreementKey, GroupKeys, Identity, wrapGroupKey, randomBytes } from "../src/crypto.js";
import { ChannelKind, createEnvelope, Envelope, envelopeFromBytes, envelopeToBytes } from "../src/envelope.js";
import { open, seal } from "../src/sealer.js";
import { buildClipMessage, ClipboardSync, ClipText } from "../src/clipboard.js";
import { Member, SessionEvents, TechnicianSession } from "../src/session.js";
import { Transport } from "../src/transport.js";

class FakeTransport implements Transport {
  sent: Envelope[] = [];
  open(): void {}
  async send(b: Uint8Array): Promise<void> {
    this.sent.push(envelopeFromBytes(b));
  }
  close(): void {}
  controls(type: string): Body[] {
    return this.sent.map((e) => controlFromEnvelope(e)?.body).filter((b): b is Body => b?.type === type);
  }
}

interface Recorded {
  logs: string[];
  failed: string[];
  payloads: { topic: string; from: string; text: string }[];
  joined: string[];
}

function recorder(): { events: SessionEvents; seen: Recorded } {
  const seen: Recorded = { logs: [], failed: [], payloads: [], joined: [] };
  const events: SessionEvents = {
    log: (t) => seen.logs.push(t),
    state: () => {},
    joined: (s) => seen.joined.push(s),
    failed: (t) => seen.failed.push(t),
    membership: (_m: Member) => {},
    payload: (topic, from, p) => seen.payloads.push({ topic, from, text: fromUtf8(p) }),
    gap: () => {},
    secure: () => {},
    closed: () => {},
  };
  return { events, seen };
}

// The gateway and the host of one session, as far as a technician sees them.
async function world() {
  const gateway = await Identity.create("gateway");
  const host = await Identity.create("HOST");
  const hostKeys = new GroupKeys();
  const transport = new FakeTransport();
  const me = await Identity.create("TECH-1");
  const { events, seen } = recorder();
  const from = async (who: Identity, body: Body, sequence = 0n): Promise<Uint8Array> => {
    const e = controlEnvelope(body, "rc", "4711", who.peerId);
    e.sequence = sequence;
    return envelopeToBytes(await seal(e, who, hostKeys));
  };
  const claim = async (peer: string, role: string, exp = Date.now() + 3600e3): Promise<Body> => {
    const c = { session: "4711", peer, role, nbf: canonicalDate(Date.now() - 60e3), exp: canonicalDate(exp) };
    const sig = await gateway.sign(utf8([c.session, c.peer, c.role, c.nbf, c.exp].join("|")));
    return { ...c, sig: putBytes(sig) };
  };
  const joined = async (c: Body): Promise<Uint8Array> =>
    from(gateway, {
      type: "joined",
      claim: c,
      session: "4711",
      leaseSeconds: 90,
      members: [{ peer: "HOST", pk: putBytes(host.publicBlob), name: "PC-1", user: "", role: "host" }],
    });
  const data = async (topic: string, text: string, seq: bigint, channel = ChannelKind.Reliable): Promise<Uint8Array> => {
    const e = createEnvelope("rc", "4711", topic, channel, "HOST", utf8(text));
    e.sequence = seq;
    return envelopeToBytes(await seal(e, host, hostKeys));
  };
  // The host's key grant for a new epoch to the console's latest offer; the host seals under it from then on.
  const grant = async (who: Identity, epoch: number, seq: bigint): Promise<Uint8Array> => {
    const offer = transport.controls("key-offer").at(-1)!;
    const key = randomBytes(32);
    const dh = await AgreementKey.create();
    const secret = await dh.deriveSecret(bytes(offer, "dh"));
    const e = controlEnvelope({ type: "key-grant", to: "TECH-1", epoch, dh: putBytes(dh.publicBlob), key: putBytes(await wrapGroupKey(secret, key)) }, "rc", "4711", who.peerId);
    e.sequence = seq;
    const sealed = envelopeToBytes(await seal(e, who, hostKeys));
    hostKeys.set(epoch, key);
    return sealed;
  };
  return { gateway, host, hostKeys, transport, me, events, seen, from, claim, joined, data, grant };
}

test("join: claim checked, key agreed with the host, data decrypted, acknowledged once per tick", async () => {
  const w = await world();
  const s = new TechnicianSession(w.transport, w.me, w.gateway.publicBlob, w.events, "controller");
  await s.join("4711", "Anna", "anna");
  try {
    const join = w.transport.controls("join")[0];
    assert.equal(join.session, "4711");
    assert.equal(join.role, "controller");
    assert.equal(join.secret, undefined, "the console never sends an operator secret");
    assert.ok((await open(w.transport.sent[0], w.me.publicBlob, new GroupKeys())).envelope, "signed by the console");

    await s.receive(await w.joined(await w.claim("TECH-1", "controller")));
    assert.deepEqual(w.seen.joined, ["4711"]);
    const offer = w.transport.controls("key-offer")[0];
    assert.ok(offer, "a key offer follows the join");
    assert.equal(w.transport.sent.at(-1)!.sequence, 1n, "key offers are sequenced on ctl");

    // The host distributes epoch 1 under the agreed secret.
    const groupKey = randomBytes(32);
    const hostDh = await AgreementKey.create();
    const secret = await hostDh.deriveSecret(bytes(offer, "dh"));
    await s.receive(
      await w.from(w.host, { type: "key-grant", to: "TECH-1", epoch: 1, dh: putBytes(hostDh.publicBlob), key: putBytes(await wrapGroupKey(secret, groupKey)) }, 1n),
    );
    assert.equal(s.secure, true);
    assert.deepEqual(w.transport.controls("resync").map((b) => b.topic), ["desktop"]);
    w.hostKeys.set(1, groupKey);

    // Out of order: 3 waits for 2. A grant for someone else changes nothing.
    await s.receive(await w.data("chat", "eins", 1n));
    await s.receive(await w.data("chat", "drei", 3n));
    assert.deepEqual(w.seen.payloads.map((p) => p.text), ["eins"]);
    await s.receive(await w.data("chat", "zwei", 2n));
    assert.deepEqual(w.seen.payloads.map((p) => p.text), ["eins", "zwei", "drei"]);
    await s.receive(await w.from(w.host, { type: "key-grant", to: "TECH-2", epoch: 9, dh: putBytes(hostDh.publicBlob), key: "" }, 2n));
    assert.equal(s.keys.current, 1);

    await s.tick();
    assert.deepEqual(w.transport.controls("ack").map((b) => [b.to, b.topic, b.seq]), [["HOST", "chat", 3]]);
    await s.tick();
    assert.equal(w.transport.controls("ack").length, 1, "nothing new, no second acknowledgement");

    // What the console sends is encrypted under the group key, and the window holds 64.
    for (let i = 0; i < 64; i++) assert.equal(await s.sendReliable("input", utf8(`{"a":0}`)), true);
    assert.equal(await s.sendReliable("input", utf8(`{"a":0}`)), false);
    const input = w.transport.sent.at(-1)!;
    assert.equal(input.topic, "input");
    assert.notEqual(fromUtf8(input.payload), `{"a":0}`);
    assert.equal(fromUtf8((await open(input, w.me.publicBlob, w.hostKeys)).envelope!.payload), `{"a":0}`);
    await s.receive(await w.from(w.host, { type: "ack", to: "TECH-1", topic: "input", seq: 10 }, 3n));
    assert.equal(s.pendingCount("input"), 54);
    assert.equal(await s.sendReliable("input", utf8(`{"a":0}`)), true);
    assert.equal(w.transport.sent.at(-1)!.sequence, 65n, "the refused send used up no number");

    // Strangers and forgeries are dropped before they reach anything.
    const stranger = await Identity.create("X");
    const forged = createEnvelope("rc", "4711", "chat", ChannelKind.Reliable, "X", utf8("?"));
    forged.sequence = 1n;
    await s.receive(envelopeToBytes(await seal(forged, stranger, w.hostKeys)));
    assert.ok(w.seen.logs.some((l) => l.includes('Für den Absender "X" ist kein öffentlicher Schlüssel bekannt.')));
    const tampered = envelopeFromBytes(await w.data("chat", "vier", 4n));
    tampered.payload[tampered.payload.length - 1] ^= 1;
    await s.receive(envelopeToBytes(tampered));
    assert.ok(w.seen.logs.some((l) => l.endsWith("Signatur des Absenders ist ungültig.")));
    assert.equal(w.seen.payloads.length, 3);
  } finally {
    s.stop();
  }
});

test("join refused: claims for another peer, expired or not by the gateway; viewers do not steer", async () => {
  const cases: [string, (w: Awaited<ReturnType<typeof world>>) => Promise<Uint8Array>, string][] = [
    ["other peer", async (w) => w.joined(await w.claim("TECH-2", "controller")), "Der Rollen-Claim ist auf einen anderen Peer ausgestellt."],
    ["expired", async (w) => w.joined(await w.claim("TECH-1", "controller", Date.now() - 60e3)), "Der Rollen-Claim des Gateways ist ungültig."],
    ["error", async (w) => w.from(w.gateway, { type: "error", message: "Die Sitzung 4711 gibt es nicht." }), "Die Sitzung 4711 gibt es nicht."],
  ];
  for (const [name, answer, text] of cases) {
    const w = await world();
    const s = new TechnicianSession(w.transport, w.me, w.gateway.publicBlob, w.events, "controller");
    await s.join("4711", "Anna", "");
    await s.receive(await answer(w));
    assert.deepEqual(w.seen.failed, [text], name);
    assert.deepEqual(w.seen.joined, [], name);
    s.stop();
  }
  // A "joined" signed by someone else than the gateway ends the attempt: the gateway is not the one pinned.
  const f = await world();
  const failing = new TechnicianSession(f.transport, f.me, f.gateway.publicBlob, f.events, "viewer");
  await failing.join("4711", "Anna", "");
  const fake = controlEnvelope({ type: "joined", session: "4711", claim: await f.claim("TECH-1", "viewer") }, "rc", "", "gateway");
  await failing.receive(envelopeToBytes(await seal(fake, await Identity.create("gateway"), new GroupKeys())));
  await failing.receive(await f.joined(await f.claim("TECH-1", "viewer")));
  assert.deepEqual(f.seen.joined, []);
  assert.deepEqual(f.seen.failed, ["Signatur des Absenders ist ungültig."]);
  failing.stop();

  const w = await world();
  const s = new TechnicianSession(w.transport, w.me, w.gateway.publicBlob, w.events, "viewer");
  await s.join("4711", "Anna", "");
  await s.receive(await w.joined(await w.claim("TECH-1", "viewer")));
  assert.deepEqual(w.seen.joined, ["4711"]);
  s.keys.set(1, randomBytes(32));
  (s as unknown as { keyReady: boolean }).keyReady = true;
  await assert.rejects(s.sendReliable("input", utf8("{}")), { message: 'Die Rolle viewer darf auf "input" nicht publizieren.' });
  assert.equal(await s.sendReliable("chat", utf8("Hallo")), true);
  s.stop();
});

test("clipboard: a text goes to the host sealed on its channel, the user's text comes back shown and acknowledged", async () => {
  const w = await world();
  const shown: [string, string][] = [];
  let sync: ClipboardSync | undefined;
  const events = {
    ...w.events,
    payload: (topic: string, from: string, p: Uint8Array, channel: ChannelKind) => {
      w.events.payload(topic, from, p, channel);
      if (topic === "clip") sync?.offer(from, p);
    },
  };
  const s = new TechnicianSession(w.transport, w.me, w.gateway.publicBlob, events, "controller");
  sync = new ClipboardSync(s, (c: ClipText, from: string) => shown.push([from, c.text]));
  await s.join("4711", "Anna", "anna");
  try {
    await s.receive(await w.joined(await w.claim("TECH-1", "controller")));
    assert.match((await sync.send("zu früh"))!, /noch nicht verschlüsselt/, "nothing leaves before the key");
    const offer = w.transport.controls("key-offer")[0];
    const groupKey = randomBytes(32);
    const hostDh = await AgreementKey.create();
    const secret = await hostDh.deriveSecret(bytes(offer, "dh"));
    await s.receive(
      await w.from(w.host, { type: "key-grant", to: "TECH-1", epoch: 1, dh: putBytes(hostDh.publicBlob), key: putBytes(await wrapGroupKey(secret, groupKey)) }, 1n),
    );
    w.hostKeys.set(1, groupKey);

    assert.equal(await sync.send("Kennwort: Grüße/1"), undefined);
    const e = w.transport.sent.at(-1)!;
    assert.equal(e.topic, "clip");
    assert.equal(e.channel, ChannelKind.Reliable);
    assert.equal(e.sequence, 1n);
    const opened = (await open(e, w.me.publicBlob, w.hostKeys)).envelope!;
    assert.deepEqual(opened.payload, buildClipMessage({ text: "Kennwort: Grüße/1" }));
    assert.equal(s.pendingCount("clip"), 1, "kept until the host acknowledges it");

    await s.receive(await w.data("clip", '{"kind":"text","t":"Rückmeldung ✓","html":"PGI+"}', 1n));
    await s.receive(await w.data("clip", "kaputt", 2n));
    assert.deepEqual(shown, [["HOST", "Rückmeldung ✓"]]);
    assert.equal(sync.last?.text, "Rückmeldung ✓", "an unreadable message leaves the last text");
    await s.tick();
    assert.deepEqual(w.transport.controls("ack").map((b) => [b.to, b.topic, b.seq]), [["HOST", "clip", 2]]);
  } finally {
    s.stop();
  }
});

test("handover: the host's successor takes over under the same session after a new key agreement", async () => {
  const w = await world();
  const closed: string[] = [];
  const s = new TechnicianSession(w.transport, w.me, w.gateway.publicBlob, { ...w.events, closed: (r) => closed.push(r) }, "controller");
  await s.join("4711", "Anna", "anna");
  try {
    await s.receive(await w.joined(await w.claim("TECH-1", "controller")));
    const grant = w.grant;
    await s.receive(await grant(w.host, 1, 1n));
    assert.equal(s.secure, true);
    for (let i = 0; i < 3; i++) await s.sendReliable("hostctl", utf8('{"cmd":"restart-request","mode":"elevate"}'));
    const offers = w.transport.controls("key-offer").length;

    // The old process leaves for the handover: nothing can be sealed until the successor grants a key.
    await s.receive(await w.from(w.gateway, { type: "membership", peer: "HOST", role: "host", joined: false, handover: true }));
    assert.equal(s.secure, false);
    await assert.rejects(s.sendReliable("chat", utf8("?")), /Gruppenschlüssel/);
    const successor = await Identity.create("HOST-2");
    await s.receive(
      await w.from(w.gateway, { type: "membership", peer: "HOST-2", role: "host", joined: true, resumed: true, name: "PC-1", pk: putBytes(successor.publicBlob) }),
    );
    assert.equal(w.transport.controls("key-offer").length, offers + 1, "a new key offer to the successor");
    assert.equal(s.pendingCount("hostctl"), 0, "what the old process never acknowledged is not replayed to the new one");
    await s.receive(await grant(successor, 2, 1n));
    assert.equal(s.secure, true);
    const e = createEnvelope("rc", "4711", "chat", ChannelKind.Reliable, "HOST-2", utf8("Ich bin wieder da."));
    e.sequence = 1n;
    await s.receive(envelopeToBytes(await seal(e, successor, w.hostKeys)));
    assert.deepEqual(w.seen.payloads.at(-1), { topic: "chat", from: "HOST-2", text: "Ich bin wieder da." });
    assert.deepEqual(s.memberList().map((m) => [m.peer, m.role]), [["HOST-2", "host"]]);
    assert.deepEqual(closed, [], "the session goes on");
    assert.equal(s.session, "4711");
  } finally {
    s.stop();
  }
});

test("data under an epoch whose grant is still on its way waits for it; without a grant it is refused after 10 s", async () => {
  const w = await world();
  let now = Date.now();
  const s = new TechnicianSession(w.transport, w.me, w.gateway.publicBlob, w.events, "controller", "rc", () => now);
  const texts = () => w.seen.payloads.filter((p) => p.topic === "chat").map((p) => p.text);
  const refused = () => w.seen.logs.filter((l) => l.startsWith("Envelope abgewiesen"));
  await s.join("4711", "Anna", "anna");
  try {
    await s.receive(await w.joined(await w.claim("TECH-1", "controller")));
    await s.receive(await w.grant(w.host, 1, 1n));
    await s.receive(await w.data("chat", "eins", 1n));
    // A member left, the host seals under epoch 2, and its chat line overtakes the grant.
    const grant2 = await w.grant(w.host, 2, 2n);
    await s.receive(await w.data("chat", "zwei", 2n));
    assert.deepEqual(texts(), ["eins"]);
    assert.deepEqual(refused(), []);
    await s.receive(grant2);
    assert.deepEqual(texts(), ["eins", "zwei"]);

    // A stranger's envelope under a future epoch does not wait; one for an epoch never granted waits 10 s.
    const stranger = await Identity.create("HOST");
    const forged = createEnvelope("rc", "4711", "chat", ChannelKind.Reliable, "HOST", utf8("?"));
    forged.sequence = 3n;
    w.hostKeys.set(3, randomBytes(32));
    await s.receive(envelopeToBytes(await seal(forged, stranger, w.hostKeys)));
    assert.equal(refused().length, 1);
    assert.match(refused()[0], /Signatur des Absenders ist ungültig/);
    await s.receive(await w.data("chat", "drei", 3n));
    now += 9000;
    await s.tick();
    assert.equal(refused().length, 1);
    now += 1000;
    await s.tick();
    assert.equal(refused().length, 2);
    assert.match(refused()[1], /Payload der Epoche 3 konnte nicht entschluesselt werden/);
    assert.deepEqual(texts(), ["eins", "zwei"]);
  } finally {
    s.stop();
  }
});
