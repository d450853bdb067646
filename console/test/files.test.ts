import { test } from "node:test";
import assert from "node:assert/strict";
import { base64, concat, fromHex, fromUtf8, toHex, utf8 } from "../src/bytes.js";
import { sha256 } from "../src/crypto.js";
import { CHUNK_SIZE, FileChannel, FileEntry, fileMessages, FileTransfers, parentPath, Root, sizeText, Transfer } from "../src/files.js";
import { vectors } from "./vectors.js";

const HOST = "HOST-7F3A";
const ME = "TECH-1";

// The host's side of the file channel as far as the console sees it.
function world() {
  const sent: Record<string, unknown>[] = [];
  const raw: Uint8Array[] = [];
  const seen = { roots: [] as Root[][], listings: [] as [string, FileEntry[], string][], refused: [] as string[], changes: [] as Transfer[] };
  // Every message sent waits for the host's acknowledgement; the test acknowledges by setting pending.
  const channel: FileChannel & { pending: number; full: boolean } = {
    peerId: ME,
    pending: 0,
    full: false,
    hostPeer: () => HOST,
    sendReliable: async (topic, payload) => {
      assert.equal(topic, "file");
      if (channel.full) return false;
      raw.push(payload);
      channel.pending++;
      sent.push(JSON.parse(fromUtf8(payload)));
      return true;
    },
    pendingCount: () => channel.pending,
  };
  const files = new FileTransfers(channel, {
    roots: (r) => seen.roots.push(r),
    listing: (p, e, err) => seen.listings.push([p, e, err]),
    refused: (r) => seen.refused.push(r),
    changed: (t) => seen.changes.push(t),
  }, () => "UP-1");
  const host = (o: Record<string, unknown>, from = HOST) => files.offer(from, utf8(JSON.stringify(o)));
  const last = (id: string) => files.transfers.get(id)!;
  return { sent, raw, seen, channel, files, host, last };
}

async function until(what: string, fn: () => boolean): Promise<void> {
  for (let i = 0; i < 200 && !fn(); i++) await new Promise((r) => setTimeout(r, 10));
  assert.ok(fn(), what);
}

