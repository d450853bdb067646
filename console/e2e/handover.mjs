// Drives the console through a handover for the end-to-end test: log in, join, see the
// picture, ask for standard rights (the host hands the session to a successor), then see the
// successor's picture and chat with it. One JSON line per step on standard output.
import { chromium } from "playwright-core";

const job = JSON.parse(process.argv[2]);
const say = (event, more = {}) => console.log(JSON.stringify({ event, ...more }));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  while (Date.now() < end) {
    const v = await fn();
    if (v) return v;
    await sleep(250);
  }
  throw new Error(`${what}: nicht eingetreten`);
}

const browser = await chromium.launch({ executablePath: job.chromium, headless: true, args: ["--no-sandbox", "--lang=de-DE"] });
let exitCode = 0;
try {
  const page = await (await browser.newContext({ viewport: { width: 1400, height: 860 }, locale: "de-DE" })).newPage();
  page.on("pageerror", (e) => say("pageerror", { text: String(e) }));
  await page.goto(`${job.url}/console/`);
  await page.fill("#login-user", job.user);
  await page.fill("#login-secret", job.secret);
  await page.click("#login-form button[type=submit]");
  await page.waitForSelector("#view-join:not([hidden])");
  await page.fill("#join-session", job.session);
  await page.fill("#join-name", job.name);
  await page.click("#join-form button[type=submit]");
  await page.waitForSelector("#view-session:not([hidden])", { timeout: 60000 });
  const frames = () => page.evaluate(() => Number(document.getElementById("screen").dataset.frames ?? 0));
  await until("Bild", async () => (await frames()) > 0, 60000);
  const log = () => page.textContent("#log");
  // An elevated host offers the way back to standard rights.
  await until("Administratorrechte gemeldet", async () => (await log()).includes("Die Fernwartung läuft mit Administratorrechten."), 60000);
  say("joined", { session: await page.textContent("#session-title") });
  await page.click("#more summary");
  await page.click('#more button[data-restart="unelevate"]');
  await until("Übergabe", async () => (await log()).includes("Die Fernwartung beim Kunden wird neu gestartet, die Sitzung bleibt bestehen."), 120000);
  say("hostLeft", { status: await page.textContent("#status") });
  await until("Nachfolger", async () => (await log()).includes("Die Fernwartung beim Kunden ist zurück."), 120000);
  await until("verschlüsselt", async () => (await page.textContent("#status")) === "verbunden, verschlüsselt", 60000);
  const before = await frames();
  await until("neues Bild", async () => (await frames()) > before, 60000);
  say("resumed", { session: await page.textContent("#session-title"), log: await log() });
  await page.fill("#chat-text", job.chat);
  await page.click("#chat-form button[type=submit]");
  await until("eigene Chatzeile", async () => (await log()).includes(`Sie: ${job.chat}`));
  await page.screenshot({ path: `${job.shots}/console-handover.png` });
  say("chatSent");
  await until("Ende", async () => {
    try {
      return (await import("node:fs")).readFileSync(job.control, "utf8").includes("done");
    } catch {
      return false;
    }
  }, 180000);
  await page.click("#leave");
  say("left");
} catch (e) {
  say("failed", { text: String(e?.message ?? e) });
  exitCode = 1;
} finally {
  await browser.close();
}
process.exit(exitCode);
