import { test } from "node:test";
import assert from "node:assert/strict";
import {
  activeScreen,
  AnnotBoard,
  annotPoint,
  AnnotMessage,
  buildAnnotMessage,
  buildLaserMessage,
  cssColor,
  DEFAULT_COLOR,
  normalisedCoord,
  parseAnnotMessage,
  parseLaserMessage,
  pointBytes,
  strokeMessages,
} from "../src/annotation.js";
import { fromHex, fromUtf8, toHex, utf8 } from "../src/bytes.js";
import { vectors } from "./vectors.js";

test("drawing messages: the shared bytes, and read back to the same message", () => {
  const list = vectors.annotation.messages as Record<string, unknown>[];
  assert.ok(list.length >= 9);
  for (const v of list) {
    const parsed = parseAnnotMessage(fromHex(v.bytesHex as string));
    assert.ok(parsed, `${v.op} reads`);
    assert.equal(parsed.op, v.op);
    if (v.id) assert.equal(parsed.id, v.id);
    if (v.pointsHex) assert.equal(toHex(pointBytes(parsed.points ?? [])), v.pointsHex);
    assert.equal(toHex(buildAnnotMessage(parsed)), v.bytesHex, `${v.op} rebuilt`);
  }
  // Points are Base64 with a line break every 76 characters, escaped as the host escapes them.
  const begin = fromUtf8(fromHex(list.find((v) => v.op === "pts")!.bytesHex as string));
  assert.match(begin, /\\r\\n/);
  assert.ok(!/[^\\]\//.test(begin), "every slash escaped");
  for (const v of vectors.annotation.laser) {
    const back = parseLaserMessage(fromHex(v.bytesHex));
    assert.deepEqual(back, { screen: v.screen, x: v.x, y: v.y, visible: v.visible });
    assert.equal(toHex(buildLaserMessage(back!)), v.bytesHex);
  }
});

test("drawing messages: strokes split as the host expects, coordinates clamped", () => {
  const pts = Array.from({ length: 2501 }, (_, i) => annotPoint(i / 2500, 0.5));
  const pen = strokeMessages("pen", "s1", "*", pts);
  assert.deepEqual(pen.map((m) => [m.op, m.points?.length ?? 0]), [["begin", 1], ["pts", 1000], ["pts", 1000], ["pts", 500], ["end", 0]]);
  assert.deepEqual(pen.at(-2)!.points!.at(-1), { x: 65535, y: 32768 });
  const rect = strokeMessages("rect", "s2", "*", [annotPoint(0.1, 0.2), annotPoint(0.3, 0.3), annotPoint(0.9, 0.8)]);
  assert.deepEqual(rect.map((m) => [m.op, m.tool, m.points]), [["shape", "rect", [annotPoint(0.1, 0.2), annotPoint(0.9, 0.8)]]]);
  assert.deepEqual(strokeMessages("arrow", "s3", "*", []), []);
  const cases: [number, number][] = [[NaN, 0], [-0.5, 0], [0, 0], [0.5, 32768], [1, 65535], [7, 65535], [1 / 65535, 1]];
  for (const [v, want] of cases) assert.equal(normalisedCoord(v), want, String(v));
});

test("drawing messages: what the host refuses is refused, values clamped like the host", () => {
  const bad = [
    "kein JSON",
    "[]",
    '{"op":"malen"}',
    '{"op":"begin","tool":"pen"}',
    '{"op":"shape","id":"a","tool":"kreis"}',
    '{"op":"pts"}',
    '{"op":"end","id":""}',
  ];
  for (const text of bad) assert.equal(parseAnnotMessage(utf8(text)), undefined, text);
  const m = parseAnnotMessage(utf8('{"op":"BEGIN","id":"a","tool":"Rect","w":500,"fade":-3,"text":"' + "x".repeat(300) + '"}'))!;
  assert.deepEqual([m.op, m.tool, m.width, m.fade, m.text?.length, m.points], ["begin", "rect", 100, 0, 200, []]);
  assert.equal(parseAnnotMessage(utf8('{"op":"color","c":4294967296}'))!.color, 0xffffffff);
  const colors = parseAnnotMessage(utf8('{"op":"colors","colors":[{"peer":"A","c":255,"name":"Anna"},{"c":1},7]}'))!;
  assert.deepEqual(colors.colors, [{ peer: "A", color: 255, name: "Anna" }]);
  assert.deepEqual(parseAnnotMessage(utf8('{"op":"state"}')), { op: "state", enabled: true, exclude: false });
  assert.deepEqual(parseLaserMessage(utf8('{"x":-4,"y":70000,"v":1}')), { screen: "", x: 0, y: 65535, visible: false });
  assert.equal(parseLaserMessage(utf8("[1]")), undefined);
});

test("board: own undo and clear touch only own strokes, clear all only for a controller", () => {
  const board = new AnnotBoard();
  const draw = (author: string, id: string): void => {
    for (const m of strokeMessages("pen", id, "*", [annotPoint(0, 0), annotPoint(1, 1)])) board.apply(author, m, DEFAULT_COLOR, false);
  };
  draw("A", "1");
  draw("B", "1");
  draw("A", "2");
  assert.deepEqual(board.strokes.map((s) => `${s.author}${s.id}:${s.points.length}`), ["A1:2", "B1:2", "A2:2"]);
  assert.equal(board.apply("A", { op: "undo" }, 0, false), true);
  assert.deepEqual(board.strokes.map((s) => s.author + s.id), ["A1", "B1"]);
  const clearAll: AnnotMessage = { op: "clear", all: true };
  assert.equal(board.apply("B", clearAll, 0, false), true, "a viewer's clear all removes its own");
  assert.deepEqual(board.strokes.map((s) => s.author + s.id), ["A1"]);
  draw("B", "2");
  assert.equal(board.apply("HOST", clearAll, 0, true), true);
  assert.deepEqual(board.strokes, []);
  assert.equal(board.apply("A", { op: "pts", id: "9", points: [annotPoint(0, 0)] }, 0, false), false, "points of an unknown stroke");
  // A fading stroke is named once it is finished, a lasting one never.
  const [begin, , end] = strokeMessages("pen", "f", "*", [annotPoint(0, 0), annotPoint(1, 1)], 4, 3000);
  board.apply("A", begin, 0, false);
  assert.equal(board.fading("A", begin), undefined);
  assert.equal(board.fading("A", end)?.fade, 3000);
  board.remove(board.fading("A", end)!);
  draw("A", "3");
  assert.deepEqual([board.strokes.map((s) => s.id), board.fading("A", { op: "end", id: "3" })], [["3"], undefined]);
});

test("palette colours and the active screen", () => {
  assert.equal(cssColor(DEFAULT_COLOR), "#ff0000");
  assert.equal(cssColor(0x00ff8000), "#0080ff");
  assert.equal(activeScreen({ screens: [{ device: "\\\\.\\DISPLAY1" }, { device: "\\\\.\\DISPLAY2", active: true }] }), "\\\\.\\DISPLAY2");
  assert.equal(activeScreen({ screens: [{ device: "", active: true }] }), "*");
  assert.equal(activeScreen({}), "*");
});
