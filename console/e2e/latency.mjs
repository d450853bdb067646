// Clicks the test program's button from the console, for the latency benchmark: log in, join,
// wait for the picture, then one click every gapMs. The page notes when each press reaches the
// picture (like qxviewer's mark before its click step, so the driver's own way to the browser does
// not count); afterwards one JSON line {"event":"mark","text":"click","wall":<unix ms>} per click.
import { job, logInAndJoin, newConsoleContext, runInBrowser, say, sleep } from "./common.mjs";

await runInBrowser(async (browser) => {
  const page = await (await newConsoleContext(browser)).newPage();
  await logInAndJoin(page);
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
});
