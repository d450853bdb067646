import { base64, concat, fromBase64, hostJson, jsonObject, toHex } from "./bytes.js";
import { sha256 } from "./crypto.js";

// Whole files between the console and the host on the reliable "file" topic, in the host's
// message vocabulary: folders and listings, requests, offers, chunks, done and abort.

export const CHUNK_SIZE = 262144;
// The browser holds a file whole (to hash it and to hand it over as a Blob).
export const MAX_FILE_BYTES = 1 << 30;
// Chunks sent and not yet acknowledged by the host.
const IN_FLIGHT = 16;

type Json = Record<string, unknown>;

// The same keys in the same order as the host's own peer side writes them.
export const fileMessages = {
  roots: (): Uint8Array => hostJson({ t: "roots" }),
  list: (path: string): Uint8Array => hostJson({ t: "list", path }),
  request: (file: string, meta?: Json): Uint8Array => hostJson(meta ? { t: "request", file, meta } : { t: "request", file }),
  accept: (id: string, to: string): Uint8Array => hostJson({ t: "accept", id, from: 0, to }),
  abort: (id: string, reason: string, to: string): Uint8Array => hostJson({ t: "abort", id, reason, to }),
  offer: (o: { id: string; name: string; size: number; hash: string; modified?: number; to: string }): Uint8Array =>
    hostJson({
      t: "offer",
      id: o.id,
      name: o.name,
      size: o.size,
      hash: o.hash,
      attr: { c: 0, m: o.modified ? dateTimeOf(o.modified) : 0, a: 0 },
      to: o.to,
    }),
  chunk: (id: string, to: string, index: number, data: Uint8Array): Uint8Array =>
    hostJson({ t: "chunk", id, to, idx: index, d: base64(data, true) }),
  done: (id: string, to: string): Uint8Array => hostJson({ t: "done", id, to }),
};

// Milliseconds since 1970 as the host's date: days since 30 December 1899.
export function dateTimeOf(ms: number): number {
  return ms / 86400000 + 25569;
}

export function parseFileMessage(payload: Uint8Array): Json | undefined {
  const o = jsonObject(payload);
  return o && typeof o.t === "string" ? o : undefined;
}

export interface FileEntry {
  name: string;
  dir: boolean;
  size: number;
  modified: string;
}

export interface Root {
  path: string;
  name: string;
}

export function entriesOf(list: unknown): FileEntry[] {
  if (!Array.isArray(list)) return [];
  const out: FileEntry[] = [];
  for (const e of list) {
    if (!e || typeof e !== "object") continue;
    const o = e as Json;
    if (typeof o.name !== "string" || !o.name) continue;
    out.push({
      name: o.name,
      dir: o.dir === true,
      size: typeof o.size === "number" ? o.size : 0,
      modified: typeof o.modified === "string" ? o.modified : "",
    });
  }
  return out;
}

// The host's paths are Windows paths.
export function joinPath(folder: string, name: string): string {
  return folder.endsWith("\\") || folder.endsWith("/") ? folder + name : `${folder}\\${name}`;
}

export function parentPath(path: string, roots: Root[]): string | undefined {
  const trimmed = path.replace(/[\\/]+$/, "");
  if (roots.some((r) => r.path.replace(/[\\/]+$/, "").toLowerCase() === trimmed.toLowerCase())) return undefined;
  const cut = Math.max(trimmed.lastIndexOf("\\"), trimmed.lastIndexOf("/"));
  return cut > 0 ? trimmed.slice(0, cut) : undefined;
}

export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} Byte`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = bytes / 1024;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v.toLocaleString("de-DE", { maximumFractionDigits: v < 10 ? 1 : 0 })} ${units[i]}`;
}

export type TransferState = "waiting" | "running" | "done" | "failed";

export interface Transfer {
  id: string;
  name: string;
  direction: "down" | "up";
  size: number;
  bytes: number;
  state: TransferState;
  error?: string;
  purpose?: string;
  requestId?: string;
  blob?: Blob;
}

// What the transfers need of the session.
export interface FileChannel {
  readonly peerId: string;
  hostPeer(): string;
  sendReliable(topic: string, payload: Uint8Array): Promise<boolean>;
  pendingCount(topic: string): number;
}

export interface FileEvents {
  roots(roots: Root[]): void;
  listing(path: string, entries: FileEntry[], error: string): void;
  // A request, list or upload the host refused without naming a transfer.
  refused(reason: string): void;
  changed(t: Transfer): void;
}

// A file to send, as the page hands it over (a File fits).
export interface LocalFile {
  name: string;
  size: number;
  lastModified: number;
  arrayBuffer(): Promise<ArrayBuffer>;
}

interface Incoming extends Transfer {
  hash: string;
  parts: Uint8Array[];
  next: number;
  from: string;
}

interface Outgoing extends Transfer {
  data: Uint8Array;
  next: number;
  to: string;
  accepted: boolean;
}

