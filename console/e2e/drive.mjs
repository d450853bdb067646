// Drives the console in a headless Chromium (or Firefox) for the end-to-end test: log in, join, check
// the picture, click and type into the test program, chat, clipboard both ways, leave. One
// JSON line per step on standard output; the first argument is a JSON object with what to do.
import { fileHasLine, job, newConsoleContext, runInBrowser, say, sleep, until } from "./common.mjs";

const fileHas = (line) => fileHasLine(job.appOut, line);
// A screenshot into the artifacts (Firefox's under its own names). In Firefox the driver puts
// a style of its own into the page for every screenshot, which the console's content security
// policy refuses: such a refusal while a screenshot is taken is the driver's, not the page's.
let shooting = false;
const driverStyleRefused = (text) => shooting && job.firefox && /Content-Security-Policy.*style-src-elem/.test(text);
async function shot(page, name) {
  shooting = true;
  try {
    await page.screenshot({ path: `${job.shots}/${job.firefox ? "firefox-" : ""}${name}` });
    if (job.firefox) await sleep(300); // its refusal is reported a moment later
  } finally {
    shooting = false;
  }
}
// Lines the test writes when it has seen what the console did on the user's screen.
const controlHas = (line) => fileHasLine(job.control, line);

await runInBrowser(async (browser) => {
  const context = await newConsoleContext(browser);
  if (job.clipSend) await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: job.url });
  const page = await context.newPage();
  page.on("console", (m) => say("console", { text: m.text() }));
  page.on("pageerror", (e) => say(driverStyleRefused(String(e)) ? "driverStyleRefused" : "pageerror", { text: String(e) }));
  await page.goto(`${job.url}/console/`);
  await page.waitForSelector("#login-form");
  await shot(page, "console-login.png");
  await page.fill("#login-user", job.user);
  await page.fill("#login-secret", "falsch");
  await page.click("#login-form button[type=submit]");
  await until("Fehlermeldung", async () => (await page.textContent("#login-error"))?.length > 0);
  say("refused", { text: await page.textContent("#login-error") });
  await page.fill("#login-secret", job.secret);
  await page.click("#login-form button[type=submit]");
  await page.waitForSelector("#view-join:not([hidden])");
  say("loggedIn", { cookieVisibleToScript: (await page.evaluate(() => document.cookie)).includes("qxconsole") });
  await shot(page, "console-join.png");
  await page.fill("#join-session", job.session);
  await page.fill("#join-name", job.name);
  await page.click("#join-form button[type=submit]");
  await page.waitForSelector("#view-session:not([hidden])", { timeout: 30000 });
  say("joined");

  // The picture: the test program's blocks where they are on the user's screen.
  const size = await until("Bild", () =>
    page.evaluate(() => {
      const c = document.getElementById("screen");
      return Number(c.dataset.frames ?? 0) > 0 && c.width > 640 ? { width: c.width, height: c.height } : null;
    }),
  );
  say("picture", size);
  const pixel = (x, y) =>
    page.evaluate(
      ([x, y]) => Array.from(document.getElementById("screen").getContext("2d").getImageData(x, y, 1, 1).data.slice(0, 3)),
      [x, y],
    );
  const near = (a, rgb) => [rgb >> 16, (rgb >> 8) & 255, rgb & 255].every((c, i) => Math.abs(c - a[i]) <= 40);
  for (const b of job.blocks) {
    const got = await until(`Farbe bei ${b.x},${b.y}`, async () => {
      const p = await pixel(b.x, b.y);
      return near(p, b.rgb) ? p : null;
    });
    say("pixel", { x: b.x, y: b.y, rgb: got });
  }

  // Screen coordinates to the page: the canvas is scaled to the window.
  const client = async (x, y) => {
    const r = await page.evaluate(() => {
      const c = document.getElementById("screen");
      const b = c.getBoundingClientRect();
      return { left: b.left, top: b.top, width: b.width, height: b.height, w: c.width, h: c.height };
    });
    return { x: r.left + ((x + 0.5) * r.width) / r.w, y: r.top + ((y + 0.5) * r.height) / r.h };
  };
  let p = await client(job.button.x, job.button.y);
  await page.mouse.move(p.x, p.y);
  await page.mouse.click(p.x, p.y);
  await until("Klick im Testprogramm", () => fileHas("click"));
  say("clicked");
  p = await client(job.edit.x, job.edit.y);
  await page.mouse.move(p.x, p.y);
  await page.mouse.click(p.x, p.y);
  await sleep(1000);
  // Typed as a German keyboard sends it: umlauts on their own keys, capitals with Shift
  // (Chromium's key events are set through its DevTools protocol; Firefox gets what its
  // keyboard would send for each character).
  if (job.firefox) {
    await page.keyboard.type(job.text, { delay: 20 });
  } else {
    const cdp = await context.newCDPSession(page);
    const german = { ü: "BracketLeft", ö: "Semicolon", ä: "Quote", ß: "Minus", " ": "Space" };
    for (const ch of job.text) {
      const lower = ch.toLowerCase();
      const code = german[lower] ?? (/[a-z]/.test(lower) ? `Key${lower.toUpperCase()}` : "");
      const modifiers = ch !== lower ? 8 : 0;
      await cdp.send("Input.dispatchKeyEvent", { type: "keyDown", key: ch, code, text: ch, modifiers });
      await cdp.send("Input.dispatchKeyEvent", { type: "keyUp", key: ch, code, modifiers });
    }
  }
  await until("Text im Testprogramm", () => fileHas(`text ${job.text}`));
  say("typed");

  // A command to the host: half the transfer size, then automatic again.
  const width = () => page.evaluate(() => document.getElementById("screen").width);
  await page.selectOption("#scale", "50");
  await until("halbe Übertragungsgröße", async () => (await width()) === size.width / 2);
  await page.selectOption("#scale", "0");
  await until("volle Übertragungsgröße", async () => (await width()) === size.width);
  say("scaled");

  await page.fill("#chat-text", job.chat);
  await page.click("#chat-form button[type=submit]");
  await until("eigene Chatzeile", async () => (await page.textContent("#log")).includes(`Sie: ${job.chat}`));
  say("chatSent");
  await until("Chat des Kollegen", async () => (await page.textContent("#log")).includes(job.expectChat), 60000);
  say("chatReceived");

  if (job.clipSend) {
    // The user's clipboard, both ways: the test checks and fills the X clipboard meanwhile.
    await page.fill("#clip-text", job.clipSend);
    await page.click("#clip-form button[type=submit]");
    await until("Text gesendet", async () => (await page.textContent("#clip-note")) === "Text an den Kunden gesendet.");
    say("clipSent");
    await until("Text vom Kunden", async () => (await page.textContent("#clip-received")) === job.clipExpect, 90000);
    say("clipReceived", { text: await page.textContent("#clip-received") });
    await page.click("#clip-copy");
    await until("Kopiert", async () => (await page.textContent("#clip-note")) === "In Ihre Zwischenablage kopiert.");
    say("clipCopied", { text: await page.evaluate(() => navigator.clipboard.readText()) });
  }
  if (job.draw) {
    // A rectangle, taken back with undo, and the laser dot: the test looks at the user's screen.
    await until("Zeichnen erlaubt", async () => (await page.textContent("#draw-state")).startsWith("Zeichnen erlaubt"), 60000);
    say("drawingState", { text: await page.textContent("#draw-state") });
    await page.click("#colors summary");
    await page.waitForSelector("#palette button");
    await shot(page, "console-palette.png");
    await page.click("#colors summary");
    await page.click('#tools button[data-tool="rect"]');
    const [a, b] = [await client(job.draw.x1, job.draw.y1), await client(job.draw.x2, job.draw.y2)];
    await page.mouse.move(a.x, a.y);
    await page.mouse.down();
    for (let i = 1; i <= 8; i++) await page.mouse.move(a.x + ((b.x - a.x) * i) / 8, a.y + ((b.y - a.y) * i) / 8);
    await page.mouse.up();
    // Where the host keeps drawings out of the picture, the console draws them in itself.
    const overlayRed = await page.evaluate(([x, y]) => {
      const c = document.getElementById("screen"), o = document.getElementById("overlay");
      const ox = Math.round(((x + 0.5) * o.width) / c.width), oy = Math.round(((y + 0.5) * o.height) / c.height);
      const d = o.getContext("2d").getImageData(ox, oy - 3, 1, 7).data;
      for (let i = 0; i < d.length; i += 4) if (d[i] > 180 && d[i + 1] < 90 && d[i + 2] < 90 && d[i + 3] > 128) return true;
      return false;
    }, [(job.draw.x1 + job.draw.x2) / 2, job.draw.y1]);
    say("drawn", { overlayRed, state: await page.textContent("#draw-state") });
    await until("Rechteck beim Kunden", () => controlHas("seen"), 120000);
    await sleep(1500);
    await shot(page, "console-drawing.png");
    await page.click("#undo");
    say("undone");
    await until("Rechteck zurückgenommen", () => controlHas("gone"), 60000);
    await page.click('#tools button[data-tool="text"]');
    page.once("dialog", (d) => void d.accept(job.draw.text));
    const t = await client(job.draw.textX, job.draw.textY);
    await page.mouse.click(t.x, t.y);
    say("texted");
    await until("Text beim Kunden", () => controlHas("text"), 60000);
    await page.click("#clear-own");
    say("cleared");
    await until("Text gelöscht", () => controlHas("cleared"), 60000);
    await page.click('#tools button[data-tool="laser"]');
    const l = await client(job.draw.laserX, job.draw.laserY);
    for (let i = 0; i < 40 && !controlHas("laser"); i++) {
      await page.mouse.move(l.x + (i % 2), l.y);
      await sleep(250);
    }
    await until("Laserpunkt beim Kunden", () => controlHas("laser"), 30000);
    await page.click('#tools button[data-tool="steer"]');
    say("laserShown");
  }
  if (job.files) {
    // The shared folder: download a file, upload one by picking it and one by dropping it on the picture.
    await page.click('#side-tabs button[data-tab="files"]');
    const entry = `#files-list button[data-name="${job.files.download}"]`;
    await page.waitForSelector(entry, { timeout: 60000 });
    say("listed", { path: await page.textContent("#files-path"), root: await page.$eval("#files-root", (s) => s.selectedOptions[0]?.textContent ?? "") });
    const [download] = await Promise.all([page.waitForEvent("download", { timeout: 120000 }), page.click(entry)]);
    await download.saveAs(job.files.saveAs);
    // "Speichern" in the transfer list hands the same file over once more.
    const [again] = await Promise.all([page.waitForEvent("download", { timeout: 30000 }), page.click("#transfers li[data-state=done] a.save")]);
    await again.saveAs(`${job.files.saveAs}.2`);
    say("downloaded", { name: download.suggestedFilename(), again: again.suggestedFilename() });
    await page.setInputFiles("#files-input", job.files.upload);
    const doneRow = (name) => until(`${name} gesendet`, () => page.evaluate((n) => [...document.querySelectorAll("#transfers li")].some((li) => li.dataset.state === "done" && li.textContent.includes(n)), name), 120000);
    await doneRow(job.files.upload.split("/").pop());
    say("uploaded");
    await page.evaluate(([name, text]) => {
      const dt = new DataTransfer();
      dt.items.add(new File([text], name, { type: "text/plain" }));
      const box = document.getElementById("screen-box");
      box.dispatchEvent(new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true }));
      box.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
    }, [job.files.dropName, job.files.dropText]);
    await doneRow(job.files.dropName);
    say("dropped");
    await shot(page, "console-files.png");
    await page.click('#side-tabs button[data-tab="log"]');
  }
  if (job.diag) {
    // The user consents in the host's dialog (the test clicks it); the zip comes as a file.
    await page.click("#more summary");
    await shot(page, "console-commands.png");
    const [zip] = await Promise.all([page.waitForEvent("download", { timeout: 300000 }), page.click("#diag")]);
    await zip.saveAs(job.diag.saveAs);
    await until("Zeile zum Diagnosepaket", async () => (await page.textContent("#log")).includes("Diagnosepaket „"), 30000);
    say("diagDownloaded", { name: zip.suggestedFilename(), log: await page.textContent("#log") });
  }
  if (job.restart) {
    page.once("dialog", (d) => void d.accept());
    await page.click("#more summary");
    await page.click('#more button[data-restart="reboot"]');
    await until("Antwort auf den Neustart", async () => (await page.textContent("#log")).includes("Der Neustart des PCs wurde abgelehnt."), 120000);
    say("restartDeclined", { log: await page.textContent("#log") });
    // The picture catches up with the closed question before the screenshot.
    const frames = () => page.evaluate(() => Number(document.getElementById("screen").dataset.frames ?? 0));
    const seen = await frames();
    await until("neues Bild", async () => (await frames()) >= seen + 2, 15000).catch(() => undefined);
  }
  await shot(page, "console-session.png");
  await page.click("#leave");
  await page.waitForSelector("#view-join:not([hidden])");
  say("left");
});