test("file messages: the shared bytes", () => {
  const v = vectors.files;
  assert.equal(toHex(fileMessages.roots()), v.roots.bytesHex);
  assert.equal(toHex(fileMessages.list(v.list.path)), v.list.bytesHex);
  assert.equal(toHex(fileMessages.request(v.request.file)), v.request.bytesHex);
  assert.equal(toHex(fileMessages.accept(v.accept.id, v.host)), v.accept.bytesHex);
  assert.equal(toHex(fileMessages.abort(v.abort.id, v.abort.reason, v.host)), v.abort.bytesHex);
  // The upload's chunks carry the file's bytes in order; slashes and line breaks escaped as the host escapes them.
  const messages = (v.upload.messagesHex as string[]).map((h) => JSON.parse(fromUtf8(fromHex(h))));
  assert.deepEqual(messages.map((m) => m.t), ["offer", "chunk", "chunk", "chunk", "done"]);
  assert.equal(toHex(concat(...messages.filter((m) => m.t === "chunk").map((m) => Uint8Array.from(Buffer.from(m.d, "base64"))))), v.upload.contentHex);
  assert.ok(!/[^\\]\//.test(fromUtf8(fromHex(v.upload.messagesHex[0]))));
});

test("download: the host's offer is accepted, chunks gathered, hash checked, foreign messages ignored", async () => {
  const w = world();
  const data = Uint8Array.from({ length: CHUNK_SIZE + 1000 }, (_, i) => (i * 7) & 255);
  const hash = toHex(await sha256(data));
  const offer = { t: "offer", id: "D1", name: "C:\\Daten\\Bild.png", size: data.length, hash: hash.toUpperCase(), to: ME };
  // From another technician, for another technician, or unaddressed: not for this console.
  await w.host(offer, "TECH-2");
  await w.host({ ...offer, to: "TECH-2" });
  await w.host({ ...offer, to: undefined });
  assert.equal(w.sent.length, 0);
  await w.host(offer);
  assert.equal(fromUtf8(w.raw[0]), `{"t":"accept","id":"D1","from":0,"to":"${HOST}"}`);
  assert.equal(w.last("D1").name, "Bild.png");
  await w.host({ t: "chunk", id: "D1", to: ME, idx: 0, d: base64(data.subarray(0, CHUNK_SIZE), true) });
  assert.deepEqual([w.last("D1").state, w.last("D1").bytes], ["running", CHUNK_SIZE]);
  await w.host({ t: "chunk", id: "D1", to: ME, idx: 1, d: base64(data.subarray(CHUNK_SIZE)) });
  await w.host({ t: "done", id: "D1", to: ME });
  const done = w.last("D1");
  assert.equal(done.state, "done");
  assert.deepEqual(new Uint8Array(await done.blob!.arrayBuffer()), data);

  // A broken sequence, a wrong hash and a file larger than announced end the transfer and tell the host why.
  const cases: [string, Record<string, unknown>[], string][] = [
    ["gap", [{ t: "chunk", id: "X", idx: 1, d: "AAAA" }], "Die Blockfolge ist gestört (Block 0 erwartet, 1 erhalten)."],
    ["hash", [{ t: "chunk", id: "X", idx: 0, d: base64(utf8("abc")) }, { t: "done", id: "X" }], "Die Prüfsumme (SHA-256) stimmt nicht, die Datei wurde verworfen."],
    ["short", [{ t: "done", id: "X" }], "Die Datei ist unvollständig (0 von 3 Byte)."],
    ["long", [{ t: "chunk", id: "X", idx: 0, d: base64(utf8("abcd")) }], "Die Datei ist größer als angekündigt."],
  ];
  for (const [name, steps, reason] of cases) {
    const x = world();
    await x.host({ t: "offer", id: "X", name: "x.txt", size: 3, hash: toHex(await sha256(utf8("xyz"))), to: ME });
    for (const s of steps) await x.host(s);
    assert.deepEqual([x.last("X").state, x.last("X").error], ["failed", reason], name);
    assert.deepEqual(x.sent.at(-1), { t: "abort", id: "X", reason, to: HOST }, name);
    assert.equal(x.last("X").blob, undefined, name);
  }
});

test("upload: offered with its hash, chunks only after accept and within the window, stopped by the host's abort", async () => {
  const w = world();
  const content = Uint8Array.from({ length: 2 * CHUNK_SIZE + 5 }, (_, i) => (i * 13) & 255);
  const file = { name: "Bericht.pdf", size: content.length, lastModified: Date.parse("2026-12-01T00:00:00Z"), arrayBuffer: async () => content.slice().buffer };
  await w.files.upload(file);
  const offer = w.sent[0];
  assert.deepEqual(
    [offer.t, offer.id, offer.name, offer.size, offer.hash, offer.to],
    ["offer", "UP-1", "Bericht.pdf", content.length, toHex(await sha256(content)), HOST],
  );
  assert.equal((offer.attr as Record<string, number>).m, 46357, "the modification time as the host's date");
  await new Promise((r) => setTimeout(r, 150));
  assert.equal(w.sent.length, 1, "nothing before accept");

  w.channel.pending = 16;
  await w.host({ t: "accept", id: "UP-1", from: 0, to: ME });
  await new Promise((r) => setTimeout(r, 150));
  assert.equal(w.sent.length, 1, "a full window holds the chunks back");
  w.channel.pending = 0;
  await until("all chunks and done", () => w.sent.at(-1)?.t === "done");
  const chunks = w.sent.filter((m) => m.t === "chunk");
  assert.deepEqual(chunks.map((c) => [c.idx, c.to]), [[0, HOST], [1, HOST], [2, HOST]]);
  assert.deepEqual(concat(...chunks.map((c) => Uint8Array.from(Buffer.from(c.d as string, "base64")))), content);
  assert.equal(w.last("UP-1").state, "done");

  // The host refuses a second upload part way.
  const x = world();
  await x.files.upload(file);
  x.channel.pending = 15;
  await x.host({ t: "accept", id: "UP-1", from: 0 });
  await until("one chunk", () => x.sent.length === 2);
  await x.host({ t: "abort", id: "UP-1", reason: "Kein Platz auf dem Datenträger.", to: ME });
  x.channel.pending = 0;
  await new Promise((r) => setTimeout(r, 250));
  assert.deepEqual(x.sent.map((m) => m.t), ["offer", "chunk"]);
  assert.deepEqual([x.last("UP-1").state, x.last("UP-1").error], ["failed", "Kein Platz auf dem Datenträger."]);
  x.files.stop();
  w.files.stop();
});

test("folders: roots, listings and refusals reach the page; paths go up only to a root", async () => {
  const w = world();
  await w.host({ t: "rootlist", roots: [{ path: "C:\\Users\\K\\Desktop", name: "Desktop" }, { path: "D:\\" }, { name: "ohne Pfad" }] });
  assert.deepEqual(w.seen.roots, [[{ path: "C:\\Users\\K\\Desktop", name: "Desktop" }, { path: "D:\\", name: "D:\\" }]]);
  await w.host({ t: "listing", path: "D:\\", entries: [{ name: "Ordner", dir: true }, { name: "a.txt", dir: false, size: 5, modified: "2026-12-01T09:00:00+01:00" }, { dir: true }] });
  assert.deepEqual(w.seen.listings[0][1].map((e) => [e.name, e.dir, e.size]), [["Ordner", true, 0], ["a.txt", false, 5]]);
  await w.host({ t: "abort", id: "", reason: "Der Dateizugriff ist nur für den steuernden Techniker freigegeben.", to: ME });
  assert.deepEqual(w.seen.refused, ["Der Dateizugriff ist nur für den steuernden Techniker freigegeben."]);
  await w.host({ t: "abort", id: "", reason: "für jemand anderen", to: "TECH-2" });
  assert.equal(w.seen.refused.length, 1);
  const roots = w.seen.roots[0];
  assert.equal(parentPath("C:\\Users\\K\\Desktop\\A\\B", roots), "C:\\Users\\K\\Desktop\\A");
  assert.equal(parentPath("C:\\Users\\K\\Desktop\\", roots), undefined);
  assert.equal(parentPath("d:\\", roots), undefined);
  assert.deepEqual([sizeText(5), sizeText(2048), sizeText(5 * 1024 * 1024 + 1)], ["5 Byte", "2 KB", "5 MB"]);
});