export class FileTransfers {
  readonly transfers = new Map<string, Transfer>();
  private readonly incoming = new Map<string, Incoming>();
  private readonly outgoing = new Map<string, Outgoing>();
  private timer?: ReturnType<typeof setTimeout>;
  private running = false;
  private stopped = false;

  constructor(
    private readonly channel: FileChannel,
    private readonly events: FileEvents,
    private readonly newId: () => string = () => crypto.randomUUID(),
  ) {}

  // False when the host's window is full; a session without key raises.
  private send(payload: Uint8Array): Promise<boolean> {
    return this.channel.sendReliable("file", payload);
  }

  async requestRoots(): Promise<boolean> {
    return this.send(fileMessages.roots());
  }

  async list(path: string): Promise<boolean> {
    return this.send(fileMessages.list(path));
  }

  async download(path: string): Promise<boolean> {
    return this.send(fileMessages.request(path));
  }

  private changed(t: Transfer): void {
    this.transfers.set(t.id, t);
    this.events.changed(t);
  }

  private fail(t: Incoming | Outgoing, reason: string, tell: boolean): void {
    if (tell) void this.send(fileMessages.abort(t.id, reason, "from" in t ? t.from : t.to)).catch(() => undefined);
    this.incoming.delete(t.id);
    this.outgoing.delete(t.id);
    if ("parts" in t) t.parts = [];
    this.changed({ ...this.view(t), state: "failed", error: reason });
  }

  private view(t: Transfer): Transfer {
    const { id, name, direction, size, bytes, state, error, purpose, requestId, blob } = t;
    return { id, name, direction, size, bytes, state, error, purpose, requestId, blob };
  }

  cancel(id: string): void {
    const t = this.incoming.get(id) ?? this.outgoing.get(id);
    if (t) this.fail(t, "Abgebrochen.", true);
  }

  // Every message on "file"; messages for other peers and from other technicians are not ours.
  async offer(from: string, payload: Uint8Array): Promise<void> {
    const m = parseFileMessage(payload);
    if (!m) return;
    const to = typeof m.to === "string" ? m.to : "";
    if (to && to !== this.channel.peerId) return;
    if (from !== this.channel.hostPeer()) return;
    const id = typeof m.id === "string" ? m.id : "";
    switch (m.t) {
      case "rootlist": {
        const roots: Root[] = [];
        if (Array.isArray(m.roots))
          for (const r of m.roots as Json[])
            if (r && typeof r.path === "string" && r.path) roots.push({ path: r.path, name: typeof r.name === "string" && r.name ? r.name : r.path });
        this.events.roots(roots);
        return;
      }
      case "listing":
        this.events.listing(String(m.path ?? ""), entriesOf(m.entries), typeof m.error === "string" ? m.error : "");
        return;
      case "offer":
        return this.takeOffer(from, id, m, to !== "");
      case "chunk": {
        const t = this.incoming.get(id);
        if (!t) return;
        const index = typeof m.idx === "number" ? m.idx : -1;
        if (index !== t.next)
          return this.fail(t, `Die Blockfolge ist gestört (Block ${t.next} erwartet, ${index} erhalten).`, true);
        let data: Uint8Array;
        try {
          data = fromBase64(typeof m.d === "string" ? m.d : "");
        } catch {
          return this.fail(t, "Ein Block der Datei ist unlesbar.", true);
        }
        if (t.bytes + data.length > t.size) return this.fail(t, "Die Datei ist größer als angekündigt.", true);
        t.parts.push(data);
        t.bytes += data.length;
        t.next++;
        t.state = "running";
        this.changed(this.view(t));
        return;
      }
      case "done": {
        const t = this.incoming.get(id);
        if (!t) return;
        const data = concat(...t.parts);
        if (data.length !== t.size) return this.fail(t, `Die Datei ist unvollständig (${data.length} von ${t.size} Byte).`, true);
        const hash = toHex(await sha256(data));
        if (hash !== t.hash.toLowerCase()) return this.fail(t, "Die Prüfsumme (SHA-256) stimmt nicht, die Datei wurde verworfen.", true);
        this.incoming.delete(id);
        this.changed({ ...this.view(t), state: "done", blob: new Blob([data]) });
        return;
      }
      case "accept": {
        const t = this.outgoing.get(id);
        if (!t || t.accepted) return;
        t.accepted = true;
        const from = typeof m.from === "number" && m.from > 0 ? Math.floor(m.from) : 0;
        t.next = Math.min(from, Math.ceil(t.size / CHUNK_SIZE));
        t.bytes = Math.min(t.size, t.next * CHUNK_SIZE);
        t.state = "running";
        this.changed(this.view(t));
        this.pump();
        return;
      }
      case "abort": {
        const reason = typeof m.reason === "string" && m.reason ? m.reason : "Abgebrochen.";
        const t = this.incoming.get(id) ?? this.outgoing.get(id);
        if (t) return this.fail(t, reason, false);
        if (!id) this.events.refused(reason);
        return;
      }
      default:
        return;
    }
  }

