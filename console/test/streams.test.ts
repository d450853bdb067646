import { test } from "node:test";
import assert from "node:assert/strict";
import { ChannelKind, createEnvelope, Envelope } from "../src/envelope.js";
import { CreditWindow, Reassembler } from "../src/sequencing.js";
import { keyEvents, virtualKey } from "../src/input.js";
import { readTileFrame, tileRect } from "../src/tiles.js";
import { hostCommands, hostEventLine } from "../src/hostevents.js";
import { fromUtf8, toHex } from "../src/bytes.js";
import { vectors } from "./vectors.js";

function env(seq: number, channel = ChannelKind.Reliable, sender = "p1"): Envelope {
  const e = createEnvelope("rc", "s", "t", channel, sender, new Uint8Array(0));
  e.sequence = BigInt(seq);
  return e;
}

test("reassembly restores order, skips gaps on window and time-out, conflated streams never wait", () => {
  const cases: { name: string; lossy: boolean; window?: number; seqs: number[]; want: number[][]; skipped?: number[] }[] = [
    { name: "reorder", lossy: false, seqs: [5, 7, 6], want: [[5], [], [6, 7]] },
    { name: "duplicates", lossy: false, seqs: [5, 5, 4], want: [[5], [], []] },
    { name: "window", lossy: false, window: 2, seqs: [1, 3, 4, 5], want: [[1], [], [], [3, 4, 5]] },
    { name: "lossy", lossy: true, seqs: [10, 13, 12], want: [[10], [13], []], skipped: [0, 2, 0] },
    { name: "unsequenced", lossy: false, seqs: [1, 3, 0], want: [[1], [], [0]] },
  ];
  for (const c of cases) {
    const r = new Reassembler(c.window ?? 512, 4000);
    c.seqs.forEach((s, i) => {
      const got = r.accept(env(s, c.lossy ? ChannelKind.Conflated : ChannelKind.Reliable), 0);
      assert.deepEqual(got.released.map((e) => Number(e.sequence)), c.want[i], `${c.name} #${i}`);
      if (c.skipped) assert.equal(got.skipped, c.skipped[i], `${c.name} skipped #${i}`);
    });
  }
  const r = new Reassembler(512, 4000);
  r.accept(env(1), 0);
  r.accept(env(3), 100);
  assert.deepEqual(r.poll(4099), []);
  assert.deepEqual(r.poll(4100).map((e) => Number(e.sequence)), [3]);
  r.accept(env(1, ChannelKind.Reliable, "p10"), 0);
  r.forgetSender("p1");
  assert.deepEqual(r.accept(env(2, ChannelKind.Reliable, "p10"), 0).released.length, 1, "p10 kept its stream");
});

test("credit window holds 64, frees on acknowledgement, never lowers the mark", () => {
  const w = new CreditWindow(0);
  for (let i = 1; i <= 64; i++) assert.ok(w.tryReserve(env(i)));
  assert.equal(w.tryReserve(env(65)), false);
  assert.equal(w.rejected, 1);
  w.acknowledge(60n);
  assert.equal(w.available, 60);
  assert.deepEqual(w.forReplay().map((e) => Number(e.sequence)), [61, 62, 63, 64]);
  w.acknowledge(3n);
  assert.equal(w.highWaterMark, 60n);
  assert.equal(w.pending, 4);
});

test("keys: characters go as text, shortcuts and special keys as virtual keys", () => {
  const k = (code: string, key: string, mods: Partial<{ ctrlKey: boolean; altKey: boolean; shiftKey: boolean; metaKey: boolean }> = {}) =>
    keyEvents({ code, key, ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...mods });
  assert.deepEqual(k("Quote", "ä").map((e) => [e.a, e.t]), [[6, "ä"]]);
  assert.deepEqual(k("KeyQ", "@", { ctrlKey: true, altKey: true }).map((e) => [e.a, e.t]), [[6, "@"]], "AltGr character");
  assert.deepEqual(k("Minus", "ß", { shiftKey: false }).map((e) => e.t), ["ß"]);
  // German keyboard: the key right of T gives "z"; Ctrl+Z must be the Z key.
  assert.deepEqual(k("KeyY", "z", { ctrlKey: true }).map((e) => [e.a, e.k]), [[4, 0xa2], [4, 0x5a], [5, 0x5a], [5, 0xa2]]);
  const del = k("Delete", "Delete");
  assert.deepEqual(del.map((e) => [e.a, e.k, e.ext ?? false]), [[4, 0x2e, true], [5, 0x2e, true]]);
  assert.deepEqual(k("ShiftLeft", "Shift", { shiftKey: true }), []);
  assert.deepEqual(k("Tab", "Tab", { shiftKey: true }).map((e) => e.k), [0xa0, 0x09, 0x09, 0xa0]);
  assert.equal(virtualKey("F5", "F5"), 0x74);
  assert.equal(virtualKey("Enter", "Enter"), 0x0d);
  assert.equal(virtualKey("Unidentified", "Dead"), 0);
});

