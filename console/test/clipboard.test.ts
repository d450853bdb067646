import { test } from "node:test";
import assert from "node:assert/strict";
import { fromHex, toHex, utf8 } from "../src/bytes.js";
import { buildClipMessage, ClipboardSync, clipSendProblem, CLIP_MESSAGE_LIMIT, parseClipMessage } from "../src/clipboard.js";
import { vectors } from "./vectors.js";

test("clipboard text message: the host's bytes, both ways", () => {
  const v = vectors.clipboard;
  const message = buildClipMessage({ text: v.text, html: fromHex(v.htmlHex) });
  assert.equal(toHex(message), v.messageHex);
  const back = parseClipMessage(fromHex(v.messageHex));
  assert.equal(back?.text, v.text);
  assert.equal(toHex(back!.html!), v.htmlHex);
  assert.equal(back?.rtf, undefined);
  // A plain text carries neither rich form.
  assert.equal(new TextDecoder().decode(buildClipMessage({ text: "a/b" })), '{"kind":"text","t":"a\\/b"}');
});

test("clipboard text message: what the host would refuse is refused", () => {
  const cases: [string, string][] = [
    ["not JSON", "Hallo"],
    ["array", '["t"]'],
    ["no text", '{"kind":"text"}'],
    ["empty text", '{"kind":"text","t":""}'],
    ["text not a string", '{"kind":"text","t":5}'],
    ["html not Base64", '{"kind":"text","t":"x","html":"<b>"}'],
    ["html cut short", '{"kind":"text","t":"x","html":"PGI"}'],
    ["rtf not a string", '{"kind":"text","t":"x","rtf":7}'],
  ];
  for (const [name, text] of cases) assert.equal(parseClipMessage(utf8(text)), undefined, name);
  // Unknown keys and an empty rich form are fine.
  assert.deepEqual(parseClipMessage(utf8('{"kind":"text","t":"ok","html":"","x":1}')), { text: "ok" });
});

test("clipboard sending: role, key, size and a full window each give their reason", async () => {
  const sent: { topic: string; payload: Uint8Array }[] = [];
  const channel = { role: "controller", secure: true, full: false };
  const sync = new ClipboardSync(
    {
      get role() {
        return channel.role;
      },
      get secure() {
        return channel.secure;
      },
      sendReliable: async (topic, payload) => {
        if (channel.full) return false;
        sent.push({ topic, payload });
        return true;
      },
    },
    () => {},
  );
  assert.equal(await sync.send("Grüße"), undefined);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].topic, "clip");
  assert.equal(parseClipMessage(sent[0].payload)?.text, "Grüße");

  assert.equal(await sync.send(""), "Bitte einen Text eingeben.");
  const tooLong = "x".repeat(CLIP_MESSAGE_LIMIT);
  assert.equal(await sync.send(tooLong), "Der Text ist zu lang für die Zwischenablage (höchstens 256 KB).");
  // The limit is on the message, escapes included: fewer characters than the limit can be too many.
  assert.equal(clipSendProblem("/".repeat(CLIP_MESSAGE_LIMIT / 2)), "Der Text ist zu lang für die Zwischenablage (höchstens 256 KB).");
  assert.equal(clipSendProblem("x".repeat(CLIP_MESSAGE_LIMIT - 64)), undefined);
  channel.full = true;
  assert.match((await sync.send("a"))!, /noch nicht gesendet/);
  channel.full = false;
  channel.secure = false;
  assert.match((await sync.send("a"))!, /noch nicht verschlüsselt/);
  channel.role = "viewer";
  channel.secure = true;
  assert.equal(await sync.send("a"), "Nur wer den PC steuert, kann Text an den Kunden senden.");
  assert.equal(sent.length, 1, "nothing else went out");
});
