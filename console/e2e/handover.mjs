// Drives the console through a handover for the end-to-end test: log in, join, see the
// picture, ask for standard rights (the host hands the session to a successor), then see the
// successor's picture and chat with it. One JSON line per step on standard output.
import { fileHasLine, job, logInAndJoin, newConsoleContext, runInBrowser, say, until } from "./common.mjs";

await runInBrowser(async (browser) => {
  const page = await (await newConsoleContext(browser)).newPage();
  page.on("pageerror", (e) => say("pageerror", { text: String(e) }));
  await logInAndJoin(page);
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
  await until("Ende", () => fileHasLine(job.control, "done"), 180000);
  await page.click("#leave");
  say("left");
});
