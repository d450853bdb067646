import { fromUtf8, utf8 } from "./bytes.js";
import { claimFromJson, verifyClaim } from "./claim.js";
import { Body, bool, bytes, controlEnvelope, controlFromEnvelope, int, putBytes, str } from "./control.js";
import { AgreementKey, GroupKeys, Identity, unwrapGroupKey } from "./crypto.js";
import {
  ChannelKind,
  createEnvelope,
  describeEnvelope,
  Envelope,
  envelopeFromBytes,
  envelopeToBytes,
  Flag,
} from "./envelope.js";
import { awaitsKey, open, seal, undecryptable } from "./sealer.js";
import { CreditWindow, Reassembler, SequenceGenerator } from "./sequencing.js";
import { Transport } from "./transport.js";

// How long and how many envelopes wait for the key of their epoch.
const AWAIT_KEY_MS = 10000;
const AWAIT_KEY_LIMIT = 1024;

export type Role = "controller" | "viewer";

export interface Member {
  peer: string;
  role: string;
  name: string;
  user: string;
  key: Uint8Array;
}

export interface SessionEvents {
  log(text: string): void;
  state(text: string): void;
  joined(sessionId: string): void;
  failed(text: string): void;
  membership(member: Member, joined: boolean, info: Body): void;
  payload(topic: string, from: string, payload: Uint8Array, channel: ChannelKind): void;
  gap(topic: string, skipped: number): void;
  secure(epoch: number): void;
  closed(reason: string): void;
}

const PUBLISH_RULES: Record<string, string[]> = {
  input: ["controller"],
  hostctl: ["controller"],
  share: ["controller", "viewer"],
  annot: ["controller", "viewer"],
  laser: ["controller", "viewer"],
  clip: ["controller"],
  chat: ["controller", "viewer"],
  file: ["controller", "viewer"],
};

export function roleMayPublish(role: string, topic: string): boolean {
  return (PUBLISH_RULES[topic] ?? []).includes(role);
}

// A technician's side of one session: join, verify, key agreement, ordered delivery,
// reliable channels with acknowledgements and credit.
export class TechnicianSession {
  readonly keys = new GroupKeys();
  private readonly sequences = new SequenceGenerator();
  private readonly reassembler = new Reassembler();
  private readonly windows = new Map<string, CreditWindow>();
  private readonly members = new Map<string, Member>();
  private readonly pendingAcks = new Map<string, bigint>();
  private agreement?: Promise<AgreementKey>;
  private sessionId = "";
  private joining = false;
  private keyReady = false;
  private hostAway = false;
  private timer?: ReturnType<typeof setInterval>;
  private awaitingKey: { arrivedMs: number; epoch: number; data: Uint8Array; what: string }[] = [];
  private chain: Promise<void> = Promise.resolve();
  role: Role;
  ended = false;

  constructor(
    private readonly transport: Transport,
    readonly identity: Identity,
    private readonly gatewayKey: Uint8Array,
    private readonly events: SessionEvents,
    role: Role,
    private readonly service = "rc",
    private readonly now: () => number = Date.now,
  ) {
    this.role = role;
  }

  get session(): string {
    return this.sessionId;
  }
  get secure(): boolean {
    return this.keyReady && this.keys.has(this.keys.current);
  }
  memberList(): Member[] {
    return [...this.members.values()];
  }

  async join(sessionId: string, name: string, user: string): Promise<void> {
    this.joining = true;
    this.events.state("Verbinde ...");
    this.transport.open(
      (b) => this.receive(b),
      (isOpen, error) => {
        if (isOpen) {
          this.events.state(this.sessionId ? "verbunden" : "Verbinde ...");
          this.replayAll();
        } else {
          this.events.state(`Verbindung unterbrochen: ${error ?? ""}`);
        }
      },
    );
    const body: Body = {
      type: "join",
      service: this.service,
      session: sessionId,
      role: this.role,
      name,
      pk: putBytes(this.identity.publicBlob),
    };
    if (user) body.user = user;
    await this.sendControl(body);
    this.timer = setInterval(() => void this.tick(), 1000);
  }

