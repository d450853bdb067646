import { ChannelKind, Envelope } from "./envelope.js";

// Restores each sender's order per topic and channel. Reliable and control streams wait for
// missing numbers (within a window and a time-out); conflated streams never wait and count losses.
class Stream {
  expected = 1n;
  started = false;
  pending = new Map<bigint, Envelope>();
  oldestPendingMs = -1;
  droppedGaps = 0n;
  duplicates = 0;

  constructor(
    readonly lossy: boolean,
    private readonly window: number,
    private readonly timeoutMs: number,
  ) {}

  accept(e: Envelope, out: Envelope[], nowMs: number): bigint {
    const s = e.sequence;
    if (s === 0n) {
      out.push(e);
      return 0n;
    }
    if (!this.started) {
      this.started = true;
      this.expected = s;
    }
    if (s === this.expected) {
      out.push(e);
      this.expected++;
      this.drain(out, nowMs);
      return 0n;
    }
    if (s > this.expected) {
      if (this.lossy) {
        const skipped = s - this.expected;
        this.droppedGaps += skipped;
        out.push(e);
        this.expected = s + 1n;
        return skipped;
      }
      if (!this.pending.has(s)) {
        this.pending.set(s, e);
        if (this.oldestPendingMs < 0) this.oldestPendingMs = nowMs;
        if (this.pending.size > this.window) this.skipGap(out, nowMs);
        return 0n;
      }
    }
    this.duplicates++;
    return 0n;
  }

  poll(out: Envelope[], nowMs: number): void {
    if (this.pending.size > 0 && this.timeoutMs > 0 && this.oldestPendingMs >= 0 && nowMs - this.oldestPendingMs >= this.timeoutMs)
      this.skipGap(out, nowMs);
  }

  private skipGap(out: Envelope[], nowMs: number): void {
    let m = -1n;
    for (const k of this.pending.keys()) if (m < 0n || k < m) m = k;
    this.droppedGaps += m - this.expected;
    this.expected = m;
    this.drain(out, nowMs);
  }

  private drain(out: Envelope[], nowMs: number): void {
    for (let e = this.pending.get(this.expected); e; e = this.pending.get(this.expected)) {
      this.pending.delete(this.expected);
      out.push(e);
      this.expected++;
    }
    this.oldestPendingMs = this.pending.size > 0 ? nowMs : -1;
  }
}

export class Reassembler {
  private streams = new Map<string, Stream>();

  constructor(
    private readonly window = 512,
    private readonly timeoutMs = 4000,
  ) {}

  accept(e: Envelope, nowMs: number): { released: Envelope[]; skipped: number } {
    const key = `${e.senderId}|${e.topic}|${e.channel}`;
    let s = this.streams.get(key);
    if (!s) {
      s = new Stream(e.channel === ChannelKind.Conflated, this.window, this.timeoutMs);
      this.streams.set(key, s);
    }
    const released: Envelope[] = [];
    const skipped = s.accept(e, released, nowMs);
    return { released, skipped: Number(skipped) };
  }

  poll(nowMs: number): Envelope[] {
    const out: Envelope[] = [];
    for (const s of this.streams.values()) s.poll(out, nowMs);
    return out;
  }

  forgetSender(peer: string): void {
    for (const k of [...this.streams.keys()]) if (k.startsWith(peer + "|")) this.streams.delete(k);
  }
}

export class SequenceGenerator {
  private counters = new Map<string, bigint>();
  next(topic: string, channel: ChannelKind): bigint {
    const key = `${topic}#${channel}`;
    const v = (this.counters.get(key) ?? 0n) + 1n;
    this.counters.set(key, v);
    return v;
  }
}

// Envelopes sent and not yet acknowledged, at most `capacity`; replayed after a reconnection.
export class CreditWindow {
  private held: Envelope[] = [];
  highWaterMark = 0n;
  rejected = 0;

  constructor(readonly capacity = 64) {
    if (capacity < 1) this.capacity = 64;
  }
  get pending(): number {
    return this.held.length;
  }
  get available(): number {
    return Math.max(0, this.capacity - this.held.length);
  }
  // True, and counted as refused, when no place is left.
  refuseIfFull(): boolean {
    if (this.held.length < this.capacity) return false;
    this.rejected++;
    return true;
  }
  tryReserve(e: Envelope): boolean {
    if (this.held.length >= this.capacity) {
      this.rejected++;
      return false;
    }
    this.held.push(e);
    return true;
  }
  acknowledge(seq: bigint): void {
    this.held = this.held.filter((e) => e.sequence > seq);
    if (seq > this.highWaterMark) this.highWaterMark = seq;
  }
  forReplay(): Envelope[] {
    return [...this.held];
  }
  reset(): void {
    this.held = [];
    this.highWaterMark = 0n;
    this.rejected = 0;
  }
}
