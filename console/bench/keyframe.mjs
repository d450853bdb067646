// A 1920x1080 keyframe from its arrival in the browser (the poll answer's text) until it is on
// the console's canvas, in headless Chromium: p50 / p99 over the samples; the goal is 100 ms.
//   node bench/keyframe.mjs <keyframe file from write_keyframe> [--samples 30]
import { build } from "esbuild";
import { chromium } from "playwright-core";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
if (args.length < 1) {
  console.error("Aufruf: node bench/keyframe.mjs <Datei> [--samples N]");
  process.exit(2);
}
const samplesAt = args.indexOf("--samples");
const samples = samplesAt >= 0 ? Number(args[samplesAt + 1]) : 30;
const frame = readFileSync(args[0]);

const bundle = await build({
  entryPoints: [join(here, "keyframe-page.ts")],
  bundle: true,
  format: "iife",
  target: ["chrome110"],
  write: false,
});
const browser = await chromium.launch({ executablePath: process.env.QX_CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox"] });
try {
  const page = await browser.newPage({ viewport: { width: 1920, height: 1080 } });
  // A secure origin, as the gateway's own page is, so that WebCrypto is there.
  await page.route("http://localhost/", (route) => route.fulfill({ contentType: "text/html", body: "<!doctype html><body></body>" }));
  await page.goto("http://localhost/");
  await page.addScriptTag({ content: bundle.outputFiles[0].text });
  const answerBytes = await page.evaluate((b64) => window.prepare(b64), frame.toString("base64"));
  await page.evaluate(() => window.receive());  // warm-up: decoders and keys
  const total = [];
  const paint = [];
  for (let i = 0; i < samples; i++) {
    const r = await page.evaluate(() => window.receive());
    total.push(r.totalMs);
    paint.push(r.paintMs);
  }
  const pct = (v, p) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(p * v.length))].toFixed(1);
  console.log(
    `Keyframe 1920x1080, ${frame.length} Byte (Antwort ${answerBytes} Zeichen), ${samples} Proben: ` +
      `Ankunft bis Bild p50 ${pct(total, 0.5)} ms, p99 ${pct(total, 0.99)} ms; davon Zeichnen p50 ${pct(paint, 0.5)} ms, p99 ${pct(paint, 0.99)} ms (Ziel: 100 ms)`,
  );
} finally {
  await browser.close();
}