test("tile frame reader takes well-formed containers only", () => {
  const header = (count: number, columns = 2, rows = 2): number[] => [
    0x51, 0x58, 0x54, 0x46, 1, 1, 64, 0, 100, 0, 0, 0, 70, 0, 0, 0, columns, 0, rows, 0, count, 0, 0, 0,
  ];
  const item = (index: number, data: number[]): number[] => [index, 0, 0, 0, data.length, 0, 0, 0, ...data];
  const good = Uint8Array.from([...header(2), ...item(0, [1, 2, 3]), ...item(3, [])]);
  const f = readTileFrame(good)!;
  assert.equal(f.keyframe, true);
  assert.deepEqual(f.tiles.map((t) => [t.index, t.data.length]), [[0, 3], [3, 0]]);
  assert.deepEqual(tileRect(f, 3), { x: 64, y: 64, w: 36, h: 6 }, "the last tile is cut at the picture's edge");
  assert.equal(tileRect(f, 4), undefined);
  assert.equal(tileRect(f, -1), undefined);
  assert.equal(readTileFrame(Uint8Array.from(header(0))).tiles.length, 0);
  const bad: [string, number[]][] = [
    ["23 bytes", header(0).slice(0, 23)],
    ["magic", [0x51, ...header(0).slice(1)].map((b, i) => (i === 3 ? 0x47 : b))],
    ["version 2", header(0).map((b, i) => (i === 4 ? 2 : b))],
    ["more tiles than the grid", header(5)],
    ["item past the end", [...header(1), ...item(0, [1, 2, 3]).slice(0, 10)]],
  ];
  for (const [name, bytes] of bad) assert.equal(readTileFrame(Uint8Array.from(bytes)), undefined, name);
});

test("host events read as German lines, restart modes and diagnostics steps in words", () => {
  const cases: [Record<string, unknown>, string][] = [
    [{ event: "elevated", info: "Die Fernwartung läuft mit Administratorrechten." }, "Die Fernwartung läuft mit Administratorrechten."],
    [{ event: "handover-started", kind: "reboot", expiresSeconds: 170 }, "Der Neustart des PCs beginnt. (noch 170 s)"],
    [{ event: "handover-declined", kind: "elevate", info: "Der Kunde hat abgelehnt." }, "Der Neustart mit Administratorrechten wurde abgelehnt. Der Kunde hat abgelehnt."],
    [{ event: "handover-requested", kind: "unelevate" }, "Der Wechsel zu Standardrechten wurde beim Kunden angefragt."],
    [{ event: "handover-failed", kind: "neu" }, "Der Neustart ist fehlgeschlagen."],
    [{ event: "neu" }, "Ereignis „neu“"],
    [{ event: "diag", state: "pending", requestId: "diag-1" }, "Diagnosepaket: Die Anfrage wird dem Kunden angezeigt."],
    [{ event: "diag", state: "collecting", info: "3" }, "Diagnosepaket: Der Kunde hat zugestimmt, die Daten werden gesammelt (3 Bereiche)."],
    [{ event: "diag", state: "collecting", info: "1" }, "Diagnosepaket: Der Kunde hat zugestimmt, die Daten werden gesammelt (1 Bereich)."],
    [{ event: "diag", state: "progress", info: "2/3 Netzwerk" }, "Diagnosepaket: Bereich 2/3 Netzwerk"],
    [{ event: "diag", state: "summary", summary: {} }, "Diagnosepaket: Der Kunde hat es freigegeben."],
    [{ event: "diag", state: "sent", info: "Diagnose-PC1.zip" }, "Diagnosepaket: „Diagnose-PC1.zip“ wird gesendet."],
    [{ event: "diag", state: "declined", info: "Der Kunde hat das Diagnosepaket nicht freigegeben." }, "Diagnosepaket abgelehnt: Der Kunde hat das Diagnosepaket nicht freigegeben."],
    [{ event: "diag", state: "failed" }, "Diagnosepaket fehlgeschlagen."],
    [{ event: "diag", state: "neu", info: "x" }, "Diagnosepaket: Schritt „neu“ x"],
    // Names that are members of every object are unknown names too.
    [{ event: "constructor" }, "Ereignis „constructor“"],
    [{ event: "handover-started", kind: "toString" }, "Der Neustart beginnt."],
    [{ event: "diag", state: "constructor", info: "x" }, "Diagnosepaket: Schritt „constructor“ x"],
  ];
  for (const [o, want] of cases) assert.equal(hostEventLine(o), want, JSON.stringify(o));
});

test("host commands: the shared bytes, as the host reads them", () => {
  const v = vectors.hostctl;
  assert.equal(toHex(hostCommands.diagRequest(v.diag.requestId)), v.diag.bytesHex);
  for (const r of v.restart) assert.equal(toHex(hostCommands.restartRequest(r.mode)), r.bytesHex);
  assert.equal(fromUtf8(hostCommands.restartRequest("reboot")), '{"cmd":"restart-request","mode":"reboot"}');
});

test("pointer shapes: blue-green-red-alpha becomes RGBA, sizes that do not fit are refused", async () => {
  const { parseCursor, shapeRgba } = await import("../src/cursor.js");
  const px = Uint8Array.from([1, 2, 3, 255, 10, 20, 30, 0]);
  const c = parseCursor({ v: true, id: "ab", w: 2, h: 1, hx: 1, hy: 0, px: Buffer.from(px).toString("base64") });
  assert.deepEqual(Array.from(shapeRgba(c)!), [3, 2, 1, 255, 30, 20, 10, 0]);
  assert.equal(shapeRgba({ ...c, height: 2 }), undefined);
  assert.equal(shapeRgba({ ...c, width: 0 }), undefined);
  assert.equal(parseCursor({ px: "$$$" }).pixels.length, 0);
  assert.equal(parseCursor({}).visible, false);
});