  private takeOffer(from: string, id: string, m: Json, addressed: boolean): void {
    const name = typeof m.name === "string" ? (m.name.split(/[\\/]/).pop() ?? "") : "";
    if (!id || !name || !addressed) return;
    const size = typeof m.size === "number" && m.size >= 0 ? Math.floor(m.size) : -1;
    const meta = m.meta && typeof m.meta === "object" ? (m.meta as Json) : {};
    const t: Incoming = {
      id,
      name,
      direction: "down",
      size,
      bytes: 0,
      state: "waiting",
      purpose: typeof meta.purpose === "string" ? meta.purpose : undefined,
      requestId: typeof meta.requestId === "string" ? meta.requestId : undefined,
      hash: typeof m.hash === "string" ? m.hash : "",
      parts: [],
      next: 0,
      from,
    };
    if (size < 0 || size > MAX_FILE_BYTES) return this.fail(t, "Die Datei ist zu groß für die Konsole (höchstens 1 GB).", true);
    if (!/^[0-9a-fA-F]{64}$/.test(t.hash)) return this.fail(t, "Das Angebot nennt keine gültige Prüfsumme.", true);
    this.incoming.set(id, t);
    this.changed(this.view(t));
    this.send(fileMessages.accept(id, from)).then(
      (ok) => {
        if (!ok) this.fail(t, "Der Dateikanal ist ausgelastet.", false);
      },
      (e) => this.fail(t, (e as Error).message, false),
    );
  }

  // Reads, hashes and offers a file to the host; the chunks follow its "accept".
  async upload(file: LocalFile): Promise<Transfer> {
    const to = this.channel.hostPeer();
    const base: Outgoing = {
      id: this.newId(),
      name: file.name,
      direction: "up",
      size: file.size,
      bytes: 0,
      state: "waiting",
      data: new Uint8Array(0),
      next: 0,
      to,
      accepted: false,
    };
    if (!to) {
      this.fail(base, "Der PC des Kunden ist gerade nicht verbunden.", false);
      return this.transfers.get(base.id)!;
    }
    if (file.size > MAX_FILE_BYTES) {
      this.fail(base, "Die Datei ist zu groß für die Konsole (höchstens 1 GB).", false);
      return this.transfers.get(base.id)!;
    }
    this.changed(this.view(base));
    try {
      base.data = new Uint8Array(await file.arrayBuffer());
    } catch {
      this.fail(base, `Die Datei „${file.name}“ lässt sich nicht lesen.`, false);
      return this.transfers.get(base.id)!;
    }
    base.size = base.data.length;
    const hash = toHex(await sha256(base.data));
    this.outgoing.set(base.id, base);
    let ok = false;
    try {
      ok = await this.send(fileMessages.offer({ id: base.id, name: base.name, size: base.size, hash, modified: file.lastModified, to }));
    } catch (e) {
      this.fail(base, (e as Error).message, false);
      return this.transfers.get(base.id)!;
    }
    if (!ok) this.fail(base, "Der Dateikanal ist ausgelastet.", false);
    return this.transfers.get(base.id)!;
  }

  // Chunks while the host keeps up; a timer looks again as acknowledgements come in.
  pump(): void {
    if (this.running || this.timer) return;
    this.timer = setTimeout(() => void this.step(), 0);
  }

  private async step(): Promise<void> {
    this.timer = undefined;
    this.running = true;
    try {
      for (const t of [...this.outgoing.values()]) {
        if (!t.accepted) continue;
        const count = Math.ceil(t.size / CHUNK_SIZE);
        while (t.next < count && this.channel.pendingCount("file") < IN_FLIGHT && this.outgoing.has(t.id)) {
          const data = t.data.subarray(t.next * CHUNK_SIZE, Math.min(t.size, (t.next + 1) * CHUNK_SIZE));
          let ok = false;
          try {
            ok = await this.send(fileMessages.chunk(t.id, t.to, t.next, data));
          } catch (e) {
            this.fail(t, (e as Error).message, false);
            break;
          }
          if (!ok) break;
          t.next++;
          t.bytes += data.length;
          this.changed(this.view(t));
        }
        if (t.next >= count && this.outgoing.has(t.id) && (await this.send(fileMessages.done(t.id, t.to)).catch(() => false))) {
          this.outgoing.delete(t.id);
          t.data = new Uint8Array(0);
          this.changed({ ...this.view(t), bytes: t.size, state: "done" });
        }
      }
    } finally {
      this.running = false;
    }
    if (!this.stopped && [...this.outgoing.values()].some((t) => t.accepted)) this.timer = setTimeout(() => void this.step(), 100);
  }

  // The host went away for good (not a handover): nothing running can finish.
  hostLeft(): void {
    for (const t of [...this.incoming.values(), ...this.outgoing.values()]) this.fail(t, "Der PC des Kunden hat die Sitzung verlassen.", false);
  }

  stop(): void {
    this.stopped = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = undefined;
  }
}
