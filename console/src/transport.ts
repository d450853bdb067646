import { base64, fromBase64, toHex, utf8 } from "./bytes.js";
import { Identity, sha256 } from "./crypto.js";

export interface Transport {
  open(onEnvelope: (bytes: Uint8Array) => Promise<void>, onState: (open: boolean, error?: string) => void): void;
  send(bytes: Uint8Array): Promise<void>;
  close(): void;
}

export async function peerProof(identity: Identity, path: string, time: string, body: Uint8Array): Promise<string> {
  const text = `qx-peer-proof/1\nPOST\n${path}\n${identity.peerId}\n${time}\n${toHex(await sha256(body))}`;
  return base64(await identity.sign(utf8(text)));
}

// The gateway's relay over HTTP from the page: the operator's log-in cookie goes along by
// itself, the CSRF token and the peer's proof in headers. The browser never sees an API secret.
export class RelayTransport implements Transport {
  private closed = false;
  private queue: { bytes: Uint8Array; done: (error?: Error) => void }[] = [];
  private sending = false;
  private onState: (open: boolean, error?: string) => void = () => {};

  constructor(
    private readonly base: string,
    private readonly identity: Identity,
    private readonly csrf: string,
    private readonly fetcher: typeof fetch = fetch.bind(globalThis),
  ) {}

  private async post(path: string, body: unknown, signal?: AbortSignal): Promise<Record<string, unknown>> {
    const data = utf8(JSON.stringify(body));
    const time = new Date().toISOString();
    const response = await this.fetcher(this.base + path, {
      method: "POST",
      credentials: "same-origin",
      headers: {
        "Content-Type": "application/json; charset=utf-8",
        "X-qx-Peer": this.identity.peerId,
        "X-qx-Proof-Time": time,
        "X-qx-Proof": await peerProof(this.identity, path, time, data),
        "X-qx-Csrf": this.csrf,
      },
      body: data,
      signal,
    });
    let answer: Record<string, unknown> = {};
    try {
      answer = (await response.json()) as Record<string, unknown>;
    } catch {
      answer = {};
    }
    if (!response.ok) {
      const text = typeof answer.errorMessage === "string" ? answer.errorMessage : `Gateway antwortet mit HTTP ${response.status}.`;
      throw new Error(text);
    }
    return answer;
  }

  open(onEnvelope: (bytes: Uint8Array) => Promise<void>, onState: (open: boolean, error?: string) => void): void {
    this.onState = onState;
    void this.pollLoop(onEnvelope);
  }

  private async pollLoop(onEnvelope: (bytes: Uint8Array) => Promise<void>): Promise<void> {
    let failures = 0;
    while (!this.closed) {
      try {
        const answer = await this.post("/poll", { peer: this.identity.peerId, waitSeconds: 25 });
        if (failures > 0 || !this.wasOpen) this.onState(true);
        this.wasOpen = true;
        failures = 0;
        const list = Array.isArray(answer.envelopes) ? answer.envelopes : [];
        for (const item of list) {
          if (this.closed) return;
          const e = item && typeof item === "object" ? (item as Record<string, unknown>).e : undefined;
          if (typeof e !== "string") continue;
          try {
            await onEnvelope(fromBase64(e));
          } catch (error) {
            console.error("Envelope nicht verarbeitet", error);
          }
        }
      } catch (error) {
        if (this.closed) return;
        failures++;
        this.wasOpen = false;
        this.onState(false, (error as Error).message);
        // Back off 0.75 s doubling up to 12 s, with jitter, like the other peers.
        const wait = Math.min(12000, 750 * 2 ** Math.min(failures - 1, 4)) * (1 + Math.random() * 0.5);
        await new Promise((r) => setTimeout(r, wait));
      }
    }
  }
  private wasOpen = false;

  send(bytes: Uint8Array): Promise<void> {
    return new Promise((resolve, reject) => {
      this.queue.push({ bytes, done: (e) => (e ? reject(e) : resolve()) });
      void this.flush();
    });
  }

  // One publish at a time keeps the order; whatever queued meanwhile goes in the next batch.
  private async flush(): Promise<void> {
    if (this.sending) return;
    this.sending = true;
    try {
      while (this.queue.length > 0 && !this.closed) {
        const batch = this.queue.splice(0, 64);
        try {
          const answer = await this.post("/publish", {
            peer: this.identity.peerId,
            envelopes: batch.map((b) => ({ e: base64(b.bytes, true) })),
          });
          const rejected = new Map<number, string>();
          if (Array.isArray(answer.rejected))
            for (const r of answer.rejected as Record<string, unknown>[])
              rejected.set(Number(r.index), String(r.errorMessage ?? ""));
          batch.forEach((b, i) => b.done(rejected.has(i) ? new Error(rejected.get(i)) : undefined));
        } catch (error) {
          for (const b of batch) b.done(error as Error);
        }
      }
    } finally {
      this.sending = false;
    }
  }

  close(): void {
    this.closed = true;
    for (const b of this.queue.splice(0)) b.done(new Error("Die Verbindung ist geschlossen."));
  }
}