  leave(): void {
    if (this.ended) return;
    const finish = (): void => {
      this.stop();
      this.events.closed("Sitzung verlassen.");
    };
    if (this.sessionId) this.sendControl({ type: "close", code: 1 }).then(finish, finish);
    else finish();
  }

  stop(): void {
    this.ended = true;
    if (this.timer) clearInterval(this.timer);
    this.transport.close();
  }

  private ensureAgreement(): Promise<AgreementKey> {
    if (!this.agreement) this.agreement = AgreementKey.create();
    return this.agreement;
  }

  private async sendControl(body: Body): Promise<void> {
    const e = controlEnvelope(body, this.service, this.sessionId, this.identity.peerId);
    const kind = body.type;
    if (kind === "ack" || kind === "key-offer" || kind === "key-grant")
      e.sequence = this.sequences.next("ctl", ChannelKind.Control);
    await this.sendEnvelope(e);
  }

  private async sendEnvelope(e: Envelope): Promise<void> {
    const sealed = await seal(e, this.identity, this.keys);
    await this.transport.send(envelopeToBytes(sealed));
  }

  private build(topic: string, channel: ChannelKind, payload: Uint8Array, flags = 0): Envelope {
    if (!this.sessionId) throw new Error("Es besteht noch keine Sitzung.");
    if (!roleMayPublish(this.role, topic))
      throw new Error(`Die Rolle ${this.role} darf auf "${topic}" nicht publizieren.`);
    if (!this.secure) throw new Error("Es liegt kein Gruppenschlüssel vor. Die Schlüsseleinigung ist noch nicht abgeschlossen.");
    const e = createEnvelope(this.service, this.sessionId, topic, channel, this.identity.peerId, payload);
    e.flags = flags;
    e.sequence = this.sequences.next(topic, channel);
    return e;
  }

  private window(topic: string): CreditWindow {
    let w = this.windows.get(topic);
    if (!w) {
      w = new CreditWindow(64);
      this.windows.set(topic, w);
    }
    return w;
  }

  // False when the topic's window is full: the receiver has not caught up yet.
  async sendReliable(topic: string, payload: Uint8Array): Promise<boolean> {
    const w = this.window(topic);
    // Refused before the envelope takes a sequence number: the receivers would wait for it.
    if (w.refuseIfFull()) return false;
    const e = this.build(topic, ChannelKind.Reliable, payload);
    if (!w.tryReserve(e)) return false;
    await this.sendEnvelope(e);
    return true;
  }

  async publishConflated(topic: string, payload: Uint8Array, flags = 0): Promise<void> {
    await this.sendEnvelope(this.build(topic, ChannelKind.Conflated, payload, flags));
  }

  async requestResync(topic: string): Promise<void> {
    if (this.sessionId) await this.sendControl({ type: "resync", topic });
  }

  pendingCount(topic: string): number {
    return this.windows.get(topic)?.pending ?? 0;
  }

  private replayAll(): void {
    for (const w of this.windows.values())
      for (const e of w.forReplay()) this.sendEnvelope(e).catch((err) => this.events.log(String(err.message ?? err)));
  }

  // Once a second: time-outs of held-back envelopes and the collected acknowledgements.
  tick(): Promise<void> {
    this.chain = this.chain.then(async () => {
      for (const e of this.reassembler.poll(this.now())) await this.dispatch(e);
      while (this.awaitingKey.length > 0 && this.now() - this.awaitingKey[0].arrivedMs >= AWAIT_KEY_MS) {
        const w = this.awaitingKey.shift()!;
        this.events.log(`Envelope abgewiesen (${w.what}): ${undecryptable(w.epoch)}`);
      }
      const acks = [...this.pendingAcks.entries()];
      this.pendingAcks.clear();
      for (const [key, seq] of acks) {
        const cut = key.indexOf("|");
        try {
          await this.sendControl({ type: "ack", to: key.slice(0, cut), topic: key.slice(cut + 1), seq: Number(seq) });
        } catch (err) {
          this.events.log(`Eine Bestätigung konnte nicht gesendet werden: ${(err as Error).message}`);
        }
      }
    });
    return this.chain;
  }

