// Clicks the test program's button from the console, for the latency benchmark: log in, join,
// wait for the picture, then one click every gapMs. The page notes when each press reaches the
// picture (like qxviewer's mark before its click step, so the driver's own way to the browser does
// not count); afterwards one JSON line {"event":"mark","text":"click","wall":<unix ms>} per click.
import { chromium } from "playwright-core";

const job = JSON.parse(process.argv[2]);
const say = (event, more = {}) => console.log(JSON.stringify({ event, ...more }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const browser = await chromium.launch({ executablePath: job.chromium, headless: true, args: ["--no-sandbox", "--lang=de-DE"] });
let exitCode = 0;
try {
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 860 }, locale: "de-DE" })).newPage();
  await page.goto(`${job.url}/console/`);
  await page.fill("#login-user", job.user);
  await page.fill("#login-secret", job.secret);
  await page.click("#login-form button[type=submit]");
  await page.waitForSelector("#view-join:not([hidden])");
  await page.fill("#join-session", job.session);
  await page.fill("#join-name", job.name);
  await page.click("#join-form button[type=submit]");
  await page.waitForSelector("#view-session:not([hidden])", { timeout: 60000 });
  await page.waitForFunction(() => {
    const c = document.getElementById("screen");
    return Number(c.dataset.frames ?? 0) > 0 && c.width > 640;
  }, null, { timeout: 60000 });
  const r = await page.evaluate(() => {
    const c = document.getElementById("screen");
    const b = c.getBoundingClientRect();
    return { left: b.left, top: b.top, width: b.width, height: b.height, w: c.width, h: c.height };
  });
  const x = r.left + ((job.button.x + 0.5) * r.width) / r.w, y = r.top + ((job.button.y + 0.5) * r.height) / r.h;
  await page.mouse.move(x, y);
  await page.evaluate(() => {
    window.qxMarks = [];
    document.getElementById("screen").addEventListener("pointerdown", () => window.qxMarks.push(Date.now()), { capture: true });
  });
  say("ready");
  for (let i = 0; i < job.samples; i++) {
    await page.mouse.click(x, y);
    await sleep(job.gapMs);
  }
  for (const wall of await page.evaluate(() => window.qxMarks)) say("mark", { text: "click", wall });
  await page.click("#leave");
} catch (e) {
  say("failed", { text: String(e?.message ?? e) });
  exitCode = 1;
} finally {
  await browser.close();
}
process.exit(exitCode);