  // Envelopes are handled one at a time, in arrival order.
  receive(data: Uint8Array): Promise<void> {
    this.chain = this.chain.then(() => this.handle(data)).catch((err) => this.events.log(String(err?.message ?? err)));
    return this.chain;
  }

  private senderKey(sender: string): Uint8Array | undefined {
    if (sender === "gateway") return this.gatewayKey;
    if (sender === this.identity.peerId) return this.identity.publicBlob;
    return this.members.get(sender)?.key;
  }

  private async handle(data: Uint8Array): Promise<void> {
    if (this.ended) return;
    let e: Envelope;
    try {
      e = envelopeFromBytes(data);
    } catch {
      this.events.log("Ein unlesbarer Envelope wurde verworfen.");
      return;
    }
    const key = this.senderKey(e.senderId);
    if (!key || key.length === 0) {
      this.events.log(`Envelope abgewiesen (${describeEnvelope(e)}): Für den Absender "${e.senderId}" ist kein öffentlicher Schlüssel bekannt.`);
      return;
    }
    // Data under an epoch whose key is on its way waits for it: another member's acknowledgement
    // could otherwise free a reliable message this console never read.
    if (this.awaitingKey.length < AWAIT_KEY_LIMIT && (await awaitsKey(e, key, this.keys))) {
      this.awaitingKey.push({ arrivedMs: this.now(), epoch: e.epoch, data, what: describeEnvelope(e) });
      return;
    }
    const opened = await open(e, key, this.keys);
    if (!opened.envelope) {
      this.events.log(`Envelope abgewiesen (${describeEnvelope(e)}): ${opened.error}`);
      if (e.senderId === "gateway" && this.joining) this.fail(opened.error ?? "");
      return;
    }
    const r = this.reassembler.accept(opened.envelope, this.now());
    if (r.skipped > 0 && e.channel === ChannelKind.Conflated) this.events.gap(e.topic, r.skipped);
    for (const x of r.released) await this.dispatch(x);
  }

  private async dispatch(e: Envelope): Promise<void> {
    if (e.channel === ChannelKind.Control) {
      if (e.flags & Flag.ResyncRequest) return; // the console owns no stream others resync
      await this.handleControl(e);
      return;
    }
    this.events.payload(e.topic, e.senderId, e.payload, e.channel);
    if (e.channel === ChannelKind.Reliable && e.senderId && e.senderId !== this.identity.peerId && e.sequence > 0n) {
      const k = `${e.senderId}|${e.topic}`;
      if ((this.pendingAcks.get(k) ?? 0n) < e.sequence) this.pendingAcks.set(k, e.sequence);
    }
  }

  private fail(text: string): void {
    this.joining = false;
    this.events.failed(text);
    this.stop();
  }

  private importMembers(list: unknown): void {
    if (!Array.isArray(list)) return;
    for (const m of list as Body[]) {
      if (!m || typeof m !== "object") continue;
      const peer = str(m, "peer");
      if (!peer || peer === this.identity.peerId) continue;
      this.members.set(peer, { peer, role: str(m, "role"), name: str(m, "name"), user: str(m, "user"), key: bytes(m, "pk") });
    }
  }

  private async handleControl(e: Envelope): Promise<void> {
    const m = controlFromEnvelope(e);
    if (!m) return;
    const b = m.body;
    const fromGateway = e.senderId === "gateway";
    switch (m.kind) {
      case "joined": {
        if (!fromGateway || !this.joining) return;
        const claim = claimFromJson(b.claim as Body | undefined);
        if (!(await verifyClaim(claim, this.gatewayKey, this.now())))
          return this.fail("Der Rollen-Claim des Gateways ist ungültig.");
        if (claim.peer && claim.peer !== this.identity.peerId)
          return this.fail("Der Rollen-Claim ist auf einen anderen Peer ausgestellt.");
        // The gateway may grant less than asked for.
        if (claim.role === "viewer" || claim.role === "controller") this.role = claim.role;
        this.sessionId = str(b, "session");
        this.importMembers(b.members);
        this.joining = false;
        this.events.joined(this.sessionId);
        this.events.state("verbunden");
        await this.sendKeyOffer();
        return;
      }
      case "membership": {
        if (!fromGateway) return;
        const peer = str(b, "peer");
        const joined = bool(b, "joined");
        if (!peer || peer === this.identity.peerId) return;
        const member: Member = this.members.get(peer) ?? { peer, role: str(b, "role"), name: "", user: "", key: new Uint8Array(0) };
        if (joined) {
          member.role = str(b, "role", member.role);
          member.name = str(b, "name", member.name);
          member.user = str(b, "user", member.user);
          const pk = bytes(b, "pk");
          if (pk.length > 0) member.key = pk;
          this.members.set(peer, member);
        } else {
          this.members.delete(peer);
          this.reassembler.forgetSender(peer);
        }
        if (member.role === "host" && !joined && bool(b, "handover")) {
          this.hostAway = true;
          this.keyReady = false;
        }
        this.events.membership(member, joined, b);
        if (member.role === "host" && joined && bool(b, "resumed")) {
          this.hostAway = false;
          for (const w of this.windows.values()) w.reset();
          await this.sendKeyOffer();
        }
        return;
      }
      case "close":
        // Only the gateway ends the session for everyone; a member's "close" is its own leaving.
        if (!fromGateway) return;
        this.stop();
        this.events.closed(str(b, "reason") || "Die Sitzung wurde beendet.");
        return;
      case "ack":
        if (str(b, "to") !== this.identity.peerId) return;
        this.windows.get(str(b, "topic"))?.acknowledge(BigInt(int(b, "seq")));
        return;
      case "key-offer":
        if (e.senderId === this.identity.peerId) return;
        if (!this.keyReady && !this.hostAway && this.sessionId) await this.sendKeyOffer();
        return;
      case "key-grant":
        if (str(b, "to") !== this.identity.peerId) return;
        await this.handleKeyGrant(b);
        return;
      case "error": {
        const text = str(b, "message");
        this.events.log(text);
        if (this.joining) this.fail(text);
        return;
      }
      default:
        return;
    }
  }

  private async sendKeyOffer(): Promise<void> {
    const agreement = await this.ensureAgreement();
    await this.sendControl({ type: "key-offer", dh: putBytes(agreement.publicBlob), epoch: this.keys.current });
    this.events.log("Schlüsselangebot gesendet.");
  }

  private async handleKeyGrant(b: Body): Promise<void> {
    try {
      const agreement = await this.ensureAgreement();
      const secret = await agreement.deriveSecret(bytes(b, "dh"));
      const key = await unwrapGroupKey(secret, bytes(b, "key"));
      if (!key) {
        this.events.log("Der Gruppenschlüssel konnte nicht ausgepackt werden.");
        return;
      }
      const epoch = int(b, "epoch");
      this.keys.set(epoch, key);
      this.keyReady = true;
      this.events.log(`Gruppenschlüssel für Epoche ${epoch} übernommen.`);
      this.events.secure(epoch);
      const ready = this.awaitingKey.filter((w) => this.keys.has(w.epoch));
      this.awaitingKey = this.awaitingKey.filter((w) => !this.keys.has(w.epoch));
      for (const w of ready) await this.handle(w.data);
      await this.requestResync("desktop");
    } catch (err) {
      this.events.log(`Die Schlüsseleinigung ist fehlgeschlagen: ${(err as Error).message}`);
    }
  }
}

export function textPayload(text: string): Uint8Array {
  return utf8(text);
}
export function payloadText(b: Uint8Array): string {
  return fromUtf8(b);
}
